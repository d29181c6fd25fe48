#include <gtest/gtest.h>

#include <string>

#include "nx/event_rules.h"
#include "nx/nx_client.h"
#include "sim_client.h"
#include "support/log_capture.h"

namespace rivo::nx {
namespace {

using ojson = nlohmann::ordered_json;

// The written form of the document read from `text`; that form reads back into the same document.
template <class T>
std::string roundTrip(const std::string& text) {
    std::string written = ojson(nlohmann::json::parse(text).get<T>()).dump();
    EXPECT_EQ(ojson(nlohmann::json::parse(written).get<T>()).dump(), written) << "read again: " << written;
    return written;
}

TEST(EventRuleDocuments, LegacyRoundTripKeepsOrderAndDropsUnknownMembers) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"every member",
         R"({"id":"{A-1}","actionResourceIds":["r"],"rivoActive":true,"rivoEnabled":true,"eventResourceIds":["c"],)"
         R"("system":true,"schedule":"ff","eventType":"e","eventState":"Active","eventCondition":"{}","disabled":true,)"
         R"("comment":"Tür \"5\" 100%_x","aggregationPeriod":60,"actionType":"a","actionParams":"{\"url\":\"u\"}",)"
         R"("unknown":{"x":1}})",
         R"({"actionParams":"{\"url\":\"u\"}","actionType":"a","aggregationPeriod":60,"comment":"Tür \"5\" 100%_x",)"
         R"("disabled":true,"eventCondition":"{}","eventState":"Active","eventType":"e","id":"{A-1}","schedule":"ff",)"
         R"("system":true,"eventResourceIds":["c"],"rivoEnabled":true,"rivoActive":true,"actionResourceIds":["r"]})"},
        {"empty members left out, id always written",
         R"({"comment":"","disabled":false,"aggregationPeriod":0,"eventResourceIds":[],"system":null})",
         R"({"id":""})"},
        {"null members leave the fields empty", R"({"id":null,"comment":null,"eventResourceIds":null,"disabled":null})",
         R"({"id":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roundTrip<EventRulesJson>(c.in), c.want);
    }
}

TEST(EventRuleDocuments, LegacyParametersAndConditionRoundTrip) {
    EXPECT_EQ(roundTrip<ActionParamsJson>(
                  R"({"httpMethod":"PUT","text":"t","useSource":true,"url":"http://u","streamQuality":"highest",)"
                  R"("recordBeforeMs":1,"recordAfter":2,"playToClient":true,"needConfirmation":true,"fps":10,)"
                  R"("forced":true,"durationMs":5000,"contentType":"application/json","authType":"basic",)"
                  R"("allusers":true,"additionalResources":["x"],"other":1})"),
              R"({"additionalResources":["x"],"allusers":true,"authType":"basic","contentType":"application/json",)"
              R"("durationMs":5000,"forced":true,"fps":10,"needConfirmation":true,"playToClient":true,"recordAfter":2,)"
              R"("recordBeforeMs":1,"streamQuality":"highest","url":"http://u","useSource":true,"text":"t",)"
              R"("httpMethod":"PUT"})");
    EXPECT_EQ(roundTrip<ActionParamsJson>(R"({"fps":0,"forced":false})"), "{}");
    // The metadata record is always written, even when all its members are empty.
    EXPECT_EQ(roundTrip<EventConditionJson>(R"({"caption":"c","reasonCode":"none"})"),
              R"({"caption":"c","metadata":{},"reasonCode":"none"})");
    EXPECT_EQ(roundTrip<EventConditionJson>(R"({"metadata":null,"caption":null})"), R"({"metadata":{}})");
    EXPECT_EQ(roundTrip<EventConditionJson>(
                  R"({"resourceName":"s","reasonCode":"r","progress":3,"omitDbLogging":true,)"
                  R"("metadata":{"level":"l","instigators":["i"],"allusers":true},"inputPortId":"p","eventType":"e",)"
                  R"("eventTimestampUsec":"0","description":"d","caption":"c"})"),
              R"({"caption":"c","description":"d","eventTimestampUsec":"0","eventType":"e","inputPortId":"p",)"
              R"("metadata":{"allusers":true,"instigators":["i"],"level":"l"},"omitDbLogging":true,"progress":3,)"
              R"("reasonCode":"r","resourceName":"s"})");
}

