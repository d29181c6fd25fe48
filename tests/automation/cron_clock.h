#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "automation/cron_scheduler.h"
#include "common/clock.h"
#include "common/tasks.h"

namespace rivo::testing {

// A scheduler clock stepped by the scheduler's own wait: each wait with a deadline jumps to
// it while the budget lasts, then the wait blocks until the scheduler is woken. With
// `settle`, jobs started earlier finish before the clock moves on. Expressions are read in UTC.
struct SteppedClock : ManualClock {
    int budget = 0;  // set before the scheduler starts; then used by its loop only
    TaskGroup* settle = nullptr;

    explicit SteppedClock(automation::CronTime start) : ManualClock(start) {}

    automation::CronTime now() const { return date::floor<std::chrono::seconds>(wallNow()); }
    void set(automation::CronTime t) { ManualClock::set(t); }

    automation::CronSchedulerOptions options() {
        automation::CronSchedulerOptions o;
        o.clock = this;
        o.wait = [this](std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                        std::optional<automation::CronSchedulerOptions::TimePoint> deadline) {
            if (settle && settle->running() > 0) {
                lock.unlock();
                settle->wait();
                lock.lock();
                return;  // the jobs may have changed the entries
            }
            if (deadline && budget > 0) {
                --budget;
                set(date::floor<std::chrono::seconds>(*deadline));
                return;
            }
            wake.wait(lock);
        };
        o.local = nullptr;
        return o;
    }
};

}  // namespace rivo::testing
