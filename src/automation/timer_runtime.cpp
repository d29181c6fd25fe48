/*
 * Keeps running timers as a mutex-guarded list of countdown events and drives them from a one-slot
 * ticker. queueStart turns one start of a timer into events: start groups are due at once, and
 * stop groups, named with "_stop", are due after the timer's total seconds. Each tick, tickTimers
 * calls takeDue to pull the events that reach zero and lower the rest. It then splits them into
 * chains by shared timer or rule group and applies each chain's groups through the Nx client,
 * spreading chains over up to kTickParallelism threads. startTimerTicks pairs a ticker task that
 * posts into a TickSlot with a loop task that waits on it and runs the tick hook.
 */
#include "automation/timer_runtime.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "automation/profile_enable.h"
#include "automation/timer_orchestrator.h"
#include "automation/timer_repo.h"
#include "common/log.h"

namespace rivo::automation {
namespace {

// Appended to a group name to mark a stop event; dueGroup strips it again, and handleDueEvent uses
// the length difference to tell stop events apart.
constexpr std::string_view kStopEnding = "_stop";

void sendGenericEvent(TimerRuntimeDeps& deps, std::string_view timerId, std::string_view description) {
    deps.nx.SendGenericEventNotification(kTimerEventType, timerId, description);
}

}  // namespace

int timerTotalSeconds(int hr, int min, int sec) {
    // Summing in 64 bits keeps hr × 3600 from overflowing int. For example, hr=1, min=-90, sec=0
    // gives 3600 - 5400 = -1800, which is clamped to 0.
    const std::int64_t total = std::int64_t{hr} * 3600 + std::int64_t{min} * 60 + std::int64_t{sec};
    return static_cast<int>(std::clamp<std::int64_t>(total, 0, INT_MAX));
}

// The caller must already hold mutex_. isRunning and queueStart take the lock first, and
// std::mutex is not recursive, so they cannot call isRunning instead.
bool timerRuntime::isRunningLocked(std::string_view timerId) const {
    return std::any_of(events_.begin(), events_.end(), [&](const timerRule& e) { return e.TimerId == timerId; });
}

bool timerRuntime::isRunning(std::string_view timerId) const {
    std::lock_guard lock(mutex_);
    return isRunningLocked(timerId);
}

void timerRuntime::removeEventsForTimer(std::string_view timerId) {
    std::lock_guard lock(mutex_);
    std::erase_if(events_, [&](const timerRule& e) { return e.TimerId == timerId; });
}

void timerRuntime::addEvent(timerRule t) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(t));
}

std::vector<timerRule> timerRuntime::eventsSnapshot() const {
    std::lock_guard lock(mutex_);
    return events_;
}

int timerRuntime::queueStart(const Timer& t, std::string_view logContext) {
    std::lock_guard lock(mutex_);
    // The check and the retrigger erase happen under the same lock as the pushes, so two
    // concurrent enables of one timer cannot both queue a full set of events.
    if (isRunningLocked(t.TimerId)) {
        if (!t.Retrigger) {
            log::debug("Timer already running and not retriggerable, ignoring enable request",
                       {{"timerId", t.TimerId}, {"context", logContext}});
            return 0;
        }
        log::debug("Retriggering timer", {{"timerId", t.TimerId}, {"context", logContext}});
        // Every pending event of the timer is dropped, including stop events, so the stop
        // countdown restarts from the full duration.
        std::erase_if(events_, [&](const timerRule& e) { return e.TimerId == t.TimerId; });
    }
    const int total = timerTotalSeconds(t.Hr, t.Min, t.Sec);
    int starts = 0;
    for (const auto& g : t.RulesGroups) {
        if (g.Start) {
            // A counter of 0 is taken by the very next takeDue. A stop counter N is lowered on N
            // ticks and taken on tick N+1, so it fires N ticks after the start events.
            events_.push_back({0, g.RuleGroup, t.TimerId, t.Retrigger});
            ++starts;
            log::debug("Added start timer event",
                       {{"timerId", t.TimerId}, {"ruleGroup", g.RuleGroup}, {"seconds", 0}, {"context", logContext}});
        }
        if (g.Stop) {
            events_.push_back({total, g.RuleGroup + std::string(kStopEnding), t.TimerId, t.Retrigger});
            log::debug(
                "Added stop timer event",
                {{"timerId", t.TimerId}, {"ruleGroup", g.RuleGroup}, {"seconds", total}, {"context", logContext}});
        }
    }
    // The count lets enableTimer send its generic events after this lock is released.
    return starts;
}