TEST(EventRuleDocuments, ModernRoundTrip) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"disabled rule without devices",
         R"({"enabled":false,"comment":"c","event":{"type":"generic"},"action":{"type":"http"}})",
         R"({"event":{"caption":{},"description":{},"devices":{},"type":"generic","source":{},"users":{}},)"
         R"("action":{"type":"http","users":{}},"comment":"c"})"},
        {"nothing at all", "{}",
         R"({"event":{"caption":{},"description":{},"devices":{},"source":{},"users":{}},"action":{"users":{}}})"},
        {"null members and nested records",
         R"({"id":null,"event":null,"action":{"auth":null,"users":null,"intervalS":null},"schedule":null})",
         R"({"event":{"caption":{},"description":{},"devices":{},"source":{},"users":{}},"action":{"users":{}}})"},
        {"an empty auth is written", R"({"action":{"auth":{}}})",
         R"({"event":{"caption":{},"description":{},"devices":{},"source":{},"users":{}},)"
         R"("action":{"users":{},"auth":{}}})"},
        {"every member, optional false and zero kept",
         R"({"comment":"é","schedule":[{"day":1},"x"],"enabled":true,"action":{"endpoint":"/e","content":"{}",)"
         R"("url":"http://h","method":"POST","auth":{"password":"p","login":"l","authType":"basic"},)"
         R"("users":{"ids":["u"],"acceptAll":false},"type":"http","intervalS":0,"acknowledge":false,"extra":1},)"
         R"("event":{"users":{"acceptAll":true},"triggerName":"n","triggerId":"t","triggerIcon":"i",)"
         R"("source":{"value":"s","checkType":"containsKeywords"},"omitLogging":false,"type":"generic",)"
         R"("state":"instant","eventTypeId":"x","devices":{"ids":["d"]},"description":{"value":"d"},)"
         R"("caption":{"checkType":"k"}},"id":"{R-1}","unknown":true})",
         R"({"id":"{R-1}","event":{"caption":{"checkType":"k"},"description":{"value":"d"},"devices":{"ids":["d"]},)"
         R"("eventTypeId":"x","state":"instant","type":"generic","omitLogging":false,)"
         R"("source":{"checkType":"containsKeywords","value":"s"},"triggerIcon":"i","triggerId":"t",)"
         R"("triggerName":"n","users":{"acceptAll":true}},"action":{"acknowledge":false,"intervalS":0,)"
         R"("type":"http","users":{"acceptAll":false,"ids":["u"]},"auth":{"authType":"basic","login":"l",)"
         R"("password":"p"},"method":"POST","url":"http://h","content":"{}","endpoint":"/e"},"enabled":true,)"
         R"("schedule":[{"day":1},"x"],"comment":"é"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roundTrip<ModernEventRule>(c.in), c.want);
    }
}

template <class T>
bool decodes(const std::string& text) {
    return decodeJson<T>(text).has_value();
}

// A member of the wrong type, at any depth, fails the whole document.
TEST(EventRuleDocuments, WrongTypeFailsTheDecode) {
    struct Case {
        const char* name;
        bool (*decode)(const std::string&);
        const char* in;
    };
    const Case cases[] = {
        {"legacy: text for a flag", decodes<EventRulesJson>, R"({"disabled":"yes"})"},
        {"legacy: number for the id", decodes<EventRulesJson>, R"({"id":1})"},
        {"legacy: object for the parameters text", decodes<EventRulesJson>, R"({"actionParams":{"url":"u"}})"},
        {"legacy: text for the period", decodes<EventRulesJson>, R"({"aggregationPeriod":"60"})"},
        {"legacy: object in a list", decodes<EventRulesJson>, R"({"eventResourceIds":[{}]})"},
        {"legacy: a list", decodes<EventRulesJson>, "[]"},
        {"parameters: text for a number", decodes<ActionParamsJson>, R"({"fps":"x"})"},
        {"parameters: number for a flag", decodes<ActionParamsJson>, R"({"forced":1})"},
        {"condition: text for the metadata", decodes<EventConditionJson>, R"({"metadata":"m"})"},
        {"condition: number inside the metadata", decodes<EventConditionJson>, R"({"metadata":{"level":1}})"},
        {"condition: number for the timestamp", decodes<EventConditionJson>, R"({"eventTimestampUsec":0})"},
        {"modern: list for a nested record", decodes<ModernEventRule>, R"({"event":{"devices":[]}})"},
        {"modern: text for the auth", decodes<ModernEventRule>, R"({"action":{"auth":"basic"}})"},
        {"modern: text for an optional flag", decodes<ModernEventRule>, R"({"event":{"omitLogging":"no"}})"},
        {"modern: text for an optional number", decodes<ModernEventRule>, R"({"action":{"intervalS":"5"}})"},
        {"modern: object for the schedule", decodes<ModernEventRule>, R"({"schedule":{"day":1}})"},
        {"modern: number in the device ids", decodes<ModernEventRule>, R"({"event":{"devices":{"ids":[1]}}})"},
        {"modern: text for the enabled flag", decodes<ModernEventRule>, R"({"enabled":"true"})"},
        {"modern: null", decodes<ModernEventRule>, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.decode(c.in));
    }
    EXPECT_TRUE(decodes<ModernEventRule>(R"({"event":null,"id":null})"));
}

