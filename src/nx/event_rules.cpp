#include "nx/event_rules.h"

#include <curl/curl.h>

#include "common/json_error.h"
#include "common/log.h"
#include "common/text.h"
#include "nx/json_members.h"

namespace rivo::nx {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using jsonio::member;
using jsonio::read;

template <class T, class Reader>
void readRecord(const json& j, const char* key, T& field, Reader reader) {
    if (const json* m = member(j, key)) reader(*m, field);
}

void put(ojson& j, const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
}
void put(ojson& j, const char* key, bool v) {
    if (v) j[key] = true;
}
void put(ojson& j, const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
}
void put(ojson& j, const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
}
template <class T>
void put(ojson& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

std::string jsonText(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

void readTextCheck(const json& j, ModernTextCheck& v) {
    read(j, "checkType", v.CheckType);
    read(j, "value", v.Value);
}
ojson textCheckJson(const ModernTextCheck& v) {
    ojson j = ojson::object();
    put(j, "checkType", v.CheckType);
    put(j, "value", v.Value);
    return j;
}

// Devices and users share one shape.
template <class T>
void readAcceptAllIds(const json& j, T& v) {
    read(j, "acceptAll", v.AcceptAll);
    read(j, "ids", v.IDs);
}
template <class T>
ojson acceptAllIdsJson(const T& v) {
    ojson j = ojson::object();
    put(j, "acceptAll", v.AcceptAll);
    put(j, "ids", v.IDs);
    return j;
}

void readAuth(const json& j, std::optional<ModernAuth>& v) {
    ModernAuth auth;
    read(j, "authType", auth.AuthType);
    read(j, "login", auth.Login);
    read(j, "password", auth.Password);
    v = std::move(auth);
}

void readEvent(const json& j, ModernEventData& v) {
    readRecord(j, "caption", v.Caption, readTextCheck);
    readRecord(j, "description", v.Description, readTextCheck);
    readRecord(j, "devices", v.Devices, readAcceptAllIds<ModernDevices>);
    read(j, "eventTypeId", v.EventTypeID);
    read(j, "state", v.State);
    read(j, "type", v.Type);
    read(j, "omitLogging", v.OmitLogging);
    readRecord(j, "source", v.Source, readTextCheck);
    read(j, "triggerIcon", v.TriggerIcon);
    read(j, "triggerId", v.TriggerID);
    read(j, "triggerName", v.TriggerName);
    readRecord(j, "users", v.Users, readAcceptAllIds<ModernUsers>);
}

ojson eventJson(const ModernEventData& v) {
    ojson j = ojson::object();
    j["caption"] = textCheckJson(v.Caption);
    j["description"] = textCheckJson(v.Description);
    j["devices"] = acceptAllIdsJson(v.Devices);
    put(j, "eventTypeId", v.EventTypeID);
    put(j, "state", v.State);
    put(j, "type", v.Type);
    put(j, "omitLogging", v.OmitLogging);
    j["source"] = textCheckJson(v.Source);
    put(j, "triggerIcon", v.TriggerIcon);
    put(j, "triggerId", v.TriggerID);
    put(j, "triggerName", v.TriggerName);
    j["users"] = acceptAllIdsJson(v.Users);
    return j;
}

void readAction(const json& j, ModernActionData& v) {
    read(j, "acknowledge", v.Acknowledge);
    read(j, "intervalS", v.IntervalS);
    read(j, "type", v.Type);
    readRecord(j, "users", v.Users, readAcceptAllIds<ModernUsers>);
    readRecord(j, "auth", v.Auth, readAuth);
    read(j, "method", v.Method);
    read(j, "url", v.URL);
    read(j, "content", v.Content);
    read(j, "endpoint", v.Endpoint);
}

ojson actionJson(const ModernActionData& v) {
    ojson j = ojson::object();
    put(j, "acknowledge", v.Acknowledge);
    put(j, "intervalS", v.IntervalS);
    put(j, "type", v.Type);
    j["users"] = acceptAllIdsJson(v.Users);
    if (v.Auth) {
        ojson auth = ojson::object();
        put(auth, "authType", v.Auth->AuthType);
        put(auth, "login", v.Auth->Login);
        put(auth, "password", v.Auth->Password);
        j["auth"] = std::move(auth);
    }
    put(j, "method", v.Method);
    put(j, "url", v.URL);
    put(j, "content", v.Content);
    put(j, "endpoint", v.Endpoint);
    return j;
}

void setIfGiven(std::string& field, const std::string& value) {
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
    if (!list.is_array()) {
        log::error(prefix + "Failed to unmarshal API response",
                   {{"err", std::string("not a JSON array but ") + list.type_name()}, {"size", response.body->size()}});
        return Error(std::string("read event rules: not a JSON array but ") + list.type_name());
    }
    RuleList<T> rules;
    for (const json& element : list) {
        try {
            rules.Rules.push_back(element.get<T>());
        } catch (const json::exception& e) {
            const std::string id = elementID(element);
            log::warn(prefix + "Skipping rule that cannot be read", {{"ruleID", id}, {"err", jsonErrorText(e)}});
            rules.SkippedIDs.push_back(id);
        }
    }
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
        return std::nullopt;
    }
    return std::move(*payload);
}

std::string ruleEndpoint(std::string_view ruleID) { return "rest/v4/events/rules/" + escapePathSegment(ruleID); }

}  // namespace

void to_json(ojson& j, const EventRulesJson& v) {
    j = ojson::object();
    put(j, "actionParams", v.ActionParams);
    put(j, "actionType", v.ActionType);
    put(j, "aggregationPeriod", v.AggregationPeriod);
    put(j, "comment", v.Comment);
    put(j, "disabled", v.Disabled);
    put(j, "eventCondition", v.EventCondition);
    put(j, "eventState", v.EventState);
    put(j, "eventType", v.EventType);
    j["id"] = v.ID;
    put(j, "schedule", v.Schedule);
    put(j, "system", v.System);
    put(j, "eventResourceIds", v.EventResourceIds);
    put(j, "rivoEnabled", v.RivoEnabled);
    put(j, "rivoActive", v.RivoActivated);
    put(j, "actionResourceIds", v.ActionResourceIds);
}

void from_json(const json& j, EventRulesJson& v) {
    read(j, "actionParams", v.ActionParams);
    read(j, "actionType", v.ActionType);
    read(j, "aggregationPeriod", v.AggregationPeriod);
    read(j, "comment", v.Comment);
    read(j, "disabled", v.Disabled);
    read(j, "eventCondition", v.EventCondition);
    read(j, "eventState", v.EventState);
    read(j, "eventType", v.EventType);
    read(j, "id", v.ID);
    read(j, "schedule", v.Schedule);
    read(j, "system", v.System);
    read(j, "eventResourceIds", v.EventResourceIds);
    read(j, "rivoEnabled", v.RivoEnabled);
    read(j, "rivoActive", v.RivoActivated);
    read(j, "actionResourceIds", v.ActionResourceIds);
}

void to_json(ojson& j, const ActionParamsJson& v) {
    j = ojson::object();
    put(j, "additionalResources", v.AdditionalResources);
    put(j, "allusers", v.AllUsers);
    put(j, "authType", v.AuthType);
    put(j, "contentType", v.ContentType);
    put(j, "durationMs", v.DurationMs);
    put(j, "forced", v.Forced);
    put(j, "fps", v.Fps);
    put(j, "needConfirmation", v.NeedConfirmation);
    put(j, "playToClient", v.PlayToClient);
    put(j, "recordAfter", v.RecordAfter);
    put(j, "recordBeforeMs", v.RecordBeforeMs);
    put(j, "streamQuality", v.StreamQuality);
    put(j, "url", v.Url);
    put(j, "useSource", v.UseSource);
    put(j, "text", v.Text);
    put(j, "httpMethod", v.HttpMethod);
}

void from_json(const json& j, ActionParamsJson& v) {
    read(j, "additionalResources", v.AdditionalResources);
    read(j, "allusers", v.AllUsers);
    read(j, "authType", v.AuthType);
    read(j, "contentType", v.ContentType);
    read(j, "durationMs", v.DurationMs);
    read(j, "forced", v.Forced);
    read(j, "fps", v.Fps);
    read(j, "needConfirmation", v.NeedConfirmation);
    read(j, "playToClient", v.PlayToClient);
    read(j, "recordAfter", v.RecordAfter);
    read(j, "recordBeforeMs", v.RecordBeforeMs);
    read(j, "streamQuality", v.StreamQuality);
    read(j, "url", v.Url);
    read(j, "useSource", v.UseSource);
    read(j, "text", v.Text);
    read(j, "httpMethod", v.HttpMethod);
}

void to_json(ojson& j, const EventConditionJson& v) {
    j = ojson::object();
    put(j, "caption", v.Caption);
    put(j, "description", v.Description);
    put(j, "eventTimestampUsec", v.EventTimestampUsec);
    put(j, "eventType", v.EventType);
    put(j, "inputPortId", v.InputPortId);
    ojson metadata = ojson::object();
    put(metadata, "allusers", v.Metadata.AllUsers);
    put(metadata, "instigators", v.Metadata.Instigators);
    put(metadata, "level", v.Metadata.Level);
    j["metadata"] = std::move(metadata);
    put(j, "omitDbLogging", v.OmitDbLogging);
    put(j, "progress", v.Progress);
    put(j, "reasonCode", v.ReasonCode);
    put(j, "resourceName", v.ResourceName);
}

void from_json(const json& j, EventConditionJson& v) {
    read(j, "caption", v.Caption);
    read(j, "description", v.Description);
    read(j, "eventTimestampUsec", v.EventTimestampUsec);
    read(j, "eventType", v.EventType);
    read(j, "inputPortId", v.InputPortId);
    readRecord(j, "metadata", v.Metadata, [](const json& m, EventConditionMetadata& md) {
        read(m, "allusers", md.AllUsers);
        read(m, "instigators", md.Instigators);
        read(m, "level", md.Level);
    });
    read(j, "omitDbLogging", v.OmitDbLogging);
    read(j, "progress", v.Progress);
    read(j, "reasonCode", v.ReasonCode);
    read(j, "resourceName", v.ResourceName);
}

void to_json(ojson& j, const ModernEventRule& v) {
    j = ojson::object();
    put(j, "id", v.ID);
    j["event"] = eventJson(v.Event);
    j["action"] = actionJson(v.Action);
    put(j, "enabled", v.Enabled);
    if (!v.Schedule.empty()) j["schedule"] = v.Schedule;
    put(j, "comment", v.Comment);
}

void from_json(const json& j, ModernEventRule& v) {
    read(j, "id", v.ID);
    readRecord(j, "event", v.Event, readEvent);
    readRecord(j, "action", v.Action, readAction);
    read(j, "enabled", v.Enabled);
    read(j, "schedule", v.Schedule);
    read(j, "comment", v.Comment);
}

void to_json(ojson& j, const UnifiedEventRule& v) {
    j = ojson{{"id", v.ID},
              {"enabled", v.Enabled},
              {"comment", v.Comment},
              {"eventType", v.EventType},
              {"actionType", v.ActionType},
              {"eventState", v.EventState},
              {"triggerName", v.EventTriggerName},
              {"triggerIcon", v.EventTriggerIcon},
              {"caption", v.EventCaption},
              {"description", v.EventDescription},
              {"source", v.EventSource},
              {"content", v.ActionContent},
              {"endpoint", v.ActionEndpoint},
              {"method", v.ActionMethod},
              {"authType", v.ActionAuthType},
              {"login", v.ActionAuthLogin},
              {"password", v.ActionAuthPassword},
              {"url", v.ActionURL},
              {"cameraIds", v.CameraIDs},
              {"schedule", v.Schedule},
              {"system", v.System}};
}

std::pair<std::string, std::string> extractCredentialsFromURL(std::string_view urlStr) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    if (!url) return {};
    const std::string text(urlStr);
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        // The text may carry a password in a form the parser cannot separate: it is not logged.
        log::debug("Failed to parse URL for credential extraction", {{"err", curl_url_strerror(rc)}});
        return {};
    }
    auto part = [&](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(url.get(), which, &value, CURLU_URLDECODE) == CURLUE_OK && value) out = value;
        curl_free(value);
        return out;
    };
    return {part(CURLUPART_USER), part(CURLUPART_PASSWORD)};
}