std::vector<timerRule> timerRuntime::takeDue() {
    std::lock_guard lock(mutex_);
    std::vector<timerRule> due;
    // Walking backwards means erasing index i shifts only elements already visited. This is also
    // why the due list comes out newest first.
    for (std::size_t i = events_.size(); i-- > 0;) {
        timerRule& e = events_[i];
        if (e.Counter == 0) {
            due.push_back(std::move(e));
            events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (e.Counter != INT_MIN) {
            --e.Counter;
        }
    }
    return due;
}

bool enableTimerWithContext(TimerRuntimeDeps& deps, std::string_view timerId, std::string_view logContext) {
    // getTimer signals an unknown name with an empty TimerId rather than an error.
    const Timer t = getTimer(deps.db, timerId);
    if (!t.TimerId.empty()) {
        enableTimer(deps, t, logContext);
        return true;
    }
    if (logContext == "callback") {
        log::error("Timer not found", {{"timerId", timerId}});
    } else if (logContext == "schedule") {
        log::error("Timer not found when triggering from schedule", {{"timerId", timerId}});
    }
    return false;
}

void enableTimer(TimerRuntimeDeps& deps, const Timer& timerData, std::string_view logContext) {
    if (timerData.TimerId.empty()) return;
    const int starts = deps.runtime.queueStart(timerData, logContext);
    // The "start" events go out only after queueStart has returned, so no Nx request runs under
    // the runtime's lock. One is sent per start group queued.
    for (int i = 0; i < starts; ++i) sendGenericEvent(deps, timerData.TimerId, "start");
}

namespace {

// The rule group a due event applies: its RuleID without a "_stop" ending.
std::string_view dueGroup(const timerRule& e) {
    // The result is a view into e.RuleID, for example "Night_stop" → "Night", so it lives only as
    // long as e does.
    std::string_view group = e.RuleID;
    if (group.ends_with(kStopEnding)) group.remove_suffix(kStopEnding.size());
    return group;
}

void handleDueEvent(TimerRuntimeDeps& deps, const timerRule& e) {
    const std::string_view group = dueGroup(e);
    // The lengths differ only when the "_stop" ending was removed, that is, for a stop event.
    if (group.size() != e.RuleID.size()) sendGenericEvent(deps, e.TimerId, "stop");
    const nx::RuleApplyResult result = enableProfile(deps.db, deps.nx, group);
    deps.recentActions.logRecentAction(e.TimerId, storage::kApplyRuleGroupAction, group, result.AllOK());
    storage::recordHistory(deps.history, {std::string(storage::kHistoryTimer), e.TimerId}, storage::kItemRuleGroup,
                           storage::kApplyRuleGroupAction, group, result.AllOK(), result.FailedIDs);
}

// The due events split into chains: events that share a timer or a rule group (directly or
// through others) are in one chain, in their order; different chains have nothing in common.
std::vector<std::vector<const timerRule*>> dueChains(const std::vector<timerRule>& due) {
    // Union-find over indices into due; root follows parents with path halving.
    std::vector<std::size_t> parent(due.size());
    for (std::size_t i = 0; i < due.size(); ++i) parent[i] = i;
    auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::map<std::string, std::size_t, std::less<>> firstOfTimer, firstOfGroup;
    for (std::size_t i = 0; i < due.size(); ++i) {
        for (auto [firsts, key] :
             {std::pair{&firstOfTimer, std::string_view(due[i].TimerId)}, {&firstOfGroup, dueGroup(due[i])}}) {
            // The first index seen for each timer id and each group is kept. A later event with
            // the same key merges its set into that first one's set. For example, [A:g1, B:g1,
            // C:g2] gives the chains {A, B} and {C}.
            auto [it, added] = firsts->emplace(std::string(key), i);
            if (!added) parent[root(i)] = root(it->second);
        }
    }
    std::vector<std::vector<const timerRule*>> chains;
    std::map<std::size_t, std::size_t> chainOfRoot;
    for (std::size_t i = 0; i < due.size(); ++i) {
        // Chains are numbered in the order their first member appears, and each chain keeps its
        // members in due order.
        auto [it, added] = chainOfRoot.emplace(root(i), chains.size());
        if (added) chains.emplace_back();
        chains[it->second].push_back(&due[i]);
    }
    return chains;
}

}  // namespace

void tickTimers(TimerRuntimeDeps& deps) {
    const std::vector<timerRule> due = deps.runtime.takeDue();
    const auto chains = dueChains(due);
    // Each thread claims whole chains through this counter, so the events within a chain stay on
    // one thread and in order.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < chains.size();)
            for (const timerRule* e : chains[i]) handleDueEvent(deps, *e);
    };
    // Helpers from the task runtime take chains beside this thread; the tick ends when the
    // last of them is done.
    std::mutex mutex;
    std::condition_variable done;
    int helping = 0;
    // The current thread works too, hence the minus one. With zero chains this comes to -1, so no
    // helper is started.
    const int helpers = deps.tasks ? std::min<int>(static_cast<int>(chains.size()), kTickParallelism) - 1 : 0;
    for (int h = 0; h < helpers; ++h) {
        {
            std::lock_guard lock(mutex);
            // The count is raised before the task starts, so the final wait cannot see zero before
            // the helper has registered.
            ++helping;
        }
        try {
            // The task captures locals by reference; they stay valid because this function does
            // not return until helping drops back to zero.
            deps.tasks->start([&] {
                work();
                std::lock_guard lock(mutex);
                // Notifying while still holding the lock keeps the waiter from returning and
                // destroying mutex and done before this call finishes with them.
                if (--helping == 0) done.notify_all();
            });
        } catch (const std::system_error&) {
            // No thread to be had: this thread takes the rest.
            std::lock_guard lock(mutex);
            // The count is undone for the helper that never started, and no more are tried; the
            // remaining chains fall to this thread's work loop.
            --helping;
            break;
        }
    }
    work();
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return helping == 0; });
}

