#include "common/tasks.h"

namespace rivo {

void ShutdownSignal::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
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

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::start(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    ++running_;
    threads_.emplace_back([this, task = std::move(task)] {
        task();
        {
            std::lock_guard inner(mutex_);
            --running_;
        }
        cv_.notify_all();
    });
}

void TaskGroup::wait() {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return running_ == 0; });
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

int TaskGroup::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void TaskGroup::startPeriodic(const ShutdownSignal& signal, std::chrono::milliseconds period,
                              std::function<void()> tick) {
    start([&signal, period, tick = std::move(tick)] {
        while (!signal.waitFor(period)) tick();
    });
}

}  // namespace rivo