UnifiedEventRule legacyToUnified(const EventRulesJson& rule) {
    UnifiedEventRule u;
    u.ID = rule.ID;
    u.Enabled = !rule.Disabled;
    u.Comment = rule.Comment;
    u.EventType = rule.EventType;
    u.ActionType = rule.ActionType;
    u.EventState = rule.EventState;
    u.Schedule = rule.Schedule;
    u.System = rule.System;
    u.CameraIDs = rule.EventResourceIds;

    if (!rule.ActionParams.empty()) {
        // The parameter text can hold a URL with user info, so only the id is logged.
        if (auto params = decodeJson<ActionParamsJson>(rule.ActionParams)) {
            setIfGiven(u.ActionContent, params->Text);
            setIfGiven(u.ActionMethod, params->HttpMethod);
            setIfGiven(u.ActionURL, params->Url);
            setIfGiven(u.ActionEndpoint, params->Url);
            setIfGiven(u.ActionAuthType, params->AuthType);
            if (!params->Url.empty()) {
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
    if (!rule.Action.Endpoint.empty()) {
        u.ActionURL = rule.Action.Endpoint;
        u.ActionEndpoint = rule.Action.Endpoint;
    } else {
        u.ActionURL = rule.Action.URL;
    }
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
    UnifiedRuleList out;
    if (api.isNxVersionLegacy()) {
        auto legacy = getEventRulesLegacy(api);
        if (!legacy) return legacy.error();
        for (const auto& rule : legacy->Rules) {
            log::debug("Processing legacy rule", {{"id", rule.ID}, {"comment", rule.Comment}});
            out.Rules.push_back(legacyToUnified(rule));
        }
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
    if (api.isNxVersionLegacy()) {
        auto legacy = getEventRulesLegacy(api);
        if (!legacy) return std::nullopt;
        for (auto& rule : legacy->Rules) {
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
    if (!setEventRuleCommon(api, *payload, "ec2/saveEventRule", "POST").body)
        return Error("legacy same-ID Event Rule save failed");
    return okStatus();
}

Status saveModernEventRuleHTTP(NxApi& api, const ModernEventRule& rule) {
    auto payload = encodeJson(rule);
    if (!payload) return payload.error();
    NxResponse response = setEventRuleCommon(api, *payload, ruleEndpoint(rule.ID), "PATCH");
    if (response.status < 200 || response.status > 299)
        return Error("modern same-ID Event Rule save failed: HTTP " + std::to_string(response.status));
    return okStatus();
}

bool eventRuleCreateUsesLegacyPayload(NxApi& api, const EventRuleDoc& doc) {
    if (doc.Legacy && !doc.Modern) return true;
    if (doc.Modern && !doc.Legacy) return false;
    return api.isNxVersionLegacy();
}

Status saveEventRule(NxApi& api, const EventRuleDoc& doc) {
    if (!doc.Modern || api.isNxVersionLegacy()) {
        if (doc.Legacy) return saveLegacyEventRuleHTTP(api, *doc.Legacy);
        if (!doc.Modern) return Error("SaveEventRule: empty Event Rule document");
    }
    return saveModernEventRuleHTTP(api, *doc.Modern);
}

Status createEventRule(NxApi& api, const EventRuleDoc& doc) {
    if (eventRuleCreateUsesLegacyPayload(api, doc)) {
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
        auto payload = encodeJson(ojson{{"id", ruleID}});
        if (!payload) {
            log::error("Failed to marshal delete payload", {{"err", payload.error()}});
            return Error("failed to marshal delete payload: " + payload.error().message());
        }
        NxResponse response = api.setNxAPI("ec2/removeEventRule", *payload, "POST");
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
