/*
 * Tests for the local mirror of Nx event rules kept in the database table rule.
 * createDbRulesFromUnified rebuilds the whole table from a rule list: it normalizes IDs, drops
 * rules with no comment or no ID, and drops this server's own trigger handler. getRule looks up
 * one row by any spelling of its ID. getRules filters and sorts the rows, asking the Nx client to
 * refresh first. httpNxClient::RefreshRules reads the rule list from the simulator and writes it
 * through the mirror handle. A list that cannot be read leaves the mirror alone, and a rule that
 * cannot be read is skipped and reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "nx/rule_mirror.h"
#include "sim_client.h"
#include "storage/storage_fixture.h"
#include "support/fake_settings.h"
#include "support/log_capture.h"
#include "support/nx_client_stub.h"

namespace rivo::nx {
namespace {

using testing::columnOf;

// Builds a rule with fixed event and action types, so mirror rows differ only in ID, comment and
// enabled state.
UnifiedEventRule unified(std::string id, std::string comment, bool enabled = true) {
    UnifiedEventRule u;
    u.ID = std::move(id);
    u.Comment = std::move(comment);
    u.EventType = "generic";
    u.ActionType = "http";
    u.Enabled = enabled;
    return u;
}

// Joins each row's columns with '|' in ID order, so whole rows compare as strings. The disabled
// column shows as 0 or 1.
std::vector<std::string> mirrorRows(storage::Database& db) {
    return columnOf(db,
                    "SELECT ID || '|' || comment || '|' || eventType || '|' || actionType || '|' || disabled "
                    "FROM rule ORDER BY ID;");
}

class RuleMirror : public testing::FreshDatabase {};

TEST_F(RuleMirror, RebuildSkipsUncommentedRulesAndThisServersHandler) {
    // The stale row must be gone after the rebuild, which shows the rebuild replaces the table
    // rather than adding to it.
    testing::execOrFail(*db, "INSERT INTO rule VALUES ('old', 'stale', 'e', 'a', 0);");
    testing::LogCapture logs;
    // " {ABC-1} " and "abc-1" normalize to the same ID, and the later entry wins: its comment is
    // kept and disabled is 0. "{H-1}" carries the handler comment for hw-1, this server's hardware
    // ID, so it is skipped. "{H-2}" belongs to another server and is kept. "{}" has an empty ID.
    createDbRulesFromUnified(
        *db,
        {unified(" {ABC-1} ", "Tür 'x' 100%", false), unified("no-comment", ""),
         unified("{H-1}", "_rivo_event_trigger_hw-1"), unified("{H-2}", "_rivo_event_trigger_hw-2"),
         unified("{}", "no id"), unified("abc-1", "second spelling wins")},
        "hw-1");
    EXPECT_EQ(mirrorRows(*db), (std::vector<std::string>{"abc-1|second spelling wins|generic|http|0",
                                                         "h-2|_rivo_event_trigger_hw-2|generic|http|0"}));
    EXPECT_TRUE(logs.contains("msg=\"Skipping rule without comment\" id=no-comment")) << logs.all();
    EXPECT_TRUE(logs.contains("Rivo Soft Trigger handler already exists, skipping DB row.")) << logs.all();
    EXPECT_TRUE(logs.contains("Skipping unified rule with empty ID during createDbRuleFromUnified")) << logs.all();
    EXPECT_TRUE(logs.contains("msg=\"Normalized unified rule ID\" from=\" {ABC-1} \" to=abc-1")) << logs.all();
    EXPECT_FALSE(logs.contains("EnsureHandler will create it"));

    testing::LogCapture again;
    // This list has no handler comment for hw-1, so the missing handler is logged for
    // EnsureHandler. The earlier rows are replaced by the single normalized "x".
    createDbRulesFromUnified(*db, {unified("X", "only")}, "hw-1");
    EXPECT_EQ(mirrorRows(*db), std::vector<std::string>{"x|only|generic|http|0"});
    EXPECT_TRUE(again.contains("Rivo Soft Trigger handler not in Event Rules list; EnsureHandler will create it"));
}

TEST_F(RuleMirror, OverlappingRebuildsEndWithOneWholeMirror) {
    std::vector<UnifiedEventRule> rules;
    for (int i = 0; i < 40; ++i)
        rules.push_back(unified("{ID-" + std::to_string(i) + "}", "rule " + std::to_string(i)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each run five full rebuilds of the same 40 rules at once. Exactly 40 rows
        // at the end shows overlapping rebuilds neither duplicate nor wipe rows.
        threads.emplace_back([&] {
            for (int n = 0; n < 5; ++n) createDbRulesFromUnified(*db, rules, "hw");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(columnOf(*db, "SELECT count(*) FROM rule;"), std::vector<std::string>{"40"});
}

TEST_F(RuleMirror, GetRuleByAnySpelling) {
    createDbRulesFromUnified(*db, {unified("{AB-1}", "one", false)}, "hw");
    // This row is written raw with braces and upper case, yet "cd-2" finds it and comes back as
    // "cd-2". Lookup and the returned ID are both normalized.
    testing::execOrFail(*db, "INSERT INTO rule VALUES ('{CD-2}', 'two', 'e', 'a', 0);");
    struct Case {
        const char* id;
        const char* wantId;
        const char* wantComment;
        bool disabled;
    };
    // An unknown or empty ID yields a default rule: empty ID and comment, not disabled. The first
    // rule was created with enabled false, so Disabled is true.
    const Case cases[] = {
        {" {AB-1} ", "ab-1", "one", true}, {"ab-1", "ab-1", "one", true}, {"cd-2", "cd-2", "two", false},
        {"{ZZ}", "", "", false},           {"", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EventRulesJson rule = getRule(*db, c.id);
        EXPECT_EQ(rule.ID, c.wantId);
        EXPECT_EQ(rule.Comment, c.wantComment);
        EXPECT_EQ(rule.Disabled, c.disabled);
    }
}

// Counts mirror refreshes and leaves the mirror as the test wrote it.
struct CountingNx : testing::NxClientStub {
    int refreshes = 0;
    // Returns success without touching the database, so getRules reads exactly the rows the test
    // wrote. The counter shows each getRules call asks for one refresh.
    Status RefreshRules() override {
        ++refreshes;
        return okStatus();
    }
};

TEST_F(RuleMirror, PageRowsFilterWithTheBoundTextAndSortInLowerCase) {
    createDbRulesFromUnified(
        *db,
        {unified("1", "beta"), unified("2", "Alpha", false), unified("3", "it's 100% on"), unified("4", "a_b"),
         unified("5", "axb"), unified("6", "Zürich"), unified("7", "ALPHA 2"), unified("8", "zeta")},
        "hw");
    struct Case {
        const char* filter;
        std::vector<std::string> want;
    };
    // The rulePrefix filter matches anywhere in the comment and ignores ASCII case. "%" and "_"
    // act as wildcards: "%" matches every row, and "a_b" also matches "axb". The quote and the "'
    // OR 1=1 --" text match only literally, because the filter is bound as data rather than pasted
    // into the query.
    const Case cases[] = {
        {"", {"1 beta", "2 Alpha", "7 ALPHA 2", "3 it's 100% on", "4 a_b", "5 axb", "6 Zürich", "8 zeta"}},
        {"alpha", {"2 Alpha", "7 ALPHA 2"}},
        {"'", {"3 it's 100% on"}},
        {"100%", {"3 it's 100% on"}},
        {"%", {"1 beta", "2 Alpha", "7 ALPHA 2", "3 it's 100% on", "4 a_b", "5 axb", "6 Zürich", "8 zeta"}},
        {"a_b", {"4 a_b", "5 axb"}},
        {"ü", {"6 Zürich"}},
        {"' OR 1=1 --", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        testing::FakeSettings settings{{"rulePrefix", c.filter}};
        CountingNx nx;
        std::vector<std::string> got;
        for (const auto& r : getRules(*db, settings, nx).Rules) got.push_back(r.ID + " " + r.Comment);
        // Sorted by lower-case comment: "a_b" < "alpha" < "alpha 2" < "axb" < "beta" < ...
        std::vector<std::string> want = c.want;
        // substr(2) drops the one-digit ID and its space, so the expected rows sort by lower-cased
        // comment. Lowering is ASCII-only, so "zürich" keeps the multi-byte "ü", which sorts after
        // "e", placing Zürich after zeta. "_" sorts before letters, so a_b comes first.
        std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
            return toLowerAscii(a.substr(2)) < toLowerAscii(b.substr(2));
        });
        EXPECT_EQ(got, want);
        EXPECT_EQ(nx.refreshes, 1);
    }
    testing::FakeSettings settings;
    CountingNx nx;
    auto rows = getRules(*db, settings, nx).Rules;
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0].Comment, "a_b");
    EXPECT_EQ(rows[1].Comment, "Alpha");
    EXPECT_TRUE(rows[1].Disabled);
    // RivoEnabled is the inverse of Disabled: the disabled "Alpha" row is false, and the enabled
    // "a_b" row is true.
    EXPECT_FALSE(rows[1].RivoEnabled);
    EXPECT_TRUE(rows[0].RivoEnabled);
    EXPECT_EQ(rows.back().Comment, "Zürich");
}

// These are the simulator fixture's four commented rules as the mirror stores them: bare
// lower-case ID, comment and disabled flag.
const std::vector<std::string> kFixtureMirror = {"a1b2c3d4-1111-4aaa-8bbb-000000000001|Office motion popup|0",
                                                 "a1b2c3d4-1111-4aaa-8bbb-000000000002|Night recording|1",
                                                 "a1b2c3d4-1111-4aaa-8bbb-000000000003|Gate webhook|0",
                                                 "a1b2c3d4-1111-4aaa-8bbb-000000000004|Disk alarm mail|1"};

std::vector<std::string> mirrorIdCommentState(storage::Database& db) {
    return columnOf(db, "SELECT ID || '|' || comment || '|' || disabled FROM rule ORDER BY ID;");
}

TEST_F(RuleMirror, RefreshFromTheServer) {
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        SimClient nx(version);
        nx.logIn();
        // The hardware ID decides which handler comment counts as this server's own.
        nx.settings.createSetting("HardwareID", "5c1a");
        auto handle = std::make_shared<storage::DbHandle>(db);
        httpNxClient client(nx.settings, nx.transport);
        client.setRuleMirror(handle);
        int ensured = 0;
        client.setSoftTriggerHandlerEnsure([&] { ++ensured; });
        EXPECT_TRUE(client.RefreshRules());
        // The handler-ensure hook runs once after a successful refresh.
        EXPECT_EQ(ensured, 1);
        // The fixture's rule without comment is left out.
        EXPECT_EQ(mirrorIdCommentState(*db), kFixtureMirror);
        // The same fixture rule gets a different event type per version: "userDefinedEvent" from
        // the 6.0 list and "generic" from the 6.4 one.
        EXPECT_EQ(columnOf(*db, "SELECT eventType FROM rule WHERE ID LIKE '%0003';"),
                  std::vector<std::string>{std::string(version) == "6.0" ? "userDefinedEvent" : "generic"});
    }
}

// A list that cannot be read says nothing about the server's rules: the mirror keeps the last
// list that could be read, the failure is logged and returned, and the handler is left alone.
TEST_F(RuleMirror, AnUnreadableListKeepsTheMirror) {
    struct Case {
        const char* name;
        nlohmann::json fault;
        const char* err;
    };
    const Case cases[] = {
        {"garbage", {{"type", "garbage"}}, "refresh rule mirror: read event rules: JSON parse error 101 at byte 1"},
        {"empty", {{"type", "empty"}}, "refresh rule mirror: read event rules: empty answer"},
        {"status 500", {{"type", "status"}, {"status", 500}}, "refresh rule mirror: read event rules: HTTP 500"},
        {"dropped", {{"type", "drop"}}, "refresh rule mirror: read event rules: no answer"},
    };
    for (const char* version : {"6.0", "6.4"}) {
        SimClient nx(version);
        nx.logIn();
        nx.settings.createSetting("HardwareID", "5c1a");
        httpNxClient client(nx.settings, nx.transport);
        client.setRuleMirror(std::make_shared<storage::DbHandle>(db));
        int ensured = 0;
        client.setSoftTriggerHandlerEnsure([&] { ++ensured; });
        // A first good refresh fills the mirror, so each failing case can check it is left as it
        // was.
        ASSERT_TRUE(client.RefreshRules());
        ASSERT_EQ(mirrorIdCommentState(*db), kFixtureMirror);
        // The fault targets whichever list endpoint this server version reads.
        const std::string list = std::string(version) == "6.0" ? "ec2/getEventRules" : "rest/v4/events/rules";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(version) + " " + c.name);
            nlohmann::json fault = c.fault;
            fault["endpoint"] = list;
            // times 0 keeps the fault active until clearFaults at the end of the case, so the next
            // case starts clean.
            fault["times"] = 0;
            nx.sim.injectFault(fault);
            testing::LogCapture logs;
            ensured = 0;
            Status refreshed = client.RefreshRules();
            ASSERT_FALSE(refreshed);
            EXPECT_EQ(refreshed.error().message(), c.err);
            EXPECT_EQ(ensured, 0);
            EXPECT_EQ(mirrorIdCommentState(*db), kFixtureMirror);
            EXPECT_TRUE(
                logs.contains("level=ERROR msg=\"Rule mirror kept as it was: the Nx rule list could not be "
                              "read\" err=\"read event rules: "))
                << logs.all();

            // The rule group pages get the rows last read, and are told.
            testing::FakeSettings settings;
            // getRules still returns the four mirrored rows but sets Refreshed to false, because
            // the refresh failed.
            RuleRows rows = getRules(*db, settings, client);
            EXPECT_FALSE(rows.Refreshed);
            EXPECT_EQ(rows.Rules.size(), 4u);
            nx.sim.clearFaults();
        }
    }
}

// A rule with a member of an unexpected type is left out with a warning that names it; the
// other rules are mirrored.
TEST_F(RuleMirror, ARuleWithAMemberOfTheWrongTypeIsSkipped) {
    struct Case {
        const char* version;
        const char* method;
        const char* path;
        const char* body;
    };
    // The simulator, like the server, refuses wrong types in the members it checks; these it
    // keeps as they are.
    const Case cases[] = {
        {"6.0", "POST", "ec2/saveEventRule",
         R"({"id": "{a1b2c3d4-1111-4aaa-8bbb-000000000002}", "eventResourceIds": "camera-1"})"},
        {"6.0", "POST", "ec2/saveEventRule",
         R"({"id": "{a1b2c3d4-1111-4aaa-8bbb-000000000002}", "actionResourceIds": {"user": 5}})"},
        {"6.4", "PATCH", "rest/v4/events/rules/a1b2c3d4-1111-4aaa-8bbb-000000000002",
         R"({"event": {"triggerIcon": 7}})"},
        {"6.4", "PATCH", "rest/v4/events/rules/a1b2c3d4-1111-4aaa-8bbb-000000000002",
         R"({"event": {"devices": {"acceptAll": "all"}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.body);
        // Each case starts from an empty mirror, so the rows checked come only from this refresh.
        testing::execOrFail(*db, "DELETE FROM rule;");
        SimClient nx(c.version);
        const std::string token = nx.logIn();
        // The wrong-typed member is written straight to the simulator, bypassing the client. The
        // simulator does not check these members, so the write returns 200.
        auto written = nx.sim.call(c.method, c.path, c.body, token);
        ASSERT_EQ(written.status, 200) << written.body;
        httpNxClient client(nx.settings, nx.transport);
        client.setRuleMirror(std::make_shared<storage::DbHandle>(db));

        testing::LogCapture logs;
        ASSERT_TRUE(client.RefreshRules());
        EXPECT_EQ(mirrorIdCommentState(*db),
                  (std::vector<std::string>{kFixtureMirror[0], kFixtureMirror[2], kFixtureMirror[3]}));
        EXPECT_TRUE(
            logs.contains("level=WARN msg=\"" +
                          std::string(std::string(c.version) == "6.0" ? "getEventRulesLegacy" : "getEventRulesModern") +
                          ": Skipping rule that cannot be read\" "
                          "ruleID={a1b2c3d4-1111-4aaa-8bbb-000000000002} err=\"JSON type error 302\""))
            << logs.all();
        EXPECT_TRUE(
            logs.contains("level=WARN msg=\"Rule mirror refreshed without the rules that could not be read\" "
                          "skipped=1 ruleIDs={a1b2c3d4-1111-4aaa-8bbb-000000000002}"))
            << logs.all();

        // The list itself reports the skip. It holds four rules: the fixture's five less the
        // skipped one. The uncommented rule is in this list even though the mirror leaves it out.
        auto list = client.EventRules();
        ASSERT_TRUE(list);
        EXPECT_FALSE(list->complete());
        EXPECT_EQ(list->SkippedIDs, std::vector<std::string>{"{a1b2c3d4-1111-4aaa-8bbb-000000000002}"});
        EXPECT_EQ(list->Rules.size(), 4u);
    }
}

}  // namespace
}  // namespace rivo::nx
