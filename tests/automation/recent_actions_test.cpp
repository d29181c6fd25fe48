/*
 * Checks the bounded, newest-first log of recent automation actions against fake settings. It
 * covers when recording is switched on, how the bound is stored and clamped, what initTimerLogging
 * writes and records at start-up, and that concurrent writers never push the list past its bound.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "automation/recent_actions.h"
#include "support/fake_settings.h"
#include "support/log_capture.h"

namespace rivo::automation {
namespace {

std::vector<std::string> names(const std::vector<RecentAction>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a.TimerId);
    return out;
}

TEST(RecentActions, RecordsOnlyWhenTheSettingIsExactlyTrue) {
    struct Case {
        const char* value;
        bool recorded;
    };
    // Only the exact text "true" enables recording; other case, padding and empty text all count
    // as off, and each refused entry is logged.
    const Case cases[] = {{"true", true}, {"false", false}, {"TRUE", false}, {"", false}, {" true", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        testing::FakeSettings settings{{"recentActionsLogging", c.value}};
        RecentActions log(settings);
        testing::LogCapture logs;
        log.logRecentAction("Timer_1", "Apply Rule Group", "Night", true);
        EXPECT_EQ(log.getRecentActions(20).size(), c.recorded ? 1u : 0u);
        EXPECT_EQ(logs.contains("Recent actions logging is disabled"), !c.recorded);
    }
}

TEST(RecentActions, NewestFirstWithinTheBound) {
    testing::FakeSettings settings{{"recentActionsLogging", "true"}};
    RecentActions log(settings);
    log.setMaxRecentActions(3);
    // The bound is written back to the settings as text.
    EXPECT_EQ(settings.getSetting("maxRecentActions"), "3");
    // Five entries into a bound of three leave the newest three.
    for (const char* name : {"a", "b", "c", "d", "e"}) log.logRecentAction(name, "Apply Targets", "rulegroup:x", false);
    EXPECT_EQ(names(log.getRecentActions(20)), (std::vector<std::string>{"e", "d", "c"}));
    // The argument caps what is returned below the bound.
    EXPECT_EQ(names(log.getRecentActions(2)), (std::vector<std::string>{"e", "d"}));

    auto entry = log.getRecentActions(1).front();
    EXPECT_EQ(entry.Action, "Apply Targets");
    EXPECT_EQ(entry.RuleGroup, "rulegroup:x");
    EXPECT_FALSE(entry.Success);
    // Timestamps take the form "YYYY-MM-DD HH:MM:SS".
    EXPECT_TRUE(std::regex_match(entry.Timestamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << entry.Timestamp;

    // A bound that is not positive counts as 20.
    log.setMaxRecentActions(0);
    for (int i = 0; i < 30; ++i) log.logRecentAction("n", "a", "", true);
    EXPECT_EQ(log.getRecentActions(100).size(), 20u);
    EXPECT_EQ(log.maxRecentActions(), 20);

    // Raising the bound keeps the 20 entries already held, so after 50 more there are 70, while a
    // read of 20 still returns only 20.
    log.setMaxRecentActions(1000);
    for (int i = 0; i < 50; ++i) log.logRecentAction("n", "a", "", true);
    EXPECT_EQ(log.getRecentActions(20).size(), 20u);
    EXPECT_EQ(log.getRecentActions(1000).size(), 70u);
}

TEST(RecentActions, StartUp) {
    struct Case {
        const char* name;
        testing::FakeSettings settings;
        const char* wantLogging;
        const char* wantMax;
        int bound;
        std::size_t entries;
    };
    // Missing settings are filled in with "true" and "20", and existing values are kept, even the
    // non-numeric "7x", whose bound falls back to 20. With logging off, no start-up entry is
    // recorded.
    Case cases[] = {
        {"fresh settings", {}, "true", "20", 20, 1},
        {"kept values", {{"recentActionsLogging", "true"}, {"maxRecentActions", "7"}}, "true", "7", 7, 1},
        {"not a number", {{"maxRecentActions", "7x"}}, "true", "7x", 20, 1},
        {"switched off", {{"recentActionsLogging", "false"}}, "false", "20", 20, 0},
    };
    // Taken by non-const reference because each log writes into its own case's settings.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecentActions log(c.settings);
        testing::LogCapture logs;
        log.initTimerLogging();
        EXPECT_EQ(c.settings.getSetting("recentActionsLogging"), c.wantLogging);
        EXPECT_EQ(c.settings.getSetting("maxRecentActions"), c.wantMax);
        EXPECT_EQ(log.maxRecentActions(), c.bound);
        auto actions = log.getRecentActions(20);
        ASSERT_EQ(actions.size(), c.entries);
        if (c.entries) {
            EXPECT_EQ(actions[0].TimerId, "System");
            EXPECT_EQ(actions[0].Action, "Recent Actions Logging Initialized");
            EXPECT_EQ(actions[0].RuleGroup, "System");
            EXPECT_TRUE(actions[0].Success);
        }
        EXPECT_TRUE(logs.contains(std::string("level=INFO msg=\"Recent actions logging initialized\" enabled=") +
                                  c.wantLogging + " maxActions=" + std::to_string(c.bound)))
            << logs.all();
    }
}

TEST(RecentActions, ConcurrentWritersAndReaders) {
    testing::FakeSettings settings{{"recentActionsLogging", "true"}};
    RecentActions log(settings);
    log.setMaxRecentActions(5);
    std::vector<std::thread> threads;
    // Four threads each write and read 100 times against a bound of five. Every interleaved read
    // must already see at most five entries, and the 400 writes leave exactly five.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                log.logRecentAction("t", "a", "g", true);
                EXPECT_LE(log.getRecentActions(100).size(), 5u);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.getRecentActions(100).size(), 5u);
}

}  // namespace
}  // namespace rivo::automation
