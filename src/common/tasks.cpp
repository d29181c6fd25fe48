/*
 * Implements the stop signal as a flag guarded by a mutex and woken through a condition variable.
 * The task group is a running count shared with detached threads. start raises the count before
 * creating the thread, and each thread lowers it only after its task and captures are gone, so
 * wait returns once every started task has fully ended.
 */
#include "common/tasks.h"

#include <thread>

namespace rivo {

void ShutdownSignal::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    // Notifying after the lock is released wakes every waitFor and wait caller, and each of them
    // rechecks the flag.
    cv_.notify_all();
}

bool ShutdownSignal::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool ShutdownSignal::waitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
}

void ShutdownSignal::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return cancelled_; });
}

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::start(std::function<void()> task) {
    auto finished = [](State& state) {
        std::lock_guard lock(state.mutex);
        if (--state.running == 0) state.idle.notify_all();
    };
    {
        std::lock_guard lock(state_->mutex);
        // The count rises before the thread exists, so a wait() right after start already sees the
        // task; if creating the thread throws, the catch undoes the count.
        ++state_->running;
    }
    try {
        std::thread([state = state_, task = std::move(task), finished]() mutable {
            task();
            // What the task holds goes before the count drops, so a returned wait() means
            // nothing of it is left.
            task = nullptr;
            finished(*state);
        }).detach();
    } catch (...) {
        finished(*state_);
        throw;
    }
}

void TaskGroup::wait() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
}

int TaskGroup::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

void TaskGroup::startPeriodic(const ShutdownSignal& signal, std::chrono::milliseconds period,
                              std::function<void()> tick) {
    // The signal is held by reference and must outlive the task; waitFor returning false means the
    // period passed without cancellation, so tick runs.
    start([&signal, period, tick = std::move(tick)] {
        while (!signal.waitFor(period)) tick();
    });
}

}  // namespace rivo
