/*
 * Tests schedules on ScheduleFixture: saving and reading back with display times, cron display and
 * skip arithmetic, and scheduled runs on the stepped clock. It also covers immediate runs, the
 * recent-action entry each execution writes, reloading into the cron scheduler, the debug-only
 * self-check, and generic-event rule upkeep on create and delete. It ends with the target module's
 * catalog, resolution and ID rewriting. Each execution is checked by the event line it sends,
 * followed by one line per started timer.
 */
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "automation/schedule.h"
#include "automation/schedule_orchestrator.h"
#include "automation/schedule_store.h"
#include "automation/schedule_targets.h"
#include "schedule_fixture.h"
#include "support/log_capture.h"

namespace rivo::automation {
namespace {

using testing::columnOf;
using testing::execOrFail;
using testing::scalarOf;

// Formats each target as "type:id" followed by "+" if included or "-" if not.
std::vector<std::string> keys(const std::vector<ScheduleTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.TargetType + ":" + t.TargetId + (t.Include ? "+" : "-"));
    return out;
}

class Schedules : public testing::ScheduleFixture {};

TEST_F(Schedules, SaveReplacesRowsAndReadsBackWithDisplayTimes) {
    // The porch timer target is saved with include off and does not come back.
    auto s =
        schedule("morning", "0 9 * * *", 2,
                 {target("rulegroup", "night"), newScheduleTarget("timer", "porch", false), target("timer", "stairs")});
    saveSchedule(*db, s);
    Schedule got = getSchedule(*db, "morning", clock.now(), nullptr);
    EXPECT_EQ(got.ScheduleId, "morning");
    EXPECT_EQ(got.CronString, "0 9 * * *");
    EXPECT_EQ(got.Skip, 2);
    EXPECT_EQ(keys(got.Targets), (std::vector<std::string>{"rulegroup:night+", "timer:stairs+"}));
    // Not event-only because targets remain.
    EXPECT_FALSE(got.EventOnly);
    // Next run regardless of the skip, and the run two occurrences later.
    EXPECT_EQ(got.NextRun, "2024-01-02 09:00:00");
    EXPECT_EQ(got.ScheduledTime, "2024-01-04 09:00:00");

    // Saving again under the same name replaces expression, skip and targets.
    saveSchedule(*db, schedule("morning", "*/5 * * * *", 0));
    got = getSchedule(*db, "morning", clock.now(), nullptr);
    EXPECT_EQ(got.CronString, "*/5 * * * *");
    EXPECT_TRUE(got.Targets.empty());
    // With no targets left, the schedule only fires its generic event.
    EXPECT_TRUE(got.EventOnly);
    EXPECT_EQ(columnOf(*db, "SELECT scheduleId FROM schedule;"), (std::vector<std::string>{"morning"}));

    // A rename onto another existing name removes the old name and replaces the other.
    saveSchedule(*db, schedule("evening", "0 18 * * *", 0, {target("timer", "porch")}));
    // The trailing "morning" is the old name being renamed onto the existing evening.
    saveSchedule(*db, schedule("evening", "0 19 * * *", 1, {target("rulegroup", "night")}), "morning");
    EXPECT_EQ(columnOf(*db, "SELECT scheduleId || ' ' || cronString FROM schedule ORDER BY scheduleId;"),
              (std::vector<std::string>{"evening 0 19 * * *"}));
    EXPECT_EQ(columnOf(*db, "SELECT scheduleId || ' ' || targetType || ' ' || targetId FROM scheduleTarget;"),
              (std::vector<std::string>{"evening rulegroup night"}));
}

TEST_F(Schedules, UnknownNamesAndHostileTextAreData) {
    testing::LogCapture logs;
    // An unknown ID yields a schedule with an empty ID and a log line, not an exception.
    EXPECT_TRUE(getSchedule(*db, "missing", clock.now()).ScheduleId.empty());
    EXPECT_TRUE(logs.contains("Schedule not found"));

    const char* hostile = "x'; DROP TABLE schedule; --";
    // Text shaped like SQL and markup, used as schedule ID and as target ID, must be stored and
    // read back unchanged and leave the table in place.
    saveSchedule(*db, schedule(hostile, "0 0 * * *", 0, {target("rulegroup", "<b>\"night\"</b>")}));
    Schedule got = getSchedule(*db, hostile, clock.now());
    EXPECT_EQ(got.ScheduleId, hostile);
    EXPECT_EQ(keys(got.Targets), (std::vector<std::string>{"rulegroup:<b>\"night\"</b>+"}));
    EXPECT_EQ(getSchedules(*db, clock.now()).size(), 1u);
}

TEST_F(Schedules, DisplayTimesOfOddExpressions) {
    struct Case {
        const char* cron;
        int skip;
        const char* nextRun;
        const char* scheduledTime;
    };
    // February 30 parses but never occurs, so both times show the zero time whatever the skip. An
    // out-of-range day of week, a descriptor and empty text do not parse and leave both fields
    // empty.
    const Case cases[] = {
        {"0 0 30 2 *", 0, "0001-01-01 00:00:00", "0001-01-01 00:00:00"},
        {"0 0 30 2 *", 3, "0001-01-01 00:00:00", "0001-01-01 00:00:00"},
        {"0 0 * * 7", 1, "", ""},
        {"@daily", 0, "", ""},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cron);
        Schedule s = schedule("odd", c.cron, c.skip);
        enrichScheduleForDisplay(s, clock.now(), nullptr);
        EXPECT_EQ(s.NextRun, c.nextRun);
        EXPECT_EQ(s.ScheduledTime, c.scheduledTime);
    }
}

