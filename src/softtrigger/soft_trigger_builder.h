#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "nx/event_rules.h"
#include "storage/settings.h"

// The documents of the soft-trigger rules: the handler rule (one per Nx server), which
// calls the program back when a trigger's generic event arrives, and the trigger rule of a
// rule group or timer, whose button raises that generic event.
namespace rivo::softtrigger {

using SoftTriggerKind = int;
inline constexpr SoftTriggerKind SoftTriggerKindHandler = 0;
inline constexpr SoftTriggerKind SoftTriggerKindRule = 1;

// The Nx user groups given as a trigger's instigators.
inline constexpr std::array<std::string_view, 2> softTriggerPowerUserInstigators = {
    "00000000-0000-0000-0000-100000000000", "00000000-0000-0000-0000-100000000001"};

// The callback body; the Nx server fills in the two placeholders.
inline constexpr std::string_view kSoftTriggerCallbackBody =
    "{\n   \"module\": \"{event.caption}\",\n   \"name_action\": \"{event.description}\"\n}";

struct SoftTriggerBuildConfig {
    SoftTriggerKind Kind = SoftTriggerKindHandler;
    std::string Prefix;                // comment prefix; empty means the marker
    std::string ID;                    // handler: the server id; trigger: the item id
    std::string EventType;             // trigger: "eventRules" or "timers"
    std::vector<std::string> Cameras;  // trigger: cameras showing the button; empty = all
    std::string Port;                  // the program's HTTP port, for the callback URL
    std::string HardwareID;            // the server the proxy path is built for
    std::string CallbackURL;           // replaces the computed legacy trigger URL when set
    std::string ShapeKey;              // the shape the documents are built for
};

// Builds the documents. Every document gets a fresh random id. Errors: "unsupported
// soft-trigger kind: %d", a failure to draw a random id, and the encoding failures
// "marshal soft-trigger action params: %w" / "marshal soft-trigger event condition: %w".
// The settings give the legacy trigger URL its base and credentials.
class SoftTriggerEventRuleBuilder {
public:
    explicit SoftTriggerEventRuleBuilder(storage::SettingsStore& settings) : settings_(settings) {}

    [[nodiscard]] Result<nx::ActionParamsJson> LegacyActionParams(const SoftTriggerBuildConfig& cfg);
    [[nodiscard]] Result<nx::EventConditionJson> LegacyEventCondition(const SoftTriggerBuildConfig& cfg);
    // The two JSON texts stored in "actionParams" and "eventCondition".
    [[nodiscard]] static Result<std::pair<std::string, std::string>> MarshalLegacyPayloads(
        const nx::ActionParamsJson& actionParams, const nx::EventConditionJson& eventCondition);
    [[nodiscard]] Result<nx::EventRulesJson> LegacyEventRule(const SoftTriggerBuildConfig& cfg);
    [[nodiscard]] Result<nx::ModernEventRule> ModernEventRule(const SoftTriggerBuildConfig& cfg);
    // Both documents, or the first builder error and no document.
    [[nodiscard]] Result<nx::EventRuleDoc> EventRuleDoc(const SoftTriggerBuildConfig& cfg);

private:
    storage::SettingsStore& settings_;
};

// The comment of the rule of `id` (an item id, or the server id for the handler): marker + id.
std::string softTriggerRuleComment(std::string_view id);

// The generic event a legacy trigger raises, one member per line:
// caption = module, description = item id, source = marker + item id.
[[nodiscard]] Result<std::string> buildSoftTriggerRuleActionContent(std::string_view eventType, std::string_view id);

// The URL a legacy trigger posts its generic event to: the Nx base URL, the proxy path to
// the server `hardwareid` and the shape's generic-event endpoint, with the stored account
// as user info.
std::string buildSoftTriggerLegacyCallbackURLForShape(storage::SettingsStore& settings, std::string_view hardwareid,
                                                      std::string_view shapeKey);

// `url` with `user` and `pass` as its user info, each percent-encoded (letters, digits and
// "-_~" stay; a blank becomes "%20"), as a server decodes user info. Unchanged when either is empty or the URL starts
// with neither "http://" nor "https://".
std::string embedCredentialsInURL(std::string_view url, std::string_view user, std::string_view pass);
// `embedCredentialsInURL` with the "Username" and "Password" settings.
std::string embedBasicAuthInCallbackURL(storage::SettingsStore& settings, std::string_view url);

}  // namespace rivo::softtrigger
