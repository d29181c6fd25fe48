#include "softtrigger/soft_trigger_builder.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/uuid.h"
#include "nx/generic_event_builder.h"
#include "softtrigger/soft_trigger_shape.h"
#include "storage/setting_keys.h"

namespace rivo::softtrigger {
namespace {

using ojson = nlohmann::ordered_json;

// Used both as the legacy condition's description and as the modern trigger icon.
constexpr std::string_view kTriggerIcon = "_bell_on";
// A legacy trigger rule's schedule is this many 'f' characters.
constexpr std::size_t kLegacyScheduleLength = 42;

Error unsupportedKind(SoftTriggerKind kind) { return Error("unsupported soft-trigger kind: " + std::to_string(kind)); }

bool knownKind(SoftTriggerKind kind) { return kind == SoftTriggerKindHandler || kind == SoftTriggerKindRule; }

std::string comment(const SoftTriggerBuildConfig& cfg) {
    // An empty prefix falls back to the marker, so a rule built with ID "Door" gets comment marker
    // + "Door".
    return (cfg.Prefix.empty() ? std::string(kSoftTriggerMarker) : cfg.Prefix) + cfg.ID;
}

// The callback URL of the handler; `userInfo` is "" or ":@" (the legacy form carries an
// empty user info).
std::string callbackURL(std::string_view userInfo, const SoftTriggerBuildConfig& cfg) {
    return "http://" + std::string(userInfo) + "127.0.0.1:" + cfg.Port + "/api/v1/?callback";
}

std::vector<std::string> powerUserInstigators() {
    // Copied into a vector because both the legacy condition and the modern users filter take an
    // owned list.
    return {softTriggerPowerUserInstigators.begin(), softTriggerPowerUserInstigators.end()};
}

// A JSON string literal of `value`, quotes included.
Result<std::string> jsonString(std::string_view value) { return nx::encodeJsonStrict(ojson(value)); }

// The generic event of a modern trigger, two-blank indentation.
Result<std::string> modernTriggerContent(const SoftTriggerBuildConfig& cfg) {
    auto caption = jsonString(cfg.EventType);
    if (!caption) return caption.error();
    auto description = jsonString(cfg.ID);
    if (!description) return description.error();
    auto source = jsonString(comment(cfg));
    if (!source) return source.error();
    // Assembled by hand to fix the key order caption, description, source and the two-blank
    // layout, while each value is still escaped through jsonString.
    return "{\n  \"caption\": " + *caption + ",\n  \"description\": " + *description + ",\n  \"source\": " + *source +
           "\n}";
}

// The Nx server's base URL, "https://127.0.0.1:<NxPort>/" (port 7001 when unset).
std::string nxBaseURL(storage::SettingsStore& settings) {
    std::string port = settings.getSetting(storage::keys::kNxPort);
    return "https://127.0.0.1:" + (port.empty() ? std::string("7001") : port) + "/";
}

}  // namespace

// The same text comment() produces for a handler, since a handler's prefix is the marker and its
// ID is the hardware id.
std::string softTriggerRuleComment(std::string_view id) { return std::string(kSoftTriggerMarker) + std::string(id); }

Result<nx::ActionParamsJson> SoftTriggerEventRuleBuilder::LegacyActionParams(const SoftTriggerBuildConfig& cfg) {
    nx::ActionParamsJson params = nx::baseLegacyActionParams();
    params.HttpMethod = "POST";
    if (cfg.Kind == SoftTriggerKindHandler) {
        // The handler's legacy form posts the fixed callback body to the local program with an
        // empty user info, and takes no content type.
        params.Url = callbackURL(":@", cfg);
        params.Text = std::string(kSoftTriggerCallbackBody);
        return params;
    }
    if (cfg.Kind != SoftTriggerKindRule) return unsupportedKind(cfg.Kind);
    auto content = buildSoftTriggerRuleActionContent(cfg.EventType, cfg.ID);
    if (!content) return content.error();
    params.ContentType = "application/json";
    // An explicit callback URL in the configuration wins; otherwise it is derived from the
    // settings, the hardware id and the shape key.
    params.Url = cfg.CallbackURL.empty()
                     ? buildSoftTriggerLegacyCallbackURLForShape(settings_, cfg.HardwareID, cfg.ShapeKey)
                     : cfg.CallbackURL;
    params.Text = std::move(*content);
    return params;
}

Result<nx::EventConditionJson> SoftTriggerEventRuleBuilder::LegacyEventCondition(const SoftTriggerBuildConfig& cfg) {
    nx::EventConditionJson condition = nx::baseLegacyEventCondition();
    if (cfg.Kind == SoftTriggerKindHandler) {
        condition.EventType = "userDefinedEvent";
        condition.ResourceName = std::string(kSoftTriggerMarker);
        return condition;
    }
    if (cfg.Kind != SoftTriggerKindRule) return unsupportedKind(cfg.Kind);
    // A fresh input port id on every build, so rebuilding a rule never reuses the previous one.
    auto portId = newRandomUUID();
    if (!portId) return portId.error();
    condition.Caption = cfg.ID;
    condition.Description = std::string(kTriggerIcon);
    condition.EventType = "undefinedEvent";
    condition.InputPortId = std::move(*portId);
    // The rule is open to all users, with the power-user instigators listed as well.
    condition.Metadata.AllUsers = true;
    condition.Metadata.Instigators = powerUserInstigators();
    return condition;
}

Result<std::pair<std::string, std::string>> SoftTriggerEventRuleBuilder::MarshalLegacyPayloads(
    const nx::ActionParamsJson& actionParams, const nx::EventConditionJson& eventCondition) {
    // Both payloads are stored as JSON text inside the rule, and an encoding failure is wrapped
    // with the part that failed.
    auto params = nx::encodeJsonStrict(ojson(actionParams));
    if (!params) return wrap(params.error(), "marshal soft-trigger action params");
    auto condition = nx::encodeJsonStrict(ojson(eventCondition));
    if (!condition) return wrap(condition.error(), "marshal soft-trigger event condition");
    return std::pair{std::move(*params), std::move(*condition)};
}

Result<nx::EventRulesJson> SoftTriggerEventRuleBuilder::LegacyEventRule(const SoftTriggerBuildConfig& cfg) {
    // Unknown kinds are refused before any UUID is drawn.
    if (!knownKind(cfg.Kind)) return unsupportedKind(cfg.Kind);
    auto params = LegacyActionParams(cfg);
    if (!params) return params.error();
    auto condition = LegacyEventCondition(cfg);
    if (!condition) return condition.error();
    auto payloads = MarshalLegacyPayloads(*params, *condition);
    if (!payloads) return payloads.error();
    auto id = newRandomUUID();
    if (!id) return id.error();

    nx::EventRulesJson rule;
    rule.ID = std::move(*id);
    rule.Comment = comment(cfg);
    rule.ActionType = "execHttpRequestAction";
    rule.EventState = "Undefined";
    rule.ActionParams = std::move(payloads->first);
    rule.EventCondition = std::move(payloads->second);
    // Only trigger rules get a schedule; the handler fires on user-defined events.
    if (cfg.Kind == SoftTriggerKindHandler) {
        rule.EventType = "userDefinedEvent";
    } else {
        rule.EventType = "softwareTriggerEvent";
        rule.Schedule = std::string(kLegacyScheduleLength, 'f');
    }
    return rule;
}

Result<nx::ModernEventRule> SoftTriggerEventRuleBuilder::ModernEventRule(const SoftTriggerBuildConfig& cfg) {
    if (!knownKind(cfg.Kind)) return unsupportedKind(cfg.Kind);
    auto id = newRandomUUID();
    if (!id) return id.error();
    nx::ModernEventRule rule;
    rule.ID = std::move(*id);
    rule.Comment = comment(cfg);
    rule.Enabled = true;
    rule.Action.Method = "POST";
    rule.Action.IntervalS = 0;

    // The handler's modern form matches generic events whose source contains the marker, the
    // source that modernTriggerContent writes, and posts the callback body to the local program.
    if (cfg.Kind == SoftTriggerKindHandler) {
        rule.Event.Type = "generic";
        rule.Event.State = "instant";
        rule.Event.OmitLogging = false;
        rule.Event.Caption.CheckType = "containsKeywords";
        rule.Event.Description.CheckType = "containsKeywords";
        rule.Event.Source = {"containsKeywords", std::string(kSoftTriggerMarker)};
        rule.Action.Type = "http";
        rule.Action.URL = callbackURL("", cfg);
        rule.Action.Content = std::string(kSoftTriggerCallbackBody);
        rule.Action.Auth = nx::ModernAuth{"authBasicAndDigest", "", ""};
        return rule;
    }

    auto triggerId = newRandomUUID();
    if (!triggerId) return triggerId.error();
    auto content = modernTriggerContent(cfg);
    if (!content) return content.error();
    rule.Event.Type = "softTrigger";
    rule.Event.TriggerName = cfg.ID;
    rule.Event.TriggerIcon = std::string(kTriggerIcon);
    rule.Event.TriggerID = std::move(*triggerId);
    // With no cameras the trigger accepts every device; the empty id list is still copied.
    rule.Event.Devices.AcceptAll = cfg.Cameras.empty();
    rule.Event.Devices.IDs = cfg.Cameras;
    rule.Event.Users.AcceptAll = false;
    // Only the power-user instigators may press the trigger.
    rule.Event.Users.IDs = powerUserInstigators();
    rule.Action.Type = "siteHttp";
    // The hardware id sits in braces inside the proxy path, and the endpoint depends on the shape
    // key and the stored Nx version.
    rule.Action.Endpoint =
        "/proxy/https-insecure/{" + cfg.HardwareID + "}/" +
        softTriggerGenericEventEndpointForCreate(cfg.ShapeKey, settings_.getSetting(storage::keys::kNxVersion));
    rule.Action.Content = std::move(*content);
    return rule;
}

Result<nx::EventRuleDoc> SoftTriggerEventRuleBuilder::EventRuleDoc(const SoftTriggerBuildConfig& cfg) {
    // Both forms are always built, and a failure of either fails the whole document; createDoc
    // later drops the one the live shape does not use.
    auto legacy = LegacyEventRule(cfg);
    if (!legacy) return legacy.error();
    auto modern = ModernEventRule(cfg);
    if (!modern) return modern.error();
    return nx::EventRuleDoc{std::make_shared<nx::ModernEventRule>(std::move(*modern)),
                            std::make_shared<nx::EventRulesJson>(std::move(*legacy))};
}

Result<std::string> buildSoftTriggerRuleActionContent(std::string_view eventType, std::string_view id) {
    // The generic event's metadata: event type, id, and marker + id as the source the handler
    // watches for.
    return nx::marshalGenericEventMetadata({std::string(eventType), std::string(id), softTriggerRuleComment(id)}, true);
}

std::string buildSoftTriggerLegacyCallbackURLForShape(storage::SettingsStore& settings, std::string_view hardwareid,
                                                      std::string_view shapeKey) {
    std::string url =
        nxBaseURL(settings) + "proxy/https-insecure/{" + std::string(hardwareid) + "}/" +
        softTriggerGenericEventEndpointForCreate(shapeKey, settings.getSetting(storage::keys::kNxVersion));
    return embedBasicAuthInCallbackURL(settings, url);
}

std::string embedCredentialsInURL(std::string_view url, std::string_view user, std::string_view pass) {
    // A missing user or password leaves the URL without credentials rather than embedding half of
    // them.
    if (user.empty() || pass.empty()) return std::string(url);
    std::string_view scheme;
    for (std::string_view prefix : {"http://", "https://"}) {
        if (url.starts_with(prefix)) scheme = prefix;
    }
    if (scheme.empty()) return std::string(url);
    return std::string(scheme) + escapePathSegment(user) + ":" + escapePathSegment(pass) + "@" +
           std::string(url.substr(scheme.size()));
}

std::string embedBasicAuthInCallbackURL(storage::SettingsStore& settings, std::string_view url) {
    // The stored login ("Username", "Password") is the one embedded in legacy callback URLs.
    return embedCredentialsInURL(url, settings.getSetting(storage::keys::kUsername),
                                 settings.getSetting(storage::keys::kPassword));
}

}  // namespace rivo::softtrigger
