/*
 * Tests the client's generic-event rules and notifications against a simulated server at several
 * server versions. Each test builds a NotificationsOnServer, which logs in and then drops the
 * recorded requests, so that later checks see only the client's own calls. The rule tests compare
 * the exact saved rule text for each server generation. They also check that a repeated save or
 * bad input posts nothing, that a rename rewrites the same rule, and that find and delete key on
 * both kind and id. The notification tests check the endpoint chosen per version, the event and
 * action the simulator records, and the log lines. The last test calls setJsonTextMembers
 * directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nx/generic_event_builder.h"
#include "nx/nx_client.h"
#include "sim_client.h"
#include "softtrigger/rule_text.h"
#include "support/log_capture.h"

namespace rivo::nx {
namespace {

using json = nlohmann::json;

// The notification rules and generic events of one simulated server.
struct NotificationsOnServer {
    // client is built from nx's settings and transport, which works because nx is declared before
    // client and members are initialized in declaration order. Clearing the requests after logIn
    // keeps the login traffic out of posts().
    explicit NotificationsOnServer(const std::string& version) : nx(version), client(nx.settings, nx.transport) {
        nx.logIn();
        nx.sim.clearRequests();
    }

    std::vector<json> rulesWithComment(const std::string& comment) {
        return testing::rulesWithComment(nx.sim, comment);
    }

    // "METHOD path" and body of every request to the server's API since the last call.
    std::vector<std::pair<std::string, std::string>> posts() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : nx.sim.requests()) {
            // Only non-GET requests are kept, so reads the client makes, such as rule lookups,
            // never count. A record with no method reads as "" and is kept.
            if (r.value("method", "") != "GET")
                out.emplace_back(r.value("method", "") + " " + r.value("path", ""), r.value("body", ""));
        }
        // Clearing here makes each call report only what happened since the previous call, so a
        // test can call posts() just to discard setup traffic.
        nx.sim.clearRequests();
        return out;
    }

    SimClient nx;
    httpNxClient client;
};

const std::string kLegacyParams =
    R"({"additionalResources":["{00000000-0000-0000-0000-100000000000}"],"authType":"authBasicAndDigest",)"
    R"("durationMs":5000,"forced":true,"fps":10,"playToClient":true,"recordBeforeMs":1000,"streamQuality":"highest"})";
const std::string kLegacyCondition =
    R"({"caption":"timer","eventTimestampUsec":"0","eventType":"userDefinedEvent","metadata":{"allusers":true},)"
    R"("reasonCode":"none","resourceName":"_rivo_generic_event_T1"})";
const std::string kLegacyRule =
    R"({"actionParams":@P@,"actionType":"showPopupAction","comment":"_rivo_generic_event_T1","eventCondition":@C@,)"
    R"("eventState":"Undefined","eventType":"userDefinedEvent","id":"<id>"})";
// Expected body for the v4 rules endpoint, compared as text, so the member order the client writes
// must match this order exactly.
const std::string kModernRule =
    R"({"id":"<id>","event":{"caption":{"checkType":"containsKeywords","value":"timer"},)"
    R"("description":{"checkType":"containsKeywords"},"devices":{},"state":"instant","type":"generic",)"
    R"("omitLogging":false,"source":{"checkType":"containsKeywords","value":"_rivo_generic_event_T1"},"users":{}},)"
    R"("action":{"acknowledge":false,"intervalS":0,"type":"desktopNotification",)"
    R"("users":{"acceptAll":false,"ids":["00000000-0000-0000-0000-100000000000"]}},)"
    R"("enabled":true,"comment":"_rivo_generic_event_T1"})";

// Each version must turn one create call into exactly one non-GET request. Version 6.0 takes the
// legacy endpoint and form, while 6.3 and 6.4 take the v4 form.
TEST(GenericEventRules, DocumentsByteForByteOnEachGeneration) {
    struct Case {
        const char* version;
        const char* request;
        bool legacy;
    };
    const Case cases[] = {
        {"6.0", "POST /ec2/saveEventRule", true},
        {"6.3", "POST /rest/v4/events/rules", false},
        {"6.4", "POST /rest/v4/events/rules", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        NotificationsOnServer s(c.version);
        s.client.CreateGenericEventHandler("timer", "T1");
        auto posts = s.posts();
        // ASSERT_EQ leaves the whole test, not only this case, so posts[0] is never read from an
        // empty list.
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].first, c.request);
        EXPECT_EQ(testing::maskedRuleIds(posts[0].second),
                  c.legacy ? testing::legacyRuleText(kLegacyRule, kLegacyParams, kLegacyCondition, {}) : kModernRule);
    }
}

// The first save's requests are drained by posts() so that the later emptiness checks see only the
// repeat and the invalid calls.
TEST(GenericEventRules, SavingTwiceCreatesOneRule) {
    NotificationsOnServer s("6.4");
    s.client.CreateGenericEventHandler("timer", "T1");
    s.posts();
    testing::LogCapture logs;
    // The third argument is the old id, as in the rename test. Old and new are both T1 and the
    // timer/T1 rule exists, so nothing is posted and the skip is logged.
    s.client.CreateGenericEventHandler("timer", "T1", "T1");
    EXPECT_EQ(s.rulesWithComment("_rivo_generic_event_T1").size(), 1u);
    EXPECT_TRUE(s.posts().empty());
    EXPECT_TRUE(
        logs.contains("msg=\"Event notification rule already exists, skipping creation\" eventType=timer "
                      "eventId=T1"))
        << logs.all();

    testing::LogCapture invalid;
    // An empty kind or an empty id must both post nothing. Only the empty-kind message is checked,
    // where the empty value is logged as "".
    s.client.CreateGenericEventHandler("", "T2");
    s.client.CreateGenericEventHandler("timer", "");
    EXPECT_TRUE(s.posts().empty());
    EXPECT_TRUE(invalid.contains("msg=\"generic event upsert: invalid parameters\" eventType=\"\" eventId=T2"))
        << invalid.all();
}

// Two rules share the S1 comment and differ only by caption. Renaming the schedule one to S2 must
// keep its rule id and action, change its source, and leave the timer rule exactly as it was.
TEST(GenericEventRules, RenameRewritesInPlaceOnBothGenerations) {
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        NotificationsOnServer s(version);
        s.client.CreateGenericEventHandler("schedule", "S1");
        // A timer that happens to share the name has a rule of its own, left alone.
        s.client.CreateGenericEventHandler("timer", "S1");
        auto before = s.rulesWithComment("_rivo_generic_event_S1");
        ASSERT_EQ(before.size(), 2u);
        // The schedule rule is picked by its caption, so the order rulesWithComment returns is not
        // relied on.
        const json& scheduleRule =
            before[0]["modern"]["event"]["caption"].value("value", "") == "schedule" ? before[0] : before[1];
        // Comparing addresses picks whichever of the two elements is not scheduleRule.
        const json& timerRule = &scheduleRule == &before[0] ? before[1] : before[0];

        s.client.CreateGenericEventHandler("schedule", "S2", "S1");
        auto renamed = s.rulesWithComment("_rivo_generic_event_S2");
        ASSERT_EQ(renamed.size(), 1u);
        // The same id shows the rule was rewritten in place rather than deleted and created again.
        EXPECT_EQ(renamed[0].value("id", ""), scheduleRule.value("id", ""));
        EXPECT_EQ(renamed[0]["modern"]["event"]["caption"].value("value", ""), "schedule");
        EXPECT_EQ(renamed[0]["modern"]["event"]["source"].value("value", ""), "_rivo_generic_event_S2");
        EXPECT_EQ(renamed[0]["modern"]["action"], scheduleRule["modern"]["action"]);
        // Only the 6.0 server keeps a legacy form, whose eventCondition is JSON held as text and
        // has to be parsed before its members can be checked.
        if (std::string(version) == "6.0") {
            json condition = json::parse(renamed[0]["legacy"].value("eventCondition", ""));
            EXPECT_EQ(condition.value("resourceName", ""), "_rivo_generic_event_S2");
            EXPECT_EQ(condition.value("caption", ""), "schedule");
            EXPECT_EQ(condition["metadata"].value("allusers", false), true);
        }
        auto left = s.rulesWithComment("_rivo_generic_event_S1");
        ASSERT_EQ(left.size(), 1u);
        // Whole-record equality shows the rename touched nothing in the timer rule.
        EXPECT_EQ(left[0], timerRule);

        // No rule under the old id: the new id gets a fresh rule.
        s.client.CreateGenericEventHandler("schedule", "S4", "S3");
        auto created = s.rulesWithComment("_rivo_generic_event_S4");
        ASSERT_EQ(created.size(), 1u);
        // A different id from the schedule rule shows S4 got a new rule instead of taking over an
        // existing one.
        EXPECT_NE(created[0].value("id", ""), scheduleRule.value("id", ""));
    }
}

// FindGenericEventRule returns a rule id, or "" when nothing matches. Timer X and schedule X must
// give two different ids, and deleting timer X must keep schedule X.
TEST(GenericEventRules, DeleteAndFindMatchKindAndId) {
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        NotificationsOnServer s(version);
        s.client.CreateGenericEventHandler("timer", "X");
        s.client.CreateGenericEventHandler("schedule", "X");
        const std::string timerRule = s.client.FindGenericEventRule("timer", "X");
        const std::string scheduleRule = s.client.FindGenericEventRule("schedule", "X");
        ASSERT_FALSE(timerRule.empty());
        ASSERT_FALSE(scheduleRule.empty());
        EXPECT_NE(timerRule, scheduleRule);
        EXPECT_EQ(s.client.FindGenericEventRule("timer", "Y"), "");
        // Passing the already prefixed name finds nothing, so the lookup adds the prefix itself
        // and does not match the raw text.
        EXPECT_EQ(s.client.FindGenericEventRule("timer", "_rivo_generic_event_X"), "");

        testing::LogCapture logs;
        s.client.DeleteGenericEventRules("timer", "X");
        EXPECT_EQ(s.client.FindGenericEventRule("timer", "X"), "");
        EXPECT_EQ(s.client.FindGenericEventRule("schedule", "X"), scheduleRule);
        EXPECT_TRUE(
            logs.contains("msg=\"Completed deletion of event notification rules\" eventType=timer eventId=X "
                          "totalDeleted=1"))
            << logs.all();
        // A second delete finds nothing and logs that instead of a count.
        s.client.DeleteGenericEventRules("timer", "X");
        EXPECT_TRUE(logs.contains("msg=\"No event notification rules found to delete\" eventType=timer eventId=X"))
            << logs.all();
    }
}

// In these cases 6.0 sends to /api/createEvent, and 6.1 already uses the v4 generic endpoint, even
// though the rule tests take 6.3 as their first v4 case.
TEST(GenericEventNotifications, SentToTheEndpointOfTheGenerationAndShown) {
    struct Case {
        const char* version;
        const char* request;
    };
    const Case cases[] = {
        {"6.0", "POST /api/createEvent"},
        {"6.1", "POST /rest/v4/events/generic"},
        {"6.4", "POST /rest/v4/events/generic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        NotificationsOnServer s(c.version);
        s.client.CreateGenericEventHandler("timer", "T1");
        const std::string ruleID = s.client.FindGenericEventRule("timer", "T1");
        // Drains the rule save so that the next posts() holds only the notification.
        s.posts();
        testing::LogCapture logs;
        s.client.SendGenericEventNotification("timer", "T1", "start");
        auto posts = s.posts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].first, c.request);
        // The caption carries the event kind, the description carries the action, and the source
        // carries the prefixed id.
        EXPECT_EQ(posts[0].second, R"({"caption":"timer","description":"start","source":"_rivo_generic_event_T1"})");
        EXPECT_TRUE(logs.contains("msg=\"Event notification sent to NX\" eventType=timer eventId=T1 action=start"))
            << logs.all();

        auto events = s.nx.sim.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].value("caption", ""), "timer");
        EXPECT_EQ(events[0].value("description", ""), "start");
        EXPECT_EQ(events[0].value("source", ""), "_rivo_generic_event_T1");
        // matchedRules holding only the found id shows the simulated server matched the event to
        // the rule created above.
        EXPECT_EQ(events[0]["matchedRules"], json::array({ruleID}));
        // The one action fired must come from that same rule, be a desktop notification, and
        // finish with outcome ok.
        auto actions = s.nx.sim.waitForActions(1);
        EXPECT_EQ(actions[0].value("ruleId", ""), ruleID);
        EXPECT_EQ(actions[0].value("type", ""), "desktopNotification");
        EXPECT_EQ(actions[0].value("outcome", ""), "ok");
    }
}

// An empty action, kind or id must post nothing. A 500 answer from the generic endpoint must be
// logged at ERROR with no event stored.
TEST(GenericEventNotifications, NothingSentForMissingPartsAndFailuresLogged) {
    NotificationsOnServer s("6.4");
    testing::LogCapture logs;
    s.client.SendGenericEventNotification("timer", "T1", "");
    s.client.SendGenericEventNotification("", "T1", "stop");
    s.client.SendGenericEventNotification("schedule", "", "execute");
    EXPECT_TRUE(s.posts().empty());
    EXPECT_TRUE(
        logs.contains("msg=\"SendGenericEventNotification: invalid parameters, returning\" eventType=timer "
                      "eventId=T1 action=\"\""))
        << logs.all();

    // From here the simulator answers 500 on this path. No rule was created in this test, so the
    // error log depends only on the failed send.
    s.nx.sim.injectFault("rest/v4/events/generic", 500);
    s.client.SendGenericEventNotification("schedule", "S1", "execute");
    EXPECT_TRUE(
        logs.contains("level=ERROR msg=\"Failed to send event notification to NX\" eventType=schedule "
                      "eventId=S1 action=execute"))
        << logs.all();
    EXPECT_TRUE(s.nx.sim.events().empty());
}

// Existing members are replaced where they stand and missing ones are appended in the order given.
// Empty text counts as an empty object. Input that is not an object, or not JSON at all, comes
// back unchanged and still succeeds.
TEST(GenericEventJson, MembersAreSetInPlace) {
    struct Case {
        const char* name;
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"kept in order", R"({"resourceName":"old","x":{"y":1},"caption":"old"})",
         R"({"resourceName":"new","x":{"y":1},"caption":"timer"})"},
        {"added at the end", R"({"eventType":"userDefinedEvent"})",
         R"({"eventType":"userDefinedEvent","resourceName":"new","caption":"timer"})"},
        {"empty text", "", R"({"resourceName":"new","caption":"timer"})"},
        {"not an object stays", "[1,2]", "[1,2]"},
        {"not JSON stays", "{broken", "{broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = setJsonTextMembers(c.in, {{"resourceName", "new"}, {"caption", "timer"}});
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, c.want);
    }
    // "\xFF" is not valid UTF-8, so the result holds an error instead of text.
    EXPECT_FALSE(setJsonTextMembers("{}", {{"caption", "bad\xFF"}}));
}

}  // namespace
}  // namespace rivo::nx
