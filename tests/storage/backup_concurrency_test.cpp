// Backups and restores while the database is in use, and a backup killed half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "storage/backup.h"
#include "storage/backup_support.h"

namespace rivo::storage {
namespace {

namespace fs = std::filesystem;
using rivo::testing::integrityOfFile;
using rivo::testing::LiveDatabase;

using BackupsUnderLoad = LiveDatabase;

// Threads that read and write through the live handle until told to stop; every error counts.
class Load {
public:
    // Starts five threads: two writers of settings rows, one transactional timer writer and two
    // readers, all running until stop.
    explicit Load(Database& db) : db_(db) {
        for (int t = 0; t < 2; ++t) threads_.emplace_back([this, t] { write(t); });
        threads_.emplace_back([this] { writeInTransactions(); });
        for (int t = 0; t < 2; ++t) threads_.emplace_back([this] { read(); });
    }
    // Joining on destruction means a failed ASSERT that leaves the test early still stops the
    // threads before the fixture's database goes away.
    ~Load() { stop(); }

    // Each loop checks the flag once per round, so stop waits for at most one statement per
    // thread.
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    long writes() const { return writes_; }
    long reads() const { return reads_; }
    int failures() const { return failures_; }
    std::string firstError() const {
        std::lock_guard lock(mutex_);
        return firstError_;
    }

private:
    // The atomic post-increment lets exactly one thread see zero and keep its message. The mutex
    // guards the string against firstError reading it at the same time.
    void fail(const Error& err) {
        if (failures_++ == 0) {
            std::lock_guard lock(mutex_);
            firstError_ = err.message();
        }
    }

    void write(int t) {
        for (long i = 0; !stop_; ++i) {
            auto stmt = db_.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
            if (!stmt) {
                fail(stmt.error());
                continue;
            }
            // Keys cycle modulo 20 per thread, so INSERT OR REPLACE keeps the settings table small
            // while writes keep landing.
            stmt->bind(1, "load-" + std::to_string(t) + "-" + std::to_string(i % 20)).bind(2, std::to_string(i));
            if (auto st = stmt->run(); !st)
                fail(st.error());
            else
                writes_++;
        }
    }

    // Deletes and reinserts the 'load' timer in one transaction. An error at any step skips the
    // rest and counts as a failure.
    void writeInTransactions() {
        for (long i = 0; !stop_; ++i) {
            auto tx = db_.begin();
            if (!tx) {
                fail(tx.error());
                continue;
            }
            Status st = tx->exec("DELETE FROM timer WHERE timerId = 'load'");
            if (st) st = tx->exec("INSERT INTO timer (timerId, hr, min, sec, retrigger) VALUES ('load', 0, 0, 5, 0)");
            if (st) st = tx->commit();
            if (!st)
                fail(st.error());
            else
                writes_++;
        }
    }

    // Zero rows in lists counts as a failure, since lists was filled before the load started and
    // every backup holds those rows too.
    void read() {
        while (!stop_) {
            auto stmt = db_.prepare("SELECT count(*), (SELECT count(*) FROM settings) FROM lists");
            if (!stmt) {
                fail(stmt.error());
                continue;
            }
            auto row = stmt->step();
            if (!row)
                fail(row.error());
            else if (!*row || stmt->columnInt64(0) == 0)
                fail(Error("no rows read"));
            else
                reads_++;
        }
    }

    Database& db_;
    std::atomic<bool> stop_{false};
    std::atomic<long> writes_{0}, reads_{0};
    std::atomic<int> failures_{0};
    mutable std::mutex mutex_;
    std::string firstError_;
    std::vector<std::thread> threads_;
};

// getBackupFiles lists newest first, so back() is the first backup, the only one taken before the
// marker changed to "later".
TEST_F(BackupsUnderLoad, ReadersAndWritersOnlyWaitWhileBackupsAndARestoreRun) {
    // About 4 MB of bulk rows, so each copy lasts long enough for the load threads to run during
    // it.
    addBulk(4 << 20);
    setSetting("marker", "at first backup");
    Load load(live());

    std::vector<std::string> made;
    for (int i = 0; i < 5; ++i) {
        // Each backup advances the clock a second; two backups in the same second would share one
        // name.
        clock.advance(std::chrono::seconds(1));
        auto st = backupDatabase(*handle, backupDir, clock);
        ASSERT_TRUE(st) << st.error().message();
        if (i == 0) setSetting("marker", "later");
    }
    auto names = getBackupFiles(backupDir);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 5u);

