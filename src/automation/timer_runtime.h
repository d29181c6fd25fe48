#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "automation/recent_actions.h"
#include "automation/records.h"
#include "common/clock.h"
#include "common/tasks.h"
#include "nx/nx_client.h"
#include "storage/action_history.h"
#include "storage/database.h"

// Running timers: pending events in memory, counted down by a one-second tick. Nothing of
// it survives a restart.
namespace rivo::automation {

// hr × 3600 + min × 60 + sec, kept within 0 .. INT_MAX so that a countdown always ends.
int timerTotalSeconds(int hr, int min, int sec);

// The pending events of all timers, oldest first. One lock guards the list; it is held only
// while the list is read or changed, never across an Nx request or a database statement.
class timerRuntime {
public:
    // Whether some pending event was queued by this timer.
    bool isRunning(std::string_view timerId) const;
    // Drops every pending event of this timer.
    void removeEventsForTimer(std::string_view timerId);
    void addEvent(timerRule t);
    std::vector<timerRule> eventsSnapshot() const;

    // Queues the events of one start of `t` as one step: a running timer is left alone
    // unless it retriggers, which first drops its pending events. Each start group gets an
    // event due at the next tick, each stop group one ending in "_stop" due after the
    // duration. Returns the number of start events queued (0 when ignored).
    int queueStart(const Timer& t, std::string_view logContext);
    // One countdown step: events with a counter of 0 are taken out and returned newest
    // first; every other counter is lowered by one (negative ones keep falling).
    std::vector<timerRule> takeDue();

private:
    bool isRunningLocked(std::string_view timerId) const;

    mutable std::mutex mutex_;
    std::vector<timerRule> events_;
};

// What starting timers and the tick reach: the timer definitions, the Nx server (rule
// groups are applied and the timers' generic events sent through it), the runtime and the
// recent-actions log.
struct TimerRuntimeDeps {
    storage::Database& db;
    nx::NxClient& nx;
    timerRuntime& runtime;
    RecentActions& recentActions;
    storage::HistoryRecorder history{};
    // Where a tick hands due events of unrelated timers and groups to run side by side; without
    // it every due event is handled on the tick's own thread.
    TaskGroup* tasks = nullptr;
};

// Starts the stored timer of that name. An unknown name logs Error "Timer not found" for
// the context "callback", "Timer not found when triggering from schedule" for "schedule",
// and nothing for any other context. Whether the timer exists.
bool enableTimerWithContext(TimerRuntimeDeps& deps, std::string_view timerId, std::string_view logContext);
// Starts, retriggers or ignores a timer (see timerRuntime::queueStart) and sends one "start"
// generic event per start group queued. A timer without a name does nothing.
void enableTimer(TimerRuntimeDeps& deps, const Timer& timerData, std::string_view logContext);
// How many unrelated due events one tick hands to the Nx server at once.
inline constexpr int kTickParallelism = 4;
// One tick: the due events, newest first, each apply their rule group (a "_stop" event first
// sends the "stop" generic event) and are recorded as "Apply Rule Group". Due events that share
// a timer or a rule group are handled one after the other in that order; those that share
// neither go side by side (at most kTickParallelism at once), so that many timers ending
// together end on time. Returns when every due event is handled.
void tickTimers(TimerRuntimeDeps& deps);

bool timerIsRunning(const timerRuntime& runtime, std::string_view timerId);
void addTimerEvent(timerRuntime& runtime, timerRule t);
std::vector<timerRule> queuedTimerRules(const timerRuntime& runtime);

// Ticks handed from a ticker to the tick loop through one slot: a tick that finds the slot
// full is dropped, so at most one tick waits while the loop works.
class TickSlot {
public:
    // Offers a tick; false when it was dropped (the slot was full or closed).
    bool post();
    // Ends the loop at its next wait, even if a tick is waiting.
    void close();
    // Blocks until a tick is taken (true) or the slot is closed (false).
    bool wait();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool closed_ = false;
};

// What the tick loop runs: the work of one tick, and what to stop when it ends (the cron
// scheduler).
struct TimerLoopHooks {
    std::function<void()> tick;
    std::function<void()> onShutdown;
};

// Runs one `tick` per tick taken from `ticks` until the slot is closed, then logs Info
// "Scheduler shutting down due to context cancellation..." and runs `onShutdown`.
void runTimerLoop(TickSlot& ticks, const TimerLoopHooks& hooks);

// Starts two counted tasks: a ticker that posts a tick every `period` of `clock`'s steady time
// until `signal` is cancelled and then closes the slot, and the tick loop over that slot.
void startTimerTicks(TaskGroup& tasks, const ShutdownSignal& signal, TimerLoopHooks hooks,
                     std::chrono::milliseconds period = std::chrono::seconds(1), const Clock& clock = Clock::system());

}  // namespace rivo::automation
