/*
 * Reads and writes timers in the timer and timerRuleGroup tables, with every storage step passed
 * through mustSucceed. A timer is read from its row by readTimer and then given its rule groups by
 * readGroups. Saving and deleting each run in one transaction per call and use deleteRows to clear
 * both tables for a name.
 */
#include "automation/timer_repo.h"

#include <string>

#include "common/storage_guard.h"

namespace rivo::automation {
namespace {

void readGroups(storage::Database& db, Timer& t) {
    auto stmt = mustSucceed(db.prepare("SELECT ruleGroup, start, stop FROM timerRuleGroup WHERE timerId = ?;"),
                            "get timer rule groups");
    stmt.bind(1, t.TimerId);
    while (mustSucceed(stmt.step(), "get timer rule groups")) {
        TimerRuleGroup g;
        g.RuleGroup = stmt.columnText(0);
        // A rule group's ID is its rule group name.
        g.ID = g.RuleGroup;
        // Flags are stored as integers; any nonzero value is true.
        g.Start = stmt.columnInt64(1) != 0;
        g.Stop = stmt.columnInt64(2) != 0;
        t.RulesGroups.push_back(std::move(g));
    }
}

// The timer of the current row of a "SELECT timerId, hr, min, sec, retrigger" statement.
Timer readTimer(storage::Statement& stmt) {
    Timer t;
    t.TimerId = stmt.columnText(0);
    t.Hr = static_cast<int>(stmt.columnInt64(1));
    t.Min = static_cast<int>(stmt.columnInt64(2));
    t.Sec = static_cast<int>(stmt.columnInt64(3));
    t.Retrigger = stmt.columnInt64(4) != 0;
    return t;
}

void deleteRows(storage::Transaction& tx, std::string_view timerId) {
    for (storage::Sql sql : {storage::Sql("DELETE FROM timer WHERE timerId = ?;"),
                             storage::Sql("DELETE FROM timerRuleGroup WHERE timerId = ?;")}) {
        auto stmt = mustSucceed(tx.prepare(sql), "delete timer rows");
        stmt.bind(1, timerId);
        mustSucceed(stmt.run(), "delete timer rows");
    }
}

}  // namespace

Timer getTimer(storage::Database& db, std::string_view timerId) {
    auto stmt = mustSucceed(db.prepare("SELECT timerId, hr, min, sec, retrigger FROM timer WHERE timerId = ? LIMIT 1;"),
                            "get timer");
    stmt.bind(1, timerId);
    // No row gives a default Timer whose TimerId is empty, which the timer target kind uses to
    // detect an unknown name.
    if (!mustSucceed(stmt.step(), "get timer")) return {};
    Timer t = readTimer(stmt);
    readGroups(db, t);
    return t;
}

std::vector<Timer> getTimers(storage::Database& db) {
    auto stmt =
        mustSucceed(db.prepare("SELECT timerId, hr, min, sec, retrigger FROM timer ORDER BY timerId;"), "get timers");
    std::vector<Timer> timers;
    while (mustSucceed(stmt.step(), "get timers")) timers.push_back(readTimer(stmt));
    for (auto& t : timers) readGroups(db, t);
    return timers;
}

void saveTimer(storage::Database& db, const Timer& t, std::string_view oldTimerId) {
    auto tx = mustSucceed(db.begin(), "save timer");
    // On a rename the old name's rows are deleted too, so the timer does not remain under its
    // former name.
    if (!oldTimerId.empty() && oldTimerId != t.TimerId) deleteRows(tx, oldTimerId);
    deleteRows(tx, t.TimerId);

    auto timer = mustSucceed(tx.prepare("INSERT INTO timer (timerId, hr, min, sec, retrigger) VALUES (?, ?, ?, ?, ?);"),
                             "save timer");
    timer.bind(1, t.TimerId).bind(2, t.Hr).bind(3, t.Min).bind(4, t.Sec).bind(5, t.Retrigger);
    mustSucceed(timer.run(), "save timer");

    auto group = mustSucceed(
        tx.prepare("INSERT INTO timerRuleGroup (timerId, ruleGroup, start, stop) VALUES (?, ?, ?, ?);"), "save timer");
    for (const auto& g : t.RulesGroups) {
        group.reset();
        group.bind(1, t.TimerId).bind(2, g.RuleGroup).bind(3, g.Start).bind(4, g.Stop);
        mustSucceed(group.run(), "save timer");
    }
    mustSucceed(tx.commit(), "save timer");
}

void deleteTimerRows(storage::Database& db, std::string_view timerId) {
    auto tx = mustSucceed(db.begin(), "delete timer rows");
    // The timer row and its rule groups are deleted together in one transaction.
    deleteRows(tx, timerId);
    mustSucceed(tx.commit(), "delete timer rows");
}

}  // namespace rivo::automation
