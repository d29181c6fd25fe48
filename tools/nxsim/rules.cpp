/*
 * Converts event rules between a flat legacy document, where the action parameters and the event
 * condition are held as JSON text, and a nested modern document with separate "event" and "action"
 * objects. Two tables pair legacy and modern type names, and lookup translates in either
 * direction. The merge functions apply client patches to one form. The two converters then derive
 * the other form by laying the mapped members over that form's previous content, so members the
 * conversion does not touch survive a round trip. The small readers return an empty or fallback
 * value when a member is missing or has the wrong type, so malformed input never throws here.
 */
#include "rules.h"

#include <utility>
#include <vector>

namespace nxsim {

namespace {

// Pairs are (legacy, modern). In this table every name on each side is unique, so each lookup
// direction has at most one match.
const std::vector<std::pair<std::string, std::string>>& eventTypes() {
    static const std::vector<std::pair<std::string, std::string>> t = {
        {"userDefinedEvent", "generic"},
        {"softwareTriggerEvent", "softTrigger"},
        {"cameraMotionEvent", "motion"},
        {"cameraInputEvent", "inputSignal"},
        {"cameraDisconnectEvent", "deviceDisconnected"},
        {"storageFailureEvent", "storageIssue"},
        {"networkIssueEvent", "networkIssue"},
        {"cameraIpConflictEvent", "deviceIpConflict"},
        {"serverFailureEvent", "serverFailure"},
        {"serverConflictEvent", "serverConflict"},
        {"serverStartEvent", "serverStarted"},
        {"licenseIssueEvent", "licenseIssue"},
        {"backupFinishedEvent", "backupFinished"},
        {"analyticsSdkEvent", "analytics"},
        {"analyticsSdkObjectDetected", "analyticsObject"},
        {"pluginDiagnosticEvent", "pluginDiagnostic"},
        {"poeOverBudgetEvent", "poeOverBudget"},
        {"fanErrorEvent", "fanError"},
        {"serverCertificateError", "serverCertificateError"},
        {"ldapSyncIssueEvent", "ldapSyncIssue"},
    };
    return t;
}

const std::vector<std::pair<std::string, std::string>>& actionTypes() {
    static const std::vector<std::pair<std::string, std::string>> t = {
        {"execHttpRequestAction", "http"},
        {"showPopupAction", "desktopNotification"},
        {"sendMailAction", "sendEmail"},
        {"bookmarkAction", "bookmark"},
        {"cameraOutputAction", "deviceOutput"},
        {"cameraRecordingAction", "deviceRecording"},
        {"playSoundAction", "repeatSound"},
        {"playSoundOnceAction", "playSound"},
        {"sayTextAction", "speak"},
        {"diagnosticsAction", "writeToLog"},
        {"showTextOverlayAction", "textOverlay"},
        {"showOnAlarmLayoutAction", "showOnAlarmLayout"},
        {"execPtzPresetAction", "ptzPreset"},
        {"openLayoutAction", "openLayout"},
        {"fullscreenCameraAction", "setFullscreen"},
        {"exitFullscreenAction", "exitFullscreen"},
        {"pushNotificationAction", "pushNotification"},
        {"buzzerAction", "buzzer"},
        {"panicRecordingAction", "panicRecording"},
    };
    return t;
}

// Does a linear scan and returns the first pair whose chosen side equals key. For example, forward
// on "cameraMotionEvent" gives "motion", and backward on "motion" gives "cameraMotionEvent". A
// name with no entry comes back unchanged, so unknown types pass through both conversions as they
// are.
std::string lookup(const std::vector<std::pair<std::string, std::string>>& table, const std::string& key,
                   bool forward) {
    for (const auto& [legacy, modern] : table) {
        if (forward && legacy == key) return modern;
        if (!forward && modern == key) return legacy;
    }
    return key;
}

// Gives "" when obj is not an object, when key is missing, or when its value is not a string, so
// callers can treat an empty result as "absent".
std::string str(const json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Gives fallback for a non-object, a missing member or a non-boolean member. A string "true", for
// example, yields the fallback.
bool boolean(const json& obj, const char* key, bool fallback = false) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

// Returns a copy of the member, or an empty object when it is missing or not an object, so the
// caller can edit the result and write it back.
json objectAt(const json& obj, const char* key) {
    if (!obj.is_object()) return json::object();
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) return json::object();
    return *it;
}

// Accepts either an object or JSON text. Parsing with exceptions disabled yields a discarded value
// on bad text. That value, like an array or scalar result such as "[1]", becomes {}.
json parseText(const json& value) {
    if (value.is_object()) return value;
    if (!value.is_string() || value.get<std::string>().empty()) return json::object();
    json parsed = json::parse(value.get<std::string>(), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

// Non-string entries are dropped. Strings that parseGuid accepts come out in one canonical form,
// bare or wrapped in braces, while other strings are kept verbatim, so ids like physical ids still
// pass through.
std::vector<std::string> idList(const json& value, bool braced) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& e : value) {
        if (!e.is_string()) continue;
        std::string s = e.get<std::string>();
        auto g = parseGuid(s);
        if (g)
            out.push_back(braced ? "{" + *g + "}" : *g);
        else
            out.push_back(s);
    }
    return out;
}

// An empty value removes the member instead of storing "", so an absent member and an empty one
// look the same in the output.
void setOrErase(json& obj, const char* key, const std::string& value) {
    if (value.empty())
        obj.erase(key);
    else
        obj[key] = value;
}

// Only "Active" and "Inactive" carry meaning. Every other legacy value, including "Undefined",
// becomes "instant".
std::string modernState(const std::string& legacy) {
    if (legacy == "Active") return "started";
    if (legacy == "Inactive") return "stopped";
    return "instant";
}

// The inverse of modernState: "instant" or any unknown state becomes "Undefined", so "Undefined"
// survives a round trip.
std::string legacyState(const std::string& modern) {
    if (modern == "started") return "Active";
    if (modern == "stopped") return "Inactive";
    return "Undefined";
}

std::string withUserInfo(const std::string& url, const std::string& login, const std::string& password) {
    if (login.empty() && password.empty()) return url;
    auto sep = url.find("://");
    if (sep == std::string::npos) return url;
    return url.substr(0, sep + 3) + percentEncodeUserInfo(login) + ":" + percentEncodeUserInfo(password) + "@" +
           url.substr(sep + 3);
}

std::string withoutUserInfo(const std::string& url) {
    auto sep = url.find("://");
    if (sep == std::string::npos) return url;
    auto end = url.find_first_of("/?#", sep + 3);
    auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < sep + 3) return url;
    return url.substr(0, sep + 3) + url.substr(at + 1);
}

// The type in the other form: the previous one when it stands for the same type (several types of one form can
// map to one of the other), else the mapped one.
std::string pickType(const std::string& previous, const std::string& incoming, std::string (*back)(const std::string&),
                     std::string (*forward)(const std::string&)) {
    // For example, take "siteHttp" as the previous modern type and "execHttpRequestAction" as the
    // incoming legacy type. legacyActionType maps "siteHttp" back to the incoming type, so
    // "siteHttp" is kept instead of being replaced by the forward mapping "http".
    return !previous.empty() && back(previous) == incoming ? previous : forward(incoming);
}

// Produces a keyword check whose "value" is present only when there is text. An empty condition
// therefore becomes a check with no value, not a check against "".
json textCheck(const std::string& value) {
    json c = {{"checkType", "containsKeywords"}};
    if (!value.empty()) c["value"] = value;
    return c;
}

}  // namespace