TEST(UnifiedView, FromLegacy) {
    EventRulesJson rule;
    rule.ID = "{L-1}";
    rule.Disabled = true;
    rule.Comment = "c";
    rule.EventType = "softwareTriggerEvent";
    rule.ActionType = "execHttpRequestAction";
    rule.EventState = "Active";
    rule.Schedule = "ff";
    rule.System = true;
    rule.EventResourceIds = {"cam"};
    rule.ActionParams =
        R"({"text":"body","httpMethod":"POST","authType":"basic","url":"http://us%40er:p%3Ass%20w@127.0.0.1:8080/api?x=1"})";
    rule.EventCondition = R"({"caption":"Button","description":"_bell","resourceName":"src"})";

    auto u = legacyToUnified(rule);
    EXPECT_EQ(ojson(u).dump(),
              R"({"id":"{L-1}","enabled":false,"comment":"c","eventType":"softwareTriggerEvent",)"
              R"("actionType":"execHttpRequestAction","eventState":"Active","triggerName":"Button",)"
              R"("triggerIcon":"_bell","caption":"Button","description":"_bell","source":"src","content":"body",)"
              R"("endpoint":"http://us%40er:p%3Ass%20w@127.0.0.1:8080/api?x=1","method":"POST","authType":"basic",)"
              R"("login":"us@er","password":"p:ss w","url":"http://us%40er:p%3Ass%20w@127.0.0.1:8080/api?x=1",)"
              R"("cameraIds":["cam"],"schedule":"ff","system":true})");
}

