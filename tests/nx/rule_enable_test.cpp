/*
 * Tests for switching Nx event rules on and off. ruleApplyFromFailed and ruleApplyAllFail turn a
 * list of failed IDs into an outcome. applyRulesEnabled is driven through RecordingPost, which
 * records each request it gets, so the exact payloads can be checked. With legacy false the rules
 * go out as one JSON-RPC batch; with legacy true each rule gets its own ec2/saveEventRule POST.
 * httpNxClient::SetRulesEnabled is then run against the simulator. Server version 6.4 takes the
 * batch path and 6.0 takes the per-rule path, and the tests inject faults to get partial and total
 * failures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nx/nx_client.h"
#include "nx/rule_enable.h"
#include "sim_client.h"
#include "support/log_capture.h"

namespace rivo::nx {
namespace {

// A request operation that records what it is given and answers with `reply`.
struct RecordingPost {
    // The default reply is an empty JSON array with status 200. Every call returns this same
    // reply, so a test must set it before making calls.
    NxResponse reply{std::string("[]"), 200};
    std::vector<std::string> sent;  // "METHOD endpoint body"

    RulePost fn() {
        // The lambda captures this, so the RecordingPost must outlive every operation returned by
        // fn(). sent keeps growing across all calls made through them.
        return [this](std::string_view endpoint, std::string_view data, std::string_view method) {
            sent.push_back(std::string(method) + " " + std::string(endpoint) + " " + std::string(data));
            return reply;
        };
    }
};

// These are braced IDs as a caller passes them, and kRule3 is upper-case. The kBare* forms are
// what gets sent and reported: braces stripped and lower-cased, so kRule3 comes back as kBare3.
const char* kRule1 = "{a1b2c3d4-1111-4aaa-8bbb-000000000001}";
const char* kRule2 = "{a1b2c3d4-1111-4aaa-8bbb-000000000002}";
const char* kRule3 = "{A1B2C3D4-1111-4AAA-8BBB-000000000003}";
const char* kBare1 = "a1b2c3d4-1111-4aaa-8bbb-000000000001";
const char* kBare2 = "a1b2c3d4-1111-4aaa-8bbb-000000000002";
const char* kBare3 = "a1b2c3d4-1111-4aaa-8bbb-000000000003";

TEST(RuleApplyResult, Outcomes) {
    // The outcome follows how many of the given IDs failed. None gives all-ok, some ("b" of two)
    // gives partial, and every one gives all-fail. ruleApplyAllFail marks every ID failed, in the
    // order given.
    EXPECT_TRUE(ruleApplyFromFailed({"a", "b"}, {}).AllOK());
    auto partial = ruleApplyFromFailed({"a", "b"}, {"b"});
    EXPECT_EQ(partial.Outcome, "partial");
    EXPECT_FALSE(partial.AllOK());
    auto fail = ruleApplyFromFailed({"a", "b"}, {"a", "b"});
    EXPECT_EQ(fail.Outcome, "all-fail");
    EXPECT_FALSE(fail.AllOK());
    EXPECT_EQ(ruleApplyAllFail({"x", "y"}).FailedIDs, (std::vector<std::string>{"x", "y"}));
}

TEST(ApplyRulesEnabled, NothingToSend) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        RecordingPost post;
        // An empty request list sends nothing and still counts as all-ok.
        auto none = applyRulesEnabled({}, legacy, post.fn());
        EXPECT_EQ(none.Outcome, "all-ok");
        EXPECT_TRUE(none.FailedIDs.empty());

        testing::LogCapture logs;
        // Here every ID is blank after trimming and brace stripping (" {} " becomes empty).
        // Nothing is sent and the result is all-fail, yet FailedIDs is empty because no rule can
        // be named.
        auto blank = applyRulesEnabled({{"", true}, {" {} ", false}}, legacy, post.fn());
        EXPECT_EQ(blank.Outcome, "all-fail");
        EXPECT_TRUE(blank.FailedIDs.empty());
        EXPECT_TRUE(post.sent.empty());
        EXPECT_TRUE(logs.contains("level=WARN msg=\"Cannot update NX rule state: missing rule ID\"")) << logs.all();
    }
}

TEST(ApplyRulesEnabled, ModernBatchOnTheWire) {
    RecordingPost post;
    post.reply.body = R"([{"jsonrpc":"2.0","id":1,"result":{}}])";
    // The second request has no answer element: it counts as switched.
    auto result = applyRulesEnabled({{"{ABC}", true}, {"", true}, {" abc ", false}}, false, post.fn());
    EXPECT_EQ(result.Outcome, "all-ok");
    EXPECT_EQ(post.sent, std::vector<std::string>{
                             R"(POST jsonrpc [{"jsonrpc":"2.0","id":1,"method":"rest.v4.events.rules.update",)"
                             R"("params":{"enabled":true,"id":"abc"}},{"jsonrpc":"2.0","id":2,)"
                             R"("method":"rest.v4.events.rules.update","params":{"enabled":false,"id":"abc"}}])"});
}

TEST(ApplyRulesEnabled, ModernAnswersThatFailEverything) {
    struct Case {
        const char* name;
        NxResponse reply;
        const char* logLine;
    };
    // Status 0 is the no-answer case. A bad status, no answer or an empty body logs "batch
    // failed". A body that is not a JSON array logs a parse failure. Either way every rule fails.
    const Case cases[] = {
        {"status 500", {std::nullopt, 500}, "JSON-RPC rule enable batch failed"},
        {"no answer", {std::nullopt, 0}, "JSON-RPC rule enable batch failed"},
        {"empty body", {std::string(), 200}, "JSON-RPC rule enable batch failed"},
        {"not an array", {std::string(R"({"id":1})"), 200}, "Failed to parse JSON-RPC rule enable response"},
        {"undecodable", {std::string("\x01\xff<html>"), 200}, "Failed to parse JSON-RPC rule enable response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        RecordingPost post;
        post.reply = c.reply;
        auto result = applyRulesEnabled({{kRule1, true}, {kRule2, false}}, false, post.fn());
        EXPECT_EQ(result.Outcome, "all-fail");
        // Failed IDs come back in request order and in bare form.
        EXPECT_EQ(result.FailedIDs, (std::vector<std::string>{kBare1, kBare2}));
        EXPECT_TRUE(logs.contains(std::string("level=ERROR msg=\"") + c.logLine)) << logs.all();
    }
}

TEST(ApplyRulesEnabled, LegacyPayloadsOneByOne) {
    RecordingPost post;
    post.reply.body = "{}";
    // Legacy mode sends one POST per rule, turning enabled into its inverse "disabled". The blank
    // " " entry is skipped and does not spoil an otherwise all-ok run.
    auto result = applyRulesEnabled({{kRule1, true}, {" ", true}, {kRule3, false}}, true, post.fn());
    EXPECT_EQ(result.Outcome, "all-ok");
    EXPECT_EQ(post.sent, (std::vector<std::string>{
                             std::string(R"(POST ec2/saveEventRule {"disabled":false,"id":")") + kBare1 + "\"}",
                             std::string(R"(POST ec2/saveEventRule {"disabled":true,"id":")") + kBare3 + "\"}"}));
}

// --- Against the simulator.

bool simEnabled(testing::NxSim& sim, const std::string& braced) {
    // Simulator rules are keyed by their braced ID. The state is read from legacy.disabled, and a
    // missing flag counts as enabled.
    for (const auto& r : sim.rules()) {
        if (r.value("id", "") == braced) return !r.at("legacy").value("disabled", false);
    }
    // ADD_FAILURE records the missing rule but lets the test go on, and the false return is only a
    // placeholder.
    ADD_FAILURE() << "no rule " << braced;
    return false;
}

TEST(SetRulesEnabled, ModernBatchSwitchesRulesAndReportsErrorElements) {
    SimClient nx("6.4");
    nx.logIn();
    httpNxClient client(nx.settings, nx.transport);

    auto ok = client.SetRulesEnabled({{kRule1, false}, {kRule2, true}, {kRule3, false}});
    EXPECT_EQ(ok.Outcome, "all-ok");
    EXPECT_TRUE(ok.FailedIDs.empty());
    EXPECT_EQ(nx.seen(), std::vector<std::string>{"POST /jsonrpc 200"});
    EXPECT_FALSE(simEnabled(nx.sim, kRule1));
    EXPECT_TRUE(simEnabled(nx.sim, kRule2));
    // The simulator holds kRule3 under its lower-case braced spelling, so the upper-case input
    // reached the right rule.
    EXPECT_FALSE(simEnabled(nx.sim, "{a1b2c3d4-1111-4aaa-8bbb-000000000003}"));

    // The server answers the unknown second rule with an error element.
    auto partial =
        client.SetRulesEnabled({{kRule1, true}, {"{00000000-0000-0000-0000-00000000dead}", true}, {kRule2, false}});
    // Only the unknown rule fails. The other rules in the same batch are still switched.
    EXPECT_EQ(partial.Outcome, "partial");
    EXPECT_EQ(partial.FailedIDs, std::vector<std::string>{"00000000-0000-0000-0000-00000000dead"});
    EXPECT_TRUE(simEnabled(nx.sim, kRule1));
    EXPECT_FALSE(simEnabled(nx.sim, kRule2));

    for (const nlohmann::json& fault :
         {nlohmann::json{{"endpoint", "jsonrpc"}, {"type", "status"}, {"status", 500}, {"times", 1}},
          nlohmann::json{{"endpoint", "jsonrpc"}, {"type", "empty"}, {"times", 1}}}) {
        SCOPED_TRACE(fault.dump());
        // Each iteration injects a fault that fires once on the jsonrpc endpoint, and it fails the
        // whole batch, so both IDs are reported.
        nx.sim.injectFault(fault);
        auto failed = client.SetRulesEnabled({{kRule1, false}, {kRule2, true}});
        EXPECT_EQ(failed.Outcome, "all-fail");
        EXPECT_EQ(failed.FailedIDs, (std::vector<std::string>{kBare1, kBare2}));
    }
    // kRule1 is still enabled from the partial call, which shows the failed batches changed
    // nothing.
    EXPECT_TRUE(simEnabled(nx.sim, kRule1));
}

TEST(SetRulesEnabled, LegacyRuleByRule) {
    SimClient nx("6.0");
    nx.logIn();
    httpNxClient client(nx.settings, nx.transport);

    auto ok = client.SetRulesEnabled({{kRule1, false}, {kRule2, true}});
    EXPECT_EQ(ok.Outcome, "all-ok");
    EXPECT_EQ(nx.seen(), (std::vector<std::string>{"POST /ec2/saveEventRule 200", "POST /ec2/saveEventRule 200"}));
    EXPECT_FALSE(simEnabled(nx.sim, kRule1));
    EXPECT_TRUE(simEnabled(nx.sim, kRule2));

    // The fault hits only the first request, so only kRule1, which is sent first, fails. kRule2
    // and kRule3 go through.
    nx.sim.injectFault("ec2/saveEventRule", 500, 1);
    auto partial = client.SetRulesEnabled({{kRule1, true}, {kRule2, false}, {kRule3, true}});
    EXPECT_EQ(partial.Outcome, "partial");
    EXPECT_EQ(partial.FailedIDs, std::vector<std::string>{kBare1});
    // kRule1 stays disabled from the earlier call because its switch failed. kRule2 is now
    // disabled.
    EXPECT_FALSE(simEnabled(nx.sim, kRule1));
    EXPECT_FALSE(simEnabled(nx.sim, kRule2));

    // With times 0 the fault keeps firing until clearFaults, so every rule fails. They are
    // reported in request order: kBare3, then kBare1.
    nx.sim.injectFault("ec2/saveEventRule", 503, 0);
    auto failed = client.SetRulesEnabled({{kRule3, false}, {kRule1, true}});
    EXPECT_EQ(failed.Outcome, "all-fail");
    EXPECT_EQ(failed.FailedIDs, (std::vector<std::string>{kBare3, kBare1}));

    nx.sim.clearFaults();
    // Once faults are cleared, the single-rule call switches kRule1 even with "ignored" as its
    // first argument.
    client.SetRuleEnabled("ignored", kRule1, true, false);
    EXPECT_TRUE(simEnabled(nx.sim, kRule1));
}

}  // namespace
}  // namespace rivo::nx
