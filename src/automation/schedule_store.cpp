/*
 * Reads and writes the schedule and scheduleTarget tables. Reads first collect schedule rows, then
 * complete each one with its included targets and with display times computed from its cron
 * expression. Writes run in one transaction that deletes a schedule's rows before inserting the
 * new ones. The shared deleteRows helper runs both deletes on either the database or a transaction
 * and reports failure, so saving can stop before inserting.
 */
#include "automation/schedule_store.h"

#include <algorithm>

#include "common/log.h"

namespace rivo::automation {

namespace {

// The included targets of a schedule, in stored order. A failing query is an error; a row
// that cannot be read is logged and ends the reading.
Result<std::vector<ScheduleTarget>> getScheduleTargets(storage::Database& db, std::string_view scheduleId) {
    auto stmt = db.prepare("SELECT targetType, targetId FROM scheduleTarget WHERE scheduleId = ?;");
    if (!stmt) return stmt.error();
    stmt->bind(1, scheduleId);
    std::vector<ScheduleTarget> targets;
    while (true) {
        auto row = stmt->step();
        if (!row) {
            // An error on the first step fails the whole read; once some targets were read, the
            // partial list is kept and returned.
            if (targets.empty()) return row.error();
            log::error("Error scanning schedule target", {{"err", row.error()}});
            break;
        }
        if (!*row) break;
        // Every stored row becomes an included target, since saveSchedule writes only included
        // targets.
        targets.push_back(newScheduleTarget(stmt->columnText(0), stmt->columnText(1), true));
    }
    return targets;
}

// Completes a schedule read from its row; false when its targets cannot be read.
bool completeSchedule(storage::Database& db, Schedule& s, CronTime now, const date::time_zone* local) {
    enrichScheduleForDisplay(s, now, local);
    auto targets = getScheduleTargets(db, s.ScheduleId);
    if (!targets) {
        log::error("Error getting schedule targets", {{"err", targets.error()}, {"scheduleId", s.ScheduleId}});
        // When its targets cannot be read, the schedule is marked event-only and keeps no targets.
        s.EventOnly = true;
        return false;
    }
    s.Targets = std::move(*targets);
    s.EventOnly = scheduleIsEventOnly(s);
    return true;
}

// Both deletes of one schedule on `conn` (the database or a transaction); false when one failed.
template <class Conn>
bool deleteRows(Conn& conn, std::string_view scheduleId) {
    bool ok = true;
    auto targets = conn.prepare("DELETE FROM scheduleTarget WHERE scheduleId = ?;");
    // A failed prepare becomes the same failing Status as a failed run, so one check covers both.
    Status st = targets ? targets->bind(1, scheduleId).run() : Status(targets.error());
    if (!st) {
        log::error("Error deleting schedule targets", {{"err", st.error()}, {"scheduleId", scheduleId}});
        ok = false;
    }
    // The schedule row is deleted even when the targets delete failed; `ok` records either
    // failure.
    auto row = conn.prepare("DELETE FROM schedule WHERE scheduleId = ?;");
    st = row ? row->bind(1, scheduleId).run() : Status(row.error());
    if (!st) {
        log::error("Error deleting schedule", {{"err", st.error()}, {"scheduleId", scheduleId}});
        ok = false;
    }
    return ok;
}

}  // namespace

bool scheduleHasIncludedTargets(const Schedule& s) {
    return std::any_of(s.Targets.begin(), s.Targets.end(), [](const ScheduleTarget& t) { return t.Include; });
}

bool scheduleIsEventOnly(const Schedule& s) { return !scheduleHasIncludedTargets(s); }

void enrichScheduleForDisplay(Schedule& s, CronTime now, const date::time_zone* local) {
    // Without an expression both display fields stay as they are; otherwise each field is filled
    // only when its own calculation succeeds.
    if (s.CronString.empty()) return;
    if (auto next = NextCronRun(s.CronString, now, local)) s.NextRun = formatCronTime(*next, local);
    if (auto at = ScheduledTime(s.CronString, s.Skip, now, local)) s.ScheduledTime = formatCronTime(*at, local);
}

Schedule getSchedule(storage::Database& db, std::string_view scheduleId, CronTime now, const date::time_zone* local) {
    Schedule s;
    {
        auto stmt = db.prepare("SELECT cronString, skip FROM schedule WHERE scheduleId = ?;");
        // Binding and stepping happen only when prepare succeeded; a prepare error takes the same
        // path as a failed step.
        Result<bool> row = stmt ? stmt->bind(1, scheduleId).step() : Result<bool>(stmt.error());
        if (!row) {
            log::error("Error getting schedule", {{"err", row.error()}, {"scheduleId", scheduleId}});
            return {};
        }
        if (!*row) {
            log::debug("Schedule not found", {{"scheduleId", scheduleId}, {"err", "no schedule of that name"}});
            return {};
        }
        s.ScheduleId = std::string(scheduleId);
        s.CronString = stmt->columnText(0);
        // The skip column is read as a 64-bit integer and narrowed to int.
        s.Skip = static_cast<int>(stmt->columnInt64(1));
    }
    // The result is ignored: a schedule whose targets cannot be read is still returned, with no
    // targets and EventOnly set.
    completeSchedule(db, s, now, local);
    return s;
}

std::vector<Schedule> getSchedules(storage::Database& db, CronTime now, const date::time_zone* local) {
    std::vector<Schedule> rows;
    {
        auto stmt = db.prepare("SELECT scheduleId, cronString, skip FROM schedule ORDER BY scheduleId;");
        if (!stmt) {
            log::error("Error getting schedules", {{"err", stmt.error()}});
            return {};
        }
        while (true) {
            auto row = stmt->step();
            if (!row) {
                // The message tells a failure before any row from one in the middle; either way
                // the rows read so far are kept.
                log::error(rows.empty() ? "Error getting schedules" : "Error scanning schedule",
                           {{"err", row.error()}});
                break;
            }
            if (!*row) break;
            Schedule s;
            s.ScheduleId = stmt->columnText(0);
            s.CronString = stmt->columnText(1);
            s.Skip = static_cast<int>(stmt->columnInt64(2));
            rows.push_back(std::move(s));
        }
    }
    std::vector<Schedule> out;
    // Completion runs only after the listing statement is done, one target query per schedule; a
    // schedule that fails it is dropped from the result.
    for (auto& s : rows)
        if (completeSchedule(db, s, now, local)) out.push_back(std::move(s));
    return out;
}

void saveSchedule(storage::Database& db, const Schedule& s, std::string_view oldScheduleId) {
    auto tx = db.begin();
    if (!tx) {
        log::error("Error creating schedule", {{"err", tx.error()}, {"scheduleId", s.ScheduleId}});
        return;
    }
    bool cleared = true;
    // On a rename the old name's rows are deleted as well, so the schedule is not left under both
    // names.
    if (!oldScheduleId.empty() && oldScheduleId != s.ScheduleId) cleared = deleteRows(*tx, oldScheduleId);
    // deleteRows comes before the && so it always runs, even after the old name's delete failed.
    cleared = deleteRows(*tx, s.ScheduleId) && cleared;
    if (!cleared) return;  // rolled back: the old definition stays whole

    auto insert = tx->prepare("INSERT INTO schedule (scheduleId, cronString, skip) VALUES (?, ?, ?);");
    Status st =
        insert ? insert->bind(1, s.ScheduleId).bind(2, s.CronString).bind(3, s.Skip).run() : Status(insert.error());
    if (!st) {
        log::error("Error creating schedule", {{"err", st.error()}, {"scheduleId", s.ScheduleId}});
        return;
    }
    for (const auto& t : s.Targets) {
        // Excluded targets are not stored; reading them back yields only included ones.
        if (!t.Include) continue;
        auto target = tx->prepare("INSERT INTO scheduleTarget (scheduleId, targetType, targetId) VALUES (?, ?, ?);");
        st = target ? target->bind(1, s.ScheduleId).bind(2, t.TargetType).bind(3, t.TargetId).run()
                    : Status(target.error());
        // A failed target insert is logged and the loop goes on, so the schedule row and its other
        // targets are still committed.
        if (!st) {
            log::error("Error creating schedule target", {{"err", st.error()},
                                                          {"scheduleId", s.ScheduleId},
                                                          {"targetType", t.TargetType},
                                                          {"targetId", t.TargetId}});
        }
    }
    if (Status done = tx->commit(); !done)
        log::error("Error creating schedule", {{"err", done.error()}, {"scheduleId", s.ScheduleId}});
}

void deleteScheduleRows(storage::Database& db, std::string_view scheduleId) {
    auto tx = db.begin();
    if (!tx) {
        log::error("Error deleting schedule", {{"err", tx.error()}, {"scheduleId", scheduleId}});
        return;
    }
    deleteRows(*tx, scheduleId);
    // The commit is attempted whatever deleteRows reported, since its result is not checked here.
    if (Status done = tx->commit(); !done)
        log::error("Error deleting schedule", {{"err", done.error()}, {"scheduleId", scheduleId}});
}

void updateScheduleSkip(storage::Database& db, std::string_view scheduleId, int skip) {
    // Changes only the skip column; an unknown name matches no row.
    auto stmt = db.prepare("UPDATE schedule SET skip = ? WHERE scheduleId = ?;");
    Status st = stmt ? stmt->bind(1, skip).bind(2, scheduleId).run() : Status(stmt.error());
    if (!st) log::error("Error updating schedule skip", {{"err", st.error()}, {"scheduleId", scheduleId}});
}

}  // namespace rivo::automation
