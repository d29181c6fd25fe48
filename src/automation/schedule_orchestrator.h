#pragma once

#include <string_view>

#include "automation/records.h"
#include "automation/schedule_targets.h"

namespace rivo::automation {

// The item kind of schedules in the Nx generic events and their notification rules.
inline constexpr std::string_view kScheduleEventType = "schedule";

// Saves a schedule, new or edited (a non-empty `oldScheduleId` other than its name is a
// rename), then creates its generic-event rule in the Nx server or moves it from the old name.
void createSchedule(const ScheduleDeps& deps, const Schedule& s, std::string_view oldScheduleId = {});

// Removes a schedule's generic-event rules from the Nx server, then its rows.
void deleteSchedule(const ScheduleDeps& deps, std::string_view scheduleId);

}  // namespace rivo::automation
