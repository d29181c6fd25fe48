#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "automation/cron.h"
#include "automation/cron_scheduler.h"
#include "automation/records.h"
#include "automation/schedule_targets.h"
#include "common/tasks.h"

// Schedules at run time: one cron entry per stored schedule with a valid expression, the
// skip count, and the execution that sends the generic event and fires the targets.
namespace rivo::automation {

// The included targets as type ":" id, joined with ", ".
std::string getScheduleActions(const Schedule& s);

// Logs, at Debug, the next run and the scheduled time of three sample expressions at `now`
// in `local`.
void testScheduledTimeCalculation(CronTime now, const date::time_zone* local = hostTimeZone());

class ScheduleService {
public:
    // Jobs run on `tasks`; `cron` gives the scheduler its clock, wait and local zone.
    ScheduleService(ScheduleDeps deps, TaskGroup& tasks, CronSchedulerOptions cron = {});
    ScheduleService(const ScheduleService&) = delete;
    ScheduleService& operator=(const ScheduleService&) = delete;

    // At start-up: starts the cron scheduler and registers every stored schedule.
    void startScheduler();
    // At shutdown: stops the cron scheduler. Executions already started go on in the task
    // group, which must be waited for before this object goes away.
    void stopScheduler();

    // Replaces every cron entry by one per stored schedule. Reloads never interleave. With
    // the setting "debug" at "true" or "debug" the time calculation self-check runs first.
    void loadSchedulesFromDatabase();
    // Adds a cron entry that executes the schedule; an invalid expression is logged at Error
    // "Invalid cron string" and the schedule never runs.
    void addScheduleToScheduler(const Schedule& s);
    // One occurrence: while the stored skip count is above 0 it is lowered by one instead
    // (read and lowered as one step for all schedules); otherwise applyScheduleNow.
    void executeSchedule(const Schedule& s);
    // Executes the stored schedule of that name now: the generic event "schedule"/"execute",
    // every included target, and a recent action. The skip count is neither read nor changed.
    // `origin` is who asked for it; the schedule itself when empty.
    void applyScheduleNow(std::string_view scheduleId, storage::ActionOrigin origin = {});

    // The stored schedule with display times; an empty `ScheduleId` when it does not exist.
    Schedule getSchedule(std::string_view scheduleId) const;
    std::vector<Schedule> getSchedules() const;

    const ScheduleDeps& deps() const { return deps_; }
    CronScheduler& cron() { return cron_; }
    // The scheduler's clock, in whole seconds, and its local zone (null: UTC).
    CronTime now() const;
    const date::time_zone* localZone() const { return cron_.options().local; }

private:
    ScheduleDeps deps_;
    CronScheduler cron_;
    std::mutex loadMutex_;
    std::mutex skipMutex_;
};

}  // namespace rivo::automation
