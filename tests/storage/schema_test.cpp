#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/schema.h"
#include "storage/storage_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace rivo::storage {
namespace {

using rivo::testing::columnOf;
using rivo::testing::execOrFail;
using rivo::testing::FreshDatabase;
using rivo::testing::LogCapture;
using rivo::testing::scalarOf;
using rivo::testing::TempDir;

// This regex matches the date and time in the form YYYY/MM/DD HH:MM:SS plus a space, which starts
// every line the fatal paths log.
const char* const kTimestampPrefix = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Creates the var and etc folders and returns the database file path in var and the config file
// path in etc. The config file itself is not created.
StoragePaths pathsIn(const TempDir& dir) {
    std::filesystem::create_directories(dir / "var");
    std::filesystem::create_directories(dir / "etc");
    return {dir / "var" / "vavozaz.db", dir / "etc" / "config.json"};
}

struct TableShape {
    std::string name;
    std::string columns;  // "name TYPE [NOT NULL] [DEFAULT x] [PK]", comma separated
    std::string unique;   // columns of UNIQUE constraints
    // True when the stored CREATE text contains AUTOINCREMENT.
    bool autoincrement;
};

// Describes a table as SQLite sees it, independently of how it was declared.
TableShape describe(Database& db, const std::string& table) {
    TableShape shape{table, "", "", false};
    // Returns one row: each column becomes name and type, plus optional NOT NULL, DEFAULT and PK
    // parts, and the columns are joined with ", ". "notnull" is quoted because it is also an
    // SQLite keyword.
    auto cols = db.prepare(
        "SELECT group_concat(name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END || "
        "CASE WHEN dflt_value IS NOT NULL THEN ' DEFAULT ' || dflt_value ELSE '' END || "
        "CASE WHEN pk THEN ' PK' ELSE '' END, ', ') FROM pragma_table_info(?)");
    EXPECT_TRUE(cols);
    cols->bind(1, table);
    // group_concat over no rows yields NULL, which columnText reads as empty, so an unknown table
    // gets empty columns.
    if (*cols->step()) shape.columns = cols->columnText(0);

    // Only indexes with origin 'u', the ones created by UNIQUE constraints, count. Primary-key and
    // CREATE INDEX indexes are left out. The columns of a multi-column constraint are joined with
    // ",".
    auto unique = db.prepare(
        "SELECT group_concat(ii.name, ',') FROM pragma_index_list(?1) AS il, pragma_index_info(il.name) AS "
        "ii "
        "WHERE il.\"unique\" = 1 AND il.origin = 'u'");
    EXPECT_TRUE(unique);
    unique->bind(1, table);
    if (*unique->step()) shape.unique = unique->columnText(0);

    // AUTOINCREMENT is not reported by table_info, so the stored CREATE text is searched for it.
    auto sql = db.prepare("SELECT instr(sql, 'AUTOINCREMENT') > 0 FROM sqlite_master WHERE name = ?");
    EXPECT_TRUE(sql);
    sql->bind(1, table);
    if (*sql->step()) shape.autoincrement = sql->columnInt64(0) != 0;
    return shape;
}

TEST(Schema, AFreshFolderGetsEveryTableInWalMode) {
    TempDir dir;
    auto paths = pathsIn(dir);
    auto storage = initSQLite(paths);
    ASSERT_TRUE(storage) << storage.error().message();
    auto db = storage->db->get();
    EXPECT_TRUE(std::filesystem::exists(paths.dbFile));
    // WAL mode is recorded in the file itself, and a -wal file sits beside the database while a
    // connection has it open.
    EXPECT_EQ(scalarOf(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_TRUE(std::filesystem::exists(paths.dbFile.string() + "-wal"));

    // Tables are listed in creation order. servers is the odd one: its ID is not a primary key but
    // is covered by a UNIQUE constraint, and it has no AUTOINCREMENT.
    const TableShape want[] = {
        {"profile", "ID INTEGER PK, profileID TEXT NOT NULL, ruleID TEXT NOT NULL, activate TEXT, enable TEXT NOT NULL",
         "", true},
        {"profileState", "ID INTEGER PK, profileName TEXT NOT NULL, profileID TEXT NOT NULL, enabled INTEGER NOT NULL",
         "", true},
        {"settings", "ID INTEGER PK, key TEXT NOT NULL, value TEXT", "key", true},
        {"servers", "ID INTEGER, endpoint TEXT NOT NULL, name TEXT, OS TEXT, status TEXT, local INT", "ID", false},
        {"rule", "ID TEXT PK, comment TEXT, eventType TEXT, actionType TEXT, disabled NUMERIC", "", false},
        {"lists", "ID INTEGER PK, listName TEXT NOT NULL, value TEXT NOT NULL", "", true},
        {"timer",
         "ID INTEGER PK, timerId TEXT NOT NULL, hr INTEGER NOT NULL, min INTEGER NOT NULL, sec INTEGER NOT "
         "NULL, "
         "retrigger BOOL NOT NULL",
         "", true},
        {"timerRuleGroup",
         "ID INTEGER PK, timerId TEXT NOT NULL, ruleGroup TEXT NOT NULL, start BOOL NOT NULL, stop BOOL NOT "
         "NULL",
         "", true},
        {"schedule",
         "ID INTEGER PK, scheduleId TEXT NOT NULL, cronString TEXT NOT NULL, skip INTEGER NOT NULL DEFAULT 0", "",
         true},
        {"scheduleTarget", "ID INTEGER PK, scheduleId TEXT NOT NULL, targetType TEXT NOT NULL, targetId TEXT NOT NULL",
         "", true},
        {"userRosterState", "ID INTEGER PK, rosterID TEXT NOT NULL", "rosterID", true},
        {"userRosterMember", "ID INTEGER PK, rosterID TEXT NOT NULL, userID TEXT NOT NULL, enable INTEGER NOT NULL",
         "rosterID,userID", true},
        {"timelapse",
         "ID INTEGER PK, timelapseId TEXT NOT NULL, storageId TEXT NOT NULL, storagePath TEXT NOT NULL, "
         "cameras TEXT "
         "NOT NULL, createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL",
         "timelapseId", true},
        {"timelapseArchiveJob",
         "jobId TEXT PK, timelapseId TEXT NOT NULL, scope TEXT NOT NULL, scopeParams TEXT NOT NULL, options "
         "TEXT NOT "
         "NULL, bucketLabel TEXT NOT NULL, status TEXT NOT NULL, errorMessage TEXT NOT NULL DEFAULT '', "
         "partialPath "
         "TEXT NOT NULL DEFAULT '', outputPath TEXT NOT NULL DEFAULT '', scopedBytes INTEGER NOT NULL "
         "DEFAULT 0, "
         "createdAt TEXT NOT NULL, startedAt TEXT NOT NULL DEFAULT '', completedAt TEXT NOT NULL DEFAULT ''",
         "", false},
        {"timelapseExportJob",
         "jobId TEXT PK, timelapseId TEXT NOT NULL, scope TEXT NOT NULL, scopeParams TEXT NOT NULL, options "
         "TEXT NOT "
         "NULL, bucketLabel TEXT NOT NULL, status TEXT NOT NULL, errorMessage TEXT NOT NULL DEFAULT '', "
         "partialDir "
         "TEXT NOT NULL DEFAULT '', cameraOutputs TEXT NOT NULL DEFAULT '[]', estimatedBytes INTEGER NOT "
         "NULL DEFAULT "
         "0, createdAt TEXT NOT NULL, startedAt TEXT NOT NULL DEFAULT '', completedAt TEXT NOT NULL DEFAULT "
         "''",
         "", false},
        {"actionHistory",
         "id INTEGER PK, at INTEGER NOT NULL, source TEXT NOT NULL, actor TEXT NOT NULL DEFAULT '', item TEXT NOT "
         "NULL DEFAULT '', action TEXT NOT NULL, target TEXT NOT NULL DEFAULT '', success INTEGER NOT NULL, "
         "failedIds TEXT NOT NULL DEFAULT ''",
         "", true},
    };

    std::vector<std::string> wantNames;
    for (const auto& t : want) wantNames.push_back(t.name);
    // SQLite creates sqlite_sequence for AUTOINCREMENT tables, so it is left out. rowid order
    // follows creation order.
    EXPECT_EQ(columnOf(*db,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                       "ORDER BY rowid"),
              wantNames);
    for (const auto& t : want) {
        SCOPED_TRACE(t.name);
        TableShape got = describe(*db, t.name);
        EXPECT_EQ(got.columns, t.columns);
        EXPECT_EQ(got.unique, t.unique);
        EXPECT_EQ(got.autoincrement, t.autoincrement);
    }
    // The schema has tables and their automatic indexes only, with no views or triggers.
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), "0");
}

TEST(Schema, ASecondStartChangesNothing) {
    TempDir dir;
    auto paths = pathsIn(dir);
    std::vector<std::string> ddl;
    {
        auto first = initSQLite(paths);
        ASSERT_TRUE(first) << first.error().message();
        auto db = first->db->get();
        // This ID is already in canonical lowercase form, so the migration on the second start has
        // nothing to change.
        execOrFail(*db, "INSERT INTO rule (ID) VALUES ('0f1e2d3c-aaaa-bbbb-cccc-123456789abc')");
        execOrFail(*db, "INSERT INTO profile (profileID, ruleID, enable) VALUES ('g', 'x', 'true')");
        ddl = columnOf(*db, "SELECT sql FROM sqlite_master ORDER BY rowid");
        ASSERT_TRUE(db->close());
    }
    LogCapture logs;
    auto second = initSQLite(paths);
    ASSERT_TRUE(second) << second.error().message();
    auto db = second->db->get();
    // The same DDL in the same order shows that no table was dropped or recreated.
    EXPECT_EQ(columnOf(*db, "SELECT sql FROM sqlite_master ORDER BY rowid"), ddl);
    EXPECT_EQ(columnOf(*db, "SELECT ID FROM rule"), std::vector<std::string>{"0f1e2d3c-aaaa-bbbb-cccc-123456789abc"});
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM profile"), "1");
    EXPECT_FALSE(logs.contains("Normalized legacy rule IDs in database"));
}

TEST(NormalizeRuleID, CanonicalForms) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Whitespace is trimmed from both ends first. Then one leading '{' and one trailing '}' are
    // dropped, even unpaired as in the tab case, and ASCII letters are lowercased. Inner spaces
    // stay, so "{ A B }" gives " a b ", and the multi-byte case passes through unchanged.
    const Case cases[] = {
        {" {0F1E2D3C-AAAA-BBBB-CCCC-123456789ABC} ", "0f1e2d3c-aaaa-bbbb-cccc-123456789abc"},
        {"0f1e2d3c-aaaa-bbbb-cccc-123456789abc", "0f1e2d3c-aaaa-bbbb-cccc-123456789abc"},
        {"{}", ""},
        {"   ", ""},
        {"{{x}}", "{x}"},
        {"\t{ABC\n", "abc"},
        {"{ A B }", " a b "},
        {"'; DROP TABLE rule; --", "'; drop table rule; --"},
        {"{\xc3\x9c}", "\xc3\x9c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalizeRuleID(c.in), c.want);
    }
}

// Each test gets a fresh database file through the fixture's db and dir.
class RuleMigration : public FreshDatabase {};

TEST_F(RuleMigration, BringsStoredIdsIntoCanonicalForm) {
    const std::string canon = "0f1e2d3c-aaaa-bbbb-cccc-123456789abc";
    const std::string braced = "{0F1E2D3C-AAAA-BBBB-CCCC-123456789ABC}";
    struct Case {
        const char* name;
        std::vector<std::string> rules, profiles;
        std::vector<std::string> wantRules, wantProfiles;  // rules sorted
        int wantCount;                                     // 0: no record
    };
    // IDs that normalize to one value merge into one rule row, and profile references are
    // rewritten to match. Profile references lose every brace ("{{Y}}" gives "y", "a{b}c" gives
    // "abc"), while rule IDs lose one outer pair. A rule ID whose normal form is empty stays as it
    // is. wantCount counts changed rule IDs: in "several spellings", " {X} " and "{{y}}" change
    // but "z" does not, giving 2.
    const Case cases[] = {
        {"braced duplicate of a canonical row", {braced, canon}, {}, {canon}, {}, 1},
        {"canonical duplicate read first", {canon, braced}, {}, {canon}, {}, 1},
        {"braced only, profile with blanks", {braced}, {"  " + braced + " "}, {canon}, {canon}, 1},
        {"braces only", {"{}"}, {"{}"}, {"{}"}, {""}, 0},
        {"empty profile id untouched", {canon}, {""}, {canon}, {""}, 0},
        {"several spellings", {" {X} ", "{{y}}", "z"}, {"{{Y}}", "a{b}c"}, {"x", "z", "{y}"}, {"y", "abc"}, 2},
        {"hostile id", {"'; DROP TABLE rule; --"}, {}, {"'; drop table rule; --"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied so each case starts from its own rows only.
        execOrFail(*db, "DELETE FROM rule");
        execOrFail(*db, "DELETE FROM profile");
        for (const auto& id : c.rules) {
            auto st = db->prepare("INSERT INTO rule (ID, comment) VALUES (?, 'c')");
            ASSERT_TRUE(st && st->bind(1, id).run());
        }
        for (const auto& id : c.profiles) {
            auto st = db->prepare("INSERT INTO profile (profileID, ruleID, enable) VALUES ('group', ?, 'true')");
            ASSERT_TRUE(st && st->bind(1, id).run());
        }

        LogCapture logs;
        migrateRuleIDsToCanonical(*db);

        EXPECT_EQ(columnOf(*db, "SELECT ID FROM rule ORDER BY ID"), [&] {
            auto sorted = c.wantRules;
            std::sort(sorted.begin(), sorted.end());
            return sorted;
        }());
        EXPECT_EQ(columnOf(*db, "SELECT ruleID FROM profile ORDER BY ID"), c.wantProfiles);
        // Every inserted rule row has comment 'c', so this count shows that the surviving rows
        // kept their other columns.
        EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM rule WHERE comment = 'c'"), std::to_string(c.wantRules.size()));
        if (c.wantCount == 0) {
            EXPECT_FALSE(logs.contains("Normalized legacy rule IDs in database"));
        } else {
            // The log line carries the number of changed rule IDs as count=.
            EXPECT_TRUE(
                logs.contains("msg=\"Normalized legacy rule IDs in database\" count=" + std::to_string(c.wantCount)))
                << logs.all();
        }
    }
}

TEST_F(RuleMigration, AFailureIsFatalAndLeavesTheDatabaseAsItWas) {
    const std::string braced = "{0F1E2D3C-AAAA-BBBB-CCCC-123456789ABC}";
    auto insert = db->prepare("INSERT INTO rule (ID) VALUES (?)");
    ASSERT_TRUE(insert && insert->bind(1, braced).run());
    // Assigning an Error destroys the insert statement and releases what it holds before the child
    // process runs.
    insert = Error("released");
    // The rule row is renamed inside the transaction before the profile statement fails.
    execOrFail(*db, "DROP TABLE profile");

    // The child process works through connections of its own.
    EXPECT_EXIT(migrateRuleIDsToCanonical(**Database::open(dir / "test.db")), ::testing::ExitedWithCode(1),
                std::string(kTimestampPrefix) + "no such table: profile\n$");
    // The parent still sees the braced ID, so the rename the child made did not outlast its
    // failure.
    EXPECT_EQ(columnOf(*db, "SELECT ID FROM rule"), std::vector<std::string>{braced});
}

TEST_F(RuleMigration, DbExecFailureIsFatal) {
    // dbExec ends the process with code 1 and logs one timestamped line with the driver's message.
    // The BOGUS table is never created in the file the parent reads.
    EXPECT_EXIT(dbExec(**Database::open(dir / "test.db"), "CREATE TABLE BOGUS BOGUS"), ::testing::ExitedWithCode(1),
                std::string(kTimestampPrefix) + "near \"BOGUS\": syntax error\n$");
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'BOGUS'"), "0");
}

}  // namespace
}  // namespace rivo::storage
