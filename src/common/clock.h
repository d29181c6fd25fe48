#pragma once

#include <atomic>
#include <chrono>

namespace rivo {

// Where the program reads the time: the wall clock (times shown and stored, cron occurrences,
// cookie expiry) and the steady clock (durations, caches, beats). One object serves the whole
// program; a test gives its parts a clock it moves by hand.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime wallNow() const { return std::chrono::system_clock::now(); }
    virtual SteadyTime steadyNow() const { return std::chrono::steady_clock::now(); }

    // The operating system's clocks.
    static const Clock& system() {
        static const Clock clock;
        return clock;
    }
};

// A clock that stands still until it is moved; both of its times move together.
class ManualClock : public Clock {
public:
    explicit ManualClock(WallTime start = WallTime{}) : wall_(start.time_since_epoch()) {}

    WallTime wallNow() const override { return WallTime{wall_.load()}; }
    SteadyTime steadyNow() const override {
        return SteadyTime{std::chrono::duration_cast<SteadyTime::duration>(wall_.load())};
    }
    void set(WallTime t) { wall_ = t.time_since_epoch(); }
    void advance(std::chrono::system_clock::duration d) { wall_ = wall_.load() + d; }

private:
    std::atomic<std::chrono::system_clock::duration> wall_;
};

}  // namespace rivo