TEST_F(Schedules, ScheduledTimeCountsTheSkip) {
    // 10:07 → next 10:15; with two skipped occurrences it runs at 10:45.
    auto next = NextCronRun("*/15 * * * *", clock.now());
    auto at = ScheduledTime("*/15 * * * *", 2, clock.now());
    ASSERT_TRUE(next);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at - *next, std::chrono::minutes(30));
    // A negative skip counts as zero.
    EXPECT_EQ(*ScheduledTime("*/15 * * * *", -4, clock.now()), *next);
    // An expression with four fields is rejected and gives no time.
    EXPECT_FALSE(ScheduledTime("0 0 * *", 1, clock.now()));
}

TEST_F(Schedules, SkippedOccurrencesLowerTheCountThenTheScheduleRuns) {
    saveSchedule(*db, schedule("quarter", "*/15 * * * *", 2, {target("timer", "porch")}));
    // Three clock steps, each settling on the task group so the occurrence's job finishes before
    // the next step.
    clock.budget = 3;
    clock.settle = &tasks;
    testing::LogCapture logs;
    service->startScheduler();
    // The clock moves to 10:15, 10:30 and 10:45 and waits for each occurrence's job.
    waitForCalls(2);
    service->stopScheduler();
    tasks.wait();
    // Each skipped occurrence lowers the stored skip by one and logs what remains; the third
    // occurrence runs the event and the timer.
    EXPECT_TRUE(logs.contains("msg=\"Skipping schedule execution\" scheduleId=quarter skipRemaining=1"));
    EXPECT_TRUE(logs.contains("msg=\"Skipping schedule execution\" scheduleId=quarter skipRemaining=0"));
    EXPECT_EQ(scalarOf(*db, "SELECT skip FROM schedule WHERE scheduleId = 'quarter';"), "0");
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"event schedule quarter execute", "timer porch schedule"}));
    // Skipped occurrences leave no recent action; only the run does.
    auto actions = recent.getRecentActions(20);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].Action, "Apply Targets");
    EXPECT_EQ(actions[0].RuleGroup, "timer:porch");
    // Prev of the only cron entry is the last occurrence reached, the 10:45 run.
    EXPECT_EQ(formatCronTime(service->cron().entries().at(0).Prev, nullptr), "2024-01-01 10:45:00");
}

TEST_F(Schedules, ApplyNowLeavesTheSkipAlone) {
    saveSchedule(*db, schedule("held", "0 9 * * *", 3, {target("timer", "stairs")}));
    // An immediate run ignores the stored skip of 3 and leaves it unchanged.
    service->applyScheduleNow("held");
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"event schedule held execute", "timer stairs schedule"}));
    EXPECT_EQ(getSchedule(*db, "held", clock.now()).Skip, 3);

    testing::LogCapture logs;
    // An unknown ID logs an error and sends nothing.
    service->applyScheduleNow("gone");
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Schedule not found\" scheduleId=gone"));
}

