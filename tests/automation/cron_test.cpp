/*
 * Checks the cron parser, the computing of the next run, the formatting of run times and the
 * scheduler built on them. `parseCron` returns a result that either holds a schedule or an error
 * whose exact message the tests compare, and `next(t)` gives the first run strictly after `t`, or
 * `kCronZeroTime` when there is none. Each case is written and compared as UTC text, whatever zone
 * reads the expression. The scheduler tests hand the scheduler a `SteppedClock`, so its own waits
 * move time forward, and a `RunLog`, so the test can block until a given number of runs has
 * happened instead of sleeping.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "automation/cron.h"
#include "automation/cron_scheduler.h"
#include "common/tasks.h"
#include "cron_clock.h"

namespace rivo::automation {
namespace {

using testing::SteppedClock;

// `date::locate_zone` throws for an unknown name, so every zone named in the tables must exist in
// the zone database.
const date::time_zone* zone(const char* name) { return date::locate_zone(name); }

// "YYYY-MM-DD hh:mm:ss" read as UTC.
CronTime utc(const std::string& text) {
    std::istringstream in(text);
    date::sys_seconds t;
    in >> date::parse("%Y-%m-%d %H:%M:%S", t);
    EXPECT_FALSE(in.fail()) << text;
    return t;
}

// A null zone formats in UTC. `kCronZeroTime` prints as "0001-01-01 00:00:00", which is how the
// tables write "no run".
std::string utcText(CronTime t) { return formatCronTime(t, nullptr); }

TEST(CronNext, Occurrences) {
    struct Case {
        const char* expression;
        // Given to `parseCron` as the zone for expressions without a TZ= or CRON_TZ= prefix.
        const char* local;  // zone of expressions without a prefix
        const char* after;  // UTC
        const char* want;   // UTC
    };
    // Example: "TZ=America/New_York 0 9" after 12:00 UTC on 2024-01-15. New York is UTC-5 then, so
    // 09:00 local is 14:00 UTC. The Berlin spring rows expect a time that falls in the skipped
    // hour to run at the change itself (01:00 UTC). The autumn rows expect a fixed time to run
    // once, at its first occurrence, while "30 * * * *" runs in both copies of the hour.
    const Case cases[] = {
        {"*/15 * * * *", "UTC", "2024-01-01 10:07:00", "2024-01-01 10:15:00"},
        {"* * * * *", "UTC", "2024-01-01 10:00:59", "2024-01-01 10:01:00"},
        {"0 10 * * *", "UTC", "2024-01-01 10:00:00", "2024-01-02 10:00:00"},  // strictly later
        {"0,30 9,17 * * *", "UTC", "2024-01-01 09:30:00", "2024-01-01 17:00:00"},
        // Both day fields restricted: either qualifies (2024-09-30 is a Monday).
        {"0 0 1 * MON", "UTC", "2024-09-24 12:00:00", "2024-09-30 00:00:00"},
        {"0 0 1 * MON", "UTC", "2024-09-30 00:00:00", "2024-10-01 00:00:00"},
        {"0 0 13 * fri", "UTC", "2024-09-07 00:00:00", "2024-09-13 00:00:00"},
        // Only one restricted: both must match.
        {"0 0 1 * *", "UTC", "2024-09-02 00:00:00", "2024-10-01 00:00:00"},
        {"0 12 ? * sat", "UTC", "2024-09-01 00:00:00", "2024-09-07 12:00:00"},
        {"0 12 13 * ?", "UTC", "2024-09-01 00:00:00", "2024-09-13 12:00:00"},
        {"0 0 13 * */1", "UTC", "2024-09-01 00:00:00", "2024-09-13 00:00:00"},
        // Names in any case, in lists and ranges.
        {"0 0 1 Jan,jUL *", "UTC", "2024-02-01 00:00:00", "2024-07-01 00:00:00"},
        {"30 8 * * Mon-fRi", "UTC", "2024-09-06 09:00:00", "2024-09-09 08:30:00"},
        {"0 0 * feb-MAR SUN", "UTC", "2024-03-25 00:00:00", "2024-03-31 00:00:00"},
        // A single number with a step runs to the field's maximum.
        {"5/20 * * * *", "UTC", "2024-01-01 10:06:00", "2024-01-01 10:25:00"},
        {"5/20 * * * *", "UTC", "2024-01-01 10:45:00", "2024-01-01 11:05:00"},
        {"0 20/2 * * *", "UTC", "2024-01-01 22:00:00", "2024-01-02 20:00:00"},
        {"10-30/10 * * * *", "UTC", "2024-01-01 10:31:00", "2024-01-01 11:10:00"},
        {"0 0 29 2 *", "UTC", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
        // A step beyond the range, however large, matches the start alone.
        {"5/2147483647 * * * *", "UTC", "2024-01-01 10:04:59", "2024-01-01 10:05:00"},
        {"5/2147483647 * * * *", "UTC", "2024-01-01 10:06:00", "2024-01-01 11:05:00"},
        {"0-59/2147483647 * * * *", "UTC", "2024-01-01 10:00:00", "2024-01-01 11:00:00"},
        {"*/60 * * * *", "UTC", "2024-01-01 10:00:00", "2024-01-01 11:00:00"},
        {"*/2147483647 */2147483647 * * *", "UTC", "2024-01-01 10:00:00", "2024-01-02 00:00:00"},
        {"0 0 */2147483647 * *", "UTC", "2024-01-01 10:00:00", "2024-02-01 00:00:00"},
        {"59/2147483647 23/2147483647 31/2147483647 12/2147483647 *", "UTC", "2024-01-01 00:00:00",
         "2024-12-31 23:59:00"},
        // Steps on names ranges (2024-09-09 is a Monday).
        {"0 0 * * mon-fri/2", "UTC", "2024-09-09 00:00:00", "2024-09-11 00:00:00"},
        {"0 0 * * mon-fri/2", "UTC", "2024-09-13 00:00:00", "2024-09-16 00:00:00"},
        {"0 0 * * sun/7", "UTC", "2024-09-09 00:00:00", "2024-09-15 00:00:00"},
        {"0 0 * * sat/2147483647", "UTC", "2024-09-09 00:00:00", "2024-09-14 00:00:00"},
        {"0 0 1 feb/2147483647 *", "UTC", "2024-02-01 00:00:00", "2025-02-01 00:00:00"},
        {"0 0 1 jan-DEC/2147483647 *", "UTC", "2024-02-01 00:00:00", "2025-01-01 00:00:00"},
        // Zones: a prefix wins over the local zone.
        {"TZ=America/New_York 0 9 * * *", "UTC", "2024-01-15 12:00:00", "2024-01-15 14:00:00"},
        {"CRON_TZ=Asia/Tokyo 0 9 * * *", "Europe/Berlin", "2024-01-14 23:59:59", "2024-01-15 00:00:00"},
        {"0 9 * * *", "Europe/Berlin", "2024-07-01 00:00:00", "2024-07-01 07:00:00"},
        {"0 9 * * *", "Europe/Berlin", "2024-12-01 00:00:00", "2024-12-01 08:00:00"},
        // Berlin, 2024-03-31: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
        {"30 2 * * *", "Europe/Berlin", "2024-03-30 12:00:00", "2024-03-31 01:00:00"},
        {"30 2 * * *", "Europe/Berlin", "2024-03-31 01:00:00", "2024-04-01 00:30:00"},
        {"0,15,30 2 * * *", "Europe/Berlin", "2024-03-31 00:59:00", "2024-03-31 01:00:00"},
        {"15 * * * *", "Europe/Berlin", "2024-03-31 00:20:00", "2024-03-31 01:15:00"},
        {"*/20 * * * *", "Europe/Berlin", "2024-03-31 00:40:00", "2024-03-31 01:00:00"},
        // Berlin, 2024-10-27: 03:00 CEST becomes 02:00 CET at 01:00 UTC; 02:xx happens twice.
        {"30 2 * * *", "Europe/Berlin", "2024-10-26 12:00:00", "2024-10-27 00:30:00"},
        {"30 2 * * *", "Europe/Berlin", "2024-10-27 00:30:00", "2024-10-28 01:30:00"},
        {"30 * * * *", "Europe/Berlin", "2024-10-27 00:30:00", "2024-10-27 01:30:00"},
        {"30 * * * *", "Europe/Berlin", "2024-10-27 01:30:00", "2024-10-27 02:30:00"},
        {"*/20 * * * *", "Europe/Berlin", "2024-10-27 00:50:00", "2024-10-27 01:00:00"},
        {"TZ=America/New_York 30 1 * * *", "UTC", "2024-11-03 05:30:00", "2024-11-04 06:30:00"},
        // Nothing within five years.
        {"0 0 30 2 *", "UTC", "2024-01-01 00:00:00", "0001-01-01 00:00:00"},
        {"0 0 31 4,6,9,11 *", "Europe/Berlin", "2024-01-01 00:00:00", "0001-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
        // Names the failing row in the test output.
        SCOPED_TRACE(std::string(c.expression) + " after " + c.after + " local " + c.local);
        auto s = parseCron(c.expression, zone(c.local));
        // Stops this test at the first expression that does not parse, printing its message.
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(utcText(s->next(utc(c.after))), c.want);
    }
}

