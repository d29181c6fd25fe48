/*
 * Creates the schema and normalises stored rule ids at start-up. The statements in kTables run in
 * order through Database::exec, each with IF NOT EXISTS, so a restart leaves existing tables and
 * their rows untouched. The orFatal helpers turn a failed Result or Status into a call to fatal,
 * and createSchema and the migration route every step through them. The migration reads all rule
 * ids first, then rewrites them and the profile rule references inside one transaction.
 */
#include "storage/schema.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/log.h"

namespace rivo::storage {
namespace {

// The index entry comes after actionHistory, the table it indexes; createTables stops at the first
// entry that fails.
constexpr Sql kTables[] = {
    R"(CREATE TABLE IF NOT EXISTS profile ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "profileID" TEXT NOT NULL, "ruleID" TEXT NOT NULL, "activate" TEXT, "enable" TEXT NOT NULL);)",
    R"(CREATE TABLE IF NOT EXISTS profileState ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "profileName" TEXT NOT NULL, "profileID" TEXT NOT NULL, enabled INTEGER NOT NULL);)",
    R"(CREATE TABLE IF NOT EXISTS settings ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "key" TEXT UNIQUE NOT NULL, "value" TEXT);)",
    R"(CREATE TABLE IF NOT EXISTS servers ("ID" INTEGER UNIQUE, "endpoint" TEXT NOT NULL, "name" TEXT, "OS" TEXT, "status" TEXT, "local" INT);)",
    R"(CREATE TABLE IF NOT EXISTS rule (ID TEXT PRIMARY KEY, comment TEXT, eventType TEXT, actionType TEXT, disabled NUMERIC);)",
    R"(CREATE TABLE IF NOT EXISTS lists ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "listName" TEXT NOT NULL, "value" TEXT NOT NULL);)",
    R"(CREATE TABLE IF NOT EXISTS timer ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "timerId" TEXT NOT NULL, "hr" INTEGER NOT NULL, "min" INTEGER NOT NULL, "sec" INTEGER NOT NULL, "retrigger" BOOL NOT NULL);)",
    R"(CREATE TABLE IF NOT EXISTS timerRuleGroup ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "timerId" TEXT NOT NULL, "ruleGroup" TEXT NOT NULL, "start" BOOL NOT NULL, "stop" BOOL NOT NULL);)",
    R"(CREATE TABLE IF NOT EXISTS schedule ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "scheduleId" TEXT NOT NULL, "cronString" TEXT NOT NULL, "skip" INTEGER NOT NULL DEFAULT 0);)",
    R"(CREATE TABLE IF NOT EXISTS scheduleTarget ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "scheduleId" TEXT NOT NULL, "targetType" TEXT NOT NULL, "targetId" TEXT NOT NULL);)",
    R"(CREATE TABLE IF NOT EXISTS userRosterState ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "rosterID" TEXT NOT NULL UNIQUE);)",
    R"(CREATE TABLE IF NOT EXISTS userRosterMember ("ID" INTEGER PRIMARY KEY AUTOINCREMENT, "rosterID" TEXT NOT NULL, "userID" TEXT NOT NULL, "enable" INTEGER NOT NULL, UNIQUE(rosterID, userID));)",
    R"(CREATE TABLE IF NOT EXISTS timelapse (ID INTEGER PRIMARY KEY AUTOINCREMENT, timelapseId TEXT NOT NULL UNIQUE, storageId TEXT NOT NULL, storagePath TEXT NOT NULL, cameras TEXT NOT NULL, createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL);)",
    R"(CREATE TABLE IF NOT EXISTS timelapseArchiveJob (jobId TEXT PRIMARY KEY, timelapseId TEXT NOT NULL, scope TEXT NOT NULL, scopeParams TEXT NOT NULL, options TEXT NOT NULL, bucketLabel TEXT NOT NULL, status TEXT NOT NULL, errorMessage TEXT NOT NULL DEFAULT '', partialPath TEXT NOT NULL DEFAULT '', outputPath TEXT NOT NULL DEFAULT '', scopedBytes INTEGER NOT NULL DEFAULT 0, createdAt TEXT NOT NULL, startedAt TEXT NOT NULL DEFAULT '', completedAt TEXT NOT NULL DEFAULT '');)",
    R"(CREATE TABLE IF NOT EXISTS timelapseExportJob (jobId TEXT PRIMARY KEY, timelapseId TEXT NOT NULL, scope TEXT NOT NULL, scopeParams TEXT NOT NULL, options TEXT NOT NULL, bucketLabel TEXT NOT NULL, status TEXT NOT NULL, errorMessage TEXT NOT NULL DEFAULT '', partialDir TEXT NOT NULL DEFAULT '', cameraOutputs TEXT NOT NULL DEFAULT '[]', estimatedBytes INTEGER NOT NULL DEFAULT 0, createdAt TEXT NOT NULL, startedAt TEXT NOT NULL DEFAULT '', completedAt TEXT NOT NULL DEFAULT '');)",
    // Later tables: added to older databases, which keep everything they hold, at their next start.
    R"(CREATE TABLE IF NOT EXISTS actionHistory (id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, source TEXT NOT NULL, actor TEXT NOT NULL DEFAULT '', item TEXT NOT NULL DEFAULT '', action TEXT NOT NULL, target TEXT NOT NULL DEFAULT '', success INTEGER NOT NULL, failedIds TEXT NOT NULL DEFAULT '');)",
    R"(CREATE INDEX IF NOT EXISTS actionHistoryAt ON actionHistory (at);)",
};

// Recognises the driver's unique failure by its text, lowered so case does not matter, e.g.
// "UNIQUE constraint failed: rule.ID".
bool isUniqueConstraintError(const Error& err) {
    std::string text = err.message();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("unique constraint") != std::string::npos;
}

template <class T>
T orFatal(Result<T> result) {
    if (!result) fatal(result.error().message());
    return std::move(*result);
}

void orFatal(const Status& status) {
    if (!status) fatal(status.error().message());
}

}  // namespace

void dbExec(Database& db, Sql sql) { orFatal(db.exec(sql)); }

void createSchema(Database& db) {
    // WAL is set through whichever pooled connection exec borrows; SQLite stores this mode in the
    // file, so the other connections use it too.
    dbExec(db, "PRAGMA journal_mode=WAL;");
    orFatal(createTables(db));
}

Status createTables(Database& db) {
    for (const Sql& table : kTables) {
        if (auto st = db.exec(table); !st) return st;
    }
    return okStatus();
}

std::string normalizeRuleID(std::string_view id) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    auto first = id.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // Trace: "  {ABC-1}\n" trims to "{ABC-1}", loses one brace at each end to "ABC-1", then lowers
    // to "abc-1"; only one brace per side goes, so "{{x}}" gives "{x}".
    id = id.substr(first, id.find_last_not_of(kBlanks) - first + 1);
    if (id.starts_with('{')) id.remove_prefix(1);
    if (id.ends_with('}')) id.remove_suffix(1);
    std::string out(id);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

void migrateRuleIDsToCanonical(Database& db) {
    Transaction tx = orFatal(db.begin());

    // All ids are read and the select is destroyed at the end of the block before any update, so
    // no row is rewritten while the select still walks the table.
    std::vector<std::string> ids;
    {
        Statement select = orFatal(tx.prepare("SELECT ID FROM rule;"));
        while (orFatal(select.step())) ids.push_back(select.columnText(0));
    }

    std::int64_t count = 0;
    Statement update = orFatal(tx.prepare("UPDATE rule SET ID = ? WHERE ID = ?;"));
    for (const std::string& id : ids) {
        std::string canonical = normalizeRuleID(id);
        // Empty and already-canonical ids are skipped and not counted.
        if (canonical.empty() || canonical == id) continue;
        // reset makes the reused update runnable again after its last run; bindings are cleared,
        // so both are bound afresh.
        update.reset();
        update.bind(1, canonical).bind(2, id);
        if (auto st = update.run(); !st) {
            // A unique clash means a row with the canonical id already exists; any other failure
            // ends the process with the transaction uncommitted.
            if (!isUniqueConstraintError(st.error())) fatal(st.error().message());
            // The canonical row exists already: it wins over this spelling.
            Statement remove = orFatal(tx.prepare("DELETE FROM rule WHERE ID = ?;"));
            remove.bind(1, id);
            orFatal(remove.run());
        }
        // count covers deleted spellings as well as renamed rows.
        count++;
    }

    // Profiles are rewritten in SQL within the same transaction: every brace removed, spaces
    // trimmed, text lowered; NULL and empty ruleIDs stay as they are.
    orFatal(
        tx.exec("UPDATE profile SET ruleID = lower(trim(replace(replace(ruleID, '{', ''), '}', ''))) "
                "WHERE ruleID IS NOT NULL AND ruleID != '';"));
    orFatal(tx.commit());

    // Logged only after the commit, and only when a rule row changed; profile rewrites are not
    // counted.
    if (count > 0) log::debug("Normalized legacy rule IDs in database", {{"count", count}});
}

}  // namespace rivo::storage