TEST_F(Schedules, RecentActionOfEachExecution) {
    struct Case {
        const char* name;
        std::vector<ScheduleTarget> targets;
        nx::RuleApplyResult answer;
        std::vector<std::string> calls;
        const char* action;
        const char* detail;
        bool success;
    };
    const nx::RuleApplyResult ok{"all-ok", {}};
    const nx::RuleApplyResult fail{"all-fail", {"aaaa-1"}};
    // The cases run in turn on the same service, so getRecentActions(1) reads the entry of the
    // case just run. Event-only executions log "NX Generic Event" with the action and the event's
    // source. The others log "Apply Targets" with the "type:id" pairs joined by ", ".
    const Case cases[] = {
        {"only_event",
         {},
         ok,
         {"event schedule only_event execute"},
         "NX Generic Event",
         "execute (source: _rivo_generic_event_only_event)",
         true},
        {"both",
         {target("rulegroup", "night"), target("timer", "porch")},
         ok,
         {"event schedule both execute", "timer porch schedule"},
         "Apply Targets",
         "rulegroup:night, timer:porch",
         true},
        // A failing rule group does not stop the timer after it.
        {"failing",
         {target("rulegroup", "night"), target("timer", "porch")},
         fail,
         {"event schedule failing execute", "timer porch schedule"},
         "Apply Targets",
         "rulegroup:night, timer:porch",
         false},
        // A target of a kind no module serves fails the execution; the others still run.
        {"odd",
         {target("bogus", "x"), target("timer", "stairs")},
         ok,
         {"event schedule odd execute", "timer stairs schedule"},
         "Apply Targets",
         "bogus:x, timer:stairs",
         false},
        // A timer that no longer exists counts as started.
        {"stale",
         {target("timer", "deleted")},
         ok,
         {"event schedule stale execute", "timer deleted schedule"},
         "Apply Targets",
         "timer:deleted",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nx.answer = c.answer;
        saveSchedule(*db, schedule(c.name, "0 9 * * *", 0, c.targets));
        service->applyScheduleNow(c.name);
        EXPECT_EQ(takeCalls(), c.calls);
        auto entry = recent.getRecentActions(1).at(0);
        EXPECT_EQ(entry.TimerId, c.name);
        EXPECT_EQ(entry.Action, c.action);
        EXPECT_EQ(entry.RuleGroup, c.detail);
        EXPECT_EQ(entry.Success, c.success);
    }
    EXPECT_EQ(nx.batches, 2);  // the two executions with the rule group
}

// A rule group whose rules the mirror no longer holds has done nothing: the execution is
// recorded as failed and no batch is sent.
TEST_F(Schedules, ARuleGroupWithoutItsRulesIsAFailedExecution) {
    // Emptying the mirror leaves night's only member unresolvable.
    execOrFail(*db, "DELETE FROM rule;");
    saveSchedule(*db, schedule("lost", "0 9 * * *", 0, {target("rulegroup", "night")}));
    service->applyScheduleNow("lost");
    auto entry = recent.getRecentActions(1).at(0);
    EXPECT_EQ(entry.TimerId, "lost");
    EXPECT_EQ(entry.RuleGroup, "rulegroup:night");
    EXPECT_FALSE(entry.Success);
    EXPECT_EQ(nx.batches, 0);
}

TEST_F(Schedules, OverlappingOccurrencesNeverShareASkip) {
    saveSchedule(*db, schedule("busy", "* * * * *", 1));
    const Schedule s = getSchedule(*db, "busy", clock.now());
    // Both threads run the same snapshot with skip 1 at once. The expectations require that
    // exactly one consumes the skip and the other runs, so the stored skip ends at 0 and one event
    // goes out.
    std::thread a([&] { service->executeSchedule(s); });
    std::thread b([&] { service->executeSchedule(s); });
    a.join();
    b.join();
    EXPECT_EQ(getSchedule(*db, "busy", clock.now()).Skip, 0);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"event schedule busy execute"}));
}