bool timerIsRunning(const timerRuntime& runtime, std::string_view timerId) { return runtime.isRunning(timerId); }

void addTimerEvent(timerRuntime& runtime, timerRule t) { runtime.addEvent(std::move(t)); }

std::vector<timerRule> queuedTimerRules(const timerRuntime& runtime) { return runtime.eventsSnapshot(); }

bool TickSlot::post() {
    {
        std::lock_guard lock(mutex_);
        // A full slot drops the tick, so ticks that arrive while the loop is busy collapse into at
        // most one waiting tick.
        if (pending_ || closed_) return false;
        pending_ = true;
    }
    cv_.notify_one();
    return true;
}

void TickSlot::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool TickSlot::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return pending_ || closed_; });
    // closed_ is checked before pending_, so a close wins even when a tick is waiting.
    if (closed_) return false;
    pending_ = false;
    return true;
}

void runTimerLoop(TickSlot& ticks, const TimerLoopHooks& hooks) {
    while (ticks.wait()) {
        if (hooks.tick) hooks.tick();
    }
    log::info("Scheduler shutting down due to context cancellation...");
    if (hooks.onShutdown) hooks.onShutdown();
}

void startTimerTicks(TaskGroup& tasks, const ShutdownSignal& signal, TimerLoopHooks hooks,
                     std::chrono::milliseconds period, const Clock& clock) {
    // Shared ownership keeps the slot alive for whichever task ends last. signal and clock are
    // captured by reference and must outlive both tasks.
    auto slot = std::make_shared<TickSlot>();
    tasks.start([slot, &signal, period, &clock] {
        // Ticks keep to a fixed beat however long posting takes.
        auto next = clock.steadyNow() + period;
        while (!signal.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(next - clock.steadyNow()))) {
            slot->post();
            // The next deadline advances from the previous one, not from the current time, so time
            // spent posting does not push later ticks back.
            next += period;
        }
        // Closing after the ticker stops is what ends runTimerLoop.
        slot->close();
    });
    tasks.start([slot, hooks = std::move(hooks)] { runTimerLoop(*slot, hooks); });
}

}  // namespace rivo::automation
