#pragma once

#include <functional>
#include <string_view>

#include "automation/records.h"
#include "automation/schedule_targets.h"
#include "nx/nx_client.h"
#include "storage/database.h"

namespace rivo::automation {

// The event type of a timer's generic events and of its event notification rule.
inline constexpr std::string_view kTimerEventType = "timer";
inline constexpr std::string_view kTimerSoftTriggerModule = "timers";

// What creating, renaming and deleting a timer reaches besides its own tables: the Nx server
// keeps the timer's generic-event rule and its soft-trigger rules.
struct TimerDeps {
    storage::Database& db;
    nx::NxClient& nx;
};

// Saves a timer, new or edited. With a non-empty `oldTimerId` other than `t.TimerId` it is
// a rename: the schedule targets move to the new name before the save, and after it the
// generic-event rule and the soft-trigger rules follow the name.
void createTimer(TimerDeps& deps, const Timer& t, std::string_view oldTimerId = {});

// Removes a timer: its generic-event rule, its soft-trigger rules, its schedule targets
// (an error there is logged and the delete goes on), then its own rows. Events of the timer
// already queued in the runtime stay and run to their end.
void deleteTimer(TimerDeps& deps, std::string_view timerId);

// Starts, retriggers or ignores the stored timer of that name on behalf of `origin`; whether
// the timer exists.
using StartTimer = std::function<bool(std::string_view timerId, const storage::ActionOrigin& origin)>;

// The schedule target kind "timer": the stored timers, matched by exact name, started on behalf
// of the schedule; success when the timer exists (a running one that ignores the start included).
scheduleTargetAdapter timerScheduleTarget(const storage::DbHandle& db, StartTimer start);

}  // namespace rivo::automation