// Counts the runs of a whole local day when the day is 23 or 25 hours long. Midnight to midnight
// holds 48 half hours; spring loses two of them and autumn gains two.
TEST(CronNext, EveryOccurrenceOfADayAcrossBothChanges) {
    // Walking a whole day of "every 30 minutes" and a fixed time through both changes.
    struct Case {
        const char* expression;
        const char* from;
        int count;
        const char* last;
    };
    const Case cases[] = {
        // Spring: 23 real hours, 02:00 and 02:30 do not exist → 46 runs.
        {"*/30 * * * *", "2024-03-30 22:59:00", 46, "2024-03-31 21:30:00"},
        // Autumn: 25 real hours, 02:00 and 02:30 run twice → 50 runs.
        {"*/30 * * * *", "2024-10-26 21:59:00", 50, "2024-10-27 22:30:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        auto s = parseCron(c.expression, zone("Europe/Berlin"));
        ASSERT_TRUE(s);
        // 22:59 UTC is 23:59 local on the eve, so the first run is local midnight.
        CronTime t = utc(c.from);
        CronTime prev = t;
        for (int i = 0; i < c.count; ++i) {
            t = s->next(t);
            // Times must strictly increase, even through the doubled autumn hour, where local
            // times repeat.
            EXPECT_GT(t, prev);
            prev = t;
        }
        EXPECT_EQ(utcText(t), c.last);
        // `substr(11)` drops "YYYY-MM-DD ", leaving the local clock time. The run after the day's
        // last one must be the next local midnight, which shows the walk ended exactly on the
        // day's last run.
        EXPECT_EQ(formatCronTime(s->next(t), zone("Europe/Berlin")).substr(11), "00:00:00");
    }
}

// Each message is compared in full, so any change to its wording breaks these rows. A leading
// minus is read as a range's hyphen with an empty start, so "-1" fails on an empty number.
TEST(CronParse, RejectedExpressions) {
    struct Case {
        const char* expression;
        const char* message;
    };
    const Case cases[] = {
        {"", "empty spec string"},
        {"   \t ", "empty spec string"},
        {"@daily", "parser does not accept descriptors: @daily"},
        {"@every 5m", "parser does not accept descriptors: @every 5m"},
        {"TZ=UTC @hourly", "parser does not accept descriptors: @hourly"},
        {"0 0 * *", "expected exactly 5 fields, found 4: 0 0 * *"},
        {"0 0 0 * * *", "expected exactly 5 fields, found 6: 0 0 0 * * *"},
        {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
        {"0 0 * * 1-7", "end of range (7) above maximum (6): 1-7"},
        {"60 * * * *", "end of range (60) above maximum (59): 60"},
        {"* 24 * * *", "end of range (24) above maximum (23): 24"},
        {"* * 32 * *", "end of range (32) above maximum (31): 32"},
        {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
        {"* * * 0 *", "beginning of range (0) below minimum (1): 0"},
        {"* * * 13 *", "end of range (13) above maximum (12): 13"},
        {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
        {"* * * * sat-mon", "beginning of range (6) beyond end of range (1): sat-mon"},
        {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
        {"1/2/3 * * * *", "too many slashes: 1/2/3"},
        {"*/0 * * * *", "step of range should be a positive number: */0"},
        {"*/-1 * * * *", "step of range should be a positive number: */-1"},
        {"*/x * * * *", "failed to parse int from x: invalid syntax"},
        {"a * * * *", "failed to parse int from a: invalid syntax"},
        {"1,,2 * * * *", "failed to parse int from : invalid syntax"},
        {"-1 * * * *", "failed to parse int from : invalid syntax"},
        {"*-5 * * * *", "failed to parse int from *: invalid syntax"},
        {"* * * JANUARY *", "failed to parse int from JANUARY: invalid syntax"},
        {"0 0 * * MON<script>", "failed to parse int from MON<script>: invalid syntax"},
        {"0 0 * * ПН", "failed to parse int from ПН: invalid syntax"},
        {"99999999999 * * * *", "failed to parse int from 99999999999: value out of range"},
        // Values at and beyond the ends of int.
        {"2147483647 * * * *", "end of range (2147483647) above maximum (59): 2147483647"},
        {"0-2147483647 * * * *", "end of range (2147483647) above maximum (59): 0-2147483647"},
        {"0-2147483647/2147483647 * * * *", "end of range (2147483647) above maximum (59): 0-2147483647/2147483647"},
        {"* * * 1-2147483647/2 *", "end of range (2147483647) above maximum (12): 1-2147483647/2"},
        {"2147483647/2 * * * *", "beginning of range (2147483647) beyond end of range (59): 2147483647/2"},
        {"60/5 * * * *", "beginning of range (60) beyond end of range (59): 60/5"},
        {"0 0 * * 7/1", "beginning of range (7) beyond end of range (6): 7/1"},
        {"0 0 * * sat-7/2147483647", "end of range (7) above maximum (6): sat-7/2147483647"},
        {"0 0 0/2147483647 * *", "beginning of range (0) below minimum (1): 0/2147483647"},
        {"2147483648 * * * *", "failed to parse int from 2147483648: value out of range"},
        {"0-2147483648 * * * *", "failed to parse int from 2147483648: value out of range"},
        {"*/2147483648 * * * *", "failed to parse int from 2147483648: value out of range"},
        {"5/99999999999999999999999 * * * *", "failed to parse int from 99999999999999999999999: value out of range"},
        {"* * * jan-dec/2147483648 *", "failed to parse int from 2147483648: value out of range"},
        // Negative numbers: a minus sign is a range's hyphen, and a step must be positive.
        {"*/-2147483647 * * * *", "step of range should be a positive number: */-2147483647"},
        {"*/-2147483648 * * * *", "step of range should be a positive number: */-2147483648"},
        {"*/-2147483649 * * * *", "failed to parse int from -2147483649: value out of range"},
        {"5/-2147483648 * * * *", "step of range should be a positive number: 5/-2147483648"},
        {"* -2147483648 * * *", "failed to parse int from : invalid syntax"},
        {"1--2 * * * *", "too many hyphens: 1--2"},
        {"TZ=Mars/Olympus 0 0 * * *", "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
        {"CRON_TZ=../../etc/passwd 0 0 * * *",
         "provided bad location ../../etc/passwd: unknown time zone ../../etc/passwd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        // No local zone is needed, since every row must fail.
        auto s = parseCron(c.expression, nullptr);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.message);
    }
}

// Runs of spaces and tabs separate fields, also after a zone prefix. With a null local zone the
// expression is read in UTC, so 9 means 09:00 UTC.
TEST(CronParse, BlanksAroundAndBetweenFieldsAreSeparators) {
    for (const char* expression : {"  0   9 * * *  ", "0\t9 * * *", "TZ=UTC   0 9 * * *"}) {
        SCOPED_TRACE(expression);
        auto s = parseCron(expression, nullptr);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(utcText(s->next(utc("2024-01-01 00:00:00"))), "2024-01-01 09:00:00");
    }
}

// A null zone prints UTC. Berlin in July is UTC+2, so 07:00 UTC prints as 09:00.
TEST(CronFormat, ZeroTimeAndLocalTime) {
    EXPECT_EQ(formatCronTime(kCronZeroTime, zone("Europe/Berlin")), "0001-01-01 00:00:00");
    EXPECT_EQ(formatCronTime(utc("2024-07-01 07:00:00"), zone("Europe/Berlin")), "2024-07-01 09:00:00");
    EXPECT_EQ(formatCronTime(utc("2024-07-01 07:00:00"), nullptr), "2024-07-01 07:00:00");
}

// Counts runs and lets a test wait for a number of them without sleeping.
struct RunLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> runs;

    void add(std::string what) {
        std::lock_guard lock(mutex);
        runs.push_back(std::move(what));
        // Wakes every waiter on every run. Each waiter checks its own count again under the lock.
        changed.notify_all();
    }
    void waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate makes the wait hold until at least `n` runs are logged, even if the thread
        // wakes early.
        changed.wait(lock, [&] { return runs.size() >= n; });
    }
    std::size_t count(const std::string& what) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), what));
    }
};