    clock.advance(std::chrono::seconds(1));
    auto restored = restoreDatabase(*handle, backupDir, names->back(), clock);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(setting("marker"), "at first backup");
    // The wait below needs 100 more writes than this to show the writers go on after the restore.
    const long writesAtRestore = load.writes();
    for (int i = 0; i < 2; ++i) {
        clock.advance(std::chrono::seconds(1));
        auto st = backupDatabase(*handle, backupDir, clock);
        ASSERT_TRUE(st) << st.error().message();
    }
    // The writers carry on on the restored data.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Yields for up to 30 seconds of real time; the EXPECT_GE afterwards reports writers that
    // stalled.
    while (load.writes() < writesAtRestore + 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    load.stop();

    RecordProperty("writes", std::to_string(load.writes()));
    RecordProperty("writesBeforeRestoreEnded", std::to_string(writesAtRestore));
    RecordProperty("reads", std::to_string(load.reads()));
    EXPECT_EQ(load.failures(), 0) << load.firstError();
    EXPECT_GE(load.writes(), writesAtRestore + 100);
    EXPECT_GT(load.reads(), 0);
    names = getBackupFiles(backupDir);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 8u);  // 7 backups and the safety copy
    for (const auto& name : *names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(integrityOfFile(backupDir / name), "ok");
    }
    EXPECT_EQ(integrityOfFile(dbFile()), "ok");
}

// An open write transaction makes the restore wait out the busy timeout, then fail without
// touching the live file.
TEST_F(BackupsUnderLoad, ARestoreThatCannotGetTheDatabaseChangesNothing) {
    setSetting("marker", "backup");
    ASSERT_TRUE(backupDatabase(*handle, backupDir, clock));
    const std::string name = getBackupFiles(backupDir)->front();
    setSetting("marker", "live");
    // Full dump before the attempt, compared once the pending row is removed, to prove nothing of
    // the backup got in.
    const std::string before = rivo::testing::dumpOfFile(dbFile());

    // Another writer holds the database longer than the busy timeout.
    auto writer = live().begin();
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->exec("INSERT INTO rule (ID, comment) VALUES ('pending', 'x')"));
    clock.advance(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    auto restored = restoreDatabase(*handle, backupDir, name, clock);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), "failed to restore database: database is locked");
    // The restore must have waited at least the busy timeout rather than failing at once.
    EXPECT_GE(waited, std::chrono::milliseconds(Database::kBusyTimeoutMillis));
    // Committing after the failed restore shows the other writer's transaction survived it.
    ASSERT_TRUE(writer->commit());

    EXPECT_EQ(setting("marker"), "live");
    EXPECT_EQ(rivo::testing::rowsOfFile(dbFile(), "SELECT comment FROM rule"), std::vector<std::string>{"x"});
    // Nothing of the backup reached the file: only the other writer's row was added.
    ASSERT_TRUE(live().exec("DELETE FROM rule"));
    EXPECT_EQ(rivo::testing::dumpOfFile(dbFile()), before);
    EXPECT_EQ(integrityOfFile(dbFile()), "ok");
}

// Temporary copies are found by their prefix and suffix. A directory error ends the walk and
// returns what was found so far.
std::vector<fs::path> copiesInProgress(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".rivo-backup-") && name.ends_with(".tmp")) found.push_back(it->path());
    }
    return found;
}

// Forks a child that backs up without end and kills it with SIGKILL while a temporary copy is
// growing. It tries up to five times until one kill lands mid-copy.
TEST_F(BackupsUnderLoad, ABackupKilledHalfWayLeavesOnlyCompleteBackupsListed) {
    // About 8 MB, so a copy stays in progress long enough to be caught.
    addBulk(8 << 20);
    int killedMidCopy = 0;
    for (int attempt = 0; attempt < 5 && killedMidCopy == 0; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child uses its own connection and handle with logging silenced. Exit code 3 marks a
        // failed open, which the WIFSIGNALED check would then report.
        if (child == 0) {
            log::setSink([](std::string_view) {});
            auto db = Database::open(dbFile());
            if (!db) ::_exit(3);
            DbHandle own(*db);
            while (true) (void)backupDatabase(own, backupDir);
        }
        // Kill the writer once a copy in progress has grown past its first pages.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool growing = false;
        while (!growing && std::chrono::steady_clock::now() < deadline) {
            for (const auto& path : copiesInProgress(backupDir)) {
                std::error_code ec;
                // Past 256 KiB the copy is well under way. ec is tested because file_size fails if
                // the copy vanished in the meantime.
                if (fs::file_size(path, ec) > (256u << 10) && !ec) growing = true;
            }
            if (!growing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the backup loop ended by itself: " << status;
        // Counted only when a temporary copy is still on disk after the kill, so the dead backup
        // really left a partial file.
        if (growing && !copiesInProgress(backupDir).empty()) ++killedMidCopy;
    }
    ASSERT_GT(killedMidCopy, 0) << "no kill landed while a copy was being written";

    // Every listed name must be a finished backup that passes the integrity check, so a partial
    // copy must never be listed.
    auto check = [this] {
        auto names = getBackupFiles(backupDir);
        ASSERT_TRUE(names) << names.error().message();
        for (const auto& name : *names) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(name.starts_with("vavozaz_backup_"));
            EXPECT_EQ(integrityOfFile(backupDir / name), "ok");
        }
    };
    check();
    // The next backup clears what the dead one left.
    ASSERT_TRUE(backupDatabase(*handle, backupDir, clock));
    // Once the child is dead, a backup in the parent must leave no temporary copy behind.
    EXPECT_TRUE(copiesInProgress(backupDir).empty());
    check();
}

}  // namespace
}  // namespace rivo::storage