TEST(UnifiedView, LegacyWithoutUserInfoOrUnreadableParts) {
    struct Case {
        const char* params;
        const char* condition;
        const char* login;
        const char* password;
        const char* url;
        const char* caption;
        const char* logLine;
    };
    const Case cases[] = {
        {R"({"url":"http://127.0.0.1/x"})", "", "", "", "http://127.0.0.1/x", "", nullptr},
        {R"({"url":"not a url"})", "", "", "", "not a url", "", "Failed to parse URL for credential extraction"},
        {R"({"url":"http://onlyuser@h/"})", "", "onlyuser", "", "http://onlyuser@h/", "", nullptr},
        {R"({"url":"rivo://a%20b:%C3%BC@h/"})", "", "a b", "ü", "rivo://a%20b:%C3%BC@h/", "", nullptr},
        // The user info ends at the authority's last "@"; one in the path or query is not one.
        {R"({"url":"http://u:p+%40:x@h:80/a@b?c=d@e"})", "", "u", "p+@:x", "http://u:p+%40:x@h:80/a@b?c=d@e", "",
         nullptr},
        {R"({"url":"https://h/a@b?c=d@e"})", "", "", "", "https://h/a@b?c=d@e", "", nullptr},
        {R"({"url":"http://u:secret%zz@h/"})", "", "", "", "http://u:secret%zz@h/", "",
         "Failed to parse URL for credential extraction"},
        {R"({"url":"http://u:secret@"})", "", "", "", "http://u:secret@", "",
         "Failed to parse URL for credential extraction"},
        {R"({"url":"1http://u:secret@h/"})", "", "", "", "1http://u:secret@h/", "",
         "Failed to parse URL for credential extraction"},
        {R"({"url":"http://u:secret@h/","fps":"x"})", "", "", "", "", "",
         "legacyToUnified: Failed to parse action params"},
        {"", "not json", "", "", "", "", "legacyToUnified: Failed to parse event condition"},
        {"", R"({"caption":"cap"})", "", "", "", "cap", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.params) + " " + c.condition);
        testing::LogCapture logs;
        EventRulesJson rule;
        rule.ID = "r";
        rule.ActionParams = c.params;
        rule.EventCondition = c.condition;
        auto u = legacyToUnified(rule);
        EXPECT_EQ(u.ActionAuthLogin, c.login);
        EXPECT_EQ(u.ActionAuthPassword, c.password);
        EXPECT_EQ(u.ActionURL, c.url);
        EXPECT_EQ(u.EventCaption, c.caption);
        if (c.logLine) {
            EXPECT_TRUE(logs.contains(c.logLine)) << logs.all();
        }
        // The action parameters can carry credentials: they never reach the log.
        EXPECT_FALSE(logs.contains("secret")) << logs.all();
    }
}

TEST(UnifiedView, FromModern) {
    struct Case {
        const char* name;
        const char* endpoint;
        const char* url;
        bool auth;
        const char* wantURL;
        const char* wantEndpoint;
    };
    const Case cases[] = {
        {"endpoint wins", "/rest/x", "http://h/", true, "/rest/x", "/rest/x"},
        {"url only", "", "http://h/", true, "http://h/", ""},
        {"no auth", "", "", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModernEventRule rule;
        rule.ID = "{M-1}";
        rule.Enabled = true;
        rule.Comment = "m";
        rule.Event.Type = "softTrigger";
        rule.Event.State = "instant";
        rule.Event.TriggerName = "Arm";
        rule.Event.TriggerIcon = "_lock";
        rule.Event.Caption.Value = "cap";
        rule.Event.Description.Value = "desc";
        rule.Event.Source.Value = "src";
        rule.Event.Devices.IDs = {"d1", "d2"};
        rule.Action.Type = "http";
        rule.Action.Content = "body";
        rule.Action.Method = "PUT";
        rule.Action.Endpoint = c.endpoint;
        rule.Action.URL = c.url;
        if (c.auth) rule.Action.Auth = ModernAuth{"basic", "l", "p"};

        testing::LogCapture logs;
        auto u = modernToUnified(rule);
        std::string auth =
            c.auth ? R"("authType":"basic","login":"l","password":"p",)" : R"("authType":"","login":"","password":"",)";
        EXPECT_EQ(ojson(u).dump(),
                  std::string(R"({"id":"{M-1}","enabled":true,"comment":"m","eventType":"softTrigger",)") +
                      R"("actionType":"http","eventState":"instant","triggerName":"Arm","triggerIcon":"_lock",)" +
                      R"("caption":"cap","description":"desc","source":"src","content":"body","endpoint":")" +
                      c.wantEndpoint + R"(","method":"PUT",)" + auth + R"("url":")" + c.wantURL +
                      R"(","cameraIds":["d1","d2"],"schedule":"","system":false})");
        EXPECT_EQ(logs.contains("modernToUnified: No auth data available"), !c.auth);
    }
}

// --- Against the simulator.

TEST(EventRulesOnServer, ListsBothGenerations) {
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        SimClient nx(version);
        nx.logIn();
        auto list = getEventRulesUnified(nx.api);
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->complete());
        const auto& rules = list->Rules;
        ASSERT_EQ(rules.size(), 5u);
        EXPECT_EQ(rules[0].ID, "{a1b2c3d4-1111-4aaa-8bbb-000000000001}");
        EXPECT_EQ(rules[0].Comment, "Office motion popup");
        EXPECT_TRUE(rules[0].Enabled);
        EXPECT_FALSE(rules[1].Enabled);
        EXPECT_EQ(rules[2].ActionURL, "http://127.0.0.1:9/gate");
        EXPECT_EQ(nx.seen(),
                  std::vector<std::string>{
                      std::string("GET /") +
                      (std::string(version) == "6.0" ? "ec2/getEventRules" : "rest/v4/events/rules") + " 200"});
    }
}

// An answer that holds no readable list is an error, never an empty list; the log names the
// kind of failure and the size of the answer, never its text.
TEST(EventRulesOnServer, UnreadableListsAreErrors) {
    struct Case {
        const char* type;
        const char* err;
        const char* logLine;
    };
    const Case cases[] = {
        {"empty", "read event rules: empty answer",
         "level=DEBUG msg=\"getEventRulesModern: No data returned from API\" statusCode=200"},
        {"garbage", "read event rules: JSON parse error 101 at byte 1",
         "level=ERROR msg=\"getEventRulesModern: Failed to unmarshal API response\" "
         "err=\"JSON parse error 101 at byte 1\" size=18"},
    };
    SimClient nx("6.4");
    nx.logIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        testing::LogCapture logs;
        nx.sim.injectFault({{"endpoint", "rest/v4/events/rules"}, {"type", c.type}, {"times", 1}});
        auto rules = getEventRulesUnified(nx.api);
        ASSERT_FALSE(rules);
        EXPECT_EQ(rules.error().message(), c.err);
        EXPECT_TRUE(logs.contains(c.logLine)) << logs.all();
        EXPECT_FALSE(logs.contains("not json")) << logs.all();
    }
}

