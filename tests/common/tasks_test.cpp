#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/tasks.h"

namespace rivo {
namespace {

using namespace std::chrono_literals;

// A door tasks wait at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::size_t mappingCount() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

// Polls `probe` until it is at most `limit` (a thread leaves the kernel's lists a moment after
// its task returned); its last value.
template <class Probe>
std::size_t settlesAtMost(Probe probe, std::size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t value = probe();
    while (value > limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        value = probe();
    }
    return value;
}

// Polls until the group counts `n` tasks; false when that did not happen within 10 s.
bool runningBecomes(const TaskGroup& tasks, int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tasks.running() != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(TaskGroup, ThousandsOfFinishedTasksLeaveThreadsAndMappingsFlat) {
    constexpr int kBurst = 20;  // like twenty schedules due in the same minute
    constexpr int kBursts = 150;
    TaskGroup tasks;
    std::atomic<int> ran{0};
    // Finished tasks are seen through the count only: `wait` is not called between bursts,
    // as the scheduler never calls it while serving.
    auto burst = [&] {
        for (int i = 0; i < kBurst; ++i) tasks.start([&ran] { ran.fetch_add(1); });
        ASSERT_TRUE(runningBecomes(tasks, 0));
    };
    burst();  // the allocator's and the thread library's caches reach their steady size
    const std::size_t threadsBefore = settlesAtMost(threadCount, 1);
    const std::size_t mappingsBefore = mappingCount();

    for (int i = 0; i < kBursts; ++i) burst();

    const std::size_t threadsAfter = settlesAtMost(threadCount, threadsBefore);
    // Allocator arenas and caches for up to a burst's worth of threads may still appear after
    // the first burst; a kept thread would add two mappings each, 6000 in all.
    constexpr std::size_t kSlack = 64;
    const std::size_t mappingsAfter = settlesAtMost(mappingCount, mappingsBefore + kSlack);
    std::cout << "after " << kBurst * kBursts << " tasks: threads " << threadsBefore << " -> " << threadsAfter
              << ", mappings " << mappingsBefore << " -> " << mappingsAfter << '\n';
    EXPECT_EQ(ran.load(), kBurst * (kBursts + 1));
    EXPECT_EQ(threadsAfter, threadsBefore);
    EXPECT_LE(mappingsAfter, mappingsBefore + kSlack);
    tasks.wait();
}

TEST(TaskGroup, WaitReturnsOnlyAfterTheRunningTaskEnded) {
    TaskGroup tasks;
    Gate gate;
    std::atomic<bool> waitReturned{false};
    std::atomic<bool> waitReturnedWhileRunning{false};
    tasks.start([&] {
        gate.pass();
        waitReturnedWhileRunning = waitReturned.load();
    });
    std::thread waiter([&] {
        tasks.wait();
        waitReturned = true;
    });
    // A wait that does not wait returns while the task is held at the gate.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waitReturned.load());
    EXPECT_EQ(tasks.running(), 1);
    gate.open();
    waiter.join();
    EXPECT_TRUE(waitReturned.load());
    EXPECT_FALSE(waitReturnedWhileRunning.load());
    EXPECT_EQ(tasks.running(), 0);
}

TEST(TaskGroup, ATaskStartedByATaskIsCountedAndWaitedFor) {
    TaskGroup tasks;
    Gate gate;
    std::atomic<bool> innerEnded{false};
    tasks.start([&] {
        tasks.start([&] {
            gate.pass();
            std::this_thread::sleep_for(20ms);  // still running when the test calls wait
            innerEnded = true;
        });
    });
    // The outer task has ended; the inner one is counted until it returns.
    ASSERT_TRUE(runningBecomes(tasks, 1));
    gate.open();
    tasks.wait();
    EXPECT_TRUE(innerEnded.load());
    EXPECT_EQ(tasks.running(), 0);
}

TEST(TaskGroup, WhatTasksHeldIsReleasedWhenWaitReturns) {
    TaskGroup tasks;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    for (int i = 0; i < 50; ++i) tasks.start([held] { EXPECT_EQ(*held, 1); });
    held.reset();
    tasks.wait();
    EXPECT_TRUE(watch.expired());
}

TEST(TaskGroup, DestroyedRightAfterItsTasksEnded) {
    // Threads may still be leaving when the group goes; they must not touch it (ASan checks).
    for (int round = 0; round < 200; ++round) {
        auto tasks = std::make_unique<TaskGroup>();
        std::atomic<int> ran{0};
        for (int i = 0; i < 5; ++i) tasks->start([&ran] { ran.fetch_add(1); });
        tasks->wait();
        EXPECT_EQ(ran.load(), 5);
        tasks.reset();
    }
    // And the destructor waits by itself.
    std::atomic<bool> ended{false};
    {
        TaskGroup tasks;
        tasks.start([&ended] {
            std::this_thread::sleep_for(20ms);
            ended = true;
        });
    }
    EXPECT_TRUE(ended.load());
}

TEST(TaskGroup, PeriodicTaskTicksUntilTheSignalIsCancelled) {
    TaskGroup tasks;
    ShutdownSignal signal;
    std::atomic<int> ticks{0};
    tasks.startPeriodic(signal, 1ms, [&] {
        if (++ticks == 3) signal.cancel();
    });
    EXPECT_EQ(tasks.running(), 1);
    tasks.wait();
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_TRUE(signal.cancelled());
}

}  // namespace
}  // namespace rivo
