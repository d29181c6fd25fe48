#pragma once

#include <string_view>
#include <vector>

#include "automation/cron.h"
#include "automation/records.h"
#include "storage/database.h"

// Storage of schedules: `schedule` (name, expression, skip count) and `scheduleTarget`
// (one row per included target). A schedule's name is its identity. Storage errors are
// logged at Error and the operation reports what it could do; they never end the process.
namespace rivo::automation {

// The schedule of that name with its display times (computed at `now`, shown in `local`) and
// targets; an unknown name gives a schedule with an empty `ScheduleId`.
Schedule getSchedule(storage::Database& db, std::string_view scheduleId, CronTime now,
                     const date::time_zone* local = hostTimeZone());
// Every schedule, by name; a schedule whose targets cannot be read is left out.
std::vector<Schedule> getSchedules(storage::Database& db, CronTime now, const date::time_zone* local = hostTimeZone());

// Replaces the stored schedule in one transaction: the rows of `s.ScheduleId` (and of a
// different non-empty `oldScheduleId`) are deleted, then the schedule row and one row per
// included target are written. When the schedule row cannot be written nothing changes.
void saveSchedule(storage::Database& db, const Schedule& s, std::string_view oldScheduleId = {});
// Deletes the targets and the row of a schedule.
void deleteScheduleRows(storage::Database& db, std::string_view scheduleId);
void updateScheduleSkip(storage::Database& db, std::string_view scheduleId, int skip);

// Fills `NextRun` and `ScheduledTime` (local time of `local`, which also evaluates expressions
// without a zone prefix) when the expression parses.
void enrichScheduleForDisplay(Schedule& s, CronTime now, const date::time_zone* local = hostTimeZone());
bool scheduleHasIncludedTargets(const Schedule& s);
bool scheduleIsEventOnly(const Schedule& s);

}  // namespace rivo::automation
