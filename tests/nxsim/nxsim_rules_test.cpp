#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/http_receiver.h"
#include "support/nxsim.h"

namespace rivo::testing {
namespace {

using json = nlohmann::json;

using Receiver = rivo::testing::HttpReceiver;

const char* kCallbackTemplate =
    "{\n   \"module\": \"{event.caption}\",\n   \"name_action\": \"{event.description}\"\n}";

json findRule(const json& list, const std::string& id) {
    for (const auto& r : list)
        if (r.value("id", "") == id) return r;
    return nullptr;
}

TEST(NxSimRules, LegacySaveIsReadableInModernFormAndBack) {
    NxSim sim(NxSimOptions{"6.2", {}});
    const std::string token = sim.login();
    const std::string legacyId = "{0a0b0c0d-0000-4000-8000-00000000aa01}";
    json actionParams = {{"url", "https://admin:p%40ss@127.0.0.1:7001/proxy/https-insecure/{x}/api/createEvent"},
                         {"text", "{\"caption\": \"eventRules\"}"},
                         {"httpMethod", "POST"},
                         {"authType", "authBasicAndDigest"}};
    json condition = {{"caption", "G1"},
                      {"description", "_bell_on"},
                      {"eventType", "undefinedEvent"},
                      {"inputPortId", "{11111111-2222-4333-8444-555555555555}"}};
    json legacy = {{"id", legacyId},
                   {"comment", "_rivo_event_trigger_G1"},
                   {"eventType", "softwareTriggerEvent"},
                   {"actionType", "execHttpRequestAction"},
                   {"eventState", "Undefined"},
                   {"disabled", true},
                   {"actionParams", actionParams.dump()},
                   {"eventCondition", condition.dump()}};
    ASSERT_EQ(sim.call("POST", "ec2/saveEventRule", legacy.dump(), token).status, 200);

    auto modern = findRule(sim.call("GET", "rest/v4/events/rules?_keepDefault=true", "", token).json(), legacyId);
    ASSERT_TRUE(modern.is_object());
    EXPECT_EQ(modern.value("comment", ""), "_rivo_event_trigger_G1");
    EXPECT_EQ(modern.value("enabled", true), false);
    EXPECT_EQ(modern["event"].value("type", ""), "softTrigger");
    EXPECT_EQ(modern["event"].value("triggerName", ""), "G1");
    EXPECT_EQ(modern["event"].value("triggerIcon", ""), "_bell_on");
    EXPECT_EQ(modern["event"].value("triggerId", ""), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(modern["action"].value("type", ""), "http");
    EXPECT_EQ(modern["action"].value("url", ""), "https://127.0.0.1:7001/proxy/https-insecure/{x}/api/createEvent");
    EXPECT_EQ(modern["action"]["auth"].value("login", ""), "admin");
    EXPECT_EQ(modern["action"]["auth"].value("password", ""), "p@ss");
    EXPECT_EQ(modern["action"].value("content", ""), "{\"caption\": \"eventRules\"}");

    // Modern writes show up in the legacy list, converted.
    json created = {
        {"id", "0a0b0c0d-0000-4000-8000-00000000aa02"},
        {"comment", "_rivo_generic_event_T1"},
        {"enabled", true},
        {"event",
         {{"type", "generic"},
          {"state", "instant"},
          {"caption", {{"checkType", "containsKeywords"}, {"value", "timer"}}},
          {"source", {{"checkType", "containsKeywords"}, {"value", "_rivo_generic_event_T1"}}}}},
        {"action", {{"type", "desktopNotification"}, {"users", {{"ids", {"00000000-0000-0000-0000-100000000000"}}}}}}};
    ASSERT_EQ(sim.call("POST", "rest/v4/events/rules", created.dump(), token).status, 200);
    ASSERT_EQ(
        sim.call("PATCH", "rest/v4/events/rules/" + legacyId, R"({"enabled":true,"comment":"renamed"})", token).status,
        200);
    auto legacyList = sim.call("GET", "ec2/getEventRules", "", token).json();
    auto fromModern = findRule(legacyList, "{0a0b0c0d-0000-4000-8000-00000000aa02}");
    ASSERT_TRUE(fromModern.is_object());
    EXPECT_EQ(fromModern.value("eventType", ""), "userDefinedEvent");
    EXPECT_EQ(fromModern.value("actionType", ""), "showPopupAction");
    EXPECT_EQ(fromModern.value("disabled", true), false);
    auto cond = json::parse(fromModern.value("eventCondition", "{}"));
    EXPECT_EQ(cond.value("caption", ""), "timer");
    EXPECT_EQ(cond.value("resourceName", ""), "_rivo_generic_event_T1");
    auto params = json::parse(fromModern.value("actionParams", "{}"));
    EXPECT_EQ(params["additionalResources"], json::array({"{00000000-0000-0000-0000-100000000000}"}));

    auto patched = findRule(legacyList, legacyId);
    EXPECT_EQ(patched.value("comment", ""), "renamed");
    EXPECT_EQ(patched.value("disabled", true), false);
    auto patchedParams = json::parse(patched.value("actionParams", "{}"));
    EXPECT_EQ(patchedParams.value("url", ""), actionParams["url"]);
    EXPECT_EQ(patchedParams.value("text", ""), actionParams["text"]);

    // A partial ec2 save changes only what it names; ids are accepted bare; deletes answer as documented.
    ASSERT_EQ(
        sim.call("POST", "ec2/saveEventRule", R"({"disabled":true,"id":"0a0b0c0d-0000-4000-8000-00000000aa01"})", token)
            .status,
        200);
    auto after = findRule(sim.call("GET", "rest/v4/events/rules", "", token).json(), legacyId);
    EXPECT_FALSE(after.contains("enabled"));
    EXPECT_EQ(after.value("comment", ""), "renamed");
    EXPECT_EQ(sim.call("DELETE", "rest/v4/events/rules/" + legacyId, "", token).status, 204);
    EXPECT_EQ(sim.call("DELETE", "rest/v4/events/rules/" + legacyId, "", token).status, 404);
    EXPECT_EQ(
        sim.call("POST", "ec2/removeEventRule", R"({"id":"{0a0b0c0d-0000-4000-8000-00000000aa02}"})", token).status,
        200);
    EXPECT_TRUE(
        findRule(sim.call("GET", "ec2/getEventRules", "", token).json(), "{0a0b0c0d-0000-4000-8000-00000000aa02}")
            .is_null());
}

// A "siteHttp" action shows in the legacy list with its endpoint as URL; a legacy save keeps it
// "siteHttp" while the URL stays a path of the server and makes it "http" once it is absolute.
TEST(NxSimRules, LegacySaveOfSiteHttpKeepsOrLeavesItByTheUrl) {
    NxSim sim(NxSimOptions{"6.4", {}});
    const std::string token = sim.login();
    const std::string id = "{0a0b0c0d-0000-4000-8000-00000000ab01}";
    json created = {
        {"id", id},
        {"comment", "_rivo_event_trigger_G1"},
        {"event", {{"type", "softTrigger"}, {"triggerName", "G1"}}},
        {"action",
         {{"type", "siteHttp"}, {"method", "POST"}, {"endpoint", "/proxy/https-insecure/{x}/rest/v4/events/generic"}}}};
    ASSERT_EQ(sim.call("POST", "rest/v4/events/rules", created.dump(), token).status, 200);
    json legacy = findRule(sim.call("GET", "ec2/getEventRules", "", token).json(), id);
    ASSERT_TRUE(legacy.is_object());
    EXPECT_EQ(legacy.value("actionType", ""), "execHttpRequestAction");
    json params = json::parse(legacy.value("actionParams", "{}"));
    EXPECT_EQ(params.value("url", ""), "/proxy/https-insecure/{x}/rest/v4/events/generic");

    struct Case {
        const char* url;
        const char* type;
        const char* endpoint;   // the modern endpoint; empty: none
        const char* modernURL;  // the modern URL; empty: none
    };
    const Case cases[] = {
        {"/proxy/https-insecure/{x}/api/createEvent", "siteHttp", "/proxy/https-insecure/{x}/api/createEvent", ""},
        {"https://admin:p%40ss@127.0.0.1:7001/proxy/https-insecure/{x}/api/createEvent", "http", "",
         "https://127.0.0.1:7001/proxy/https-insecure/{x}/api/createEvent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        params["url"] = c.url;
        ASSERT_EQ(sim.call("POST", "ec2/saveEventRule", json{{"id", id}, {"actionParams", params.dump()}}.dump(), token)
                      .status,
                  200);
        json modern = findRule(sim.call("GET", "rest/v4/events/rules", "", token).json(), id);
        EXPECT_EQ(modern["action"].value("type", ""), c.type);
        EXPECT_EQ(modern["action"].value("endpoint", ""), c.endpoint);
        EXPECT_EQ(modern["action"].value("url", ""), c.modernURL);
    }
    json modern = findRule(sim.call("GET", "rest/v4/events/rules", "", token).json(), id);
    EXPECT_EQ(modern["action"]["auth"].value("login", ""), "admin");
    EXPECT_EQ(modern["action"]["auth"].value("password", ""), "p@ss");
}

TEST(NxSimRules, JsonRpcBatchIsAnsweredElementByElement) {
    NxSim sim(NxSimOptions{"6.2", {}});
    const std::string token = sim.login();
    const std::string a = "a1b2c3d4-1111-4aaa-8bbb-000000000001";  // enabled in the default fixture
    const std::string b = "a1b2c3d4-1111-4aaa-8bbb-000000000002";  // disabled in the default fixture
    json batch = json::array({
        {{"jsonrpc", "2.0"},
         {"id", 1},
         {"method", "rest.v4.events.rules.update"},
         {"params", {{"enabled", false}, {"id", a}}}},
        {{"jsonrpc", "2.0"},
         {"id", 2},
         {"method", "rest.v4.events.rules.update"},
         {"params", {{"enabled", true}, {"id", "deadbeef-0000-4000-8000-000000000000"}}}},
        {{"jsonrpc", "2.0"},
         {"id", 3},
         {"method", "rest.v4.events.rules.update"},
         {"params", {{"enabled", true}, {"id", b}}}},
    });
    auto reply = sim.call("POST", "jsonrpc", batch.dump(), token);
    ASSERT_EQ(reply.status, 200);
    auto answers = reply.json();
    ASSERT_TRUE(answers.is_array());
    ASSERT_EQ(answers.size(), 3u);
    std::map<int, json> byId;
    for (const auto& e : answers) byId[e.value("id", 0)] = e;
    EXPECT_TRUE(byId[1].contains("result"));
    EXPECT_FALSE(byId[1].contains("error"));
    ASSERT_TRUE(byId[2].contains("error"));
    EXPECT_TRUE(byId[2]["error"].contains("code"));
    EXPECT_FALSE(byId[2]["error"].value("message", "").empty());
    EXPECT_TRUE(byId[3].contains("result"));

    auto legacy = sim.call("GET", "ec2/getEventRules", "", token).json();
    EXPECT_EQ(findRule(legacy, "{" + a + "}").value("disabled", false), true);
    EXPECT_EQ(findRule(legacy, "{" + b + "}").value("disabled", true), false);

    EXPECT_EQ(sim.call("POST", "jsonrpc", "[{\"jsonrpc\":", token).status, 400);
    auto unknown =
        sim.call("POST", "jsonrpc", R"({"jsonrpc":"2.0","id":7,"method":"rest.v4.nothing","params":{}})", token).json();
    EXPECT_EQ(unknown["error"].value("code", 0), -32601);
}

// The rules the soft-trigger road needs: a handler that calls the receiver back for every generic event whose
// source carries the marker, and a trigger button that raises such an event through the server's proxy.
struct Road {
    const char* version;
    bool legacy;           // rules written as ec2 documents, trigger action with credentials in its URL
    const char* endpoint;  // the generic-event endpoint the trigger calls
};

void installRoad(NxSim& sim, const std::string& token, const Road& road, int receiverPort, const std::string& serverId,
                 const std::string& userInfo) {
    const std::string marker = "_rivo_event_trigger_";
    const std::string content =
        "{\n  \"caption\": \"eventRules\",\n  \"description\": \"G1\",\n  \"source\": \"" + marker + "G1\"\n}";
    if (road.legacy) {
        json handlerParams = {{"url", "http://:@127.0.0.1:" + std::to_string(receiverPort) + "/api/v1/?callback"},
                              {"text", kCallbackTemplate},
                              {"httpMethod", "POST"},
                              {"authType", "authBasicAndDigest"}};
        json handlerCond = {{"eventType", "userDefinedEvent"}, {"resourceName", marker}, {"metadata", json::object()}};
        json handler = {{"id", "{0a0b0c0d-0000-4000-8000-0000000000b1}"},
                        {"comment", marker + serverId},
                        {"eventType", "userDefinedEvent"},
                        {"actionType", "execHttpRequestAction"},
                        {"eventState", "Undefined"},
                        {"actionParams", handlerParams.dump()},
                        {"eventCondition", handlerCond.dump()}};
        json triggerParams = {{"url", "https://" + userInfo + "127.0.0.1:" + std::to_string(sim.port()) +
                                          "/proxy/https-insecure/{" + serverId + "}/" + road.endpoint},
                              {"text", content},
                              {"contentType", "application/json"},
                              {"httpMethod", "POST"},
                              {"authType", "authBasicAndDigest"}};
        json triggerCond = {{"caption", "G1"}, {"description", "_bell_on"}, {"eventType", "undefinedEvent"}};
        json trigger = {{"id", "{0a0b0c0d-0000-4000-8000-0000000000b2}"},
                        {"comment", marker + "G1"},
                        {"eventType", "softwareTriggerEvent"},
                        {"actionType", "execHttpRequestAction"},
                        {"eventState", "Undefined"},
                        {"schedule", std::string(42, 'f')},
                        {"actionParams", triggerParams.dump()},
                        {"eventCondition", triggerCond.dump()}};
        ASSERT_EQ(sim.call("POST", "ec2/saveEventRule", handler.dump(), token).status, 200);
        ASSERT_EQ(sim.call("POST", "ec2/saveEventRule", trigger.dump(), token).status, 200);
        return;
    }
    json handler = {{"id", "0a0b0c0d-0000-4000-8000-0000000000b1"},
                    {"comment", marker + serverId},
                    {"enabled", true},
                    {"event",
                     {{"type", "generic"},
                      {"state", "instant"},
                      {"caption", {{"checkType", "containsKeywords"}}},
                      {"description", {{"checkType", "containsKeywords"}}},
                      {"source", {{"checkType", "containsKeywords"}, {"value", marker}}},
                      {"devices", json::object()},
                      {"users", json::object()}}},
                    {"action",
                     {{"type", "http"},
                      {"method", "POST"},
                      {"url", "http://127.0.0.1:" + std::to_string(receiverPort) + "/api/v1/?callback"},
                      {"content", kCallbackTemplate},
                      {"auth", {{"authType", "authBasicAndDigest"}}},
                      {"intervalS", 0},
                      {"users", json::object()}}}};
    json trigger = {{"id", "0a0b0c0d-0000-4000-8000-0000000000b2"},
                    {"comment", marker + "G1"},
                    {"enabled", true},
                    {"event",
                     {{"type", "softTrigger"},
                      {"triggerName", "G1"},
                      {"triggerIcon", "_bell_on"},
                      {"triggerId", "0a0b0c0d-0000-4000-8000-0000000000c1"},
                      {"devices", {{"acceptAll", true}}},
                      {"users", {{"acceptAll", false}, {"ids", {"00000000-0000-0000-0000-100000000000"}}}}}},
                    {"action",
                     {{"type", "siteHttp"},
                      {"method", "POST"},
                      {"intervalS", 0},
                      {"endpoint", "/proxy/https-insecure/{" + serverId + "}/" + road.endpoint},
                      {"content", content}}}};
    ASSERT_EQ(sim.call("POST", "rest/v4/events/rules", handler.dump(), token).status, 200);
    ASSERT_EQ(sim.call("POST", "rest/v4/events/rules", trigger.dump(), token).status, 200);
}

TEST(NxSimSoftTrigger, PressRunsTheWholeRoadToTheCallback) {
    const Road roads[] = {
        {"5.1", true, "api/createEvent"},
        {"6.2", true, "api/createEvent"},
        {"6.3", false, "api/createEvent"},
        {"6.4", false, "rest/v4/events/generic"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.version);
        NxSim sim(NxSimOptions{road.version, {}});
        Receiver receiver;
        const std::string token = sim.login();
        installRoad(sim, token, road, receiver.port(), sim.serverIdBare(), "admin:Sim-Admin-1@");
        auto [status, action] = road.legacy ? sim.pressSoftTriggerByName("G1")
                                            : sim.pressSoftTriggerByRule("{0a0b0c0d-0000-4000-8000-0000000000b2}");
        ASSERT_EQ(status, 200) << action.dump();
        EXPECT_EQ(action.value("outcome", ""), "ok") << action.dump();
        auto hits = receiver.waitFor(1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].target, "/api/v1/?callback");
        EXPECT_EQ(json::parse(hits[0].body), (json{{"module", "eventRules"}, {"name_action", "G1"}}));
        EXPECT_EQ(hits[0].body, "{\n   \"module\": \"eventRules\",\n   \"name_action\": \"G1\"\n}");
        EXPECT_TRUE(hits[0].authorization.empty());
        auto actions = sim.waitForActions(2);
        EXPECT_EQ(actions.back().value("outcome", ""), "ok");
        bool proxied = false;
        for (const auto& r : sim.requests())
            proxied |= r.value("origin", "") == "proxy" && r.value("endpoint", "") == road.endpoint &&
                       r.value("status", 0) == 200;
        EXPECT_TRUE(proxied);
    }
}

TEST(NxSimSoftTrigger, WrongCredentialsOrUnknownServerStopTheRoad) {
    struct Case {
        Road road;
        std::string userInfo;
        std::string serverId;  // empty: the simulator's own
    };
    const Case cases[] = {
        {{"6.2", true, "api/createEvent"}, "admin:wrong@", ""},
        {{"6.2", true, "api/createEvent"}, "", ""},
        {{"6.4", false, "rest/v4/events/generic"}, "", "0a0b0c0d-0000-4000-8000-00000000dead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road.version + (" " + c.userInfo + " " + c.serverId));
        NxSim sim(NxSimOptions{c.road.version, {}});
        Receiver receiver;
        const std::string token = sim.login();
        installRoad(sim, token, c.road, receiver.port(), c.serverId.empty() ? sim.serverIdBare() : c.serverId,
                    c.userInfo);
        auto [status, action] = sim.pressSoftTriggerByName("G1");
        ASSERT_EQ(status, 200) << action.dump();
        EXPECT_EQ(action.value("outcome", ""), "failed");
        EXPECT_EQ(action.value("status", 0), c.serverId.empty() ? 401 : 404);
        EXPECT_EQ(sim.events().size(), 1u);  // only the press itself
        EXPECT_EQ(receiver.count(), 0u);
    }
}

TEST(NxSimGenericEvents, MatchingRuleRunsItsHttpAction) {
    struct Case {
        const char* version;
        const char* endpoint;
    };
    for (const Case& c :
         {Case{"5.1", "api/createEvent"}, Case{"6.2", "rest/v4/events/generic"}, Case{"6.2", "api/createEvent"}}) {
        SCOPED_TRACE(std::string(c.version) + " " + c.endpoint);
        NxSim sim(NxSimOptions{c.version, {}});
        Receiver receiver;
        const std::string token = sim.login();
        json params = {{"url", "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook?x=1"},
                       {"text", "caption={event.caption};description={event.description}"},
                       {"httpMethod", "POST"}};
        json cond = {
            {"caption", "timer"}, {"resourceName", "_rivo_generic_event_T1"}, {"eventType", "userDefinedEvent"}};
        json rule = {{"comment", "hook"},
                     {"eventType", "userDefinedEvent"},
                     {"actionType", "execHttpRequestAction"},
                     {"actionParams", params.dump()},
                     {"eventCondition", cond.dump()}};
        ASSERT_EQ(sim.call("POST", "ec2/saveEventRule", rule.dump(), token).status, 200);
        // Caption does not match: nothing runs. Source matches by keyword containment.
        ASSERT_EQ(sim.call("POST", c.endpoint,
                           R"({"caption":"schedule","description":"start","source":"_rivo_generic_event_T1"})", token)
                      .status,
                  200);
        ASSERT_EQ(sim.call("POST", c.endpoint,
                           R"({"caption":"timer","description":"stop","source":"_rivo_generic_event_T1"})", token)
                      .status,
                  200);
        auto hits = receiver.waitFor(1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].target, "/hook?x=1");
        EXPECT_EQ(hits[0].body, "caption=timer;description=stop");
        auto events = sim.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[0]["matchedRules"].empty());
        EXPECT_EQ(events[1]["matchedRules"].size(), 1u);
        auto actions = sim.waitForActions(1);
        EXPECT_EQ(actions[0].value("outcome", ""), "ok");
        EXPECT_EQ(actions[0].value("status", 0), 200);
    }
}

TEST(NxSimWebPages, ThreeGenerationsAndLegacyResourceParams) {
    {
        NxSim sim(NxSimOptions{"6.0", {}});
        const std::string token = sim.login();
        auto created = sim.call("POST", "rest/v2/webPages",
                                R"({"name":"Rivo","parameters":{"proxyDomainAllowList":["*"]},"parentId":")" +
                                    sim.serverIdBare() + R"(","url":"http://127.0.0.1:8080"})",
                                token);
        ASSERT_EQ(created.status, 200);
        const std::string id = created.json().value("id", "");
        ASSERT_FALSE(id.empty());
        json params = json::array({{{"name", "proxyDomainAllowList"}, {"resourceId", id}, {"value", "[\"*\"]"}},
                                   {{"name", "certificateCheck"}, {"resourceId", id}, {"value", "0"}}});
        ASSERT_EQ(sim.call("POST", "ec2/setResourceParams", params.dump(), token).status, 200);
        json page;
        for (const auto& p : sim.call("GET", "rest/v2/webPages", "", token).json())
            if (p.value("id", "") == id) page = p;
        EXPECT_EQ(page.value("parentId", ""), sim.serverId());
        EXPECT_EQ(page["parameters"].value("proxyDomainAllowList", ""), "[\"*\"]");
        EXPECT_EQ(page["parameters"].value("certificateCheck", ""), "0");
        EXPECT_FALSE(page.contains("proxyDomainAllowList"));
        EXPECT_EQ(sim.call("GET", "rest/v3/webPages", "", token).status, 404);
    }
    for (const char* version : {"6.1", "6.2"}) {
        SCOPED_TRACE(version);
        NxSim sim(NxSimOptions{version, {}});
        const std::string token = sim.login();
        const std::string base = std::string(version) == "6.1" ? "rest/v3/webPages" : "rest/v4/webPages";
        json body = {{"name", "Rivo"},
                     {"url", "http://127.0.0.1:8080"},
                     {"parentId", sim.serverIdBare()},
                     {"certificateCheck", true},
                     {"proxyDomainAllowList", {"*", "example"}}};
        auto created = sim.call("POST", base, body.dump(), token).json();
        const std::string id = created.value("id", "");
        ASSERT_FALSE(id.empty());
        auto patched = sim.call("PATCH", base + "/" + id,
                                R"({"certificateCheck":false,"parentId":")" + sim.serverIdBare() +
                                    R"(","proxyDomainAllowList":["*"],"url":"http://127.0.0.1:9090"})",
                                token);
        ASSERT_EQ(patched.status, 200);
        auto page = sim.call("GET", base + "/" + id + "?_keepDefault=true", "", token).json();
        EXPECT_EQ(page.value("url", ""), "http://127.0.0.1:9090");
        EXPECT_EQ(page.value("name", ""), "Rivo");
        EXPECT_EQ(page.value("certificateCheck", true), false);
        EXPECT_EQ(page["proxyDomainAllowList"], json::array({"*"}));
        EXPECT_EQ(sim.call("PATCH", base + "/" + id, "{broken", token).status, 400);
    }
}

}  // namespace
}  // namespace rivo::testing
