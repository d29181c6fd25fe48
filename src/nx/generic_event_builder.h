#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "nx/event_rules.h"
#include "nx/nx.h"
#include "nx/nx_client.h"

// Event notification rules: one Nx rule per timer and per schedule that reacts to the
// generic event the item raises when it starts, stops or runs, recognised by the marker
// "_rivo_generic_event_" + item id in its comment and the item kind as its event caption.
// Also the generic event itself and the pieces of legacy rule documents that every rule
// the program writes shares.
namespace rivo::nx {

inline constexpr std::string_view kGenericEventMarker = "_rivo_generic_event_";

// The Nx user group that sees the notifications.
inline constexpr std::string_view kGenericEventPowerUserID = "00000000-0000-0000-0000-100000000000";
inline constexpr std::string_view kGenericEventPowerUserResource = "{00000000-0000-0000-0000-100000000000}";

// A generic event as the server takes it; members omitted when empty.
struct nxGenericEventMetadata {
    std::string Caption;
    std::string Description;
    std::string Source;
};

void to_json(nlohmann::ordered_json& j, const nxGenericEventMetadata& v);

// `j` as JSON text, compact (indent -1) or pretty; fails for text that is not valid UTF-8.
[[nodiscard]] Result<std::string> encodeJsonStrict(const nlohmann::ordered_json& j, int indent = -1);

// The event as JSON text: compact, or with the braces and each member on a line of their own
// (no indentation, one blank after each colon). Fails for text that is not valid UTF-8.
[[nodiscard]] Result<std::string> marshalGenericEventMetadata(const nxGenericEventMetadata& event, bool memberPerLine);

// `text`, a JSON object (empty text counts as {}), with the given string members set and
// every other member kept in place. Text that is not a JSON object comes back unchanged.
// Fails when a value cannot be encoded (invalid UTF-8).
[[nodiscard]] Result<std::string> setJsonTextMembers(std::string_view text,
                                                     const std::vector<std::pair<std::string, std::string>>& members);

// Action parameters and event condition every legacy rule of the program starts from.
ActionParamsJson baseLegacyActionParams();
EventConditionJson baseLegacyEventCondition();

// The generic-event rule of one item.
struct GenericEventBuildConfig {
    std::string EventType;   // "timer" or "schedule"
    std::string EventId;     // the item id
    std::string OldEventId;  // the previous id when the item's id changed

    bool isRename() const { return !OldEventId.empty() && OldEventId != EventId; }
};

// "_rivo_generic_event_" + eventId.
std::string genericEventRuleComment(std::string_view eventId);

// Whether a rule is the notification rule of the item: comment marker + `eventId` and event
// caption `eventType`, both exactly.
bool matchesUnifiedRule(const UnifiedEventRule& rule, std::string_view eventType, std::string_view eventId);

// Builds, finds and rewrites the notification rules. Nothing here returns an error: every
// failure is logged and the caller's own work goes on.
struct GenericEventRuleBuilder {
    // The documents of a new rule, each with a fresh random id; fails only when no
    // random id can be drawn or the legacy parts cannot be encoded.
    [[nodiscard]] static Result<nx::ModernEventRule> ModernEventRule(const GenericEventBuildConfig& cfg);
    static ActionParamsJson LegacyActionParams(const GenericEventBuildConfig& cfg);
    static EventConditionJson LegacyEventCondition(const GenericEventBuildConfig& cfg);
    [[nodiscard]] static Result<EventRulesJson> LegacyEventRule(const GenericEventBuildConfig& cfg);

    // Creates the item's rule unless it exists; on a rename, rewrites the rules of the old
    // id under the new one, keeping their ids and actions. Nothing is created unless the
    // whole rule list could be read.
    static void Upsert(NxClient& nx, const GenericEventBuildConfig& cfg);
    // Deletes every rule of the item.
    static void Delete(NxClient& nx, std::string_view eventType, std::string_view eventId);
    // Id of the item's rule (a generic-event rule matching `matchesUnifiedRule`), or empty
    // (also when the rule list cannot be read, which is logged).
    static std::string FindRuleID(NxClient& nx, std::string_view eventType, std::string_view eventId);
    // The event an item raises: caption the kind, description the action, source the
    // item's comment.
    static nxGenericEventMetadata NotificationMetadata(std::string_view eventType, std::string_view eventId,
                                                       std::string_view action);
};

// Raises the item's generic event ("start", "stop", "execute"): "api/createEvent" on legacy
// servers, "rest/v4/events/generic" otherwise. Nothing is sent when an argument is empty.
void SendGenericEventNotification(NxApi& api, std::string_view eventType, std::string_view eventID,
                                  std::string_view action);

}  // namespace rivo::nx