std::string modernEventType(const std::string& t) { return lookup(eventTypes(), t, true); }
std::string legacyEventType(const std::string& t) { return lookup(eventTypes(), t, false); }
std::string modernActionType(const std::string& t) { return lookup(actionTypes(), t, true); }
// "siteHttp" has no table entry of its own. It shares the legacy HTTP action type with "http", and
// pickType relies on this mapping to keep the two apart.
std::string legacyActionType(const std::string& t) {
    if (t == "siteHttp") return "execHttpRequestAction";
    return lookup(actionTypes(), t, false);
}

// The id is stored wrapped in braces. The condition and params start as empty strings, not "{}",
// which matches what legacyFromModern writes for empty params.
json legacyRuleDefaults(const std::string& id) {
    return json{{"id", "{" + id + "}"},
                {"eventType", ""},
                {"eventResourceIds", json::array()},
                {"eventCondition", ""},
                {"eventState", "Undefined"},
                {"actionType", ""},
                {"actionResourceIds", json::array()},
                {"actionParams", ""},
                {"aggregationPeriod", 0},
                {"disabled", false},
                {"comment", ""},
                {"schedule", ""},
                {"system", false}};
}

json modernRuleDefaults(const std::string& id) {
    return json{{"id", "{" + id + "}"},
                {"enabled", true},
                {"comment", ""},
                {"schedule", json::array()},
                {"event",
                 {{"type", ""},
                  {"state", "instant"},
                  {"caption", json::object()},
                  {"description", json::object()},
                  {"source", json::object()},
                  {"devices", json::object()},
                  {"users", json::object()}}},
                {"action", {{"type", ""}, {"users", json::object()}}}};
}

