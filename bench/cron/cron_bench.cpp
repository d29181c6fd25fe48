// Usage: rivo_cron_bench [expressions] [latency runs]   (defaults 10000 and 20)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../bench_util.h"
#include "automation/cron.h"
#include "automation/cron_scheduler.h"
#include "common/tasks.h"

using namespace rivo;
using namespace rivo::automation;
using Steady = std::chrono::steady_clock;

namespace {

using rivo::bench::median;

// A reproducible mix: fixed times, steps, weekday and day-of-month rules, names, zones, and
// a share of expressions that never match (each of those scans five years).
std::vector<std::string> expressionMix(int count) {
    std::vector<std::string> out;
    // A linear congruential generator with a fixed seed, so every run builds the same list; the
    // shift by 8 drops the low bits before the modulo.
    unsigned seed = 12345;
    auto rnd = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < count; ++i) {
        // All three values are drawn on every iteration, used or not, and the day stays within
        // 1..28 so it exists in every month.
        const std::string m = std::to_string(rnd(60)), h = std::to_string(rnd(24)), d = std::to_string(1 + rnd(28));
        // i % 10 picks the shape, so each shape makes up about a tenth of the list; case 0 takes
        // one extra draw for its step of 1..30.
        switch (i % 10) {
            case 0: out.push_back("*/" + std::to_string(1 + rnd(30)) + " * * * *"); break;
            case 1: out.push_back(m + " " + h + " * * *"); break;
            case 2: out.push_back(m + " " + h + " * * MON-FRI"); break;
            case 3: out.push_back(m + " " + h + " " + d + " * *"); break;
            case 4: out.push_back(m + " " + h + " 1 jan,Jul *"); break;
            case 5: out.push_back("0 0 13 * FRI"); break;
            case 6: out.push_back("TZ=Europe/Berlin " + m + " " + h + " * * *"); break;
            case 7: out.push_back("*/5 8-18 * * 1-5"); break;
            case 8: out.push_back("CRON_TZ=America/New_York " + m + " 2 * * SUN"); break;
            // Only i % 100 == 9 (i = 9, 109, 209, …) gets 30 February, which never matches; the
            // other ninth cases get stepped minutes and hours.
            default: out.push_back(i % 100 == 9 ? "0 0 30 2 *" : m + "/15 " + h + "/3 * * *"); break;
        }
    }
    return out;
}

void nextOccurrences(int count) {
    const auto specs = expressionMix(count);
    // Passed to every parseCron call below.
    const auto* local = date::locate_zone("Europe/Berlin");
    auto t0 = Steady::now();
    std::vector<CronSchedule> parsed;
    parsed.reserve(specs.size());
    // The result is dereferenced unchecked, so every expression in the mix has to parse.
    for (const auto& s : specs) parsed.push_back(*parseCron(s, local));
    // This parse time also includes the push into the reserved vector.
    const double parseNs = std::chrono::duration<double, std::nano>(Steady::now() - t0).count();

    // Ordinary days, and moments just before both daylight-saving changes of 2024.
    const char* moments[] = {"2024-01-15 10:07:00", "2024-03-31 00:30:00", "2024-10-27 00:30:00",
                             "2024-06-30 23:59:30"};
    for (const char* text : moments) {
        std::istringstream in(text);
        CronTime after;
        in >> date::parse("%Y-%m-%d %H:%M:%S", after);
        std::vector<double> each;
        each.reserve(parsed.size());
        // Summing every result gives the next() calls a used value and lets runs be compared by
        // one printed number.
        std::int64_t checksum = 0;
        auto start = Steady::now();
        for (const auto& s : parsed) {
            // Each sample times only the one next() call; the total below also includes the clock
            // reads and pushes.
            auto a = Steady::now();
            checksum += s.next(after).time_since_epoch().count();
            each.push_back(std::chrono::duration<double, std::nano>(Steady::now() - a).count());
        }
        const double totalMs = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        // The mean converts the total from ms to ns per expression: 10000 expressions in 50 ms
        // give 5000 ns.
        std::printf(
            "next after %s: %d expressions in %.1f ms, per expression mean %.0f ns, median %.0f ns, "
            "max %.0f ns (checksum %lld)\n",
            text, count, totalMs, totalMs * 1e6 / count, median(each), *std::max_element(each.begin(), each.end()),
            static_cast<long long>(checksum));
    }
    std::printf("parse: %d expressions, mean %.0f ns per expression\n", count, parseNs / count);
}

// The scheduler's clock is set just before a whole minute; the real wait is kept, translated
// to the steady clock, so the delay measured is the scheduler's own.
void dueToStart(int runs) {
    std::vector<double> delays;
    for (int i = 0; i < runs; ++i) {
        const auto lead = std::chrono::milliseconds(20);
        // The wall clock starts 20 ms before a whole minute: 2024-01-01 10:01:00 minus 20 ms, i.e.
        // 10:00:59.980.
        const auto base = CronSchedulerOptions::TimePoint{date::sys_days{date::year{2024} / 1 / 1} +
                                                          std::chrono::hours(10) + std::chrono::minutes(1)} -
                          lead;
        const auto steadyBase = Steady::now();
        // Wall time is base plus the steady time elapsed since steadyBase, so the clock runs at
        // real speed from the chosen moment.
        struct ShiftedClock : Clock {
            CronSchedulerOptions::TimePoint base;
            Steady::time_point steadyBase;
            WallTime wallNow() const override {
                return base + std::chrono::duration_cast<WallTime::duration>(Steady::now() - steadyBase);
            }
        } clock;
        clock.base = base;
        clock.steadyBase = steadyBase;
        CronSchedulerOptions o;
        o.clock = &clock;
        // The scheduler's wall deadline is mapped back onto the steady clock: a deadline of
        // 10:01:00 becomes steadyBase + 20 ms.
        o.wait = [=](std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                     std::optional<CronSchedulerOptions::TimePoint> deadline) {
            if (deadline)
                wake.wait_until(lock, steadyBase + (*deadline - base));
            else
                wake.wait(lock);
        };
        o.local = nullptr;
        TaskGroup tasks;
        CronScheduler cron(tasks, o);
        std::mutex m;
        std::condition_variable cv;
        std::optional<Steady::time_point> started;
        (void)cron.addJob("* * * * *", [&] {
            std::lock_guard l(m);
            if (!started) started = Steady::now();
            cv.notify_all();
        });
        cron.start();
        {
            std::unique_lock l(m);
            cv.wait(l, [&] { return started.has_value(); });
        }
        // Stopping and waiting for the tasks before leaving the iteration keeps the job from
        // touching m, cv and started after they go out of scope.
        cron.stop();
        tasks.wait();
        // The delay is measured from steadyBase + lead, the steady moment of the due minute: a
        // start 20.3 ms after steadyBase gives 300 us.
        delays.push_back(std::chrono::duration<double, std::micro>(*started - (steadyBase + lead)).count());
    }
    std::printf("due minute to job start: %d runs, median %.0f us, max %.0f us\n", runs, median(delays),
                *std::max_element(delays.begin(), delays.end()));
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments go through atoi, so a non-numeric argument becomes 0.
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    nextOccurrences(count);
    dueToStart(runs);
    return 0;
}
