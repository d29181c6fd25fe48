// Timer accuracy: N timers (default 100), each with a stop group of its own of R rules (default
// 5), run by the program's one-second tick loop against the simulator at 6.4. A timer is due at
// T = its start + its duration; its stop group counts as applied when the history entry that
// follows the Nx answer is written. The goal is every stop group within [T, T + 1.1 s].
//   Round 1: all N started at once with the same duration, so that all fall due in one tick.
//   Round 2: N started at random moments over 3 s, with durations of 1 to 3 s.
// Beside them, as the peer from the same run: one stop group applied directly (the work a tick
// does for one timer, without the wait for the tick).
// Usage: rivo_timer_bench [timers=100] [rules=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_nx.h"
#include "../bench_util.h"
#include "automation/profile_enable.h"
#include "automation/profile_store.h"
#include "automation/recent_actions.h"
#include "automation/timer_repo.h"
#include "automation/timer_runtime.h"
#include "common/log.h"
#include "common/tasks.h"
#include "nx/nx_client.h"
#include "nx/rule_mirror.h"
#include "storage/action_history.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"

namespace {

using rivo::bench::Clock;
using rivo::bench::median;
using rivo::bench::millisSince;

// "<prefix><n>", appended rather than added: g++ 12 warns (falsely) about "x" + std::string.
std::string numbered(const char* prefix, int n) {
    std::string name = prefix;
    name += std::to_string(n);
    return name;
}

struct Lateness {
    std::vector<double> millis;  // applied − due, per timer
    int missing = 0;
};

void report(const char* round, const Lateness& l, double peerMs) {
    std::vector<double> v = l.millis;
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        std::printf("%s: nothing applied (%d missing)\n", round, l.missing);
        return;
    }
    const auto within = std::count_if(v.begin(), v.end(), [](double ms) { return ms >= 0 && ms <= 1100; });
    const double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    const double serial = peerMs * static_cast<double>(v.size());
    std::printf(
        "%s: %zu applied, %d missing; applied − due: min %.0f / median %.0f / p99 %.0f / max %.0f ms; "
        "%ld of %zu within [T, T + 1.1 s]; the spread min…max %.0f ms against %zu direct applies one after "
        "another %.0f ms (ratio %.2f)\n",
        round, v.size(), l.missing, v.front(), median(v), p99, v.back(), static_cast<long>(within),
        v.size() + static_cast<std::size_t>(l.missing), v.back() - v.front(), v.size(), serial,
        (v.back() - v.front()) / serial);
}

}  // namespace

int main(int argc, char** argv) {
    const int timers = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rules = argc > 2 ? std::atoi(argv[2]) : 5;
    if (timers <= 0 || rules <= 0) {
        std::fprintf(stderr, "usage: %s [timers] [rules]\n", argv[0]);
        return 2;
    }
    rivo::log::setLevel(rivo::log::Level::Error);
    rivo::testing::TempDir dir;
    auto db = rivo::bench::openBenchDatabase(dir / "bench.db");
    rivo::bench::SimulatedNx nx(db);
    auto& client = nx.client;
    auto& settings = nx.settings;
    settings.createSetting("recentActionsLogging", "true");

    // Timer i stops group i, whose rules are i*R … i*R+R−1. Their event is not "generic": the
    // stop events would set off every rule.
    for (int t = 0; t < timers; ++t) {
        rivo::automation::Profile group;
        group.ProfileId = numbered("Stop", t);
        for (int r = 0; r < rules; ++r)
            nx.addMember(group, rivo::bench::bracedRuleId("c0000000", t * rules + r), "timer bench rule", "motion",
                         r % 2 == 0);
        rivo::automation::saveProfile(*db, group);
        rivo::automation::saveTimer(
            *db,
            {.TimerId = numbered("T", t), .Sec = 2, .RulesGroups = {{group.ProfileId, group.ProfileId, false, true}}});
    }
    nx.refreshMirror();

    // The peer: one stop group applied directly, median of 20.
    std::vector<double> direct;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        if (!rivo::automation::enableProfile(*db, client, "Stop0").AllOK()) {
            std::fprintf(stderr, "the direct apply failed\n");
            return 1;
        }
        direct.push_back(millisSince(start));
    }
    const double peerMs = median(direct);

    // The time each timer's stop group was applied, from the history entry written after it.
    std::mutex mutex;
    std::map<std::string, Clock::time_point> applied;
    rivo::storage::HistoryRecorder history = [&](rivo::storage::HistoryEntry e) {
        if (e.Source != rivo::storage::kHistoryTimer || !e.Success) return;
        std::lock_guard lock(mutex);
        applied.emplace(e.Actor, Clock::now());
    };
    rivo::automation::timerRuntime runtime;
    rivo::automation::RecentActions recent(settings);
    rivo::ShutdownSignal shutdown;
    rivo::TaskGroup tasks;
    rivo::automation::TimerRuntimeDeps deps{*db, client, runtime, recent, history, &tasks};
    rivo::automation::startTimerTicks(tasks, shutdown,
                                      {.tick = [&] { rivo::automation::tickTimers(deps); }, .onShutdown = {}});

    auto runRound = [&](const std::vector<double>& offsetsSeconds, const std::vector<int>& durations) {
        {
            std::lock_guard lock(mutex);
            applied.clear();
        }
        std::map<std::string, Clock::time_point> due;
        std::vector<int> order(offsetsSeconds.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return offsetsSeconds[a] < offsetsSeconds[b]; });
        const auto begin = Clock::now();
        for (int t : order) {
            std::this_thread::sleep_until(
                begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offsetsSeconds[t])));
            rivo::automation::Timer timer = rivo::automation::getTimer(*db, numbered("T", t));
            timer.Sec = durations[t];
            const auto started = Clock::now();
            rivo::automation::enableTimer(deps, timer, "web");
            due.emplace(timer.TimerId, started + std::chrono::seconds(durations[t]));
        }
        std::this_thread::sleep_until(Clock::now() +
                                      std::chrono::seconds(*std::max_element(durations.begin(), durations.end())) +
                                      std::chrono::seconds(3));
        Lateness l;
        std::lock_guard lock(mutex);
        for (const auto& [id, at] : due) {
            auto it = applied.find(id);
            if (it == applied.end())
                ++l.missing;
            else
                l.millis.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
        }
        return l;
    };

    report("all at once, due in one tick", runRound(std::vector<double>(timers, 0.0), std::vector<int>(timers, 2)),
           peerMs);
    std::mt19937 random(7);
    std::vector<double> offsets;
    std::vector<int> durations;
    for (int t = 0; t < timers; ++t) {
        offsets.push_back(std::uniform_real_distribution<double>(0, 3)(random));
        durations.push_back(std::uniform_int_distribution<int>(1, 3)(random));
    }
    report("spread over 3 s, 1 to 3 s each", runRound(offsets, durations), peerMs);
    shutdown.cancel();
    tasks.wait();
    return 0;
}