TEST(EventRulesOnServer, SaveAndCreateChooseTheirEndpoint) {
    SimClient nx("6.4");
    nx.logIn();
    httpNxClient client(nx.settings, nx.transport);

    // A legacy document alone goes to the legacy endpoint even on a modern server.
    auto found = client.GetEventRule("{a1b2c3d4-1111-4aaa-8bbb-000000000001}");
    ASSERT_TRUE(found && found->Modern && !found->Legacy);
    nx.seen();
    EventRuleDoc legacyOnly{nullptr, std::make_shared<EventRulesJson>()};
    legacyOnly.Legacy->ID = "{a1b2c3d4-1111-4aaa-8bbb-000000000001}";
    legacyOnly.Legacy->Comment = "Renamed 'quote' 100%";
    legacyOnly.Legacy->Disabled = true;
    ASSERT_TRUE(client.SaveEventRule(legacyOnly));
    EXPECT_EQ(nx.seen(), std::vector<std::string>{"POST /ec2/saveEventRule 200"});
    auto after = client.GetEventRule("{a1b2c3d4-1111-4aaa-8bbb-000000000001}");
    ASSERT_TRUE(after && after->Modern);
    EXPECT_EQ(after->Modern->Comment, "Renamed 'quote' 100%");
    EXPECT_FALSE(after->Modern->Enabled);

    // The modern document is a PATCH of the rule's own id.
    after->Modern->Enabled = true;
    ASSERT_TRUE(client.SaveEventRule(*after));
    EXPECT_EQ(nx.seen().back(), "PATCH /rest/v4/events/rules/%7Ba1b2c3d4-1111-4aaa-8bbb-000000000001%7D 200");
    EXPECT_EQ(client.SaveEventRule({}).error().message(), "SaveEventRule: empty Event Rule document");

    ModernEventRule gone = *after->Modern;
    gone.ID = "{00000000-0000-0000-0000-00000000dead}";
    EXPECT_EQ(client.SaveEventRule({std::make_shared<ModernEventRule>(gone), nullptr}).error().message(),
              "modern same-ID Event Rule save failed: HTTP 404");

    // A modern document alone is created through the modern endpoint even when the stored
    // version says legacy.
    nx.settings.createSetting("NxVersion", "6.0");
    nx.seen();
    ModernEventRule fresh;
    fresh.ID = "{11111111-2222-4333-8444-555555555555}";
    fresh.Comment = "fresh";
    fresh.Event.Type = "generic";
    fresh.Action.Type = "desktopNotification";
    ASSERT_TRUE(client.CreateEventRule({std::make_shared<ModernEventRule>(fresh), nullptr}));
    EXPECT_EQ(nx.seen(), std::vector<std::string>{"POST /rest/v4/events/rules 200"});
    EXPECT_EQ(client.CreateEventRule({}).error().message(), "legacy Event Rule create requires legacy payload");
    nx.settings.createSetting("NxVersion", "6.4");
    EXPECT_EQ(client.CreateEventRule({}).error().message(), "modern Event Rule create requires modern payload");
    EXPECT_EQ(client.CreateEventRule({std::make_shared<ModernEventRule>(fresh), nullptr}).error().message(),
              "modern Event Rule create failed");
}

TEST(EventRulesOnServer, DeleteOnBothGenerations) {
    SimClient nx("6.4");
    nx.logIn();
    httpNxClient client(nx.settings, nx.transport);
    ASSERT_TRUE(client.DeleteEventRule("{a1b2c3d4-1111-4aaa-8bbb-000000000003}"));
    EXPECT_EQ(nx.seen(),
              std::vector<std::string>{"DELETE /rest/v4/events/rules/%7Ba1b2c3d4-1111-4aaa-8bbb-000000000003%7D 204"});
    EXPECT_EQ(client.DeleteEventRule("{a1b2c3d4-1111-4aaa-8bbb-000000000003}").error().message(),
              "failed to delete event rule via modern API: HTTP 404");
    // An id cannot reach another path.
    EXPECT_FALSE(client.DeleteEventRule("../../rest/v2/users"));
    EXPECT_EQ(nx.seen().back(), "DELETE /rest/v4/events/rules/%2E%2E%2F%2E%2E%2Frest%2Fv2%2Fusers 404");

    nx.settings.createSetting("NxVersion", "6.0");
    ASSERT_TRUE(client.DeleteEventRule("{a1b2c3d4-1111-4aaa-8bbb-000000000004}"));
    EXPECT_EQ(client.DeleteEventRule("{a1b2c3d4-1111-4aaa-8bbb-000000000004}").error().message(),
              "failed to delete event rule via legacy API");
    EXPECT_EQ(nx.sim.rules().size(), 3u);
}

}  // namespace
}  // namespace rivo::nx
