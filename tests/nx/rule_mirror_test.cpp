#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "nx/rule_mirror.h"
#include "common/text.h"
#include "sim_client.h"
#include "storage/storage_fixture.h"
#include "support/fake_settings.h"
#include "support/log_capture.h"
#include "support/nx_client_stub.h"

namespace rivo::nx {
namespace {

using testing::columnOf;

UnifiedEventRule unified(std::string id, std::string comment, bool enabled = true) {
    UnifiedEventRule u;
    u.ID = std::move(id);
    u.Comment = std::move(comment);
    u.EventType = "generic";
    u.ActionType = "http";
    u.Enabled = enabled;
    return u;
}

std::vector<std::string> mirrorRows(storage::Database& db) {
    return columnOf(db, "SELECT ID || '|' || comment || '|' || eventType || '|' || actionType || '|' || disabled "
                        "FROM rule ORDER BY ID;");
}

class RuleMirror : public testing::FreshDatabase {};

TEST_F(RuleMirror, RebuildSkipsUncommentedRulesAndThisServersHandler) {
    testing::execOrFail(*db, "INSERT INTO rule VALUES ('old', 'stale', 'e', 'a', 0);");
    testing::LogCapture logs;
    createDbRulesFromUnified(*db,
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
    createDbRulesFromUnified(*db, {unified("X", "only")}, "hw-1");
    EXPECT_EQ(mirrorRows(*db), std::vector<std::string>{"x|only|generic|http|0"});
    EXPECT_TRUE(again.contains("Rivo Soft Trigger handler not in Event Rules list; EnsureHandler will create it"));
}

TEST_F(RuleMirror, OverlappingRebuildsEndWithOneWholeMirror) {
    std::vector<UnifiedEventRule> rules;
    for (int i = 0; i < 40; ++i) rules.push_back(unified("{ID-" + std::to_string(i) + "}", "rule " + std::to_string(i)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < 5; ++n) createDbRulesFromUnified(*db, rules, "hw");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(columnOf(*db, "SELECT count(*) FROM rule;"), std::vector<std::string>{"40"});
}

TEST_F(RuleMirror, GetRuleByAnySpelling) {
    createDbRulesFromUnified(*db, {unified("{AB-1}", "one", false)}, "hw");
    testing::execOrFail(*db, "INSERT INTO rule VALUES ('{CD-2}', 'two', 'e', 'a', 0);");
    struct Case {
        const char* id;
        const char* wantId;
        const char* wantComment;
        bool disabled;
    };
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
    void RefreshRules() override { ++refreshes; }
};

TEST_F(RuleMirror, PageRowsFilterWithTheBoundTextAndSortInLowerCase) {
    createDbRulesFromUnified(*db,
                             {unified("1", "beta"), unified("2", "Alpha", false), unified("3", "it's 100% on"),
                              unified("4", "a_b"), unified("5", "axb"), unified("6", "Zürich"), unified("7", "ALPHA 2"),
                              unified("8", "zeta")},
                             "hw");
    struct Case {
        const char* filter;
        std::vector<std::string> want;
    };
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
        for (const auto& r : getRules(*db, settings, nx)) got.push_back(r.ID + " " + r.Comment);
        // Sorted by lower-case comment: "a_b" < "alpha" < "alpha 2" < "axb" < "beta" < ...
        std::vector<std::string> want = c.want;
        std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
            return toLowerAscii(a.substr(2)) < toLowerAscii(b.substr(2));
        });
        EXPECT_EQ(got, want);
        EXPECT_EQ(nx.refreshes, 1);
    }
    testing::FakeSettings settings;
    CountingNx nx;
    auto rows = getRules(*db, settings, nx);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0].Comment, "a_b");
    EXPECT_EQ(rows[1].Comment, "Alpha");
    EXPECT_TRUE(rows[1].Disabled);
    EXPECT_FALSE(rows[1].RivoEnabled);
    EXPECT_TRUE(rows[0].RivoEnabled);
    EXPECT_EQ(rows.back().Comment, "Zürich");
}

TEST_F(RuleMirror, RefreshFromTheServer) {
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        SimClient nx(version);
        nx.logIn();
        nx.settings.createSetting("HardwareID", "5c1a");
        auto handle = std::make_shared<storage::DbHandle>(db);
        httpNxClient client(nx.settings, nx.transport);
        client.setRuleMirror(handle);
        int ensured = 0;
        client.setSoftTriggerHandlerEnsure([&] { ++ensured; });
        client.RefreshRules();
        EXPECT_EQ(ensured, 1);
        // The fixture's rule without comment is left out.
        EXPECT_EQ(columnOf(*db, "SELECT ID || '|' || comment || '|' || disabled FROM rule ORDER BY ID;"),
                  (std::vector<std::string>{"a1b2c3d4-1111-4aaa-8bbb-000000000001|Office motion popup|0",
                                            "a1b2c3d4-1111-4aaa-8bbb-000000000002|Night recording|1",
                                            "a1b2c3d4-1111-4aaa-8bbb-000000000003|Gate webhook|0",
                                            "a1b2c3d4-1111-4aaa-8bbb-000000000004|Disk alarm mail|1"}));
        EXPECT_EQ(columnOf(*db, "SELECT eventType FROM rule WHERE ID LIKE '%0003';"),
                  std::vector<std::string>{std::string(version) == "6.0" ? "userDefinedEvent" : "generic"});

        // An unreadable list empties the mirror.
        nx.sim.injectFault({{"endpoint", "*"}, {"type", "garbage"}, {"times", 0}});
        client.RefreshRules();
        EXPECT_TRUE(mirrorRows(*db).empty());
    }
}

}  // namespace
}  // namespace rivo::nx
