#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace rivo {

// The one stop signal of the process. Background tasks wait on it and end once it is
// cancelled; cancelling twice is harmless.
class ShutdownSignal {
public:
    void cancel();
    bool cancelled() const;
    // Waits up to `timeout`; true when the signal was cancelled meanwhile.
    bool waitFor(std::chrono::milliseconds timeout) const;
    // Waits until cancelled.
    void wait() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
};

// The program's one runtime for background work: the cron jobs, the timer tick, the periodic
// refreshes and every later worker run here. `start` runs a function on a thread of its own
// (so no task ever waits behind another) and counts it until it returns; `wait` blocks until
// none is running. A thread is released the moment its task ends, not at `wait`: it runs
// detached and shares only the count with the group, so a process that starts a task a
// minute keeps the same threads and mappings for years.
class TaskGroup {
public:
    TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Waits for the running tasks.
    ~TaskGroup();

    // Counts the task, then runs it on a new thread. Tasks may start tasks; an exception
    // leaving a task ends the process. Throws std::system_error (and counts nothing) when
    // no thread can be made.
    void start(std::function<void()> task);
    // Blocks until no task is running; everything the tasks held is released by then.
    // Must not be called from a task of the group.
    void wait();
    int running() const;

    // A task that calls `tick` every `period` (first call one period after start) until
    // `signal` is cancelled.
    void startPeriodic(const ShutdownSignal& signal, std::chrono::milliseconds period, std::function<void()> tick);

private:
    // The count, shared with the threads: a thread still leaving after its task ended may
    // outlive the group.
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace rivo
