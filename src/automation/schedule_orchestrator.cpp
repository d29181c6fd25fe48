/*
 * Ties a schedule's stored rows to its generic-event rule on the Nx server: creating saves first
 * and then sets up or moves the rule, while deleting removes the rules first and then the rows.
 */
#include "automation/schedule_orchestrator.h"

#include "automation/schedule_store.h"
#include "common/log.h"

namespace rivo::automation {

void createSchedule(const ScheduleDeps& deps, const Schedule& s, std::string_view oldScheduleId) {
    auto db = deps.db.get();
    if (!db) {
        log::error("Error creating schedule", {{"err", "database is closed"}, {"scheduleId", s.ScheduleId}});
        return;
    }
    saveSchedule(*db, s, oldScheduleId);
    // A rename only when an old name was given and differs from the new one; the handler then
    // moves from the old name instead of a new one being added.
    const bool rename = !oldScheduleId.empty() && oldScheduleId != s.ScheduleId;
    if (rename)
        deps.nx.CreateGenericEventHandler(kScheduleEventType, s.ScheduleId, oldScheduleId);
    else
        deps.nx.CreateGenericEventHandler(kScheduleEventType, s.ScheduleId);
}

void deleteSchedule(const ScheduleDeps& deps, std::string_view scheduleId) {
    // This runs before the database check, so the Nx rules are removed even when the database is
    // closed.
    deps.nx.DeleteGenericEventRules(kScheduleEventType, scheduleId);
    auto db = deps.db.get();
    if (!db) {
        log::error("Error deleting schedule", {{"err", "database is closed"}, {"scheduleId", scheduleId}});
        return;
    }
    deleteScheduleRows(*db, scheduleId);
}

}  // namespace rivo::automation
