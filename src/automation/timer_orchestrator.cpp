/*
 * Creates and deletes timers across the timer tables, the schedule targets that name them and the
 * Nx server's rules, and builds the schedule target kind that lists, matches and starts timers.
 */
#include "automation/timer_orchestrator.h"

#include "automation/timer_repo.h"
#include "common/log.h"

namespace rivo::automation {

void createTimer(TimerDeps& deps, const Timer& t, std::string_view oldTimerId) {
    const bool rename = !oldTimerId.empty() && oldTimerId != t.TimerId;
    if (rename) {
        log::debug("Timer rename operation", {{"oldTimerId", oldTimerId}, {"newTimerId", t.TimerId}});
        // The targets are renamed before saveTimer, so they already point to the new name once the
        // timer row is written.
        ScheduleTargetModule::RewriteIDs(deps.db, kTargetTimer, oldTimerId, t.TimerId);
    }
    saveTimer(deps.db, t, oldTimerId);
    // Without a rename an empty old name is passed.
    deps.nx.CreateGenericEventHandler(kTimerEventType, t.TimerId, rename ? oldTimerId : std::string_view());
    if (rename) deps.nx.UpdateSoftTriggerRules(oldTimerId, t.TimerId, kTimerSoftTriggerModule);
}

void deleteTimer(TimerDeps& deps, std::string_view timerId) {
    deps.nx.DeleteGenericEventRules(kTimerEventType, timerId);
    deps.nx.DeleteSoftTriggerRules(timerId);
    if (Status st = ScheduleTargetModule::DeleteTargets(deps.db, kTargetTimer, timerId); !st) {
        log::error("Error deleting schedule targets for timer", {{"err", st.error()}, {"timerId", timerId}});
    }
    deleteTimerRows(deps.db, timerId);
}

scheduleTargetAdapter timerScheduleTarget(const storage::DbHandle& db, StartTimer start) {
    return {
        .targetType = std::string(kTargetTimer),
        .listIDs =
            [&db] {
                std::vector<std::string> ids;
                auto current = db.get();
                // With no current database the kind lists no timers.
                if (!current) return ids;
                for (const auto& t : getTimers(*current)) ids.push_back(t.TimerId);
                return ids;
            },
        .matches =
            [&db](std::string_view id) {
                auto current = db.get();
                // A closed database, or an unknown name for which getTimer gives an empty TimerId,
                // is no match.
                return current && !getTimer(*current, id).TimerId.empty();
            },
        .fire =
            [start = std::move(start)](std::string_view targetId, std::string_view scheduleId,
                                       const storage::ActionOrigin& origin) {
                const bool started = start(targetId, origin);
                // This is logged whether or not the start succeeded; the return value carries the
                // outcome.
                log::debug("Triggered timer from schedule", {{"timerId", targetId}, {"scheduleId", scheduleId}});
                return started;
            },
    };
}

}  // namespace rivo::automation
