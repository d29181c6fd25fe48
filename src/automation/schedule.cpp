/*
 * Runs stored schedules through a cron scheduler and applies their targets when they fire. Loading
 * reads every schedule and replaces all cron jobs. When a job fires, it re-reads the current skip
 * count and decrements it instead of running while it is positive. Otherwise it re-reads the
 * schedule by id and applies it. Applying sends a generic event to the Nx server, fires the
 * targets, and records the outcome both as a recent action and in history.
 */
#include "automation/schedule.h"

#include <utility>

#include "automation/schedule_orchestrator.h"
#include "automation/schedule_store.h"
#include "common/log.h"
#include "storage/setting_keys.h"

namespace rivo::automation {

namespace {

// A span of time as hours, minutes and seconds, "72h0m0s".
std::string durationText(std::chrono::seconds d) {
    const auto total = d.count();
    // The magnitude keeps the division and remainders non-negative: -90 seconds gives "-0h1m30s".
    const auto magnitude = total < 0 ? -total : total;
    return std::string(total < 0 ? "-" : "") + std::to_string(magnitude / 3600) + "h" +
           std::to_string(magnitude % 3600 / 60) + "m" + std::to_string(magnitude % 60) + "s";
}

// The recent-action entry of an execution: "Apply Targets" with the targets, or, for a
// schedule without included targets, "NX Generic Event" with the event's source.
std::pair<std::string, std::string> scheduleRecentActionFields(const Schedule& s) {
    // Only included targets are listed, so an empty string means the schedule fires no target.
    std::string targets = getScheduleActions(s);
    if (!targets.empty()) return {"Apply Targets", std::move(targets)};
    return {"NX Generic Event", "execute (source: _rivo_generic_event_" + s.ScheduleId + ")"};
}

}  // namespace

std::string getScheduleActions(const Schedule& s) {
    std::string out;
    for (const auto& t : s.Targets) {
        // Excluded targets are skipped. Two included targets give "rulegroup:A, timer:B".
        if (!t.Include) continue;
        if (!out.empty()) out += ", ";
        out += t.TargetType + ":" + t.TargetId;
    }
    return out;
}

// Only logs. It computes the next run and the scheduled time for three fixed expressions and never
// touches stored schedules.
void testScheduledTimeCalculation(CronTime now, const date::time_zone* local) {
    log::debug("Testing scheduled time calculation");
    struct Sample {
        const char* msg;
        const char* expr;
        int skip;
    };
    const Sample samples[] = {{"Daily 9 AM, skip 0", "0 9 * * *", 0},
                              {"Daily 9 AM, skip 3", "0 9 * * *", 3},
                              {"Every 15 min, skip 2", "*/15 * * * *", 2}};
    for (const auto& s : samples) {
        auto next = NextCronRun(s.expr, now, local);
        auto at = ScheduledTime(s.expr, s.skip, now, local);
        // A sample whose times cannot be computed is skipped.
        if (!next || !at) continue;
        const std::string nextRun = formatCronTime(*next, local), scheduledTime = formatCronTime(*at, local);
        // With no skip the two times are compared; with a skip, the gap between them is logged as
        // a duration.
        if (s.skip == 0)
            log::debug(s.msg, {{"nextRun", nextRun}, {"scheduledTime", scheduledTime}, {"same", *next == *at}});
        else
            log::debug(
                s.msg,
                {{"nextRun", nextRun}, {"scheduledTime", scheduledTime}, {"difference", durationText(*at - *next)}});
    }
}

ScheduleService::ScheduleService(ScheduleDeps deps, TaskGroup& tasks, CronSchedulerOptions cron)
    : deps_(std::move(deps)), cron_(tasks, std::move(cron)) {}

// Schedule times are computed from the scheduler's own clock, floored to whole seconds.
CronTime ScheduleService::now() const { return date::floor<std::chrono::seconds>(cron_.options().clock->wallNow()); }

void ScheduleService::startScheduler() {
    cron_.start();
    loadSchedulesFromDatabase();
}

void ScheduleService::stopScheduler() { cron_.stop(); }

Schedule ScheduleService::getSchedule(std::string_view scheduleId) const {
    auto db = deps_.db.get();
    // Without a database an empty schedule is returned, and applyScheduleNow treats its empty id
    // as not found.
    if (!db) return {};
    return automation::getSchedule(*db, scheduleId, now(), localZone());
}

std::vector<Schedule> ScheduleService::getSchedules() const {
    auto db = deps_.db.get();
    if (!db) return {};
    return automation::getSchedules(*db, now(), localZone());
}

void ScheduleService::loadSchedulesFromDatabase() {
    // The load lock keeps two loads from interleaving their removeAll and addJob calls.
    std::lock_guard lock(loadMutex_);
    const std::string debug = deps_.settings.getSetting(storage::keys::kDebug);
    if (debug == "true" || debug == "debug") testScheduledTimeCalculation(now(), localZone());
    const auto schedules = getSchedules();
    // The schedules are read first, then every job is removed before re-adding, so a reload
    // replaces jobs instead of duplicating them.
    cron_.removeAll();
    for (const auto& s : schedules) addScheduleToScheduler(s);
}

void ScheduleService::addScheduleToScheduler(const Schedule& s) {
    // The job captures this service and a copy of the schedule; when it runs, executeSchedule uses
    // only the copy's id.
    auto id = cron_.addJob(s.CronString, [this, s] { executeSchedule(s); });
    // An expression the scheduler rejects is logged, and that schedule gets no job.
    if (!id) {
        log::error("Invalid cron string",
                   {{"scheduleId", s.ScheduleId}, {"cronString", s.CronString}, {"err", id.error()}});
        return;
    }
    // If the entry cannot be found, the log shows the zero cron time.
    const auto entry = cron_.entry(*id);
    log::debug("Schedule added to scheduler",
               {{"scheduleId", s.ScheduleId},
                {"nextRun", formatCronTime(entry ? entry->Next : kCronZeroTime, localZone())},
                {"entryID", *id}});
}

void ScheduleService::executeSchedule(const Schedule& s) {
    {
        // The skip lock makes reading and decrementing Skip one step, so two firings cannot both
        // see the same count.
        std::lock_guard lock(skipMutex_);
        auto db = deps_.db.get();
        // Without a database the default schedule has Skip 0, so execution goes on to
        // applyScheduleNow, which reports the schedule as not found.
        const Schedule current = db ? automation::getSchedule(*db, s.ScheduleId, now(), localZone()) : Schedule{};
        if (current.Skip > 0) {
            // Skips are used up one firing at a time: with Skip 2, this run and the next are
            // skipped and the third runs.
            updateScheduleSkip(*db, s.ScheduleId, current.Skip - 1);
            log::debug("Skipping schedule execution",
                       {{"scheduleId", s.ScheduleId}, {"skipRemaining", current.Skip - 1}});
            return;
        }
    }
    // The apply runs outside the lock and reads the schedule again by id.
    applyScheduleNow(s.ScheduleId);
}

void ScheduleService::applyScheduleNow(std::string_view scheduleId, storage::ActionOrigin origin) {
    const Schedule s = getSchedule(scheduleId);
    if (s.ScheduleId.empty()) {
        log::error("Schedule not found", {{"scheduleId", scheduleId}});
        return;
    }
    log::info("Applying schedule actions", {{"scheduleId", scheduleId}});
    // The generic event is sent before the targets fire, whatever their outcome.
    deps_.nx.SendGenericEventNotification(kScheduleEventType, scheduleId, "execute");
    // An origin without a source is treated as a scheduled run and tagged with the schedule id.
    if (origin.Source.empty()) origin = {std::string(storage::kHistorySchedule), s.ScheduleId};
    // The result of firing the targets feeds both the recent-action entry and the history record.
    const bool success = deps_.targets.Fire(s, origin);
    const auto [action, detail] = scheduleRecentActionFields(s);
    deps_.recentActions.logRecentAction(s.ScheduleId, action, detail, success);
    storage::recordHistory(deps_.history, origin, storage::kItemSchedule, action, s.ScheduleId, success);
}

}  // namespace rivo::automation