// Each top-level member in patch replaces the stored one wholesale, and "id" can never be changed
// through a patch. Object-valued params and conditions are serialised so the stored form always
// keeps them as text.
json mergeLegacyRule(const json& base, const json& patch) {
    json out = base;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.key() == "id") continue;
        if ((it.key() == "actionParams" || it.key() == "eventCondition") && it->is_object())
            out[it.key()] = it->dump();
        else
            out[it.key()] = *it;
    }
    return out;
}

// Recurses only when both the stored member and the patch member are objects. For example, a patch
// {"event":{"state":"started"}} keeps the stored event "type". Arrays, scalars and nulls replace
// the stored value outright, and a null is stored rather than deleting the member.
json mergeModernRule(const json& base, const json& patch) {
    json out = base;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.key() == "id") continue;
        if (it->is_object() && out.contains(it.key()) && out[it.key()].is_object())
            out[it.key()] = mergeModernRule(out[it.key()], *it);
        else
            out[it.key()] = *it;
    }
    return out;
}

json modernFromLegacy(const json& legacy, const json& previous) {
    // Starting from the previous modern document keeps members this conversion never sets.
    json m = previous.is_object() ? previous : json::object();
    m["id"] = legacy.value("id", "");
    m["comment"] = str(legacy, "comment");
    // A missing "disabled" reads as false, so the rule comes out enabled.
    m["enabled"] = !boolean(legacy, "disabled");

    json ev = objectAt(m, "event");
    const std::string prevEventType = str(ev, "type");
    const std::string legacyEv = str(legacy, "eventType");
    const std::string evType = pickType(prevEventType, legacyEv, legacyEventType, modernEventType);
    ev["type"] = evType;
    ev["state"] = modernState(str(legacy, "eventState"));
    // An unparsable condition becomes {}. All the condition-derived members below then fall back
    // to empty values.
    json cond = parseText(legacy.value("eventCondition", json()));
    json meta = objectAt(cond, "metadata");
    // The users object is rebuilt from nothing, so earlier members of event.users do not survive a
    // legacy write.
    json users = json::object();
    if (meta.contains("allusers") && meta["allusers"].is_boolean()) users["acceptAll"] = meta["allusers"];
    auto instigators = idList(meta.value("instigators", json::array()), false);
    if (!instigators.empty()) users["ids"] = instigators;
    ev["users"] = users;
    // A soft trigger keeps its name, icon and port id in the condition's caption, description and
    // inputPortId. Its text checks are cleared. Other events lose the trigger members and get
    // keyword checks instead.
    if (evType == "softTrigger") {
        ev["triggerName"] = str(cond, "caption");
        ev["triggerIcon"] = str(cond, "description");
        auto portId = str(cond, "inputPortId");
        auto g = parseGuid(portId);
        // A port id that parses as a GUID is stored bare. Any other value is copied unchanged.
        ev["triggerId"] = g ? *g : portId;
        ev["caption"] = json::object();
        ev["description"] = json::object();
        ev["source"] = json::object();
    } else {
        ev.erase("triggerName");
        ev.erase("triggerIcon");
        ev.erase("triggerId");
        ev["caption"] = textCheck(str(cond, "caption"));
        ev["description"] = textCheck(str(cond, "description"));
        ev["source"] = textCheck(str(cond, "resourceName"));
    }
    auto devices = idList(legacy.value("eventResourceIds", json::array()), false);
    // An empty legacy resource list means any device. For example, [] gives {"acceptAll":true},
    // and one id gives acceptAll false plus that id.
    ev["devices"] = devices.empty() ? json{{"acceptAll", true}} : json{{"acceptAll", false}, {"ids", devices}};
    m["event"] = ev;

    json act = objectAt(m, "action");
    const std::string prevActionType = str(act, "type");
    const std::string legacyAct = str(legacy, "actionType");
    std::string actType = pickType(prevActionType, legacyAct, legacyActionType, modernActionType);
    json params = parseText(legacy.value("actionParams", json()));
    // A "siteHttp" action calls a path of this server: a legacy write that gives it an absolute URL
    // makes it a plain HTTP action again.
    if (actType == "siteHttp" && str(params, "url").find("://") != std::string::npos) actType = "http";
    act["type"] = actType;
    if (actType == "http" || actType == "siteHttp") {
        const std::string url = str(params, "url");
        if (actType == "http") {
            act["url"] = withoutUserInfo(url);
            act.erase("endpoint");
            json auth = objectAt(act, "auth");
            auto parsed = parseUrl(url);
            // If parseUrl fails, both login and password are erased from auth.
            setOrErase(auth, "login", parsed ? parsed->user : "");
            setOrErase(auth, "password", parsed ? parsed->password : "");
            setOrErase(auth, "authType", str(params, "authType"));
            act["auth"] = auth;
        } else {
            act["endpoint"] = url;
            act.erase("url");
        }
        // Each of these three is erased when the legacy params lack it, so stale values from the
        // previous document do not remain.
        setOrErase(act, "method", str(params, "httpMethod"));
        setOrErase(act, "content", str(params, "text"));
        setOrErase(act, "contentType", str(params, "contentType"));
    } else {
        // Non-HTTP actions rebuild "users" from "allusers" and "additionalResources". "text" is
        // only written when non-empty, so an earlier text stays when the params carry none.
        json ausers = json::object();
        if (params.contains("allusers") && params["allusers"].is_boolean()) ausers["acceptAll"] = params["allusers"];
        auto ids = idList(params.value("additionalResources", json::array()), false);
        if (!ids.empty()) ausers["ids"] = ids;
        act["users"] = ausers;
        if (!str(params, "text").empty()) act["text"] = str(params, "text");
    }
    // The HTTP branch never sets "users", so this guarantees the member exists for every action
    // type.
    if (!act.contains("users")) act["users"] = json::object();
    // The legacy aggregation period becomes intervalS, and a missing value gives 0.
    act["intervalS"] = legacy.value("aggregationPeriod", 0);
    m["action"] = act;
    return m;
}

