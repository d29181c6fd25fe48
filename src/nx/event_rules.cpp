/*
 * Reads, converts, creates, saves and deletes the video server's event rules through two
 * generations of its API: the legacy ec2 endpoints and the modern rest/v4 ones. getRuleList
 * fetches and decodes either list and skips unreadable elements. The unified functions turn either
 * form into UnifiedEventRule for the pages. The server's version picks the form unless the caller
 * names one; for save and create, the pointers set in an EventRuleDoc also decide. The fields
 * overloads name each record's JSON members once, for reading and writing alike.
 */
#include "nx/event_rules.h"

#include "common/json_error.h"
#include "common/log.h"
#include "common/text.h"
#include "nx/record_fields.h"

namespace rivo::nx {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Compact output. The strict handler throws on text that is not valid UTF-8 instead of replacing
// it, and encodeJson turns that into an error.
std::string jsonText(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

void setIfGiven(std::string& field, const std::string& value) {
    // An empty value leaves the field as it was, so a default or an earlier value stays.
    if (!value.empty()) field = value;
}

// The id of a list element, for the log; empty when it has none that is a text.
std::string elementID(const json& element) {
    if (!element.is_object()) return {};
    auto it = element.find("id");
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The list of one generation: GET `endpoint`, decoded as a list of `T`. `name` starts the
// log texts ("getEventRulesLegacy"). The answer holds the account's password in the URL of
// legacy trigger rules, so only its size is logged.
template <class T>
Result<RuleList<T>> getRuleList(NxApi& api, std::string_view endpoint, std::string_view name) {
    const std::string prefix = std::string(name) + ": ";
    NxResponse response = api.getNxAPI(endpoint);
    if (!response.body || response.body->empty()) {
        log::debug(prefix + "No data returned from API", {{"statusCode", response.status}});
        // Three failures are told apart: a body that is present but empty gives "empty answer"; no
        // body with status 0 gives "no answer"; otherwise the status is named, e.g. "HTTP 404".
        if (response.body) return Error("read event rules: empty answer");
        if (response.status == 0) return Error("read event rules: no answer");
        return Error("read event rules: HTTP " + std::to_string(response.status));
    }
    json list;
    try {
        list = json::parse(*response.body);
    } catch (const json::exception& e) {
        log::error(prefix + "Failed to unmarshal API response",
                   {{"err", jsonErrorText(e)}, {"size", response.body->size()}});
        return jsonError("read event rules", e);
    }
    // An object or scalar is refused as a whole, while bad elements inside an array are only
    // skipped below.
    if (!list.is_array()) {
        log::error(prefix + "Failed to unmarshal API response",
                   {{"err", std::string("not a JSON array but ") + list.type_name()}, {"size", response.body->size()}});
        return Error(std::string("read event rules: not a JSON array but ") + list.type_name());
    }
    RuleList<T> rules;
    for (const json& element : list) {
        try {
            // One element that fails to decode does not fail the list: its id, possibly empty,
            // goes to SkippedIDs.
            rules.Rules.push_back(element.get<T>());
        } catch (const json::exception& e) {
            const std::string id = elementID(element);
            log::warn(prefix + "Skipping rule that cannot be read", {{"ruleID", id}, {"err", jsonErrorText(e)}});
            rules.SkippedIDs.push_back(id);
        }
    }
    // An empty array is a success with an empty list. Only an array whose elements all failed is
    // an error: three unreadable elements give "none of 3 rules is readable".
    if (rules.Rules.empty() && !rules.SkippedIDs.empty()) {
        log::error(prefix + "Failed to unmarshal API response",
                   {{"err", "no rule readable"}, {"skipped", rules.SkippedIDs.size()}});
        return Error("read event rules: none of " + std::to_string(rules.SkippedIDs.size()) + " rules is readable");
    }
    log::debug(prefix + "Retrieved rules", {{"count", rules.Rules.size()}, {"skipped", rules.SkippedIDs.size()}});
    return rules;
}

template <class T>
Result<std::string> encodeJson(const T& value) {
    try {
        // Converting to ordered_json keeps members in the order the fields overloads list them.
        return jsonText(ojson(value));
    } catch (const json::exception& e) {
        return Error(jsonErrorText(e));
    }
}

// The create's payload; an encoding failure is logged under `failureMessage`.
template <class T>
std::optional<std::string> createPayload(const T& value, std::string_view failureMessage) {
    auto payload = encodeJson(value);
    if (!payload) {
        log::error(failureMessage, {{"err", payload.error()}});
        // The failure is logged here; callers get nullopt and send no request.
        return std::nullopt;
    }
    return std::move(*payload);
}

// The id is escaped as one path segment, so a "/" or "?" in it cannot change the path.
std::string ruleEndpoint(std::string_view ruleID) { return "rest/v4/events/rules/" + escapePathSegment(ruleID); }

}  // namespace

using jsonio::Is;
using jsonio::Omit;

// The members of each record, in the order they are written.

void fields(auto& v, Is<EventRulesJson> auto& r) {
    // The visitor gets each JSON name, the member and, with Omit::WhenEmpty, leave it out when
    // empty. Here only "id" is always written. The same list drives readFields and writeFields
    // below.
    v("actionParams", r.ActionParams, Omit::WhenEmpty);
    v("actionType", r.ActionType, Omit::WhenEmpty);
    v("aggregationPeriod", r.AggregationPeriod, Omit::WhenEmpty);
    v("comment", r.Comment, Omit::WhenEmpty);
    v("disabled", r.Disabled, Omit::WhenEmpty);
    v("eventCondition", r.EventCondition, Omit::WhenEmpty);
    v("eventState", r.EventState, Omit::WhenEmpty);
    v("eventType", r.EventType, Omit::WhenEmpty);
    v("id", r.ID);
    v("schedule", r.Schedule, Omit::WhenEmpty);
    v("system", r.System, Omit::WhenEmpty);
    v("eventResourceIds", r.EventResourceIds, Omit::WhenEmpty);
    v("rivoEnabled", r.RivoEnabled, Omit::WhenEmpty);
    // The JSON name "rivoActive" maps the member RivoActivated.
    v("rivoActive", r.RivoActivated, Omit::WhenEmpty);
    v("actionResourceIds", r.ActionResourceIds, Omit::WhenEmpty);
}

void fields(auto& v, Is<ActionParamsJson> auto& r) {
    v("additionalResources", r.AdditionalResources, Omit::WhenEmpty);
    v("allusers", r.AllUsers, Omit::WhenEmpty);
    v("authType", r.AuthType, Omit::WhenEmpty);
    v("contentType", r.ContentType, Omit::WhenEmpty);
    v("durationMs", r.DurationMs, Omit::WhenEmpty);
    v("forced", r.Forced, Omit::WhenEmpty);
    v("fps", r.Fps, Omit::WhenEmpty);
    v("needConfirmation", r.NeedConfirmation, Omit::WhenEmpty);
    v("playToClient", r.PlayToClient, Omit::WhenEmpty);
    v("recordAfter", r.RecordAfter, Omit::WhenEmpty);
    v("recordBeforeMs", r.RecordBeforeMs, Omit::WhenEmpty);
    v("streamQuality", r.StreamQuality, Omit::WhenEmpty);
    v("url", r.Url, Omit::WhenEmpty);
    v("useSource", r.UseSource, Omit::WhenEmpty);
    v("text", r.Text, Omit::WhenEmpty);
    v("httpMethod", r.HttpMethod, Omit::WhenEmpty);
}

void fields(auto& v, Is<EventConditionMetadata> auto& r) {
    v("allusers", r.AllUsers, Omit::WhenEmpty);
    v("instigators", r.Instigators, Omit::WhenEmpty);
    v("level", r.Level, Omit::WhenEmpty);
}

void fields(auto& v, Is<EventConditionJson> auto& r) {
    v("caption", r.Caption, Omit::WhenEmpty);
    v("description", r.Description, Omit::WhenEmpty);
    v("eventTimestampUsec", r.EventTimestampUsec, Omit::WhenEmpty);
    v("eventType", r.EventType, Omit::WhenEmpty);
    v("inputPortId", r.InputPortId, Omit::WhenEmpty);
    // The metadata object is always written, even when empty.
    v("metadata", r.Metadata);
    v("omitDbLogging", r.OmitDbLogging, Omit::WhenEmpty);
    v("progress", r.Progress, Omit::WhenEmpty);
    v("reasonCode", r.ReasonCode, Omit::WhenEmpty);
    v("resourceName", r.ResourceName, Omit::WhenEmpty);
}

void fields(auto& v, Is<ModernTextCheck> auto& r) {
    v("checkType", r.CheckType, Omit::WhenEmpty);
    v("value", r.Value, Omit::WhenEmpty);
}

void fields(auto& v, Is<ModernDevices> auto& r) {
    // acceptAll is always written, so a false is sent explicitly rather than left out.
    v("acceptAll", r.AcceptAll);
    v("ids", r.IDs, Omit::WhenEmpty);
}

void fields(auto& v, Is<ModernUsers> auto& r) {
    v("acceptAll", r.AcceptAll);
    v("ids", r.IDs, Omit::WhenEmpty);
}

void fields(auto& v, Is<ModernAuth> auto& r) {
    v("authType", r.AuthType, Omit::WhenEmpty);
    v("login", r.Login, Omit::WhenEmpty);
    v("password", r.Password, Omit::WhenEmpty);
}

void fields(auto& v, Is<ModernEventData> auto& r) {
    // Caption, description, devices, omitLogging, source and users are always written, even when
    // empty.
    v("caption", r.Caption);
    v("description", r.Description);
    v("devices", r.Devices);
    v("eventTypeId", r.EventTypeID, Omit::WhenEmpty);
    v("state", r.State, Omit::WhenEmpty);
    v("type", r.Type, Omit::WhenEmpty);
    v("omitLogging", r.OmitLogging);
    v("source", r.Source);
    v("triggerIcon", r.TriggerIcon, Omit::WhenEmpty);
    v("triggerId", r.TriggerID, Omit::WhenEmpty);
    v("triggerName", r.TriggerName, Omit::WhenEmpty);
    v("users", r.Users);
}

void fields(auto& v, Is<ModernActionData> auto& r) {
    // acknowledge, intervalS, users and auth are always written, so false and 0 appear in the
    // payload.
    v("acknowledge", r.Acknowledge);
    v("intervalS", r.IntervalS);
    v("type", r.Type, Omit::WhenEmpty);
    v("users", r.Users);
    v("auth", r.Auth);
    v("method", r.Method, Omit::WhenEmpty);
    v("url", r.URL, Omit::WhenEmpty);
    v("content", r.Content, Omit::WhenEmpty);
    v("endpoint", r.Endpoint, Omit::WhenEmpty);
}

void fields(auto& v, Is<ModernEventRule> auto& r) {
    // An empty ID leaves "id" out, which is what a create sends.
    v("id", r.ID, Omit::WhenEmpty);
    v("event", r.Event);
    v("action", r.Action);
    v("enabled", r.Enabled, Omit::WhenEmpty);
    v("schedule", r.Schedule, Omit::WhenEmpty);
    v("comment", r.Comment, Omit::WhenEmpty);
}

// Written only: the view that the pages show.
void fields(auto& v, Is<UnifiedEventRule> auto& r) {
    // Every member is written, empty or not, so the pages always find each key.
    v("id", r.ID);
    v("enabled", r.Enabled);
    v("comment", r.Comment);
    v("eventType", r.EventType);
    v("actionType", r.ActionType);
    v("eventState", r.EventState);
    v("triggerName", r.EventTriggerName);
    v("triggerIcon", r.EventTriggerIcon);
    v("caption", r.EventCaption);
    v("description", r.EventDescription);
    v("source", r.EventSource);
    v("content", r.ActionContent);
    v("endpoint", r.ActionEndpoint);
    v("method", r.ActionMethod);
    v("authType", r.ActionAuthType);
    v("login", r.ActionAuthLogin);
    v("password", r.ActionAuthPassword);
    v("url", r.ActionURL);
    v("cameraIds", r.CameraIDs);
    v("schedule", r.Schedule);
    v("system", r.System);
}

// Writing builds ordered_json to keep member order; reading takes plain json, as getRuleList
// parses it.
void to_json(ojson& j, const EventRulesJson& v) { j = jsonio::writeFields(v); }
void from_json(const json& j, EventRulesJson& v) { jsonio::readFields(j, v); }
void to_json(ojson& j, const ActionParamsJson& v) { j = jsonio::writeFields(v); }
void from_json(const json& j, ActionParamsJson& v) { jsonio::readFields(j, v); }
void to_json(ojson& j, const EventConditionJson& v) { j = jsonio::writeFields(v); }
void from_json(const json& j, EventConditionJson& v) { jsonio::readFields(j, v); }
void to_json(ojson& j, const ModernEventRule& v) { j = jsonio::writeFields(v); }
void from_json(const json& j, ModernEventRule& v) { jsonio::readFields(j, v); }
// UnifiedEventRule is only written, so it has no from_json.
void to_json(ojson& j, const UnifiedEventRule& v) { j = jsonio::writeFields(v); }

// Returns the percent-decoded login and password from a URL's user info, or two empty texts when
// there is no user info or the URL is rejected.
std::pair<std::string, std::string> extractCredentialsFromURL(std::string_view url) {
    // The text may carry a password in a form that does not parse: it is never logged.
    auto unparsable = [](const char* why) {
        log::debug("Failed to parse URL for credential extraction", {{"err", why}});
        return std::pair<std::string, std::string>{};
    };
    // A space, any control character or DEL rejects the whole URL.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return unparsable("malformed input to a URL function");
    const auto parts = splitUrl(url);
    if (!parts || parts->scheme.empty()) return unparsable("no scheme");
    // The scheme must start with a letter; later characters may be letters, digits, "+", "-" or
    // ".". "http" passes, "1http" fails.
    for (std::size_t i = 0; i < parts->scheme.size(); ++i) {
        const unsigned char c = parts->scheme[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return unparsable("bad scheme");
    }
    const std::string_view authority = parts->authority;
    // The last "@" ends the user info: "a:b@c@host" gives user info "a:b@c", login "a" and
    // password "b@c".
    const std::size_t at = authority.rfind('@');
    // No user info is not a failure, and nothing is logged.
    if (at == std::string_view::npos) return {};
    if (at + 1 == authority.size()) return unparsable("no host");
    const std::string_view userInfo = authority.substr(0, at);
    // The first colon splits, so later colons stay in the password. With no colon the password is
    // empty: "user@host" gives ("user", "").
    const std::size_t colon = userInfo.find(':');
    auto user = percentDecode(userInfo.substr(0, colon), false);
    auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                    : percentDecode(userInfo.substr(colon + 1), false);
    if (!user || !password) return unparsable("bad percent-encoding");
    return {std::move(*user), std::move(*password)};
}

UnifiedEventRule legacyToUnified(const EventRulesJson& rule) {
    UnifiedEventRule u;
    u.ID = rule.ID;
    // Legacy rules store Disabled, so the flag is inverted.
    u.Enabled = !rule.Disabled;
    u.Comment = rule.Comment;
    u.EventType = rule.EventType;
    u.ActionType = rule.ActionType;
    u.EventState = rule.EventState;
    u.Schedule = rule.Schedule;
    u.System = rule.System;
    // Legacy rules keep their cameras in eventResourceIds.
    u.CameraIDs = rule.EventResourceIds;

    if (!rule.ActionParams.empty()) {
        // The parameter text can hold a URL with user info, so only the id is logged.
        if (auto params = decodeJson<ActionParamsJson>(rule.ActionParams)) {
            setIfGiven(u.ActionContent, params->Text);
            setIfGiven(u.ActionMethod, params->HttpMethod);
            // The one legacy URL fills both ActionURL and ActionEndpoint.
            setIfGiven(u.ActionURL, params->Url);
            setIfGiven(u.ActionEndpoint, params->Url);
            setIfGiven(u.ActionAuthType, params->AuthType);
            if (!params->Url.empty()) {
                // Empty parts from the URL leave the defaults, through setIfGiven.
                auto [login, password] = extractCredentialsFromURL(params->Url);
                setIfGiven(u.ActionAuthLogin, login);
                setIfGiven(u.ActionAuthPassword, password);
            }
        } else {
            log::debug("legacyToUnified: Failed to parse action params", {{"ruleID", rule.ID}});
        }
    }
    if (!rule.EventCondition.empty()) {
        if (auto condition = decodeJson<EventConditionJson>(rule.EventCondition)) {
            setIfGiven(u.EventCaption, condition->Caption);
            // The legacy caption also serves as the trigger name, and below the description also
            // serves as the trigger icon.
            setIfGiven(u.EventTriggerName, condition->Caption);
            setIfGiven(u.EventDescription, condition->Description);
            setIfGiven(u.EventTriggerIcon, condition->Description);
            setIfGiven(u.EventSource, condition->ResourceName);
        } else {
            log::debug("legacyToUnified: Failed to parse event condition",
                       {{"ruleID", rule.ID}, {"size", rule.EventCondition.size()}});
        }
    }
    return u;
}

UnifiedEventRule modernToUnified(const ModernEventRule& rule) {
    UnifiedEventRule u;
    u.ID = rule.ID;
    u.Enabled = rule.Enabled;
    u.Comment = rule.Comment;
    u.EventType = rule.Event.Type;
    u.ActionType = rule.Action.Type;
    u.EventState = rule.Event.State;
    u.EventTriggerName = rule.Event.TriggerName;
    u.EventTriggerIcon = rule.Event.TriggerIcon;
    u.EventCaption = rule.Event.Caption.Value;
    u.EventDescription = rule.Event.Description.Value;
    u.EventSource = rule.Event.Source.Value;
    u.CameraIDs = rule.Event.Devices.IDs;
    u.ActionContent = rule.Action.Content;
    u.ActionMethod = rule.Action.Method;
    // A non-empty endpoint fills both ActionURL and ActionEndpoint, and the action's URL is not
    // used. Otherwise ActionURL takes the URL, and ActionEndpoint stays empty.
    if (!rule.Action.Endpoint.empty()) {
        u.ActionURL = rule.Action.Endpoint;
        u.ActionEndpoint = rule.Action.Endpoint;
    } else {
        u.ActionURL = rule.Action.URL;
    }
    // Without auth data the three auth fields keep their defaults.
    if (rule.Action.Auth) {
        u.ActionAuthType = rule.Action.Auth->AuthType;
        u.ActionAuthLogin = rule.Action.Auth->Login;
        u.ActionAuthPassword = rule.Action.Auth->Password;
    } else {
        log::debug("modernToUnified: No auth data available", {{"ruleID", rule.ID}});
    }
    return u;
}

Result<RuleList<EventRulesJson>> getEventRulesLegacy(NxApi& api) {
    return getRuleList<EventRulesJson>(api, "ec2/getEventRules", "getEventRulesLegacy");
}

Result<RuleList<ModernEventRule>> getEventRulesModern(NxApi& api) {
    return getRuleList<ModernEventRule>(api, "rest/v4/events/rules", "getEventRulesModern");
}

Result<UnifiedRuleList> getEventRulesUnified(NxApi& api) {
    // The server's version picks the endpoint generation; the InForm variant lets a caller force
    // one.
    return getEventRulesUnifiedInForm(api, api.isNxVersionLegacy() ? RuleForm::Legacy : RuleForm::Modern);
}

Result<UnifiedRuleList> getEventRulesUnifiedInForm(NxApi& api, RuleForm form) {
    UnifiedRuleList out;
    if (form == RuleForm::Legacy) {
        auto legacy = getEventRulesLegacy(api);
        // A failed fetch passes its error through; no partial list is returned.
        if (!legacy) return legacy.error();
        for (const auto& rule : legacy->Rules) {
            log::debug("Processing legacy rule", {{"id", rule.ID}, {"comment", rule.Comment}});
            out.Rules.push_back(legacyToUnified(rule));
        }
        // Carries the unread rules' ids so the caller can report them.
        out.SkippedIDs = std::move(legacy->SkippedIDs);
    } else {
        auto modern = getEventRulesModern(api);
        if (!modern) return modern.error();
        for (const auto& rule : modern->Rules) {
            log::debug("Processing modern rule", {{"id", rule.ID}, {"comment", rule.Comment}});
            out.Rules.push_back(modernToUnified(rule));
        }
        out.SkippedIDs = std::move(modern->SkippedIDs);
    }
    return out;
}

std::optional<EventRuleDoc> getEventRule(NxApi& api, std::string_view id) {
    return getEventRuleInForm(api, id, api.isNxVersionLegacy() ? RuleForm::Legacy : RuleForm::Modern);
}

// Fetches the whole list and returns the first rule with this id. A failed fetch and an unknown id
// both give nullopt.
std::optional<EventRuleDoc> getEventRuleInForm(NxApi& api, std::string_view id, RuleForm form) {
    if (form == RuleForm::Legacy) {
        auto legacy = getEventRulesLegacy(api);
        if (!legacy) return std::nullopt;
        for (auto& rule : legacy->Rules) {
            // Only the legacy pointer is set, which makes createEventRule and, on a legacy server,
            // saveEventRule take the legacy endpoint.
            if (rule.ID == id) return EventRuleDoc{nullptr, std::make_shared<EventRulesJson>(std::move(rule))};
        }
        return std::nullopt;
    }
    auto modern = getEventRulesModern(api);
    if (!modern) return std::nullopt;
    for (auto& rule : modern->Rules) {
        if (rule.ID == id) return EventRuleDoc{std::make_shared<ModernEventRule>(std::move(rule)), nullptr};
    }
    return std::nullopt;
}

std::optional<std::string> createEventRuleCommon(NxApi& api, std::string_view payload, std::string_view endpoint) {
    // Only the body is kept; callers treat a missing body as failure, whatever the status.
    return setEventRuleCommon(api, payload, endpoint, "POST").body;
}

NxResponse setEventRuleCommon(NxApi& api, std::string_view payload, std::string_view endpoint,
                              std::string_view method) {
    return api.setNxAPI(endpoint, payload, method);
}

std::optional<std::string> createEventRuleLegacy(NxApi& api, const EventRulesJson& event) {
    auto payload = createPayload(event, "Failed to marshal legacy event");
    if (!payload) return std::nullopt;
    return createEventRuleCommon(api, *payload, "ec2/saveEventRule");
}

std::optional<std::string> createEventRuleModern(NxApi& api, const ModernEventRule& event) {
    auto payload = createPayload(event, "Failed to marshal modern event");
    if (!payload) return std::nullopt;
    return createEventRuleCommon(api, *payload, "rest/v4/events/rules");
}

Status saveLegacyEventRuleHTTP(NxApi& api, const EventRulesJson& rule) {
    auto payload = encodeJson(rule);
    if (!payload) return payload.error();
    // The legacy endpoint serves both create and save. Any body counts as success.
    if (!setEventRuleCommon(api, *payload, "ec2/saveEventRule", "POST").body)
        return Error("legacy same-ID Event Rule save failed");
    return okStatus();
}

Status saveModernEventRuleHTTP(NxApi& api, const ModernEventRule& rule) {
    auto payload = encodeJson(rule);
    if (!payload) return payload.error();
    // PATCH to the rule's own path. Only statuses 200 to 299 count as success, whatever the body.
    NxResponse response = setEventRuleCommon(api, *payload, ruleEndpoint(rule.ID), "PATCH");
    if (response.status < 200 || response.status > 299)
        return Error("modern same-ID Event Rule save failed: HTTP " + std::to_string(response.status));
    return okStatus();
}

bool eventRuleCreateUsesLegacyPayload(NxApi& api, const EventRuleDoc& doc) {
    // Pointer presence decides: only Legacy set gives legacy, only Modern set gives modern. With
    // both or neither, the server's version decides.
    if (doc.Legacy && !doc.Modern) return true;
    if (doc.Modern && !doc.Legacy) return false;
    return api.isNxVersionLegacy();
}

Status saveEventRule(NxApi& api, const EventRuleDoc& doc) {
    // On a legacy server, a doc with only Modern passes both checks and is saved through the
    // modern PATCH. A doc with neither pointer gets the error. On a modern server a doc with
    // Modern always goes modern, even if Legacy is also set.
    if (!doc.Modern || api.isNxVersionLegacy()) {
        if (doc.Legacy) return saveLegacyEventRuleHTTP(api, *doc.Legacy);
        if (!doc.Modern) return Error("SaveEventRule: empty Event Rule document");
    }
    return saveModernEventRuleHTTP(api, *doc.Modern);
}

Status createEventRule(NxApi& api, const EventRuleDoc& doc) {
    if (eventRuleCreateUsesLegacyPayload(api, doc)) {
        // Reached on a legacy server when the doc has neither pointer.
        if (!doc.Legacy) return Error("legacy Event Rule create requires legacy payload");
        if (!createEventRuleLegacy(api, *doc.Legacy)) return Error("legacy Event Rule create failed");
        return okStatus();
    }
    if (!doc.Modern) return Error("modern Event Rule create requires modern payload");
    if (!createEventRuleModern(api, *doc.Modern)) return Error("modern Event Rule create failed");
    return okStatus();
}

Status deleteNxRule(NxApi& api, std::string_view ruleID) {
    if (api.isNxVersionLegacy()) {
        // The legacy removal takes the id in a JSON body, not in the path.
        auto payload = encodeJson(ojson{{"id", ruleID}});
        if (!payload) {
            log::error("Failed to marshal delete payload", {{"err", payload.error()}});
            return Error("failed to marshal delete payload: " + payload.error().message());
        }
        NxResponse response = api.setNxAPI("ec2/removeEventRule", *payload, "POST");
        // Success here means only that a body came back.
        if (!response.body) {
            log::debug("Failed to delete event rule via legacy API", {{"ruleID", ruleID}});
            return Error("failed to delete event rule via legacy API");
        }
        // The answer may echo the rule, whose action URL can carry the account's password.
        log::debug("Successfully deleted event rule via legacy API",
                   {{"ruleID", ruleID}, {"size", response.body->size()}});
        return okStatus();
    }
    NxResponse response = api.setNxAPI(ruleEndpoint(ruleID), "", "DELETE");
    // Only 200 and 204 count; any other status, including other 2xx codes, is an error here.
    if (response.status != 200 && response.status != 204) {
        log::debug(
            "Failed to delete event rule via modern API",
            {{"ruleID", ruleID}, {"statusCode", response.status}, {"size", response.body ? response.body->size() : 0}});
        return Error("failed to delete event rule via modern API: HTTP " + std::to_string(response.status));
    }
    log::debug("Successfully deleted event rule via modern API", {{"ruleID", ruleID}, {"statusCode", response.status}});
    return okStatus();
}

}  // namespace rivo::nx
