#include "automation/timer_orchestrator.h"

#include "automation/schedule_targets.h"
#include "automation/timer_repo.h"
#include "common/log.h"

namespace rivo::automation {

void createTimer(TimerDeps& deps, const Timer& t, std::string_view oldTimerId) {
    const bool rename = !oldTimerId.empty() && oldTimerId != t.TimerId;
    if (rename) {
        log::debug("Timer rename operation", {{"oldTimerId", oldTimerId}, {"newTimerId", t.TimerId}});
        ScheduleTargetModule{}.RewriteIDs(deps.db, kTargetTimer, oldTimerId, t.TimerId);
    }
    saveTimer(deps.db, t, oldTimerId);
    deps.nx.CreateGenericEventHandler(kTimerEventType, t.TimerId, rename ? oldTimerId : std::string_view());
    if (rename) deps.nx.UpdateSoftTriggerRules(oldTimerId, t.TimerId, kTimerSoftTriggerModule);
}

void deleteTimer(TimerDeps& deps, std::string_view timerId) {
    deps.nx.DeleteGenericEventRules(kTimerEventType, timerId);
    deps.nx.DeleteSoftTriggerRules(timerId);
    if (Status st = ScheduleTargetModule{}.DeleteTargets(deps.db, kTargetTimer, timerId); !st) {
        log::error("Error deleting schedule targets for timer", {{"err", st.error()}, {"timerId", timerId}});
    }
    deleteTimerRows(deps.db, timerId);
}

}  // namespace rivo::automation
