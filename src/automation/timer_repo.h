#pragma once

#include <string_view>
#include <vector>

#include "automation/records.h"
#include "storage/database.h"

// Storage of timer definitions: `timer` (one row per timer) and `timerRuleGroup` (one row
// per linked rule group), both keyed by the timer's name. Database errors on these tables
// end the process.
namespace rivo::automation {

// The stored timer with its groups in the database's order; an empty `TimerId` when no
// timer has that name.
Timer getTimer(storage::Database& db, std::string_view timerId);
// Every stored timer with its groups, ordered by name.
std::vector<Timer> getTimers(storage::Database& db);
// Replaces the stored timer in one transaction: the rows of `t.TimerId` (and of a different
// non-empty `oldTimerId`) are deleted, then the timer row and one row per group are written.
void saveTimer(storage::Database& db, const Timer& t, std::string_view oldTimerId = {});
// Deletes the timer row and the group links of `timerId`.
void deleteTimerRows(storage::Database& db, std::string_view timerId);

}  // namespace rivo::automation
