#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/cron.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/tasks.h"

namespace rivo::automation {

// The clock, the wait and the local zone of a CronScheduler; tests step the clock by hand.
struct CronSchedulerOptions {
    using TimePoint = std::chrono::system_clock::time_point;
    // Blocks with `lock` held on `wake` until `deadline` (none: until woken) or a wake-up.
    using Wait = std::function<void(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                                    std::optional<TimePoint> deadline)>;

    const Clock* clock = &Clock::system();
    Wait wait = [](std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   std::optional<TimePoint> deadline) {
        if (deadline)
            wake.wait_until(lock, *deadline);
        else
            wake.wait(lock);
    };
    // The zone of expressions without a "TZ=" prefix; none stands for the host's zone, looked
    // up when the first expression is added (the lookup walks the zone folder, which a
    // scheduler made long before its first entry should not wait for).
    const date::time_zone* local = nullptr;
};

// Runs jobs at the occurrences of their cron expressions. While started, one thread waits
// for the earliest due entry; each due job then runs on a task of its own in `tasks`, so
// jobs overlap each other and are counted in the shutdown wait. Entries can be added and
// removed at any time, also from jobs. An entry whose expression has no occurrence never runs.
class CronScheduler {
public:
    using Job = std::function<void()>;
    using TimePoint = CronSchedulerOptions::TimePoint;
    using Options = CronSchedulerOptions;

    struct Entry {
        int ID = 0;
        CronTime Next = kCronZeroTime;  // next run; the zero time when there is none
        CronTime Prev = kCronZeroTime;  // last run; the zero time before the first
    };

    explicit CronScheduler(TaskGroup& tasks, Options options = {});
    // Stops the loop; jobs already started keep running in `tasks`.
    ~CronScheduler();
    CronScheduler(const CronScheduler&) = delete;
    CronScheduler& operator=(const CronScheduler&) = delete;

    // Adds a job for an expression and returns its entry id (ids start at 1 and are never
    // reused); a rejected expression returns the parser's error.
    [[nodiscard]] Result<int> addJob(std::string_view expression, Job job);
    int addJob(const CronSchedule& schedule, Job job);
    // Removes an entry; an unknown id is ignored. A run already started goes on.
    void remove(int id);
    void removeAll();
    // The entries in the order they were added.
    std::vector<Entry> entries() const;
    // The entry of that id, if it exists.
    std::optional<Entry> entry(int id) const;

    // Starts the loop (a second start is ignored); the next runs are counted from now.
    void start();
    // Ends the loop and waits for it; started jobs are not waited for.
    void stop();
    bool running() const;

    const Options& options() const { return options_; }

private:
    struct Item {
        Entry entry;
        CronSchedule schedule;
        Job job;
    };

    void run();
    CronTime nowSeconds() const;

    TaskGroup& tasks_;
    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> items_;
    int nextId_ = 1;
    bool running_ = false;
    std::thread loop_;
};

}  // namespace rivo::automation
