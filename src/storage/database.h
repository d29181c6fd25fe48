#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rivo::storage {

// SQL text. It can only be made from a string literal (the constructor runs at compile
// time), so statements are never built from data: values go in through `bind`.
class Sql {
public:
    template <std::size_t N>
    consteval Sql(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT(google-explicit-constructor)
        if (text[N - 1] != '\0') throw "SQL text must be a string literal";
    }

    constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

class Database;
struct Connection;

// One pooled connection borrowed from a Database; returned to the pool when the last
// holder (a Statement or a Transaction) lets go of it.
class Lease {
public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    sqlite3* connection() const;
    Connection& pooled() const { return *conn_; }

private:
    friend class Database;
    Lease(std::shared_ptr<Database> db, Connection* conn) : db_(std::move(db)), conn_(conn) {}

    std::shared_ptr<Database> db_;
    Connection* conn_;
};

// A prepared statement on a borrowed connection. Bind errors are kept and reported by the
// next `step`. Move-only; when it goes away it is reset and kept with its connection for the
// next `prepare` of the same SQL text, and the connection is returned.
class Statement {
public:
    Statement(std::shared_ptr<Lease> lease, sqlite3_stmt* stmt, std::string_view sql = {});
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in the SQL text's "?" order.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::nullptr_t);

    // Runs the statement to its next row: true when a row is available, false when done
    // (and on every later call until `reset`). Errors carry the driver's text.
    [[nodiscard]] Result<bool> step();
    // Runs the statement to its end, ignoring rows.
    [[nodiscard]] Status run();
    // Makes the statement runnable again; bindings are cleared.
    void reset();

    // Columns of the current row, numbered from 0. NULL reads as empty text or 0.
    int columnCount() const;
    bool isNull(int column) const;
    std::string columnText(int column) const;
    std::int64_t columnInt64(int column) const;
    double columnDouble(int column) const;

    // Rows changed by the last completed INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    std::int64_t lastInsertRowid() const;

private:
    void release();
    void noteBindError(int rc);

    std::shared_ptr<Lease> lease_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string_view sql_;  // the literal it was prepared from
    std::string bindError_;
    bool done_ = false;
};

// A transaction on one borrowed connection, started with BEGIN IMMEDIATE so that
// concurrent writers wait (busy timeout) instead of failing on a lock upgrade. Rolled back
// when it goes away uncommitted. Statements prepared through it run inside it; they should
// not outlive it. Move-only.
class Transaction {
public:
    explicit Transaction(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    [[nodiscard]] Result<Statement> prepare(Sql sql);
    [[nodiscard]] Status exec(Sql sql);
    [[nodiscard]] Status commit();
    [[nodiscard]] Status rollback();

private:
    std::shared_ptr<Lease> lease_;
    bool finished_ = false;
};

// The database handle: a pool of connections to one SQLite file, each with a 5000 ms busy
// timeout. Connections are borrowed per statement or per transaction, so threads never
// share one; there is no limit on their number. Each pooled connection keeps the statements
// prepared on it, so a statement run again skips SQLite's parser. Always held by
// std::shared_ptr.
class Database : public std::enable_shared_from_this<Database> {
    struct Key {};

public:
    static constexpr int kBusyTimeoutMillis = 5000;

    // Opens (creating when missing) the file and checks it with a first query. Errors:
    // "failed to open database: %w", "failed to ping database: %w" (for a file that is
    // not a database, for example).
    [[nodiscard]] static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path);

    Database(Key, std::filesystem::path path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without parameters, ignoring their rows.
    [[nodiscard]] Status exec(Sql sql);
    [[nodiscard]] Result<Statement> prepare(Sql sql);
    [[nodiscard]] Result<Transaction> begin();
    // Runs `work` on one borrowed connection, for the few storage routines that need the
    // driver itself (copying a whole database in or out). The connection goes back to the
    // pool afterwards; a transaction `work` left open is rolled back.
    [[nodiscard]] Status withConnection(const std::function<Status(sqlite3*)>& work);

    // Stops new borrowing ("sql: database is closed"), waits until every borrowed
    // connection is back, and closes all connections. Must not be called by a thread that
    // holds a Statement or Transaction of this database. Closing twice is harmless.
    [[nodiscard]] Status close();
    bool closed() const;

    const std::filesystem::path& path() const { return path_; }
    // Connections currently open (idle and borrowed); for tests and diagnostics.
    std::size_t openConnections() const;

private:
    friend class Lease;
    [[nodiscard]] Result<std::shared_ptr<Lease>> borrow();
    void giveBack(Connection* conn);
    [[nodiscard]] Result<Connection*> connect();

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<Connection*> idle_;
    std::size_t borrowed_ = 0;
    std::size_t open_ = 0;
    bool closed_ = false;
};

// The current database handle of the process. A restore swaps in a new Database while
// other threads go on with the shared_ptr copy they took from `get`.
class DbHandle {
public:
    DbHandle() = default;
    explicit DbHandle(std::shared_ptr<Database> db) : db_(std::move(db)) {}
    DbHandle(const DbHandle&) = delete;
    DbHandle& operator=(const DbHandle&) = delete;

    // The current database, or null when none is open.
    std::shared_ptr<Database> get() const;
    // The current database for work that cannot go on without one: none open is a fault that
    // ends the process (`fatal`).
    std::shared_ptr<Database> current() const;
    // Installs `next` and returns the previous one (which the caller may close).
    std::shared_ptr<Database> swap(std::shared_ptr<Database> next);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Database> db_;
};

}  // namespace rivo::storage