TEST_F(Schedules, LoadRegistersValidSchedulesAndLogsInvalidOnesEachTime) {
    saveSchedule(*db, schedule("good", "*/15 * * * *", 0));
    saveSchedule(*db, schedule("never", "0 0 30 2 *", 0));
    // Inserted directly with a day of week of 7, which the parser rejects.
    execOrFail(*db, "INSERT INTO schedule (scheduleId, cronString, skip) VALUES ('bad', '0 0 * * 7', 0);");
    testing::LogCapture logs;
    // Loading twice checks that a reload replaces entries rather than adding to them, and that the
    // invalid row is logged on every load.
    service->loadSchedulesFromDatabase();
    service->loadSchedulesFromDatabase();
    auto entries = service->cron().entries();
    ASSERT_EQ(entries.size(), 2u);  // reloading replaced the entries
    EXPECT_EQ(formatCronTime(entries[0].Next, nullptr), "2024-01-01 10:15:00");
    // The schedule that never occurs is still registered, with the zero time as its next run.
    EXPECT_EQ(entries[1].Next, kCronZeroTime);
    std::size_t invalid = 0;
    for (const auto& line : logs.lines())
        if (line.find("msg=\"Invalid cron string\" scheduleId=bad cronString=\"0 0 * * 7\" "
                      "err=\"end of range (7) above maximum (6): 7\"") != std::string::npos)
            ++invalid;
    EXPECT_EQ(invalid, 2u);
    EXPECT_TRUE(logs.contains("msg=\"Schedule added to scheduler\" scheduleId=good nextRun=\"2024-01-01 10:15:00\""));
    // Without the debug setting, the self-check does not run.
    EXPECT_FALSE(logs.contains("Testing scheduled time calculation"));
}

TEST_F(Schedules, SelfCheckRunsAtDebugOnly) {
    struct Case {
        const char* debug;
        bool runs;
    };
    // Only "true" and "debug", in exactly that case, enable the check; the one setting is
    // overwritten on each iteration.
    for (const Case c : {Case{"true", true}, Case{"debug", true}, Case{"false", false}, Case{"DEBUG", false}}) {
        SCOPED_TRACE(c.debug);
        settings.createSetting("debug", c.debug);
        testing::LogCapture logs;
        service->loadSchedulesFromDatabase();
        EXPECT_EQ(logs.contains("Testing scheduled time calculation"), c.runs);
        if (!c.runs) continue;
        // From the clock's 10:07, the check logs daily 9 AM with skip 0 and skip 3, and every 15
        // minutes with skip 2. Each line gives the gap between next run and scheduled time, such
        // as 72h for three skipped days.
        EXPECT_TRUE(
            logs.contains("msg=\"Daily 9 AM, skip 0\" nextRun=\"2024-01-02 09:00:00\" "
                          "scheduledTime=\"2024-01-02 09:00:00\" same=true"));
        EXPECT_TRUE(
            logs.contains("msg=\"Daily 9 AM, skip 3\" nextRun=\"2024-01-02 09:00:00\" "
                          "scheduledTime=\"2024-01-05 09:00:00\" difference=72h0m0s"));
        EXPECT_TRUE(
            logs.contains("msg=\"Every 15 min, skip 2\" nextRun=\"2024-01-01 10:15:00\" "
                          "scheduledTime=\"2024-01-01 10:45:00\" difference=0h30m0s"));
    }
}

TEST_F(Schedules, CreateAndDeleteReachTheGenericEventRule) {
    // A create with no old name registers a handler with an empty old ID, and saving under the
    // same name as the old one does the same. Only a real rename passes the old ID, and delete
    // removes the generic-event rules. The table ends empty because the rename removed first.
    createSchedule(service->deps(), schedule("first", "0 9 * * *", 0));
    createSchedule(service->deps(), schedule("first", "0 10 * * *", 0), "first");
    createSchedule(service->deps(), schedule("second", "0 10 * * *", 0), "first");
    deleteSchedule(service->deps(), "second");
    EXPECT_EQ(takeCalls(),
              (std::vector<std::string>{"handler schedule first []", "handler schedule first []",
                                        "handler schedule second [first]", "delete rules schedule second"}));
    EXPECT_TRUE(columnOf(*db, "SELECT scheduleId FROM schedule;").empty());
}

