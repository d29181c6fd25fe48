/*
 * Unit checks of the migration helpers and of runSoftTriggerMigrate, with no server behind them.
 * The pure helpers are covered first: replacing server ids in action targets, choosing the
 * generic-event endpoint per shape, classifying rules, converting between legacy and modern forms,
 * schedule overlays, patching in place and status messages. MigrateNx then stands in for the
 * server. It holds modern rules in a map keyed by id, logs each write call and fails writes on
 * flags, and its list() is the input each run takes. Texts use @A@ and @B@, which fill() swaps for
 * the two ids.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "softtrigger/soft_trigger_bind.h"
#include "softtrigger/soft_trigger_classify.h"
#include "softtrigger/soft_trigger_migrate.h"
#include "softtrigger/soft_trigger_status_ui.h"
#include "support/fake_settings.h"
#include "support/nx_client_stub.h"

namespace rivo::softtrigger {
namespace {

using json = nlohmann::json;

// kA is the bound (old) server id and kB the live one, since target() always passes kB as the live
// id.
constexpr const char* kA = "0a0a0a0a-1111-4111-8111-aaaaaaaaaaaa";
constexpr const char* kB = "0b0b0b0b-2222-4222-8222-bbbbbbbbbbbb";
// Shape keys passed as bound and live shapes. kModern selects the rest/v4/events/generic endpoint
// and kLegacy selects api/createEvent.
constexpr const char* kModern = "modern+modern-ge";
constexpr const char* kLegacy = "legacy";
const std::string kMarker = "_rivo_event_trigger_";
// The live server's absolute legacy trigger URL, with credentials, host and port. target() passes
// it along, and a legacy trigger whose rewritten URL is not absolute takes it.
const std::string kLegacyURL =
    "https://u:p@127.0.0.1:7001/proxy/https-insecure/{" + std::string(kB) + "}/api/createEvent";
// A trigger body as a legacy rule holds it. Conversions must carry it through unchanged as action
// content.
const std::string kTriggerContent =
    "{\n\"caption\": \"eventRules\",\n\"description\": \"G1\",\n\"source\": "
    "\"_rivo_event_trigger_G1\"\n}";

// Replaces every occurrence of each placeholder, e.g. "{@A@}" becomes "{" + kA + "}". Searching
// again from the replacement point cannot loop, because neither id contains "@".
std::string fill(std::string text) {
    for (const auto& [key, value] : std::map<std::string, std::string>{{"@A@", kA}, {"@B@", kB}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
            text.replace(at, key.size(), value);
    }
    return text;
}

// Fields in order: bound id, bound shape, live id (always kB), live shape, callback port "9090",
// and the legacy trigger URL.
SoftTriggerMigrateTarget target(const char* bound, const char* boundShape, const char* liveShape) {
    return {bound, boundShape, kB, liveShape, "9090", kLegacyURL};
}

// The document as the server would receive it, for whole-document comparisons.
json asJson(const nx::EventRulesJson& rule) {
    // Round-trips through ordered_json, then parses the string-valued actionParams and
    // eventCondition. Whole documents are thus compared as JSON values, so key order and spacing
    // inside those strings do not matter.
    json j = json::parse(nlohmann::ordered_json(rule).dump());
    for (const char* text : {"actionParams", "eventCondition"})
        if (j.contains(text)) j[text] = json::parse(j[text].get<std::string>());
    return j;
}
json asJson(const nx::ModernEventRule& rule) { return json::parse(nlohmann::ordered_json(rule).dump()); }

// Covers bare, braced and percent-encoded ids in any letter case; every occurrence; normalising
// when from equals to; ids that are not `from`; and empty inputs. An empty from or to leaves the
// text as it is.
TEST(SoftTriggerMigrateTarget, ServerIdReplacedInEveryForm) {
    struct Case {
        const char* target;
        const char* from;
        const char* to;
        const char* want;
    };
    const Case cases[] = {
        {"https://127.0.0.1:7001/proxy/https-insecure/@A@/api/createEvent", "@A@", "@B@",
         "https://127.0.0.1:7001/proxy/https-insecure/{@B@}/api/createEvent"},
        {"/proxy/https-insecure/{@A@}/x", "@A@", "@B@", "/proxy/https-insecure/{@B@}/x"},
        {"/p/%7B@A@%7D/x", "@A@", "@B@", "/p/{@B@}/x"},
        {"/p/%7b@A@%7d/x", "@A@", "@B@", "/p/{@B@}/x"},
        {"/p/%7B@A@%7d/x", "@A@", "@B@", "/p/{@B@}/x"},
        {"/p/%7b@A@%7D/x", "@A@", "@B@", "/p/{@B@}/x"},
        {"{@A@} @A@ %7b@A@%7D {@B@}", "@A@", "@B@", "{@B@} {@B@} {@B@} {@B@}"},
        // Bringing an id into its braced form never doubles braces.
        {"{@B@}/@B@/%7B@B@%7d", "@B@", "@B@", "{@B@}/{@B@}/{@B@}"},
        {"/p/%7Bother%7D/@B@", "@A@", "@B@", "/p/%7Bother%7D/@B@"},
        {"/p/{@A@}/x", "", "@B@", "/p/{@A@}/x"},
        {"/p/{@A@}/x", "@A@", "", "/p/{@A@}/x"},
        {"", "@A@", "@B@", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(softTriggerReplaceHardwareIDInActionTarget(fill(c.target), fill(c.from), fill(c.to)), fill(c.want));
    }
    // This helper only touches the percent-encoded braced form, so the bare id after it stays
    // unchanged.
    EXPECT_EQ(softTriggerReplaceEncodedHardwareIDBraces(fill("%7B@A@%7D @A@"), kA, kB), fill("{@B@} @A@"));
}

// The rewrite moves the id and picks the endpoint tail from the live shape. The mixed 6.3 shape
// "modern+legacy-ge" keeps api/createEvent. Only the first endpoint is replaced, so a query string
// naming it stays.
TEST(SoftTriggerMigrateTarget, RewriteMovesIdAndGenericEventEndpoint) {
    struct Case {
        const char* name;
        const char* target;
        const char* bound;
        const char* shape;
        const char* want;
    };
    const Case cases[] = {
        {"to modern-ge", "/proxy/https-insecure/{@A@}/api/createEvent", "@A@", kModern,
         "/proxy/https-insecure/{@B@}/rest/v4/events/generic"},
        {"to legacy", "https://h/proxy/https-insecure/%7B@A@%7D/rest/v4/events/generic", "@A@", kLegacy,
         "https://h/proxy/https-insecure/{@B@}/api/createEvent"},
        {"6.3 keeps api/createEvent", "/proxy/https-insecure/{@A@}/api/createEvent", "@A@", "modern+legacy-ge",
         "/proxy/https-insecure/{@B@}/api/createEvent"},
        {"same server, bare id braced", "/proxy/https-insecure/@B@/api/createEvent", "@B@", kModern,
         "/proxy/https-insecure/{@B@}/rest/v4/events/generic"},
        {"no bound id: only the live one", "/p/{@A@}/@B@/api/createEvent", "", kModern,
         "/p/{@A@}/{@B@}/rest/v4/events/generic"},
        {"first endpoint only", "/p/{@A@}/api/createEvent?next=api/createEvent", "@A@", kModern,
         "/p/{@B@}/rest/v4/events/generic?next=api/createEvent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewriteSoftTriggerActionTargetHW(fill(c.target), fill(c.bound), kB, c.shape), fill(c.want));
    }
    EXPECT_EQ(softTriggerLiveSiteHTTPEndpoint(kB, kModern), fill("/proxy/https-insecure/{@B@}/rest/v4/events/generic"));
    EXPECT_EQ(softTriggerLiveSiteHTTPEndpoint(kB, kLegacy), fill("/proxy/https-insecure/{@B@}/api/createEvent"));
}

// Every scan rule shares the id "{id}". The pre-scan case below renames copies to tell them apart
// in the report.
SoftTriggerScanRule scanRule(const std::string& comment, const std::string& target, const char* eventType,
                             const char* actionType) {
    return {"{id}", comment, fill(target), eventType, actionType};
}

// Handlers carry an id in their comment and triggers carry an item name. The fixtures differ only
// in the id, endpoint or form their target uses.
TEST(SoftTriggerPreScan, ClassesAndCounts) {
    const auto handlerA = scanRule(kMarker + kA, "http://127.0.0.1:8080/api/v1/?callback", "generic", "http");
    const auto handlerB = scanRule(kMarker + kB, "http://127.0.0.1:8080/api/v1/?callback", "generic", "http");
    const auto legacyHandlerB =
        scanRule(kMarker + kB, "http://:@127.0.0.1:8080/api/v1/?callback", "userDefinedEvent", "execHttpRequestAction");
    const auto triggerA =
        scanRule(kMarker + "G1", "/proxy/https-insecure/{@A@}/rest/v4/events/generic", "softTrigger", "siteHttp");
    const auto triggerB =
        scanRule(kMarker + "G1", "/proxy/https-insecure/{@B@}/rest/v4/events/generic", "softTrigger", "siteHttp");
    const auto staleB =
        scanRule(kMarker + "G1", "/proxy/https-insecure/%7b@B@%7d/api/createEvent", "softTrigger", "siteHttp");
    const auto foreign =
        scanRule(kMarker + "G1", "/proxy/https-insecure/{other}/rest/v4/events/generic", "softTrigger", "siteHttp");
    const auto both = scanRule(kMarker + "G1", "/p/{@A@}/{@B@}/rest/v4/events/generic", "softTrigger", "siteHttp");
    struct Case {
        const char* name;
        const char* bound;
        SoftTriggerScanRule rule;
        std::string_view want;
    };
    // With an unchanged bind, only rules of the live id can be OK or Rewrite; a rule still naming
    // the old id counts as foreign. After a move, rules of the bound id need rewriting, and a rule
    // already naming the live id is OK without its endpoint being checked. Without a bind, only
    // the live id counts.
    const Case cases[] = {
        {"same server, fits", kB, triggerB, SoftTriggerClassOK},
        {"same server, stale endpoint", kB, staleB, SoftTriggerClassRewrite},
        {"same server, handler in the old form", kB, legacyHandlerB, SoftTriggerClassRewrite},
        {"same server, handler", kB, handlerB, SoftTriggerClassOK},
        {"same server, foreign", kB, foreign, SoftTriggerClassForeign},
        {"same server, rule of the old id", kB, triggerA, SoftTriggerClassForeign},
        {"moved, rule of the bound server", kA, triggerA, SoftTriggerClassRewrite},
        {"moved, bound handler", kA, handlerA, SoftTriggerClassRewrite},
        {"moved, live handler", kA, handlerB, SoftTriggerClassOK},
        {"moved, live rule not checked further", kA, staleB, SoftTriggerClassOK},
        {"moved, rule of both servers", kA, both, SoftTriggerClassRewrite},
        {"moved, foreign", kA, foreign, SoftTriggerClassForeign},
        {"no bind, live rule", "", triggerB, SoftTriggerClassOK},
        {"no bind, old rule", "", triggerA, SoftTriggerClassForeign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifySoftTrigger(c.bound, kB, kModern, c.rule), c.want);
    }

    auto named = [](SoftTriggerScanRule r, const char* id) {
        r.ID = id;
        return r;
    };
    // handlerA and triggerA are rewrites, triggerB and handlerB fit, and foreign is foreign,
    // giving the 2/2/1 counts. RewriteItems keeps list order, so ids "1" then "4".
    const auto report = classifySoftTriggersForPreScan(
        {named(handlerA, "1"), named(triggerB, "2"), named(foreign, "3"), named(triggerA, "4"), named(handlerB, "5")},
        kA, kB, kModern);
    EXPECT_EQ(report.RewriteCount, 2);
    EXPECT_EQ(report.OKCount, 2);
    EXPECT_EQ(report.ForeignCount, 1);
    ASSERT_EQ(report.Items.size(), 5u);
    EXPECT_EQ(report.Items[2].Class, SoftTriggerClassForeign);
    const auto rewrite = report.RewriteItems();
    ASSERT_EQ(rewrite.size(), 2u);
    EXPECT_EQ(rewrite[0].Rule.ID, "1");
    EXPECT_EQ(rewrite[1].Rule.ID, "4");
}

// A legacy trigger as the server stores it: action params and event condition as JSON strings, the
// URL pointing at the bound id, and a 42-character schedule.
nx::EventRulesJson legacyTrigger() {
    nx::EventRulesJson rule;
    rule.ID = "{legacy-1}";
    rule.Comment = kMarker + "G1";
    rule.ActionType = "execHttpRequestAction";
    rule.EventType = "softwareTriggerEvent";
    rule.EventState = "Undefined";
    rule.Schedule = std::string(42, 'f');
    rule.EventResourceIds = {"{cam-1}"};
    rule.ActionParams = json{
        {"authType", "authBasicAndDigest"},
        {"contentType", "application/json"},
        {"url", fill("https://u:p@127.0.0.1:7001/proxy/https-insecure/{@A@}/api/createEvent")},
        {"text", kTriggerContent},
        {"httpMethod",
         "POST"}}.dump();
    rule.EventCondition = json{{"caption", "G1"},
                               {"description", "_bell_on"},
                               {"eventType", "undefinedEvent"},
                               {"inputPortId", "port-1"},
                               {"metadata", {{"allusers", true}, {"instigators", {"grp-1", "grp-2"}}}}}
                              .dump();
    return rule;
}

// Caption, description and inputPortId become triggerName, triggerIcon and triggerId. Resource ids
// become devices with acceptAll false, and allusers and instigators become users. The schedule
// string becomes a one-element list. The text and method become content and method. The absolute
// URL, credentials included, gives way to a relative endpoint for the live id in the modern form.
TEST(SoftTriggerMigrateConvert, LegacyTriggerToModern) {
    const nx::ModernEventRule modern =
        convertLegacySoftTriggerToModernForMigrate(target(kA, kLegacy, kModern), legacyTrigger());
    const json want = {{"id", "{legacy-1}"},
                       {"comment", "_rivo_event_trigger_G1"},
                       {"enabled", true},
                       {"schedule", {std::string(42, 'f')}},
                       {"event",
                        {{"type", "softTrigger"},
                         {"triggerName", "G1"},
                         {"triggerIcon", "_bell_on"},
                         {"triggerId", "port-1"},
                         {"caption", json::object()},
                         {"description", json::object()},
                         {"source", json::object()},
                         {"devices", {{"acceptAll", false}, {"ids", {"{cam-1}"}}}},
                         {"users", {{"acceptAll", true}, {"ids", {"grp-1", "grp-2"}}}}}},
                       {"action",
                        {{"type", "siteHttp"},
                         {"method", "POST"},
                         {"intervalS", 0},
                         {"content", kTriggerContent},
                         {"users", json::object()},
                         {"endpoint", fill("/proxy/https-insecure/{@B@}/rest/v4/events/generic")}}}};
    EXPECT_EQ(asJson(modern), want);
}

TEST(SoftTriggerMigrateConvert, LegacyHandlerToModernAndBack) {
    nx::EventRulesJson handler;
    handler.ID = "{h-1}";
    handler.Comment = kMarker + kA;
    handler.Disabled = true;
    handler.ActionType = "execHttpRequestAction";
    handler.EventType = "userDefinedEvent";
    handler.ActionParams = json{{"url", "http://:@127.0.0.1:8080/api/v1/?callback"}, {"text", "body"}}.dump();
    handler.EventCondition = "not json";
    const nx::ModernEventRule modern =
        convertLegacySoftTriggerToModernForMigrate(target(kA, kLegacy, kModern), handler);
    const json want = {{"id", "{h-1}"},
                       {"comment", kMarker + kB},
                       {"event",
                        {{"type", "generic"},
                         {"caption", json::object()},
                         {"description", json::object()},
                         {"source", {{"checkType", "containsKeywords"}, {"value", kMarker}}},
                         {"devices", json::object()},
                         {"users", json::object()}}},
                       {"action",
                        {{"type", "http"},
                         {"method", "POST"},
                         {"intervalS", 0},
                         {"content", "body"},
                         {"users", json::object()},
                         {"url", "http://127.0.0.1:9090/api/v1/?callback"}}}};
    EXPECT_EQ(asJson(modern), want);

    // Back to the legacy form for a server that went down to the legacy shape.
    auto legacy = convertModernSoftTriggerToLegacyForMigrate(target(kB, kModern, kLegacy), modern);
    ASSERT_TRUE(legacy) << legacy.error().message();
    const json wantLegacy = {{"id", "{h-1}"},
                             {"comment", kMarker + kB},
                             {"disabled", true},
                             {"actionType", "execHttpRequestAction"},
                             {"eventState", "Undefined"},
                             {"eventType", "userDefinedEvent"},
                             {"actionParams",
                              {{"authType", "authBasicAndDigest"},
                               {"durationMs", 5000},
                               {"forced", true},
                               {"fps", 10},
                               {"playToClient", true},
                               {"recordBeforeMs", 1000},
                               {"streamQuality", "highest"},
                               {"url", "http://:@127.0.0.1:9090/api/v1/?callback"},
                               {"text", "body"},
                               {"httpMethod", "POST"}}},
                             {"eventCondition",
                              {{"eventTimestampUsec", "0"},
                               {"eventType", "userDefinedEvent"},
                               {"metadata", json::object()},
                               {"reasonCode", "none"},
                               {"resourceName", kMarker}}}};
    EXPECT_EQ(asJson(*legacy), wantLegacy);
}

// Device ids become eventResourceIds and user ids become instigators; with acceptAll false no
// allusers entry is written. The empty schedule becomes 42 'f' characters. The URL is the target's
// legacy trigger URL, and the PUT method is kept.
TEST(SoftTriggerMigrateConvert, ModernTriggerToLegacy) {
    nx::ModernEventRule modern;
    modern.ID = "{m-1}";
    modern.Comment = kMarker + "T1";
    modern.Enabled = true;
    modern.Event.Type = "softTrigger";
    modern.Event.TriggerName = "T1";
    modern.Event.TriggerIcon = "_bell_on";
    modern.Event.TriggerID = "trig-1";
    modern.Event.Devices = {false, {"{cam-1}", "{cam-2}"}};
    modern.Event.Users = {false, {"grp-1"}};
    modern.Action.Type = "siteHttp";
    modern.Action.Method = "PUT";
    modern.Action.Content = "payload";
    modern.Action.Endpoint = fill("/proxy/https-insecure/{@A@}/rest/v4/events/generic");
    auto legacy = convertModernSoftTriggerToLegacyForMigrate(target(kA, kModern, kLegacy), modern);
    ASSERT_TRUE(legacy) << legacy.error().message();
    const json want = {{"id", "{m-1}"},
                       {"comment", kMarker + "T1"},
                       {"actionType", "execHttpRequestAction"},
                       {"eventState", "Undefined"},
                       {"eventType", "softwareTriggerEvent"},
                       {"schedule", std::string(42, 'f')},
                       {"eventResourceIds", {"{cam-1}", "{cam-2}"}},
                       {"actionParams",
                        {{"authType", "authBasicAndDigest"},
                         {"contentType", "application/json"},
                         {"durationMs", 5000},
                         {"forced", true},
                         {"fps", 10},
                         {"playToClient", true},
                         {"recordBeforeMs", 1000},
                         {"streamQuality", "highest"},
                         {"url", kLegacyURL},
                         {"text", "payload"},
                         {"httpMethod", "PUT"}}},
                       {"eventCondition",
                        {{"caption", "T1"},
                         {"description", "_bell_on"},
                         {"eventTimestampUsec", "0"},
                         {"eventType", "undefinedEvent"},
                         {"inputPortId", "trig-1"},
                         {"metadata", {{"instigators", {"grp-1"}}}},
                         {"reasonCode", "none"}}}};
    EXPECT_EQ(asJson(*legacy), want);
}

// To legacy, an empty list gives 42 'f' characters for a trigger and "" for a handler, a single
// entry is used as is, and anything else becomes the list's JSON text. To modern, "" gives an
// empty list, JSON array text is parsed, and any other text, including broken JSON or an object,
// becomes a single string.
TEST(SoftTriggerMigrateConvert, ScheduleOverlays) {
    struct ToLegacy {
        std::vector<json> schedule;
        bool handler;
        std::string want;
    };
    const ToLegacy toLegacy[] = {
        {{}, false, std::string(42, 'f')},
        {{}, true, ""},
        {{"0f0f"}, false, "0f0f"},
        {{"a", "b"}, true, R"(["a","b"])"},
        {{json{{"k", 1}}}, false, R"([{"k":1}])"},
    };
    for (const auto& c : toLegacy) {
        SCOPED_TRACE(json(c.schedule).dump());
        EXPECT_EQ(overlaySoftTriggerLegacySchedule(c.schedule, c.handler), c.want);
    }
    struct ToModern {
        const char* schedule;
        json want;
    };
    const ToModern toModern[] = {
        {"", json::array()},
        {R"(["a",{"k":1}])", json::array({"a", {{"k", 1}}})},
        {"ffff", json::array({"ffff"})},
        {"[broken", json::array({"[broken"})},
        {R"({"k":1})", json::array({R"({"k":1})"})},
    };
    for (const auto& c : toModern) {
        SCOPED_TRACE(c.schedule);
        EXPECT_EQ(json(overlaySoftTriggerModernSchedule(c.schedule)), c.want);
    }
}

TEST(SoftTriggerMigratePatch, LegacyAndModernRules) {
    // A legacy trigger whose rewritten URL is not absolute takes the legacy trigger URL.
    nx::EventRulesJson relative = legacyTrigger();
    relative.ActionParams = json{{"url", fill("/proxy/https-insecure/{@A@}/rest/v4/events/generic")}}.dump();
    // The bound shape here is modern and the live one legacy, so the relative endpoint cannot stay
    // and the legacy trigger URL replaces it.
    ASSERT_TRUE(patchLegacySoftTriggerForMigrate(target(kA, kModern, kLegacy), relative));
    EXPECT_EQ(json::parse(relative.ActionParams).value("url", ""), kLegacyURL);
    EXPECT_EQ(relative.Comment, kMarker + "G1");

    nx::EventRulesJson absolute = legacyTrigger();
    // An absolute URL keeps its credentials, host and port; only the id is swapped, and the body
    // text is untouched.
    ASSERT_TRUE(patchLegacySoftTriggerForMigrate(target(kA, kLegacy, kLegacy), absolute));
    EXPECT_EQ(json::parse(absolute.ActionParams).value("url", ""),
              fill("https://u:p@127.0.0.1:7001/proxy/https-insecure/{@B@}/api/createEvent"));
    EXPECT_EQ(json::parse(absolute.ActionParams).value("text", ""), kTriggerContent);

    // Parameters that do not decode stay as they are; the bound handler still takes the live comment.
    nx::EventRulesJson odd;
    odd.Comment = kMarker + kA;
    odd.ActionParams = "{not json";
    ASSERT_TRUE(patchLegacySoftTriggerForMigrate(target(kA, kLegacy, kLegacy), odd));
    EXPECT_EQ(odd.ActionParams, "{not json");
    EXPECT_EQ(odd.Comment, kMarker + kB);

    struct Case {
        const char* name;
        std::string comment;
        const char* type;
        const char* url;
        const char* endpoint;
        std::string wantComment;
        const char* wantType;
        const char* wantURL;
        const char* wantEndpoint;
    };
    // Both handlers, bound or live, get the live id's comment and the target's port. A siteHttp
    // trigger gets its endpoint rewritten. An http trigger keeps an absolute URL, with its bare id
    // braced and the modern endpoint swapped in.
    const Case cases[] = {
        {"bound handler", kMarker + kA, "http", "http://127.0.0.1:8080/api/v1/?callback", "", kMarker + kB, "http",
         "http://127.0.0.1:9090/api/v1/?callback", ""},
        {"live handler", kMarker + kB, "http", "http://127.0.0.1:8080/api/v1/?callback", "", kMarker + kB, "http",
         "http://127.0.0.1:9090/api/v1/?callback", ""},
        {"siteHttp trigger", kMarker + "G1", "siteHttp", "", "/proxy/https-insecure/{@A@}/api/createEvent",
         kMarker + "G1", "siteHttp", "", "/proxy/https-insecure/{@B@}/rest/v4/events/generic"},
        {"http trigger keeps its URL form", kMarker + "G1", "http",
         "https://127.0.0.1:7001/proxy/https-insecure/@A@/api/createEvent", "", kMarker + "G1", "http",
         "https://127.0.0.1:7001/proxy/https-insecure/{@B@}/rest/v4/events/generic", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nx::ModernEventRule rule;
        rule.Comment = c.comment;
        rule.Action.Type = c.type;
        rule.Action.URL = fill(c.url);
        rule.Action.Endpoint = fill(c.endpoint);
        patchModernSoftTriggerForMigrate(target(kA, kModern, kModern), rule);
        EXPECT_EQ(rule.Comment, c.wantComment);
        EXPECT_EQ(rule.Action.Type, c.wantType);
        EXPECT_EQ(rule.Action.URL, fill(c.wantURL));
        EXPECT_EQ(rule.Action.Endpoint, fill(c.wantEndpoint));
    }
}

// Partial and failed messages list only failed items as "comment via path: error", joined by "; ".
// An empty comment falls back to the rule id, an empty path to "unknown", and an empty error drops
// the ": error" part.
TEST(SoftTriggerMigrateStatus, MessagesAndFailureSummary) {
    using Item = SoftTriggerMigrateItemResult;
    const Item ok{"{1}", kMarker + "G1", true, "same-id", ""};
    const Item createFailed{"{2}", kMarker + "G2", false, "create-delete", "modern Event Rule create failed"};
    const Item notFound{"{3}", "", false, "", "Soft Trigger rule not found for migrate"};
    const Item silent{"{4}", kMarker + "G4", false, "same-id", ""};
    struct Case {
        const char* name;
        SoftTriggerMigrateResult result;
        std::string success;
        std::string error;
    };
    const Case cases[] = {
        {"nothing to do",
         {"success", {}, true},
         "Soft Trigger migrate success: no Soft Triggers needed rewrite; Soft Trigger bind advanced.",
         ""},
        {"two rewritten",
         {"success", {ok, ok}, true},
         "Soft Trigger migrate success: rewrote 2 Soft Trigger(s); Soft Trigger bind advanced.",
         ""},
        {"partial",
         {"partial", {ok, createFailed, notFound}, false},
         "",
         "Soft Trigger migrate partial: _rivo_event_trigger_G2 via create-delete: modern Event Rule create failed; "
         "{3} via unknown: Soft Trigger rule not found for migrate Soft Trigger bind unchanged; Status banner "
         "remains until a full Soft Trigger migrate success."},
        {"fail without items",
         {"fail", {}, false},
         "",
         "Soft Trigger migrate failed: no Soft Triggers were rewritten."},
        {"fail", {"fail", {silent}, false}, "", "Soft Trigger migrate failed: _rivo_event_trigger_G4 via same-id"},
        {"unknown", {"odd", {}, false}, "", "Soft Trigger migrate failed: unknown outcome."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [success, error] = formatSoftTriggerMigrateStatusMessages(c.result);
        EXPECT_EQ(success, c.success);
        EXPECT_EQ(error, c.error);
    }
}

// An Nx server holding modern rules, answering reads from them and failing writes on demand.
class MigrateNx : public testing::NxClientStub {
public:
    // The rules the stub serves, keyed by id. A std::map keeps them in id order, which is the
    // order list() hands to a run.
    std::map<std::string, nx::ModernEventRule> rules;
    bool failSave = false, failCreate = false, failDelete = false;
    // Every write attempt is logged before it may fail, so tests can check the exact order of
    // calls.
    std::vector<std::string> calls;

    // Serves only the modern form. A legacy request is answered like a missing id, with nullopt.
    std::optional<nx::EventRuleDoc> GetEventRuleInForm(std::string_view id, nx::RuleForm form) override {
        auto it = rules.find(std::string(id));
        if (form != nx::RuleForm::Modern || it == rules.end()) return std::nullopt;
        return nx::EventRuleDoc{std::make_shared<nx::ModernEventRule>(it->second), nullptr};
    }
    Status SaveEventRule(const nx::EventRuleDoc& doc) override {
        calls.push_back("save " + doc.Modern->ID);
        if (failSave) return Error("modern same-ID Event Rule save failed: HTTP 500");
        rules[doc.Modern->ID] = *doc.Modern;
        return okStatus();
    }
    // Stores under the document's own id. After "replaced" a single rule remains once {t1} is
    // deleted, so the replacement must carry a new id.
    Status CreateEventRule(const nx::EventRuleDoc& doc) override {
        calls.push_back("create");
        if (failCreate) return Error("modern Event Rule create failed");
        rules[doc.Modern->ID] = *doc.Modern;
        return okStatus();
    }
    Status DeleteEventRule(std::string_view id) override {
        calls.push_back("delete " + std::string(id));
        if (failDelete) return Error("failed to delete event rule via modern API: HTTP 500");
        rules.erase(std::string(id));
        return okStatus();
    }

    // The rule list as a migration reads it.
    nx::UnifiedRuleList list() const {
        nx::UnifiedRuleList out;
        for (const auto& [id, rule] : rules) out.Rules.push_back(nx::modernToUnified(rule));
        return out;
    }
};

// A modern trigger whose content names module and item, and whose endpoint targets `hw` with the
// modern generic-event tail.
nx::ModernEventRule modernTrigger(const char* id, const char* item, const char* module, const char* hw) {
    nx::ModernEventRule rule;
    rule.ID = id;
    rule.Comment = kMarker + item;
    rule.Enabled = true;
    rule.Event.Type = "softTrigger";
    rule.Event.TriggerName = item;
    rule.Action.Type = "siteHttp";
    rule.Action.Content = json{{"caption", module}, {"description", item}}.dump();
    rule.Action.Endpoint = "/proxy/https-insecure/{" + std::string(hw) + "}/rest/v4/events/generic";
    return rule;
}

// A modern handler whose comment carries `hw` and whose callback already uses the target's port
// 9090.
nx::ModernEventRule modernHandler(const char* id, const char* hw) {
    nx::ModernEventRule rule;
    rule.ID = id;
    rule.Comment = kMarker + hw;
    rule.Enabled = true;
    rule.Event.Type = "generic";
    rule.Action.Type = "http";
    rule.Action.URL = "http://127.0.0.1:9090/api/v1/?callback";
    return rule;
}

// The old rule is deleted only after its replacement exists, and every failure keeps the bind.
TEST(SoftTriggerMigrateRun, SameIdSaveOrCreateThenDelete) {
    // Each case sets which writes fail and lists the expected calls, item result and rule count. A
    // failed delete leaves two rules, the old one and its replacement.
    struct Case {
        const char* name;
        bool failSave, failCreate, failDelete;
        std::vector<std::string> calls;
        bool ok;
        const char* path;
        const char* error;
        std::size_t rulesAfter;
    };
    const Case cases[] = {
        {"saved in place", false, false, false, {"save {t1}"}, true, "same-id", "", 1},
        {"replaced", true, false, false, {"save {t1}", "create", "delete {t1}"}, true, "create-delete", "", 1},
        {"no replacement: old rule kept",
         true,
         true,
         false,
         {"save {t1}", "create"},
         false,
         "create-delete",
         "modern Event Rule create failed",
         1},
        {"old rule not deleted",
         true,
         false,
         true,
         {"save {t1}", "create", "delete {t1}"},
         false,
         "create-delete",
         "created replacement but delete old failed: failed to delete event rule via modern API: HTTP 500",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MigrateNx nx;
        nx.rules["{t1}"] = modernTrigger("{t1}", "G1", "eventRules", kA);
        nx.failSave = c.failSave;
        nx.failCreate = c.failCreate;
        nx.failDelete = c.failDelete;
        // The bind starts on kA in the modern shape. Success must move it to kB, while any failure
        // leaves it on kA.
        testing::FakeSettings settings{{"SoftTriggerBoundHardwareID", kA}, {"SoftTriggerBoundShapeKey", kModern}};
        const auto result = runSoftTriggerMigrate(nx, settings, nx.list(), target(kA, kModern, kModern));
        EXPECT_EQ(nx.calls, c.calls);
        ASSERT_EQ(result.Items.size(), 1u);
        const auto& item = result.Items[0];
        EXPECT_EQ(item.OK, c.ok);
        EXPECT_EQ(item.Path, c.path);
        EXPECT_EQ(item.Error, c.error);
        EXPECT_EQ(item.Comment, kMarker + "G1");
        // RuleID stays {t1} when saved in place or when the item failed. After a successful
        // create-then-delete it is the replacement's new id.
        EXPECT_EQ(item.RuleID == "{t1}", c.path == std::string("same-id") || !c.ok);
        EXPECT_EQ(nx.rules.size(), c.rulesAfter);
        EXPECT_EQ(result.Outcome, c.ok ? "success" : "fail");
        EXPECT_EQ(result.BindAdvanced, c.ok);
        EXPECT_EQ(getSoftTriggerBind(settings).HardwareID, c.ok ? kB : kA);
        for (const auto& [id, rule] : nx.rules) {
            if (c.ok) {
                EXPECT_EQ(rule.Action.Endpoint, fill("/proxy/https-insecure/{@B@}/rest/v4/events/generic")) << id;
            }
        }
    }
}

// A stale copy of a rule that already serves the live server is removed instead of becoming a
// second working copy: a second handler would call back twice per press. A trigger of another
// module with the same name is not such a copy.
TEST(SoftTriggerMigrateRun, StaleCopiesOfServingRulesAreDeleted) {
    // Names start with digits so map order fixes the order of processing. Migrating handler A
    // would make a second handler and G1 group A would copy group B, so both are deleted. The
    // timers G1 belongs to another module and is saved in place.
    MigrateNx nx;
    nx.rules["{1-handler-A}"] = modernHandler("{1-handler-A}", kA);
    nx.rules["{2-handler-B}"] = modernHandler("{2-handler-B}", kB);
    nx.rules["{3-group-A}"] = modernTrigger("{3-group-A}", "G1", "eventRules", kA);
    nx.rules["{4-group-B}"] = modernTrigger("{4-group-B}", "G1", "eventRules", kB);
    nx.rules["{5-timer-A}"] = modernTrigger("{5-timer-A}", "G1", "timers", kA);
    testing::FakeSettings settings;
    const auto result = runSoftTriggerMigrate(nx, settings, nx.list(), target(kA, kModern, kModern));
    EXPECT_EQ(nx.calls, (std::vector<std::string>{"delete {1-handler-A}", "delete {3-group-A}", "save {5-timer-A}"}));
    ASSERT_EQ(result.Items.size(), 3u);
    // A deleted duplicate is reported under the id of the copy that stays serving, not the one
    // removed.
    EXPECT_EQ(result.Items[0].Path, "delete-duplicate");
    EXPECT_EQ(result.Items[0].RuleID, "{2-handler-B}");
    EXPECT_EQ(result.Items[1].Path, "delete-duplicate");
    EXPECT_EQ(result.Items[1].RuleID, "{4-group-B}");
    EXPECT_EQ(result.Items[2].Path, "same-id");
    EXPECT_EQ(result.Outcome, "success");
    EXPECT_EQ(nx.rules.size(), 3u);

    // A copy that cannot be deleted fails its item and keeps the bind.
    nx.rules["{1-handler-A}"] = modernHandler("{1-handler-A}", kA);
    nx.failDelete = true;
    testing::FakeSettings kept{{"SoftTriggerBoundHardwareID", kA}, {"SoftTriggerBoundShapeKey", kModern}};
    const auto failed = runSoftTriggerMigrate(nx, kept, nx.list(), target(kA, kModern, kModern));
    ASSERT_EQ(failed.Items.size(), 1u);
    EXPECT_FALSE(failed.Items[0].OK);
    EXPECT_EQ(failed.Items[0].Error, "delete duplicate failed: failed to delete event rule via modern API: HTTP 500");
    EXPECT_EQ(failed.Outcome, "fail");
    EXPECT_EQ(getSoftTriggerBind(kept).HardwareID, kA);
}

TEST(SoftTriggerMigrateRun, NothingAdvancesPastWhatCouldNotBeSeen) {
    MigrateNx nx;
    nx.rules["{t1}"] = modernTrigger("{t1}", "G1", "eventRules", kA);
    testing::FakeSettings settings{{"SoftTriggerBoundHardwareID", kA}, {"SoftTriggerBoundShapeKey", kModern}};

    // No live server id: nothing is done.
    auto noLive = runSoftTriggerMigrate(nx, settings, nx.list(), {kA, kModern, "", kModern, "9090", ""});
    EXPECT_EQ(noLive.Outcome, "fail");
    EXPECT_TRUE(noLive.Items.empty());
    EXPECT_TRUE(nx.calls.empty());
    EXPECT_EQ(formatSoftTriggerMigrateStatusMessages(noLive).second,
              "Soft Trigger migrate failed: no Soft Triggers were rewritten.");

    // A rule that vanished between the list and the fetch.
    nx::UnifiedRuleList gone = nx.list();
    nx.rules.clear();
    auto missing = runSoftTriggerMigrate(nx, settings, gone, target(kA, kModern, kModern));
    ASSERT_EQ(missing.Items.size(), 1u);
    EXPECT_EQ(missing.Items[0].Error, "Soft Trigger rule not found for migrate");
    EXPECT_EQ(missing.Items[0].Path, "");

    // A rule that could not be read keeps the bind even when every readable one was migrated.
    nx.rules["{t1}"] = modernTrigger("{t1}", "G1", "eventRules", kA);
    nx::UnifiedRuleList partial = nx.list();
    // One id the list could not read yields a second, failed item. The outcome is partial, and the
    // bind stays even though the readable rule was migrated.
    partial.SkippedIDs = {"{odd}"};
    auto result = runSoftTriggerMigrate(nx, settings, partial, target(kA, kModern, kModern));
    ASSERT_EQ(result.Items.size(), 2u);
    EXPECT_TRUE(result.Items[0].OK);
    EXPECT_EQ(result.Outcome, "partial");
    EXPECT_FALSE(result.BindAdvanced);
    EXPECT_EQ(getSoftTriggerBind(settings).HardwareID, kA);
}

}  // namespace
}  // namespace rivo::softtrigger
