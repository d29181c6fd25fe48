#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// Counted background tasks: `start` runs a function on a thread of its own and counts it
// until it returns; `wait` blocks until none is running.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    void start(std::function<void()> task);
    void wait();
    int running() const;

    // A task that calls `tick` every `period` (first call one period after start) until
    // `signal` is cancelled.
    void startPeriodic(const ShutdownSignal& signal, std::chrono::milliseconds period, std::function<void()> tick);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int running_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace rivo
