#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "nx/nx.h"

// Nx event rules in the two forms the server speaks: the legacy "ec2/" document (servers
// below 6.1 or of unknown version) and the modern "rest/v4/events/rules" document, the
// version-independent view both are read into, and the read, create, save and delete
// operations. Writing keeps the member order below; members marked "omitted when empty"
// are left out when empty, zero or false; nested records are always written; optional
// members only when set. Members the server sends that no record names are dropped.
namespace rivo::nx {

// Legacy rule: one element of "ec2/getEventRules", the body of "ec2/saveEventRule". Also
// the row of the rule group pages, where only ID, Comment, EventType, ActionType,
// Disabled and the two page-side flags are filled.
struct EventRulesJson {
    std::string ActionParams;                    // JSON text of an ActionParamsJson; omitted when empty
    std::string ActionType;                      // omitted when empty
    std::int64_t AggregationPeriod = 0;          // omitted when 0
    std::string Comment;                         // omitted when empty
    bool Disabled = false;                       // omitted when false
    std::string EventCondition;                  // JSON text of an EventConditionJson; omitted when empty
    std::string EventState;                      // omitted when empty
    std::string EventType;                       // omitted when empty
    std::string ID;                              // always written
    std::string Schedule;                        // omitted when empty
    bool System = false;                         // omitted when false
    std::vector<std::string> EventResourceIds;   // omitted when empty
    bool RivoEnabled = false;                    // "rivoEnabled": the state a rule group gives the rule
    bool RivoActivated = false;                  // "rivoActive": the rule is a member of the group
    std::vector<std::string> ActionResourceIds;  // omitted when empty
};

// Legacy action parameters; every member omitted when empty.
struct ActionParamsJson {
    std::vector<std::string> AdditionalResources;
    bool AllUsers = false;  // "allusers"
    std::string AuthType;
    std::string ContentType;
    std::int64_t DurationMs = 0;
    bool Forced = false;
    std::int64_t Fps = 0;
    bool NeedConfirmation = false;
    bool PlayToClient = false;
    std::int64_t RecordAfter = 0;
    std::int64_t RecordBeforeMs = 0;
    std::string StreamQuality;
    std::string Url;
    bool UseSource = false;
    std::string Text;
    std::string HttpMethod;
};

struct EventConditionMetadata {
    bool AllUsers = false;  // "allusers"
    std::vector<std::string> Instigators;
    std::string Level;
};

// Legacy event condition; members omitted when empty, except Metadata (always written).
struct EventConditionJson {
    std::string Caption;
    std::string Description;
    std::string EventTimestampUsec;
    std::string EventType;
    std::string InputPortId;
    EventConditionMetadata Metadata;
    bool OmitDbLogging = false;
    std::int64_t Progress = 0;
    std::string ReasonCode;
    std::string ResourceName;
};

struct ModernTextCheck {
    std::string CheckType;
    std::string Value;
};

struct ModernDevices {
    std::optional<bool> AcceptAll;
    std::vector<std::string> IDs;  // "ids"
};

struct ModernUsers {
    std::optional<bool> AcceptAll;
    std::vector<std::string> IDs;  // "ids"
};

struct ModernAuth {
    std::string AuthType;
    std::string Login;
    std::string Password;
};

struct ModernEventData {
    ModernTextCheck Caption;
    ModernTextCheck Description;
    ModernDevices Devices;
    std::string EventTypeID;  // "eventTypeId"
    std::string State;
    std::string Type;
    std::optional<bool> OmitLogging;
    ModernTextCheck Source;
    std::string TriggerIcon;
    std::string TriggerID;  // "triggerId"
    std::string TriggerName;
    ModernUsers Users;
};

struct ModernActionData {
    std::optional<bool> Acknowledge;
    std::optional<std::int64_t> IntervalS;
    std::string Type;
    ModernUsers Users;
    std::optional<ModernAuth> Auth;
    std::string Method;
    std::string URL;  // "url"
    std::string Content;
    std::string Endpoint;
};

// Modern rule: one element of GET "rest/v4/events/rules", the body of its POST and PATCH.
// A disabled rule is written without an "enabled" member.
struct ModernEventRule {
    std::string ID;  // omitted when empty
    ModernEventData Event;
    ModernActionData Action;
    bool Enabled = false;
    std::vector<nlohmann::json> Schedule;  // kept as received
    std::string Comment;
};

// The version-independent view of a rule.
struct UnifiedEventRule {
    std::string ID;
    bool Enabled = false;
    std::string Comment;
    std::string EventType;
    std::string ActionType;
    std::string EventState;
    std::string EventTriggerName;
    std::string EventTriggerIcon;
    std::string EventCaption;
    std::string EventDescription;
    std::string EventSource;
    std::string ActionContent;
    std::string ActionEndpoint;
    std::string ActionMethod;
    std::string ActionAuthType;
    std::string ActionAuthLogin;
    std::string ActionAuthPassword;
    std::string ActionURL;
    std::vector<std::string> CameraIDs;
    std::string Schedule;
    bool System = false;
};

// The unit of create and save: either or both forms of one rule.
struct EventRuleDoc {
    std::shared_ptr<ModernEventRule> Modern;
    std::shared_ptr<EventRulesJson> Legacy;
};

void to_json(nlohmann::ordered_json& j, const EventRulesJson& v);
void from_json(const nlohmann::json& j, EventRulesJson& v);
void to_json(nlohmann::ordered_json& j, const ActionParamsJson& v);
void from_json(const nlohmann::json& j, ActionParamsJson& v);
void to_json(nlohmann::ordered_json& j, const EventConditionJson& v);
void from_json(const nlohmann::json& j, EventConditionJson& v);
void to_json(nlohmann::ordered_json& j, const ModernEventRule& v);
void from_json(const nlohmann::json& j, ModernEventRule& v);
void to_json(nlohmann::ordered_json& j, const UnifiedEventRule& v);

// User name and password of the URL's user info, percent-decoded; both empty when the URL
// does not parse or has no user info.
std::pair<std::string, std::string> extractCredentialsFromURL(std::string_view urlStr);

UnifiedEventRule legacyToUnified(const EventRulesJson& rule);
UnifiedEventRule modernToUnified(const ModernEventRule& rule);

// A rule list as the server gave it, in the server's order. A rule with a member of an
// unexpected type is left out and its id listed in `SkippedIDs` (an empty text when the id
// itself is unreadable), so one odd rule does not make the whole list unreadable.
template <class T>
struct RuleList {
    std::vector<T> Rules;
    std::vector<std::string> SkippedIDs;