// IDs count up from 1. A rejected expression takes no ID, and a removed ID is not given out again
// (the third job gets 3 after 1 was removed). Removing an unknown ID changes nothing.
TEST(CronScheduler, EntriesAreAddedListedAndRemoved) {
    TaskGroup tasks;
    SteppedClock clock(utc("2024-01-01 10:00:30"));
    CronScheduler cron(tasks, clock.options());
    auto a = cron.addJob("*/15 * * * *", [] {});
    auto b = cron.addJob("0 0 30 2 *", [] {});
    auto bad = cron.addJob("0 0 * * 7", [] {});
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "end of range (7) above maximum (6): 7");
    EXPECT_EQ(*a, 1);
    EXPECT_EQ(*b, 2);

    auto entries = cron.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(utcText(entries[0].Next), "2024-01-01 10:15:00");
    // An entry that will never run has zero for `Next`.
    EXPECT_EQ(entries[1].Next, kCronZeroTime);
    EXPECT_EQ(entries[0].Prev, kCronZeroTime);

    cron.remove(*a);
    cron.remove(99);
    ASSERT_EQ(cron.entries().size(), 1u);
    EXPECT_EQ(cron.entries()[0].ID, 2);
    EXPECT_EQ(*cron.addJob("* * * * *", [] {}), 3);
    cron.removeAll();
    EXPECT_TRUE(cron.entries().empty());
}

