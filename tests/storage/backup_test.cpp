/*
 * Tests database backup, restore and purge against a live database in a temporary folder, plus the
 * file helpers they rest on. Backups are named by the clock's local time, and a restore accepts
 * only a listed backup name that holds a sound database with a profile table. A restore first
 * saves a pre-restore safety copy, then leaves the live file in WAL mode with the full schema and
 * 4096-byte pages. A refused restore must leave the live file and the backup folder unchanged.
 * Purges delete files by kind of name, and copyFile, renameOrCopyFile and isCrossDeviceRenameError
 * are checked for file modes, error texts and moves across volumes.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/backup.h"
#include "storage/backup_support.h"
#include "storage/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace rivo::storage {
namespace {

namespace fs = std::filesystem;
using rivo::testing::dumpOfFile;
using rivo::testing::execOnFile;
using rivo::testing::fileStampOf;
using rivo::testing::integrityOfFile;
using rivo::testing::LiveDatabase;
using rivo::testing::LogCapture;
using rivo::testing::readFile;
using rivo::testing::rowsOfFile;
using rivo::testing::TempDir;
using rivo::testing::writeFile;

// Every entry of a folder, names sorted.
std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> names;
    // No filtering here: temporary copies, links and folders are listed too, which is how the
    // tests see leftovers.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reports a getBackupFiles error through EXPECT and returns an empty list, so the test goes on and
// fails at its comparison.
std::vector<std::string> listOrFail(const fs::path& dir) {
    auto names = getBackupFiles(dir);
    EXPECT_TRUE(names) << names.error().message();
    return names ? *names : std::vector<std::string>{};
}

using Backups = LiveDatabase;

// After the restore, the live file must match the dump taken at backup time. The state just before
// the restore must survive as a safety copy named with the advanced clock.
TEST_F(Backups, RoundTripRestoresExactlyTheBackupsDataAndKeepsTheStateBefore) {
    setSetting("marker", "at backup");
    ASSERT_TRUE(
        live().exec("INSERT INTO profile (profileID, ruleID, activate, enable) VALUES ('Arm', 'r1', '', 'true');"
                    "INSERT INTO timer (timerId, hr, min, sec, retrigger) VALUES ('Porch', 0, 1, 30, 1);"));
    const std::string atBackup = dumpOfFile(dbFile());

    LogCapture logs;
    // The expected name comes from the clock before the call; the same second gives the same
    // stamp.
    const std::string backupName = "vavozaz_backup_" + fileStampOf(clock.wallNow()) + ".db";
    auto made = backupDatabase(*handle, backupDir, clock);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(listOrFail(backupDir), std::vector<std::string>{backupName});
    EXPECT_TRUE(
        logs.contains("msg=\"Database backup created successfully\" backupPath=" + (backupDir / backupName).string()));
    EXPECT_EQ(integrityOfFile(backupDir / backupName), "ok");
    EXPECT_EQ(dumpOfFile(backupDir / backupName), atBackup);

    // Later changes, a new row in a table and the removal of others.
    setSetting("marker", "after");
    ASSERT_TRUE(
        live().exec("DELETE FROM profile; INSERT INTO timer (timerId, hr, min, sec, retrigger) "
                    "VALUES ('Gate', 1, 0, 0, 0);"));
    const std::string beforeRestore = dumpOfFile(dbFile());

    // One second after the backup, so the safety copy gets a different stamp from the backup.
    clock.advance(std::chrono::seconds(1));
    const std::string safetyName = "pre_restore_backup_" + fileStampOf(clock.wallNow()) + ".db";
    auto restored = restoreDatabase(*handle, backupDir, backupName, clock);
    ASSERT_TRUE(restored) << restored.error().message();

    EXPECT_EQ(dumpOfFile(dbFile()), atBackup);
    EXPECT_EQ(setting("marker"), "at backup");
    // The list is newest first, so the safety copy comes before the backup it was made ahead of.
    EXPECT_EQ(listOrFail(backupDir), (std::vector<std::string>{safetyName, backupName}));
    EXPECT_FALSE(isInstallationBackup(safetyName));
    EXPECT_EQ(dumpOfFile(backupDir / safetyName), beforeRestore);
    EXPECT_TRUE(
        logs.contains("msg=\"Database restored successfully\" backupPath=" + (backupDir / backupName).string()));
    EXPECT_FALSE(logs.contains("Failed to create pre-restore backup"));

    // The live file stays in WAL mode and nothing temporary is left in the folder.
    EXPECT_EQ(rowsOfFile(dbFile(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // Exactly the two backups: no temporary copy or journal companion is left.
    EXPECT_EQ(entriesOf(backupDir), (std::vector<std::string>{safetyName, backupName}));
}

// Four statements held open at once force four pooled connections. After the restore, the same
// four must each read the restored value with the pool size unchanged.
TEST_F(Backups, TheRestoredDataReachesEveryPooledConnection) {
    setSetting("marker", "old");
    ASSERT_TRUE(backupDatabase(*handle, backupDir, clock));
    setSetting("marker", "new");

    // Four connections that have read the current data go back to the pool.
    auto readAtOnce = [this](std::size_t n) {
        std::vector<Statement> open;
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < n; ++i) {
            auto stmt = live().prepare("SELECT value FROM settings WHERE key = 'marker'");
            EXPECT_TRUE(stmt) << stmt.error().message();
            if (!stmt) break;
            auto row = stmt->step();
            EXPECT_TRUE(row && *row);
            seen.push_back(stmt->columnText(0));
            // Keeping each statement alive holds its connection, so the next prepare has to take
            // another one.
            open.push_back(std::move(*stmt));
        }
        return seen;
    };
    EXPECT_EQ(readAtOnce(4), std::vector<std::string>(4, "new"));
    const std::size_t pooled = live().openConnections();
    ASSERT_EQ(pooled, 4u);

    clock.advance(std::chrono::seconds(1));
    auto restored = restoreDatabase(*handle, backupDir, listOrFail(backupDir).back(), clock);
    ASSERT_TRUE(restored) << restored.error().message();

    // The same pooled connections, used at once, all read the restored row.
    EXPECT_EQ(readAtOnce(4), std::vector<std::string>(4, "old"));
    EXPECT_EQ(live().openConnections(), pooled);
}

// Backups in the same second share a name, so the second replaces the first and the one file holds
// the later marker.
TEST_F(Backups, TwoBackupsInOneSecondLeaveOneFileWithTheLaterContent) {
    setSetting("marker", "first");
    ASSERT_TRUE(backupDatabase(*handle, backupDir, clock));
    setSetting("marker", "second");
    ASSERT_TRUE(backupDatabase(*handle, backupDir, clock));
    auto names = listOrFail(backupDir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(rowsOfFile(backupDir / names[0], "SELECT value FROM settings WHERE key = 'marker'"),
              std::vector<std::string>{"second"});

    // One second later a new name is used, and being newest it is listed first.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(backupDatabase(*handle, backupDir, clock));
    EXPECT_EQ(listOrFail(backupDir).front(), "vavozaz_backup_" + fileStampOf(clock.wallNow()) + ".db");
}

// A plain file where the folder should be makes mkdir fail. A closed database then fails the copy
// without leaving any file in the folder.
TEST_F(Backups, ABackupFolderThatCannotBeMadeFailsTheBackup) {
    writeFile(dir / "blocked", "x");
    auto made = backupDatabase(*handle, dir / "blocked", clock);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "failed to create backup directory: mkdir " + (dir / "blocked").string() + ": not a directory");

    auto closed = Database::open(dir / "other.db");
    ASSERT_TRUE(closed);
    ASSERT_TRUE((*closed)->close());
    DbHandle gone(*closed);
    made = backupDatabase(gone, backupDir, clock);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "failed to create database backup: sql: database is closed");
    EXPECT_TRUE(listOrFail(backupDir).empty());
}

// Names that are not one of the listed backups, each beside a sound backup it could reach.
TEST_F(Backups, OnlyAListedNameIsRestored) {
    setSetting("marker", "live");
    ASSERT_TRUE(backupDatabase(*handle, dir / "elsewhere", clock));  // a sound backup outside the folder
    const fs::path outside = dir / "elsewhere" / listOrFail(dir / "elsewhere").front();
    fs::create_directories(backupDir / "sub");
    fs::copy_file(outside, dir / "x.db");
    fs::copy_file(outside, backupDir / "sub" / "b.db");
    fs::copy_file(outside, backupDir / "notes.txt");
    fs::create_symlink(outside, backupDir / "link.db");
    const std::string liveBefore = dumpOfFile(dbFile());
    const auto folderBefore = entriesOf(backupDir);

    struct Case {
        std::string name;
        fs::path shown;
    };
    // Each case pairs a name with the path shown in its error. "../x.db" resolves outside the
    // folder, and an absolute name is joined under the folder. A subfolder, a symlink, a non-.db
    // file, a missing file and the empty name are all reported not found.
    const Case cases[] = {
        {"../x.db", dir / "x.db"},
        {(dir / "x.db").string(), backupDir / (dir / "x.db").relative_path()},
        {"sub/b.db", backupDir / "sub" / "b.db"},
        {"link.db", backupDir / "link.db"},
        {"notes.txt", backupDir / "notes.txt"},
        {"missing.db", backupDir / "missing.db"},
        {"", backupDir},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto restored = restoreDatabase(*handle, backupDir, c.name, clock);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().message(), "backup file not found: " + c.shown.string());
        EXPECT_TRUE(restored.error().isNotFound());
    }
    // After every refusal the live data and the folder's entries are unchanged, and nothing is
    // logged as restored.
    EXPECT_EQ(dumpOfFile(dbFile()), liveBefore);
    EXPECT_EQ(entriesOf(backupDir), folderBefore);
    EXPECT_FALSE(logs.contains("restored"));
}

// Builds a file in the backup folder that must not be restored.
struct Refused {
    const char* name;
    // Called with the full path in the backup folder before any restore is tried.
    void (*make)(const fs::path& path);
    const char* error;
};

// 5000 bytes of text carry no database header, so the ping on opening it fails.
void makeNotSqlite(const fs::path& path) { writeFile(path, std::string(5000, 'x')); }

// A sound database that lacks the profile table.
void makeForeign(const fs::path& path) {
    execOnFile(path, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes (text) VALUES ('a');");
}

// Has settings but no profile table, so it is refused like a foreign file.
void makeWithoutProfile(const fs::path& path) {
    execOnFile(path,
               "CREATE TABLE settings (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, \"key\" TEXT UNIQUE NOT NULL, "
               "\"value\" TEXT); INSERT INTO settings (key, value) VALUES ('marker', 'x');");
}

// An empty file opens as an empty database, so it fails the profile check rather than the ping.
void makeEmpty(const fs::path& path) { writeFile(path, ""); }

// A Rivo database whose pages in the middle were overwritten.
void makeCorrupt(const fs::path& path) {
    execOnFile(path,
               "CREATE TABLE profile (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, \"profileID\" TEXT NOT NULL, "
               "\"ruleID\" TEXT NOT NULL, \"activate\" TEXT, \"enable\" TEXT NOT NULL);"
               "CREATE TABLE settings (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, \"key\" TEXT UNIQUE NOT NULL, "
               "\"value\" TEXT);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
               "INSERT INTO settings (key, value) SELECT 'k' || i, hex(randomblob(100)) FROM n;");
    // Overwrites three 4096-byte blocks from byte 81920 (4096 × 20), inside the 2000 settings
    // rows. The file still opens but fails the integrity check.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(4096 * 3, '\x55');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 4096 * 20), static_cast<ssize_t>(garbage.size()));
    ::close(fd);
}

TEST_F(Backups, AnUnsoundOrForeignFileIsRefusedAndNothingChanges) {
    // Errors are matched by prefix, since for corrupt.db the integrity check's own report follows
    // the colon.
    const Refused cases[] = {
        {"text.db", makeNotSqlite,
         "backup file text.db is not a usable database: failed to ping database: file is "
         "not a database"},
        {"foreign.db", makeForeign, "backup file foreign.db is not a Rivo database: it has no table profile"},
        {"half.db", makeWithoutProfile, "backup file half.db is not a Rivo database: it has no table profile"},
        {"empty.db", makeEmpty, "backup file empty.db is not a Rivo database: it has no table profile"},
        {"corrupt.db", makeCorrupt, "backup file corrupt.db failed the integrity check: "},
    };
    setSetting("marker", "live");
    fs::create_directories(backupDir);
    for (const auto& c : cases) c.make(backupDir / c.name);
    const std::string liveBefore = dumpOfFile(dbFile());
    const auto folderBefore = entriesOf(backupDir);

    LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fileBefore = readFile(backupDir / c.name);
        auto restored = restoreDatabase(*handle, backupDir, c.name, clock);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().message().substr(0, std::string(c.error).size()), c.error)
            << restored.error().message();
        // Every refusal is BadInput, and the refused file is left exactly as it was.
        EXPECT_EQ(restored.error().kind(), Error::Kind::BadInput);
        EXPECT_EQ(readFile(backupDir / c.name), fileBefore);
    }
    EXPECT_EQ(dumpOfFile(dbFile()), liveBefore);
    EXPECT_EQ(entriesOf(backupDir), folderBefore);
    // The refusal comes before any safety copy is made, so nothing pre-restore is logged.
    EXPECT_FALSE(logs.contains("pre-restore"));
    EXPECT_FALSE(logs.contains("restored successfully"));
}

// Backups that the program did not write itself: an older one without the later tables, and
// copies of a live file in WAL mode with another page size.
struct Foreign {
    const char* name;
    std::string sql;
};

// Each backup is restored over live data holding a timer row and a different marker. Afterwards
// all 15 tables exist and timer is empty as in the backup. The page size is 4096 and the journal
// mode WAL, whatever the backup used, and the backup file is unchanged.
TEST_F(Backups, OlderAndForeignShapedBackupsAreRestoredWithTheFullSchema) {
    const std::string oldTables =
        "CREATE TABLE profile (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, \"profileID\" TEXT NOT NULL, "
        "\"ruleID\" TEXT NOT NULL, \"activate\" TEXT, \"enable\" TEXT NOT NULL);"
        "CREATE TABLE settings (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, \"key\" TEXT UNIQUE NOT NULL, "
        "\"value\" TEXT);"
        "INSERT INTO settings (key, value) VALUES ('marker', 'restored');";
    const Foreign cases[] = {
        {"vavozaz_install_old.db", oldTables},
        {"wal8k.db", "PRAGMA page_size=8192; PRAGMA journal_mode=WAL;" + oldTables},
        {"small.db", "PRAGMA page_size=1024;" + oldTables +
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                         "INSERT INTO settings (key, value) SELECT 'k' || i, hex(randomblob(200)) FROM n;"},
    };
    fs::create_directories(backupDir);
    for (const auto& c : cases) execOnFile(backupDir / c.name, c.sql);
    // Read from the header: a read-only connection would leave companions beside a WAL file.
    const std::string header = readFile(backupDir / "wal8k.db").substr(0, 20);
    ASSERT_EQ(header.size(), 20u);
    EXPECT_EQ(header.substr(16, 4), std::string("\x20\x00\x02\x02", 4));  // 8192 bytes a page, WAL

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string backupBefore = readFile(backupDir / c.name);
        // Reset before each case so that every restore visibly replaces live data.
        setSetting("marker", "live");
        ASSERT_TRUE(live().exec("INSERT INTO timer (timerId, hr, min, sec, retrigger) VALUES ('T', 0, 0, 1, 0);"));
        clock.advance(std::chrono::seconds(1));
        auto restored = restoreDatabase(*handle, backupDir, c.name, clock);
        ASSERT_TRUE(restored) << restored.error().message();
        EXPECT_EQ(setting("marker"), "restored");
        EXPECT_EQ(rowsOfFile(dbFile(),
                             "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                             "('profile', 'profileState', 'settings', 'servers', 'rule', 'lists', 'timer', "
                             "'timerRuleGroup', 'schedule', 'scheduleTarget', 'userRosterState', "
                             "'userRosterMember', 'timelapse', 'timelapseArchiveJob', 'timelapseExportJob')"),
                  std::vector<std::string>{"15"});
        EXPECT_EQ(rowsOfFile(dbFile(), "SELECT count(*) FROM timer"), std::vector<std::string>{"0"});
        // wal8k.db and small.db use 8192 and 1024 bytes a page, yet the restored file has 4096
        // either way.
        EXPECT_EQ(rowsOfFile(dbFile(), "PRAGMA page_size"), std::vector<std::string>{"4096"});
        EXPECT_EQ(rowsOfFile(dbFile(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        EXPECT_EQ(integrityOfFile(dbFile()), "ok");
        EXPECT_EQ(readFile(backupDir / c.name), backupBefore);
    }
    // Any -wal, -shm or .tmp leftover in the folder would fail this.
    for (const auto& name : entriesOf(backupDir)) EXPECT_TRUE(name.ends_with(".db")) << name;
}

// The safety copy cannot be put in place, yet the restore must still happen, with the error
// logged.
TEST_F(Backups, AFailedSafetyCopyIsLoggedAndTheRestoreGoesOn) {
    setSetting("marker", "restored");
    ASSERT_TRUE(backupDatabase(*handle, backupDir, clock));
    const std::string name = listOrFail(backupDir).front();
    setSetting("marker", "live");
    clock.advance(std::chrono::seconds(1));
    // A folder under the safety copy's name: the copy cannot be renamed into place.
    fs::create_directories(backupDir / ("pre_restore_backup_" + fileStampOf(clock.wallNow()) + ".db") / "x");

    LogCapture logs;
    auto restored = restoreDatabase(*handle, backupDir, name, clock);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Failed to create pre-restore backup\" err=\"rename "));
    EXPECT_EQ(setting("marker"), "restored");
    // The failed safety copy's temporary file must be removed as well.
    for (const auto& entry : entriesOf(backupDir)) EXPECT_FALSE(entry.starts_with(".rivo-backup-")) << entry;
}

// Temporary copies without a lock are removed along with their -journal and -wal companions, even
// an orphaned companion. A copy held under flock and files without the prefix stay.
TEST_F(Backups, StaleCopiesOfADeadBackupAreRemovedAndThoseInUseAreKept) {
    fs::create_directories(backupDir);
    const fs::path stale = backupDir / ".rivo-backup-stale.tmp";
    const fs::path busy = backupDir / ".rivo-backup-busy.tmp";
    writeFile(stale, "partial");
    writeFile(backupDir / ".rivo-backup-stale.tmp-journal", "partial");
    writeFile(backupDir / ".rivo-backup-orphan.tmp-wal", "partial");
    writeFile(busy, "in progress");
    writeFile(backupDir / "notes.tmp", "mine");
    int held = ::open(busy.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // LOCK_NB makes the test fail at once, instead of blocking, if the lock cannot be taken.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    ASSERT_TRUE(backupDatabase(*handle, backupDir, clock));
    auto entries = entriesOf(backupDir);
    EXPECT_EQ(entries, (std::vector<std::string>{".rivo-backup-busy.tmp", "notes.tmp",
                                                 "vavozaz_backup_" + fileStampOf(clock.wallNow()) + ".db"}));
    ::close(held);
}

// Purges, table-driven: which files are present, the kind, what stays and the record.
TEST(BackupPurge, EachKindDeletesItsGroupAndNothingElse) {
    // vavozaz_install_x.db.txt starts like an installation backup but ends in .txt, so no kind of
    // purge deletes it.
    const std::vector<std::string> all = {"vavozaz_install_2026.db",
                                          "vavozaz_backup_2026-01-01_10-00-00.db",
                                          "pre_restore_backup_2026-01-01_10-00-01.db",
                                          "by-hand.db",
                                          "notes.txt",
                                          "vavozaz_install_x.db.txt"};
    const std::vector<std::string> installOnly = {"vavozaz_install_2026.db", "notes.txt"};
    struct Case {
        std::vector<std::string> present;
        std::string kind;
        std::vector<std::string> left;
        std::string record;
    };
    // manual deletes the backup, pre-restore and by-hand .db files and keeps install ones.
    // installation deletes only install ones. The empty kind deletes all four .db files.
    const Case cases[] = {
        {installOnly,
         "manual",
         {"notes.txt", "vavozaz_install_2026.db"},
         "msg=\"Manual backup purge complete\" deletedCount=0"},
        {all,
         "manual",
         {"notes.txt", "vavozaz_install_2026.db", "vavozaz_install_x.db.txt"},
         "msg=\"Manual backup purge complete\" deletedCount=3"},
        {all,
         "installation",
         {"by-hand.db", "notes.txt", "pre_restore_backup_2026-01-01_10-00-01.db",
          "vavozaz_backup_2026-01-01_10-00-00.db", "vavozaz_install_x.db.txt"},
         "msg=\"Full backup purge complete\" deletedCount=1"},
        {all, "", {"notes.txt", "vavozaz_install_x.db.txt"}, "msg=\"Full backup purge complete\" deletedCount=4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " of " + std::to_string(c.present.size()));
        TempDir dir;
        for (const auto& name : c.present) writeFile(dir / name, "x");
        LogCapture logs;
        auto purged = purgeBackupFiles(dir.path(), c.kind);
        ASSERT_TRUE(purged) << purged.error().message();
        EXPECT_EQ(entriesOf(dir.path()), c.left);
        EXPECT_TRUE(logs.contains(c.record)) << logs.all();
    }

    TempDir dir;
    writeFile(dir / "blocked", "x");
    // The folder is created before purging, so a file in its place fails with the same mkdir error
    // as a backup.
    auto failed = purgeBackupFiles(dir / "blocked", "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "failed to create backup directory: mkdir " + (dir / "blocked").string() + ": not a directory");
}

// ---- file helpers ----

TEST(CopyFile, CreatesOrTruncatesTheDestinationWithTheUsualBits) {
    TempDir dir;
    writeFile(dir / "src", "new content");
    writeFile(dir / "longer", std::string(50000, 'o'));
    // Under umask 027 a new file gets 0666 minus 027, which is 0640. The old mask is restored
    // before any assert, so a failure cannot leave it changed.
    const mode_t saved = ::umask(027);
    auto created = copyFile(dir / "src", dir / "dst");
    // The 50000-byte destination must be truncated to the new content, not overwritten in place.
    auto truncated = copyFile(dir / "src", dir / "longer");
    ::umask(saved);
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_TRUE(truncated) << truncated.error().message();
    EXPECT_EQ(readFile(dir / "dst"), "new content");
    EXPECT_EQ(readFile(dir / "longer"), "new content");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    struct Case {
        fs::path source, destination;
        std::string error;
    };
    fs::create_symlink(dir / "src", dir / "alias");
    // Covers a missing source, a missing destination folder, and a destination that is a symlink
    // to the source, which copyFile refuses as the same file.
    const Case failures[] = {
        {dir / "missing", dir / "out", "open " + (dir / "missing").string() + ": no such file or directory"},
        {dir / "src", dir / "no" / "out", "open " + (dir / "no" / "out").string() + ": no such file or directory"},
        {dir / "src", dir / "alias", "copy " + (dir / "src").string() + " " + (dir / "alias").string() + ": same file"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.error);
        auto st = copyFile(c.source, c.destination);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(readFile(dir / "src"), "new content");
    // The failed copies neither changed the source nor created out.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(RenameOrCopyFile, MovesWithinAndAcrossVolumes) {
    TempDir dir;
    writeFile(dir / "a", "snapshot bytes");
    // On the same volume the source is renamed, so it no longer exists.
    ASSERT_TRUE(renameOrCopyFile(dir / "a", dir / "b"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(readFile(dir / "b"), "snapshot bytes");

    auto missing = renameOrCopyFile(dir / "a", dir / "c");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "rename " + (dir / "a").string() + " " + (dir / "c").string() + ": no such file or directory");

    // Cross-volume moves need /dev/shm on a different device from the temporary folder; without it
    // the test is skipped after the same-volume checks.
    struct stat here {
    }, shm{};
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second volume: /dev/shm is missing or on the same device as the temporary folder";
    const fs::path other = fs::path("/dev/shm") / ("rivo-move-" + std::to_string(::getpid()));
    fs::create_directories(other);
    // A 3 MiB file and the small one are both moved across devices, where rename fails with EXDEV
    // and the copy path must carry the bytes.
    std::string large(3 << 20, 'z');
    writeFile(dir / "big", large);
    auto moved = renameOrCopyFile(dir / "big", other / "big");
    auto back = renameOrCopyFile(dir / "b", other / "b");
    const std::string arrived = readFile(other / "big");
    const std::string small = readFile(other / "b");
    // Results are read and the folder removed before asserting, so a failure leaves nothing behind
    // in /dev/shm.
    fs::remove_all(other);
    ASSERT_TRUE(moved) << moved.error().message();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(arrived, large);
    EXPECT_EQ(small, "snapshot bytes");
    EXPECT_FALSE(fs::exists(dir / "big"));
    EXPECT_FALSE(fs::exists(dir / "b"));
}

// Recognized from the errno, from osError's EXDEV message, or from a text that says Cross-Device
// link. Other errors and empty text are not.
TEST(IsCrossDeviceRenameError, TheSystemsErrorOrItsText) {
    EXPECT_TRUE(isCrossDeviceRenameError(EXDEV));
    EXPECT_FALSE(isCrossDeviceRenameError(ENOENT));
    struct Case {
        std::string text;
        bool want;
    };
    const Case cases[] = {
        {osError("rename /a", "/b", EXDEV).message(), true},
        {"The system cannot move the file to a different disk drive: Cross-Device link", true},
        {"rename /a /b: no such file or directory", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isCrossDeviceRenameError(Error(c.text)), c.want);
    }
}

}  // namespace
}  // namespace rivo::storage