TEST_F(Schedules, TargetCatalogAndResolution) {
    // The catalog lists every rule group, then every timer, all excluded.
    EXPECT_EQ(keys(targets.Catalog()),
              (std::vector<std::string>{"rulegroup:night-", "rulegroup:porch-", "timer:porch-", "timer:stairs-"}));
    // Merging puts the given targets first, included, even unknown ones, followed by the catalog
    // entries not already among them.
    EXPECT_EQ(keys(targets.MergeCatalog({target("timer", "stairs"), target("rulegroup", "gone")})),
              (std::vector<std::string>{"timer:stairs+", "rulegroup:gone+", "rulegroup:night-", "rulegroup:porch-",
                                        "timer:porch-"}));
    struct Case {
        const char* id;
        const char* type;
    };
    // porch names both a rule group and a timer and resolves to timer. IDs that name no timer,
    // including the empty one, resolve to rulegroup.
    for (const Case c : {Case{"porch", "timer"}, Case{"stairs", "timer"}, Case{"night", "rulegroup"},
                         Case{"unknown", "rulegroup"}, Case{"", "rulegroup"}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(targets.ResolveType(c.id), c.type);
        EXPECT_EQ(keys({targets.Resolve(c.id)}), (std::vector<std::string>{std::string(c.type) + ":" + c.id + "+"}));
    }
    ASSERT_EQ(targets.adapters().size(), 2u);
    EXPECT_EQ(targets.adapters()[0].targetType, "rulegroup");
    // The rule group adapter's matches is empty, and adapterFor finds an adapter only by exact
    // type, returning null otherwise.
    EXPECT_FALSE(targets.adapters()[0].matches);
    EXPECT_EQ(targets.adapterFor("timer"), &targets.adapters()[1]);
    EXPECT_EQ(targets.adapterFor("timelapse"), nullptr);

    // Wiring faults show at start-up.
    automation::ScheduleTargetModule more;
    more.add(
        automation::timerScheduleTarget(*handle, [](std::string_view, const storage::ActionOrigin&) { return true; }));
    // Adding a second adapter for an existing type throws, and so does adding one with only its
    // type filled in.
    EXPECT_THROW(more.add(automation::timerScheduleTarget(
                     *handle, [](std::string_view, const storage::ActionOrigin&) { return true; })),
                 std::logic_error);
    automation::scheduleTargetAdapter incomplete;
    incomplete.targetType = "timelapse";
    EXPECT_THROW(more.add(incomplete), std::logic_error);
}

TEST_F(Schedules, ATargetOfAnUnservedKindIsNamedInTheLog) {
    testing::LogCapture logs;
    saveSchedule(*db, schedule("odd", "0 9 * * *", 0, {target("timelapse", "cam-1")}));
    service->applyScheduleNow("odd");
    // Both the unserved type and the target ID appear in the error.
    EXPECT_TRUE(
        logs.contains("level=ERROR msg=\"Schedule target of an unknown type\" scheduleId=odd "
                      "targetType=timelapse targetId=cam-1"))
        << logs.all();
}

TEST_F(Schedules, RenamesAndDeletesTouchOneTargetTypeOnly) {
    saveSchedule(*db, schedule("s", "0 9 * * *", 0, {target("rulegroup", "porch"), target("timer", "porch")}));
    // Only the timer target porch becomes veranda; the rulegroup target with the same ID is
    // untouched.
    ScheduleTargetModule::RewriteIDs(*db, "timer", "porch", "veranda");
    // An empty old ID rewrites nothing, and renaming an ID onto itself leaves it as it is.
    ScheduleTargetModule::RewriteIDs(*db, "timer", "", "x");
    ScheduleTargetModule::RewriteIDs(*db, "timer", "veranda", "veranda");
    EXPECT_EQ(keys(getSchedule(*db, "s", clock.now()).Targets),
              (std::vector<std::string>{"rulegroup:porch+", "timer:veranda+"}));
    // DeleteTargets reports success and removes only the rulegroup target.
    ASSERT_TRUE(ScheduleTargetModule::DeleteTargets(*db, "rulegroup", "porch"));
    EXPECT_EQ(keys(getSchedule(*db, "s", clock.now()).Targets), (std::vector<std::string>{"timer:veranda+"}));
}

}  // namespace
}  // namespace rivo::automation
