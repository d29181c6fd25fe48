/*
 * Drives the timer runtime against a fresh database seeded with three rule groups, checking when
 * queued start and stop events come due, what reaches the Nx server and in what order, and which
 * actions are recorded. enableTimer and enableTimerWithContext queue a start event with counter 0
 * and a "<group>_stop" event whose counter is the timer's total seconds, announcing the start at
 * once. Each tickTimers call fires events whose counter is 0 and counts the others down. The
 * JournalNx double keeps one locked journal because applies can run on helper threads when a
 * TaskGroup is supplied, and the TimerLoop tests cover the tick loop and its shutdown apart from
 * any timer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/profile_store.h"
#include "automation/timer_orchestrator.h"
#include "automation/timer_records.h"
#include "automation/timer_repo.h"
#include "automation/timer_runtime.h"
#include "nx/rule_mirror.h"
#include "storage/storage_fixture.h"
#include "support/fake_settings.h"
#include "support/log_capture.h"
#include "support/nx_client_stub.h"

namespace rivo::automation {
namespace {

using testing::timerLink;

// Timers here last only seconds; hours and minutes are always 0.
Timer makeTimer(std::string id, int sec, bool retrigger, std::vector<TimerRuleGroup> groups) {
    return testing::makeTimer(std::move(id), 0, 0, sec, retrigger, std::move(groups));
}

// "timerId ruleId counter" of every pending event, oldest first.
std::vector<std::string> pending(const timerRuntime& rt) {
    std::vector<std::string> out;
    for (const auto& e : queuedTimerRules(rt))
        out.push_back(e.TimerId + " " + e.RuleID + " " + std::to_string(e.Counter) + (e.Retrigger ? " r" : ""));
    return out;
}

// Writes what reaches the Nx server, in order, into one journal: rule switches
// ("apply <rule id>") and generic events ("event <type> <name> <description>").
struct JournalNx : testing::NxClientStub {
    // Guards the journal: with a TaskGroup, SetRulesEnabled is called from several threads at
    // once.
    std::mutex mutex;
    std::vector<std::string> journal;
    // What every apply returns; a test replaces it to make applies fail.
    nx::RuleApplyResult answer{"all-ok", {}};

    void note(std::string line) {
        std::lock_guard lock(mutex);
        journal.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Returns the journal and leaves it empty, so each check sees only what happened since the
        // previous take.
        return std::exchange(journal, {});
    }
    nx::RuleApplyResult SetRulesEnabled(const std::vector<nx::RuleEnabledUpdate>& updates) override {
        for (const auto& u : updates) note("apply " + u.RuleID);
        return answer;
    }
    void SendGenericEventNotification(std::string_view type, std::string_view name, std::string_view what) override {
        note("event " + std::string(type) + " " + std::string(name) + " " + std::string(what));
    }
};

// Rule groups A ("aaaa-1"), B ("bbbb-2") and Door ("dddd-4"), each with one member rule.
class TimerRuntime : public testing::FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        std::vector<nx::UnifiedEventRule> mirror;
        for (const char* id : {"aaaa-1", "bbbb-2", "dddd-4"}) {
            nx::UnifiedEventRule u;
            u.ID = id;
            u.Comment = std::string("rule ") + id;
            mirror.push_back(u);
        }
        // Stores the three rules in the database so the profiles below can refer to them by ID.
        nx::createDbRulesFromUnified(*db, mirror, "hw");
        for (auto [group, rule] : {std::pair{"A", "aaaa-1"}, {"B", "bbbb-2"}, {"Door", "dddd-4"}}) {
            Profile p;
            p.ProfileId = group;
            nx::EventRulesJson member;
            member.ID = rule;
            member.RivoActivated = true;
            member.RivoEnabled = true;
            // Each group holds its one rule, so applying group A shows up as "apply aaaa-1".
            p.Rules.push_back(member);
            saveProfile(*db, p);
        }
        deps.emplace(TimerRuntimeDeps{*db, nx, runtime, recent});
    }

    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) tickTimers(*deps);
    }

    // "timerId action ruleGroup ok|failed", newest first.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& a : recent.getRecentActions(100))
            out.push_back(a.TimerId + " " + a.Action + " " + a.RuleGroup + (a.Success ? " ok" : " failed"));
        return out;
    }

    JournalNx nx;
    // Recent-action logging is on, so actions() has entries to read.
    testing::FakeSettings settings{{"recentActionsLogging", "true"}, {"maxRecentActions", "100"}};
    RecentActions recent{settings};
    timerRuntime runtime;
    std::optional<TimerRuntimeDeps> deps;
};

// The total is hr*3600+min*60+sec kept within 0..INT_MAX: -1 h plus 90 min gives -3600+5400=1800,
// a negative total gives 0, and totals past INT_MAX stay at INT_MAX instead of wrapping.
TEST(TimerTotalSeconds, StaysWithinACountdownThatEnds) {
    struct Case {
        int hr, min, sec, want;
    };
    const Case cases[] = {{0, 0, 0, 0},
                          {1, 2, 3, 3723},
                          {23, 59, 59, 86399},
                          {0, 0, -5, 0},
                          {-1, 90, 0, 1800},
                          {INT_MAX, 0, 0, INT_MAX},
                          {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
                          {INT_MIN, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hr) + " " + std::to_string(c.min) + " " + std::to_string(c.sec));
        EXPECT_EQ(timerTotalSeconds(c.hr, c.min, c.sec), c.want);
    }
}

TEST_F(TimerRuntime, ZeroLengthTimerAppliesTheStopGroupBeforeTheStartGroup) {
    enableTimer(*deps, makeTimer("Z", 0, false, {timerLink("A", true, false), timerLink("B", false, true)}), "web");
    // Both counters are 0 because the duration is 0; the stop event's id is the group name plus
    // "_stop".
    EXPECT_EQ(pending(runtime), (std::vector<std::string>{"Z A 0", "Z B_stop 0"}));
    EXPECT_EQ(nx.take(), std::vector<std::string>{"event timer Z start"});
    EXPECT_TRUE(timerIsRunning(runtime, "Z"));

    tick();
    // Both are due on the first tick: the stop notification goes out first, then B (the stop
    // group) is applied before A, the reverse of the queue order.
    EXPECT_EQ(nx.take(), (std::vector<std::string>{"event timer Z stop", "apply bbbb-2", "apply aaaa-1"}));
    // actions() lists newest first, so A was applied last.
    EXPECT_EQ(actions(), (std::vector<std::string>{"Z Apply Rule Group A ok", "Z Apply Rule Group B ok"}));
    EXPECT_FALSE(timerIsRunning(runtime, "Z"));
    EXPECT_TRUE(pending(runtime).empty());
}

TEST_F(TimerRuntime, DueEventsOfUnrelatedTimersGoSideBySideAndRelatedOnesKeepTheirOrder) {
    TaskGroup tasks;
    // With a TaskGroup, the tick hands due events to helper tasks.
    deps->tasks = &tasks;
    // W shares group A with Z; Y shares nothing with either.
    enableTimer(*deps, makeTimer("Z", 0, false, {timerLink("A", true, false), timerLink("B", false, true)}), "web");
    enableTimer(*deps, makeTimer("Y", 0, false, {timerLink("Door", false, true)}), "web");
    enableTimer(*deps, makeTimer("W", 0, false, {timerLink("A", false, true)}), "web");
    nx.take();
    tick();
    std::vector<std::string> related;
    for (const auto& line : nx.take())
        if (line != "event timer Y stop" && line != "apply dddd-4") related.push_back(line);
    // Z and W both touch group A, so their lines keep one fixed order, with W's events, queued
    // later, first.
    EXPECT_EQ(related, (std::vector<std::string>{"event timer W stop", "apply aaaa-1", "event timer Z stop",
                                                 "apply bbbb-2", "apply aaaa-1"}));
    // Four applies: Z's A and B, Y's Door and W's A.
    EXPECT_EQ(actions().size(), 4u);
    EXPECT_TRUE(pending(runtime).empty());
    EXPECT_EQ(tasks.running(), 0) << "the tick returns when its helpers are done";

    // Two timers ending together with different groups are applied at the same time: each
    // apply waits (up to 5 s) until the other has begun.
    struct MeetingNx : JournalNx {
        std::mutex m;
        std::condition_variable cv;
        int inside = 0;
        int met = 0;  // applies that saw the other one begin
        nx::RuleApplyResult SetRulesEnabled(const std::vector<nx::RuleEnabledUpdate>& updates) override {
            std::unique_lock lock(m);
            ++inside;
            cv.notify_all();
            // Run one after another, the first apply would wait the full 5 s alone and met would
            // end at 1.
            if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; })) ++met;
            lock.unlock();
            return JournalNx::SetRulesEnabled(updates);
        }
    } meeting;
    TimerRuntimeDeps sideBySide{*db, meeting, runtime, recent, {}, &tasks};
    enableTimer(sideBySide, makeTimer("P", 0, false, {timerLink("A", false, true)}), "web");
    enableTimer(sideBySide, makeTimer("Q", 0, false, {timerLink("B", false, true)}), "web");
    const auto started = std::chrono::steady_clock::now();
    tickTimers(sideBySide);
    EXPECT_EQ(meeting.met, 2);
    // Under 4 s shows neither apply sat out its whole wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(meeting.inside, 2);
}

TEST_F(TimerRuntime, StartsWithinOneTickAndStopsAfterTheDurationPlusOne) {
    testing::LogCapture logs;
    enableTimer(*deps, makeTimer("T", 2, true, {timerLink("A", true, true)}), "callback");
    // A start event always gets 0 seconds; the stop event gets the timer's total, here 2.
    EXPECT_TRUE(logs.contains("msg=\"Added start timer event\" timerId=T ruleGroup=A seconds=0 context=callback"));
    EXPECT_TRUE(logs.contains("msg=\"Added stop timer event\" timerId=T ruleGroup=A seconds=2 context=callback"));
    EXPECT_EQ(pending(runtime), (std::vector<std::string>{"T A 0 r", "T A_stop 2 r"}));
    EXPECT_EQ(nx.take(), std::vector<std::string>{"event timer T start"});

    tick();
    // The start group is applied on the first tick with no second notification, since enableTimer
    // already announced the start.
    EXPECT_EQ(nx.take(), std::vector<std::string>{"apply aaaa-1"});
    EXPECT_EQ(pending(runtime), std::vector<std::string>{"T A_stop 1 r"});
    tick();
    EXPECT_TRUE(nx.take().empty());
    EXPECT_EQ(pending(runtime), std::vector<std::string>{"T A_stop 0 r"});
    EXPECT_TRUE(timerIsRunning(runtime, "T"));
    // Only a counter already at 0 fires, so the stop counter goes 2, 1, 0 and a 2 s timer stops on
    // the third tick: duration plus one.
    tick();
    EXPECT_EQ(nx.take(), (std::vector<std::string>{"event timer T stop", "apply aaaa-1"}));
    EXPECT_FALSE(timerIsRunning(runtime, "T"));
    EXPECT_EQ(actions(), (std::vector<std::string>{"T Apply Rule Group A ok", "T Apply Rule Group A ok"}));
}

TEST_F(TimerRuntime, StartingARunningTimerRetriggersOnlyWhenAllowed) {
    struct Case {
        bool retrigger;
        std::vector<std::string> afterSecondStart;
        std::vector<std::string> sent;
        const char* logged;
    };
    // Without retrigger the second start changes nothing and the stop counter just continues from
    // 10 to 8; with retrigger the old events are replaced by a fresh pair, the stop back at 10,
    // and the start is announced and applied again.
    const Case cases[] = {
        {false,
         {"T B_stop 8"},
         {},
         "msg=\"Timer already running and not retriggerable, ignoring enable request\" "
         "timerId=T context=schedule"},
        {true,
         {"T A 0 r", "T B_stop 10 r"},
         {"event timer T start"},
         "msg=\"Retriggering timer\" timerId=T context=schedule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retrigger);
        const Timer t = makeTimer("T", 10, c.retrigger, {timerLink("A", true, false), timerLink("B", false, true)});
        enableTimer(*deps, t, "web");
        tick(2);
        nx.take();

        testing::LogCapture logs;
        enableTimer(*deps, t, "schedule");
        EXPECT_TRUE(logs.contains(c.logged)) << logs.all();
        EXPECT_EQ(pending(runtime), c.afterSecondStart);
        EXPECT_EQ(nx.take(), c.sent);
        tick();
        // Without retrigger the stop counter only falls from 8 to 7, so nothing is sent.
        EXPECT_EQ(nx.take(), c.retrigger ? std::vector<std::string>{"apply aaaa-1"} : std::vector<std::string>{});
        // Clears the queue so the next case starts with T not running.
        runtime.removeEventsForTimer("T");
    }
}

TEST_F(TimerRuntime, TimersWithoutGroupsOrNameQueueNothing) {
    enableTimer(*deps, makeTimer("Empty", 5, true, {}), "web");
    // A link with neither start nor stop set queues nothing, like a timer with no links.
    enableTimer(*deps, makeTimer("Unmarked", 5, true, {timerLink("A", false, false)}), "web");
    // An empty timer name queues nothing even with a valid group.
    enableTimer(*deps, makeTimer("", 5, true, {timerLink("A", true, true)}), "web");
    EXPECT_TRUE(pending(runtime).empty());
    EXPECT_TRUE(nx.take().empty());
    EXPECT_FALSE(timerIsRunning(runtime, "Empty"));
    EXPECT_FALSE(timerIsRunning(runtime, ""));
}

TEST_F(TimerRuntime, AStartGroupNamedLikeAStopEventIsAppliedAsAStop) {
    enableTimer(*deps, makeTimer("T", 30, false, {timerLink("Door_stop", true, false)}), "web");
    // The name goes into the queue unchanged as a start event with counter 0.
    EXPECT_EQ(pending(runtime), std::vector<std::string>{"T Door_stop 0"});
    EXPECT_EQ(nx.take(), std::vector<std::string>{"event timer T start"});
    tick();
    // On the tick the "_stop" suffix decides: a stop notification is sent and group Door, the name
    // without the suffix, is applied.
    EXPECT_EQ(nx.take(), (std::vector<std::string>{"event timer T stop", "apply dddd-4"}));
    EXPECT_EQ(actions(), std::vector<std::string>{"T Apply Rule Group Door ok"});
}

TEST_F(TimerRuntime, EventsOfDeletedAndRenamedTimersRunUnderTheOldName) {
    testing::NxClientStub definitionsNx;
    TimerDeps definitions{*db, definitionsNx};
    createTimer(definitions, makeTimer("Gone", 1, false, {timerLink("A", false, true)}));
    createTimer(definitions, makeTimer("Before", 1, false, {timerLink("B", false, true)}));
    // Looks each timer up by name in the database and queues its events.
    enableTimerWithContext(*deps, "Gone", "web");
    enableTimerWithContext(*deps, "Before", "web");
    deleteTimer(definitions, "Gone");
    createTimer(definitions, makeTimer("After", 1, false, {timerLink("B", false, true)}), "Before");
    // Deleting and renaming the definitions leaves the queued events as they were.
    EXPECT_EQ(getTimer(*db, "Gone").TimerId, "");

    // The first tick takes the one-second stop counters from 1 to 0 and the second fires them,
    // later-queued Before first.
    tick(2);
    EXPECT_EQ(nx.take(), (std::vector<std::string>{"event timer Before stop", "apply bbbb-2", "event timer Gone stop",
                                                   "apply aaaa-1"}));
    EXPECT_EQ(actions(), (std::vector<std::string>{"Gone Apply Rule Group A ok", "Before Apply Rule Group B ok"}));
    EXPECT_FALSE(timerIsRunning(runtime, "After"));
}

TEST_F(TimerRuntime, UnknownTimersAreReportedByContext) {
    struct Case {
        const char* context;
        const char* logged;
    };
    // A missing timer is logged at ERROR for callback and schedule with different messages and not
    // at all for web; nothing is queued in any case.
    const Case cases[] = {
        {"callback", "level=ERROR msg=\"Timer not found\" timerId=nope"},
        {"schedule", "level=ERROR msg=\"Timer not found when triggering from schedule\" timerId=nope"},
        {"web", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        testing::LogCapture logs;
        enableTimerWithContext(*deps, "nope", c.context);
        if (c.logged)
            EXPECT_TRUE(logs.contains(c.logged)) << logs.all();
        else
            EXPECT_FALSE(logs.contains("not found")) << logs.all();
        EXPECT_TRUE(pending(runtime).empty());
    }
}

TEST_F(TimerRuntime, AFailedApplyIsRecordedAndNotRetried) {
    nx.answer = nx::ruleApplyAllFail({"aaaa-1"});
    // Fields in order are counter, rule id, timer id and retrigger; the timer id is left empty.
    addTimerEvent(runtime, {0, "A", "", false});
    addTimerEvent(runtime, {0, "Unknown_stop", "", false});
    tick();
    // The empty timer name is passed on as it is; the Nx side decides what to do with it.
    EXPECT_EQ(nx.take(), (std::vector<std::string>{"event timer  stop", "apply aaaa-1"}));
    // The failed apply is recorded with Success false, while the stop of the unknown group counts
    // as ok.
    EXPECT_EQ(actions(), (std::vector<std::string>{" Apply Rule Group A failed", " Apply Rule Group Unknown ok"}));
    tick();
    // Both events left the queue when they fired, whatever the result, so nothing is sent again.
    EXPECT_TRUE(nx.take().empty());
}

TEST_F(TimerRuntime, NegativeCountersNeverComeDue) {
    addTimerEvent(runtime, {-1, "A", "", false});
    addTimerEvent(runtime, {INT_MIN, "B", "", true});
    tick(3);
    // Negative counters keep falling by one per tick (-1 becomes -4 after three ticks) and never
    // reach 0; INT_MIN stays at INT_MIN instead of wrapping.
    EXPECT_EQ(pending(runtime), (std::vector<std::string>{" A -4", " B " + std::to_string(INT_MIN) + " r"}));
    EXPECT_TRUE(nx.take().empty());
}

TEST_F(TimerRuntime, ConcurrentStartsQueueOneSetOfEvents) {
    for (bool retrigger : {false, true}) {
        SCOPED_TRACE(retrigger);
        const Timer t = makeTimer("T", 60, retrigger, {timerLink("A", true, false), timerLink("B", false, true)});
        std::vector<std::thread> callers;
        // Eight threads start the same timer at once, yet the queue must still hold a single start
        // and stop pair.
        for (int i = 0; i < 8; ++i) callers.emplace_back([&] { enableTimer(*deps, t, "callback"); });
        for (auto& c : callers) c.join();
        const std::string flag = retrigger ? " r" : "";
        EXPECT_EQ(pending(runtime), (std::vector<std::string>{"T A 0" + flag, "T B_stop 60" + flag}));
        const auto sent = nx.take();
        // Without retrigger only one caller gets through; with retrigger every caller replaces the
        // pair and announces a start, giving eight notifications.
        if (retrigger)
            EXPECT_EQ(sent, std::vector<std::string>(8, "event timer T start"));
        else
            EXPECT_EQ(sent, std::vector<std::string>{"event timer T start"});
        runtime.removeEventsForTimer("T");
    }
}

// The tick loop over a hand-fed slot: while one tick's work runs, one further tick waits
// and later ones are dropped.
TEST(TimerLoop, KeepsAtMostOneTickWaitingWhileWorking) {
    TickSlot slot;
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    bool stopped = false;
    // The first hook is one tick's work and blocks until release is set; the second runs when the
    // loop stops.
    TimerLoopHooks hooks{[&] {
                             std::unique_lock lock(mutex);
                             ++started;
                             cv.notify_all();
                             cv.wait(lock, [&] { return release; });
                         },
                         [&] {
                             std::lock_guard lock(mutex);
                             stopped = true;
                         }};
    testing::LogCapture logs;
    // The loop runs on its own thread, taking ticks from the slot until it is closed.
    std::thread loop([&] { runTimerLoop(slot, hooks); });
    auto waitStarted = [&](int n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return started == n; });
    };

    EXPECT_TRUE(slot.post());
    waitStarted(1);
    // While tick 1 is blocked, the slot still accepts one more post.
    EXPECT_TRUE(slot.post()) << "one tick waits";
    // Once a tick is waiting, further posts return false and are dropped.
    EXPECT_FALSE(slot.post()) << "a second one is dropped";
    EXPECT_FALSE(slot.post());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Releasing tick 1 lets the waiting tick run as tick 2; release stays true, so later ticks do
    // not block.
    waitStarted(2);
    EXPECT_TRUE(slot.post());
    waitStarted(3);
    // Closing ends the loop, which runs the stop hook and logs the shutdown; posts after that are
    // refused.
    slot.close();
    loop.join();
    EXPECT_FALSE(slot.post());
    EXPECT_EQ(started, 3);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(logs.contains("level=INFO msg=\"Scheduler shutting down due to context cancellation...\""))
        << logs.all();
}

TEST(TimerLoop, EndsOnTheShutdownSignal) {
    ShutdownSignal signal;
    TaskGroup tasks;
    int ticks = 0;
    int stops = 0;
    testing::LogCapture logs;
    // A period far beyond the test: only the signal can end the tasks.
    startTimerTicks(tasks, signal, {[&] { ++ticks; }, [&] { ++stops; }}, std::chrono::hours(1));
    EXPECT_EQ(tasks.running(), 2);
    // Cancelling ends both tasks before any tick, and the stop hook runs exactly once.
    signal.cancel();
    tasks.wait();
    EXPECT_EQ(tasks.running(), 0);
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(logs.contains("msg=\"Scheduler shutting down due to context cancellation...\"")) << logs.all();
}

}  // namespace
}  // namespace rivo::automation