    // Every rule the server sent is in `Rules`.
    bool complete() const { return SkippedIDs.empty(); }
};
using UnifiedRuleList = RuleList<UnifiedEventRule>;

// The server's rule lists. An error when no list could be read: no answer or another status
// than 200 ("read event rules: no answer", "read event rules: HTTP %d"), an empty answer
// ("read event rules: empty answer"), an answer that is not a JSON array of rules ("read
// event rules: JSON parse error ..."), or one in which not a single rule is readable. Callers
// tell an empty list from a list that could not be read by this.
[[nodiscard]] Result<RuleList<EventRulesJson>> getEventRulesLegacy(NxApi& api);
[[nodiscard]] Result<RuleList<ModernEventRule>> getEventRulesModern(NxApi& api);
// One unified rule per readable server rule, in the server's order, from the list of the
// server's API generation; errors as above.
[[nodiscard]] Result<UnifiedRuleList> getEventRulesUnified(NxApi& api);

// The two document forms of a rule. A server from 6.1 lists every rule in both: the legacy
// list ("ec2/getEventRules") shows each rule as a legacy document, the modern list as a modern
// one, whichever form the rule was written in.
enum class RuleForm { Legacy, Modern };

// `getEventRulesUnified` from the list of the given form, whatever the server's generation.
[[nodiscard]] Result<UnifiedRuleList> getEventRulesUnifiedInForm(NxApi& api, RuleForm form);

// The first rule whose id equals `id` exactly, in the form of the server's generation;
// std::nullopt when none matches or the list cannot be read.
std::optional<EventRuleDoc> getEventRule(NxApi& api, std::string_view id);
// The same from the list of the given form.
std::optional<EventRuleDoc> getEventRuleInForm(NxApi& api, std::string_view id, RuleForm form);

// POSTs `payload` to `endpoint`; the answer's body, absent unless the server answered 200.
std::optional<std::string> createEventRuleCommon(NxApi& api, std::string_view payload, std::string_view endpoint);
NxResponse setEventRuleCommon(NxApi& api, std::string_view payload, std::string_view endpoint, std::string_view method);
std::optional<std::string> createEventRuleLegacy(NxApi& api, const EventRulesJson& event);
std::optional<std::string> createEventRuleModern(NxApi& api, const ModernEventRule& event);
// "legacy same-ID Event Rule save failed" when no body came back.
[[nodiscard]] Status saveLegacyEventRuleHTTP(NxApi& api, const EventRulesJson& rule);
// "modern same-ID Event Rule save failed: HTTP %d" for any status outside 200 to 299.
[[nodiscard]] Status saveModernEventRuleHTTP(NxApi& api, const ModernEventRule& rule);

// Whether a create sends the legacy document: the one form given, or with both (or none)
// the form of the server's generation.
bool eventRuleCreateUsesLegacyPayload(NxApi& api, const EventRuleDoc& doc);
// Overwrites the rule with the document's own id: the legacy document on a legacy server
// when there is one, else the modern one. "SaveEventRule: empty Event Rule document".
[[nodiscard]] Status saveEventRule(NxApi& api, const EventRuleDoc& doc);
// Creates a rule from the document chosen by `eventRuleCreateUsesLegacyPayload`.
// "legacy Event Rule create requires legacy payload", "legacy Event Rule create failed",
// "modern Event Rule create requires modern payload", "modern Event Rule create failed".
[[nodiscard]] Status createEventRule(NxApi& api, const EventRuleDoc& doc);
// "failed to delete event rule via legacy API", or "failed to delete event rule via modern
// API: HTTP %d" for a status other than 200 and 204.
[[nodiscard]] Status deleteNxRule(NxApi& api, std::string_view ruleID);

}  // namespace rivo::nx
