/*
 * Exercises the storage layer's SQLite wrapper. Database::open returns a shared pool of
 * connections. Each live Statement or Transaction from prepare or begin holds a connection of its
 * own, and close refuses new borrowers and then waits until every borrowed connection is back.
 * Each test opens a fresh file in a TempDir, so tests share no state. The threaded tests pass
 * control back and forth with promises, so each check runs at a known point in the other thread's
 * transaction. Error texts are compared exactly, so any change in the wrapper's wording or the
 * driver's wording fails these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"

namespace rivo::storage {
namespace {

using rivo::testing::columnOf;
using rivo::testing::execOrFail;
using rivo::testing::readFile;
using rivo::testing::scalarOf;
using rivo::testing::TempDir;
using rivo::testing::writeFile;

// SQL text comes from literals only.
static_assert(std::is_constructible_v<Sql, const char (&)[9]>);
// The literal case above is a nine-element array: eight characters plus the terminator. Pointers,
// std::string and string_view are rejected, so a value can reach SQL only through bind.
static_assert(!std::is_constructible_v<Sql, const char*>);
static_assert(!std::is_constructible_v<Sql, std::string>);
static_assert(!std::is_constructible_v<Sql, std::string_view>);
// Statement and Transaction are move-only, so each has exactly one owner. The tests below release
// one early by assigning an Error to it.
static_assert(!std::is_copy_constructible_v<Statement> && std::is_move_constructible_v<Statement>);
static_assert(!std::is_copy_constructible_v<Transaction> && std::is_move_constructible_v<Transaction>);

// On failure this records a non-fatal expectation with the error text and returns nullptr, so
// callers can ASSERT_TRUE on the result and stop the test.
std::shared_ptr<Database> openOrFail(const std::filesystem::path& path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
}

TEST(DatabaseOpen, CreatesTheFileAndEveryConnectionWaitsForLocks) {
    TempDir dir;
    auto db = openOrFail(dir / "new.db");
    ASSERT_TRUE(db);
    EXPECT_TRUE(std::filesystem::exists(dir / "new.db"));

    // Two statements alive at once use two connections; both carry the busy timeout.
    auto first = db->prepare("PRAGMA busy_timeout");
    auto second = db->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(*first->step());
    ASSERT_TRUE(*second->step());
    // 5000 is the busy timeout in milliseconds. Reading it on the second connection shows it is
    // set on every connection the pool opens, not only the first.
    EXPECT_EQ(first->columnInt64(0), 5000);
    EXPECT_EQ(second->columnInt64(0), 5000);
    // Both statements are still alive, so neither connection has been given back yet.
    EXPECT_EQ(db->openConnections(), 2u);
}

TEST(DatabaseOpen, FailuresAreWrappedAndLeaveTheFileAlone) {
    TempDir dir;
    // The file is non-empty, so SQLite cannot treat it as a new database.
    const std::string notADatabase(600, 'x');
    writeFile(dir / "text.db", notADatabase);

    struct Case {
        std::filesystem::path path;
        std::string want;
    };
    // Each expected text is the wrapper's prefix followed by the driver's message. The garbage
    // file opens but fails the ping, while a missing parent folder already fails at open.
    const Case cases[] = {
        {dir / "text.db", "failed to ping database: file is not a database"},
        {dir / "missing-folder" / "x.db", "failed to open database: unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto db = Database::open(c.path);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message(), c.want);
    }
    // Neither failure may write anything: the garbage file keeps its bytes and the missing folder
    // is not created.
    EXPECT_EQ(readFile(dir / "text.db"), notADatabase);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

TEST(Statement, BindsAndReadsValuesExactly) {
    TempDir dir;
    auto db = openOrFail(dir / "t.db");
    ASSERT_TRUE(db);
    execOrFail(*db, "CREATE TABLE t (a TEXT, b INTEGER, c REAL, d TEXT)");

    // This value combines quotes, SQL comment markers, markup and path parts. Bound as a
    // parameter, it must come back byte for byte and leave table t in place; that is checked after
    // the loop.
    const std::string hostile = "x'); DROP TABLE t; -- \"<b>\" ../ \xc3\xbc";
    // The explicit length 3 keeps the embedded NUL. A const char* constructor would stop at it, so
    // this case expects bind and columnText to work by length rather than by terminator.
    const std::string withNul("a\0b", 3);
    struct Case {
        std::string text;
        std::int64_t number;
    };
    // The int64 extremes would show any narrowing to 32 bits or any pass through double.
    const Case cases[] = {
        {hostile, std::numeric_limits<std::int64_t>::max()},
        {"", std::numeric_limits<std::int64_t>::min()},
        {withNul, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The table is emptied first so the SELECT sees only this case's single row.
        execOrFail(*db, "DELETE FROM t");
        auto insert = db->prepare("INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)");
        ASSERT_TRUE(insert);
        // Each bind returns the statement, so the calls chain. nullptr binds SQL NULL and 2.5
        // binds a REAL.
        ASSERT_TRUE(insert->bind(1, c.text).bind(2, c.number).bind(3, 2.5).bind(4, nullptr).run());
        EXPECT_EQ(insert->changes(), 1);

        auto select = db->prepare("SELECT a, b, c, d, a IS NULL FROM t");
        ASSERT_TRUE(select);
        ASSERT_TRUE(*select->step());
        EXPECT_EQ(select->columnText(0), c.text);
        EXPECT_EQ(select->columnInt64(1), c.number);
        EXPECT_DOUBLE_EQ(select->columnDouble(2), 2.5);
        EXPECT_TRUE(select->isNull(3));
        // A NULL column reads as empty text, so only isNull tells NULL apart from ''.
        EXPECT_EQ(select->columnText(3), "");
        EXPECT_EQ(select->columnInt64(4), 0) << "an empty text must not be stored as NULL";
        EXPECT_FALSE(*select->step());
        EXPECT_FALSE(*select->step()) << "a finished statement stays finished until reset";
    }
    // The hostile text was stored as data and never ran as SQL, so table t still exists.
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
}

TEST(Statement, ReportsBindAndDriverErrors) {
    TempDir dir;
    auto db = openOrFail(dir / "t.db");
    ASSERT_TRUE(db);
    execOrFail(*db, "CREATE TABLE t (a TEXT UNIQUE)");

    auto badIndex = db->prepare("INSERT INTO t (a) VALUES (?)");
    ASSERT_TRUE(badIndex);
    // A bad index does not fail at bind. The error is held and reported by the following step.
    auto step = badIndex->bind(2, "x").step();
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), "column index out of range");

    auto insert = db->prepare("INSERT INTO t (a) VALUES (?)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, "dup").run());
    // reset makes the same statement runnable again. The second insert of "dup" then fails on the
    // UNIQUE column with the driver's own message.
    insert->reset();
    auto again = insert->bind(1, "dup").run();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: t.a");

    // Syntax errors surface from prepare itself, before any step.
    auto syntax = db->prepare("SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().message(), "near \"SELEC\": syntax error");
}

// Statements are kept with their connection and reused for the same SQL text: a reused one
// starts without bindings or an old error, and sees later schema and data changes.
TEST(Statement, AReusedStatementStartsAfreshAndSeesChanges) {
    TempDir dir;
    auto db = openOrFail(dir / "t.db");
    ASSERT_TRUE(db);
    execOrFail(*db, "CREATE TABLE t (a TEXT UNIQUE)");
    // Each call prepares the same SQL text, so it can get back the statement cached on the
    // connection.
    auto insert = [&] { return db->prepare("INSERT INTO t (a) VALUES (?)"); };
    auto selectAll = [&] { return db->prepare("SELECT * FROM t ORDER BY rowid"); };

    ASSERT_TRUE(insert()->bind(1, "x").run());
    // This use ends in a constraint error, and the next use must not carry that error or the "x"
    // binding.
    auto dup = insert()->bind(1, "x").run();
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.a");
    ASSERT_TRUE(insert()->run()) << "no binding is left from the earlier use: a NULL goes in";
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM t WHERE a IS NULL"), "1");

    {
        // This statement reads only its first row before it goes out of scope.
        auto stmt = selectAll();
        ASSERT_TRUE(stmt && *stmt->step());
        EXPECT_EQ(stmt->columnCount(), 1);
    }  // left in the middle of its rows: its read ends when it goes back
    // The schema changes while a cached select for the same text exists. The next prepare must
    // report two columns, with the default 7 filled in for the old row "x".
    execOrFail(*db, "ALTER TABLE t ADD COLUMN b INTEGER DEFAULT 7");
    auto stmt = selectAll();
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->columnCount(), 2);
    EXPECT_EQ(stmt->columnText(0), "x");
    EXPECT_EQ(stmt->columnInt64(1), 7);

    // Two uses of one text at once each get a statement of their own.
    auto other = selectAll();
    ASSERT_TRUE(other && *other->step());
    EXPECT_EQ(other->columnText(0), "x");
    // stmt and other step independently. other stays on row "x" while stmt moves on to the second
    // row, the NULL inserted earlier.
    ASSERT_TRUE(*stmt->step());
    EXPECT_TRUE(stmt->isNull(0));
}

TEST(Transaction, CommitsOrRollsBackAsAWhole) {
    TempDir dir;
    auto db = openOrFail(dir / "t.db");
    ASSERT_TRUE(db);
    execOrFail(*db, "CREATE TABLE t (a INTEGER)");
    {
        auto tx = db->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (1)"));
        // Statements prepared from tx run inside it, so both inserts disappear when tx is
        // destroyed without commit.
        auto stmt = tx->prepare("INSERT INTO t VALUES (?)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, 2).run());
    }  // dropped uncommitted
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM t"), "0");

    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
    // A second commit fails with a fixed message instead of committing again, and the row from the
    // first commit stays.
    auto twice = tx->commit();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "sql: transaction has already been committed or rolled back");
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM t"), "1");
}

// A transaction on one thread is never seen half done by another, and its connection is
// not shared: the other thread reads through a connection of its own meanwhile.
TEST(DatabasePool, ATransactionIsInvisibleToOtherThreadsUntilCommitted) {
    TempDir dir;
    auto db = openOrFail(dir / "t.db");
    ASSERT_TRUE(db);
    // WAL lets readers see the last committed state while a write transaction is open, instead of
    // blocking on its lock.
    execOrFail(*db, "PRAGMA journal_mode=WAL;");
    execOrFail(*db, "CREATE TABLE pair (side TEXT)");

    // Three one-shot signals order the threads: the writer inserts one row, the main thread
    // checks, then the writer finishes and commits, and the main thread checks again.
    std::promise<void> firstHalfWritten, looked, committed;
    std::thread writer([&] {
        auto tx = db->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->exec("INSERT INTO pair VALUES ('left')"));
        firstHalfWritten.set_value();
        looked.get_future().wait();
        ASSERT_TRUE(tx->exec("INSERT INTO pair VALUES ('right')"));
        ASSERT_TRUE(tx->commit());
        committed.set_value();
    });

    firstHalfWritten.get_future().wait();
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM pair"), "0");
    // Two connections are open: the one the writer's transaction holds, and the one the main
    // thread's read used and gave back.
    EXPECT_EQ(db->openConnections(), 2u);
    looked.set_value();
    committed.get_future().wait();
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM pair"), "2");
    writer.join();
}

TEST(DatabasePool, ConcurrentTransactionsDoNotLoseUpdates) {
    TempDir dir;
    auto db = openOrFail(dir / "t.db");
    ASSERT_TRUE(db);
    execOrFail(*db, "PRAGMA journal_mode=WAL;");
    execOrFail(*db, "CREATE TABLE counter (n INTEGER)");
    execOrFail(*db, "INSERT INTO counter VALUES (0)");

    // 4 threads times 50 rounds must leave n at 200. Any read-modify-write lost to a race would
    // leave it lower.
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                auto tx = db->begin();
                // Failures are stored per thread rather than asserted, because an ASSERT inside
                // the thread only returns from the lambda. The main thread checks errors after
                // join.
                if (!tx) return void(errors[t] = tx.error().message());
                std::int64_t n = 0;
                {
                    auto read = tx->prepare("SELECT n FROM counter");
                    if (!read || !read->step()) return void(errors[t] = "read failed");
                    n = read->columnInt64(0);
                }
                auto write = tx->prepare("UPDATE counter SET n = ?");
                if (!write || !write->bind(1, n + 1).run()) return void(errors[t] = "write failed");
                if (auto st = tx->commit(); !st) return void(errors[t] = st.error().message());
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(scalarOf(*db, "SELECT n FROM counter"), std::to_string(kThreads * kRounds));
}

TEST(DatabasePool, CloseEndsBorrowingAndHandleSwapKeepsOldUsersWorking) {
    TempDir dir;
    auto first = openOrFail(dir / "a.db");
    auto second = openOrFail(dir / "b.db");
    ASSERT_TRUE(first && second);
    execOrFail(*first, "CREATE TABLE which (name TEXT)");
    execOrFail(*first, "INSERT INTO which VALUES ('a')");
    execOrFail(*second, "CREATE TABLE which (name TEXT)");
    execOrFail(*second, "INSERT INTO which VALUES ('b')");

    // get returns a shared_ptr, so a caller that took one before a swap keeps using the database
    // it got.
    DbHandle handle(first);
    auto held = handle.get();
    // swap installs second and returns the previous database. Reads through held still see "a",
    // while reads through the handle see "b".
    auto old = handle.swap(second);
    EXPECT_EQ(old, first);
    EXPECT_EQ(scalarOf(*held, "SELECT name FROM which"), "a");
    EXPECT_EQ(scalarOf(*handle.get(), "SELECT name FROM which"), "b");

    // Closing the swapped-out database leaves zero open connections, makes prepare fail with a
    // fixed message, and a second close still succeeds.
    ASSERT_TRUE(old->close());
    EXPECT_TRUE(old->closed());
    EXPECT_EQ(old->openConnections(), 0u);
    auto after = old->prepare("SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "sql: database is closed");
    EXPECT_TRUE(old->close()) << "closing twice is harmless";
}

TEST(DatabasePool, CloseWaitsForBorrowedConnections) {
    TempDir dir;
    auto db = openOrFail(dir / "t.db");
    ASSERT_TRUE(db);
    auto stmt = db->prepare("SELECT 1");
    ASSERT_TRUE(stmt);
    // The stepped statement keeps its connection borrowed, and close must wait for it.
    ASSERT_TRUE(*stmt->step());

    // close runs on another thread because it blocks until stmt lets go of its connection.
    auto closing = std::async(std::launch::async, [&] { return db->close(); });
    // close() marks the pool closed before it waits; new borrowers are refused from then on.
    while (!db->closed()) std::this_thread::yield();
    // closed() is already true, yet close has not returned because it is still waiting on stmt.
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Assigning an Error destroys the Statement and gives its connection back, which lets close
    // finish.
    stmt = Error("released");
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(db->openConnections(), 0u);
}

}  // namespace
}  // namespace rivo::storage