json legacyFromModern(const json& modern, const json& previous) {
    // Starting from the previous legacy document keeps members this conversion never sets.
    json l = previous.is_object() ? previous : json::object();
    l["id"] = modern.value("id", "");
    l["comment"] = str(modern, "comment");
    // A missing "enabled" counts as true, so the legacy rule is not disabled.
    l["disabled"] = !boolean(modern, "enabled", true);

    json ev = objectAt(modern, "event");
    const std::string evType = str(ev, "type");
    const std::string prevLegacyEv = str(l, "eventType");
    l["eventType"] = pickType(prevLegacyEv, evType, modernEventType, legacyEventType);
    l["eventState"] = legacyState(str(ev, "state"));
    // The previous condition text is reparsed so that condition members with no modern counterpart
    // survive. The resolved legacy event type is also copied into the condition.
    json cond = parseText(l.value("eventCondition", json()));
    cond["eventType"] = l["eventType"];
    json meta = objectAt(cond, "metadata");
    json users = objectAt(ev, "users");
    // Each metadata member is set or erased to mirror event.users exactly, so removing users in
    // the modern form also clears them here.
    if (users.contains("acceptAll") && users["acceptAll"].is_boolean())
        meta["allusers"] = users["acceptAll"];
    else
        meta.erase("allusers");
    auto instigators = idList(users.value("ids", json::array()), false);
    if (instigators.empty())
        meta.erase("instigators");
    else
        meta["instigators"] = instigators;
    cond["metadata"] = meta;
    if (evType == "softTrigger") {
        setOrErase(cond, "caption", str(ev, "triggerName"));
        setOrErase(cond, "description", str(ev, "triggerIcon"));
        auto trig = str(ev, "triggerId");
        // A non-empty trigger id is written back wrapped in braces. resourceName is dropped
        // because soft triggers do not use it.
        setOrErase(cond, "inputPortId", trig.empty() ? "" : bracedGuid(trig));
        cond.erase("resourceName");
    } else {
        setOrErase(cond, "caption", str(objectAt(ev, "caption"), "value"));
        setOrErase(cond, "description", str(objectAt(ev, "description"), "value"));
        setOrErase(cond, "resourceName", str(objectAt(ev, "source"), "value"));
    }
    // Defaults are added only when missing, so values already in the previous condition are kept.
    if (!cond.contains("eventTimestampUsec")) cond["eventTimestampUsec"] = "0";
    if (!cond.contains("reasonCode")) cond["reasonCode"] = "none";
    l["eventCondition"] = cond.dump();
    // Only the listed ids are written, in braced form. acceptAll is not consulted, so an empty
    // list is written and modernFromLegacy reads it back as acceptAll true.
    l["eventResourceIds"] = idList(objectAt(ev, "devices").value("ids", json::array()), true);

    json act = objectAt(modern, "action");
    const std::string actType = str(act, "type");
    const std::string prevLegacyAct = str(l, "actionType");
    l["actionType"] = pickType(prevLegacyAct, actType, modernActionType, legacyActionType);
    // As with the condition, the previous params are reparsed so unmapped members survive.
    json params = parseText(l.value("actionParams", json()));
    if (actType == "http" || actType == "siteHttp") {
        json auth = objectAt(act, "auth");
        if (actType == "http")
            setOrErase(params, "url", withUserInfo(str(act, "url"), str(auth, "login"), str(auth, "password")));
        else
            setOrErase(params, "url", str(act, "endpoint"));
        setOrErase(params, "authType", str(auth, "authType"));
        setOrErase(params, "httpMethod", str(act, "method"));
        setOrErase(params, "text", str(act, "content"));
        setOrErase(params, "contentType", str(act, "contentType"));
    } else {
        json ausers = objectAt(act, "users");
        auto ids = idList(ausers.value("ids", json::array()), true);
        // Ids and allusers are set or erased to mirror action.users exactly.
        if (ids.empty())
            params.erase("additionalResources");
        else
            params["additionalResources"] = ids;
        if (ausers.contains("acceptAll") && ausers["acceptAll"].is_boolean())
            params["allusers"] = ausers["acceptAll"];
        else
            params.erase("allusers");
    }
    // Empty params are stored as "", not "{}", which matches legacyRuleDefaults.
    l["actionParams"] = params.empty() ? std::string() : params.dump();
    l["aggregationPeriod"] = act.value("intervalS", 0);
    return l;
}

}  // namespace nxsim