TEST(CronScheduler, DueJobsRunOnTasksOfTheirOwn) {
    TaskGroup tasks;
    SteppedClock clock(utc("2024-01-01 10:00:30"));
    CronScheduler cron(tasks, clock.options());
    RunLog log;
    std::mutex gate;
    // Holding `gate` here makes every slow run block in its second statement until `held` is
    // released.
    std::unique_lock held(gate);  // the slow job waits here until the test lets it go
    int slow = *cron.addJob("* * * * *", [&] {
        log.add("slow");
        std::lock_guard wait(gate);
    });
    int fast = *cron.addJob("* * * * *", [&] { log.add("fast"); });
    ASSERT_TRUE(cron.addJob("0 0 30 2 *", [&] { log.add("never"); }));
    // Three jumps, to 10:01, 10:02 and 10:03. Each runs both every-minute jobs, so six runs in
    // all. After that the clock's wait blocks until `stop` wakes the scheduler.
    clock.budget = 3;
    cron.start();
    // A second `start` must not start a second loop, or the counts below would double.
    cron.start();
    EXPECT_TRUE(cron.running());
    log.waitFor(6);
    // Three minutes passed: each job ran three times, although the slow one never finished.
    EXPECT_EQ(log.count("fast"), 3u);
    // Three slow runs happened although none returned, so each run is a task of its own and the
    // loop never waits for a job.
    EXPECT_EQ(log.count("slow"), 3u);
    EXPECT_EQ(log.count("never"), 0u);
    EXPECT_GE(tasks.running(), 3);  // the slow runs are still going
    cron.stop();
    // A second `stop` has no effect.
    cron.stop();
    EXPECT_FALSE(cron.running());
    EXPECT_EQ(utcText(cron.entry(fast)->Prev), "2024-01-01 10:03:00");
    // `Next` is already computed for the minute after the last run.
    EXPECT_EQ(utcText(cron.entry(fast)->Next), "2024-01-01 10:04:00");
    EXPECT_EQ(utcText(cron.entry(slow)->Prev), "2024-01-01 10:03:00");
    held.unlock();
    // Lets the blocked slow runs finish and joins them before `gate`, `log` and `tasks` go out of
    // scope.
    tasks.wait();
    EXPECT_EQ(tasks.running(), 0);
}

TEST(CronScheduler, JobsMayChangeTheEntriesWhileRunning) {
    TaskGroup tasks;
    SteppedClock clock(utc("2024-01-01 10:00:30"));
    CronScheduler cron(tasks, clock.options());
    RunLog log;
    // Captured by reference because the ID is known only once `addJob` returns. The job first runs
    // after `start`, when `once` is already set.
    int once = 0;
    once = *cron.addJob("* * * * *", [&] {
        // The entry removes itself and adds another from inside its own run, while the scheduler
        // is between waits.
        cron.remove(once);
        ASSERT_TRUE(cron.addJob("*/5 * * * *", [&] { log.add("five"); }));
        log.add("once");
    });
    clock.budget = 2;
    clock.settle = &tasks;
    cron.start();
    log.waitFor(2);
    cron.stop();
    // Joins the job tasks before `log` and `cron` go out of scope.
    tasks.wait();
    EXPECT_EQ(log.count("once"), 1u);
    EXPECT_EQ(log.count("five"), 1u);
    ASSERT_EQ(cron.entries().size(), 1u);
    EXPECT_EQ(utcText(cron.entries()[0].Prev), "2024-01-01 10:05:00");
}

}  // namespace
}  // namespace rivo::automation
