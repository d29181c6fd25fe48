/*
 * Wraps SQLite in a connection pool. Database opens connections, hands each out inside a Lease,
 * takes it back when the Lease dies, and keeps up to four idle ones. Statement and Transaction
 * each hold a shared Lease, so the connection stays with them until they are destroyed, and a
 * Statement's prepared handle returns to a per-connection cache keyed by its SQL text. borrowed_,
 * open_ and idle_ are shared under mutex_, and close() waits on returned_ until every Lease is
 * back. DbHandle lets the current Database be swapped while callers still hold the old one.
 */
#include "storage/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "common/fatal.h"

namespace rivo::storage {

// A pooled connection and the statements kept on it. Only its borrower touches it.
struct Connection {
    // Statements kept per connection; the program has a few dozen distinct ones on its
    // paths that repeat, so this bounds memory without evicting the busy ones.
    static constexpr std::size_t kMaxKept = 64;

    struct Kept {
        std::string_view sql;
        sqlite3_stmt* stmt;
    };

    sqlite3* handle = nullptr;
    std::vector<Kept> kept;  // most recently returned last

    explicit Connection(sqlite3* h) : handle(h) {}

    // A kept statement of exactly this text, taken out of the cache, or null.
    sqlite3_stmt* take(std::string_view sql) {
        // Searched from the newest end. Matching compares the address and length of the text, not
        // its characters, so two equal texts stored in different places never share a kept
        // statement.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            if (it->sql.data() == sql.data() && it->sql.size() == sql.size()) {
                sqlite3_stmt* stmt = it->stmt;
                // std::next(it).base() is the forward iterator to the element the reverse iterator
                // points at.
                kept.erase(std::next(it).base());
                return stmt;
            }
        }
        return nullptr;
    }

    // Keeps a finished statement (reset, bindings cleared) for the next use of its text.
    void keep(std::string_view sql, sqlite3_stmt* stmt) {
        // Reset ends any read in progress, and clearing the bindings keeps old values out of the
        // next use.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // At the cap, the oldest kept statement at the front is finalized to make room.
        if (kept.size() >= kMaxKept) {
            sqlite3_finalize(kept.front().stmt);
            kept.erase(kept.begin());
        }
        kept.push_back({sql, stmt});
    }

    // Finalizes every kept statement and closes the connection; the close result.
    int close(bool deferred) {
        for (const Kept& k : kept) sqlite3_finalize(k.stmt);
        kept.clear();
        // sqlite3_close fails with SQLITE_BUSY while statements are still open on the handle,
        // whereas sqlite3_close_v2 defers the close until they are finalized.
        return deferred ? sqlite3_close_v2(handle) : sqlite3_close(handle);
    }
};

namespace {

// Idle connections kept for reuse; further returned connections are closed.
constexpr std::size_t kMaxIdle = 4;

// Error text of the connection's most recent failure, read right after the failing call.
Error driverError(sqlite3* conn) { return Error(sqlite3_errmsg(conn)); }

Status execOn(sqlite3* conn, Sql sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(conn, sql.text().data(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return okStatus();
    // The message from sqlite3_exec takes precedence; the generic text for the code is used when
    // there is none.
    Error err(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return err;
}

Result<Statement> prepareOn(std::shared_ptr<Lease> lease, Sql sql) {
    // A cached statement is reused with its bindings already cleared by keep.
    if (sqlite3_stmt* kept = lease->pooled().take(sql.text())) return Statement(std::move(lease), kept, sql.text());
    sqlite3_stmt* stmt = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused.
    int rc = sqlite3_prepare_v3(lease->connection(), sql.text().data(), static_cast<int>(sql.text().size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        Error err = driverError(lease->connection());
        // sqlite3_finalize of a null statement does nothing, so this holds even when preparing
        // failed before creating one.
        sqlite3_finalize(stmt);
        return err;
    }
    return Statement(std::move(lease), stmt, sql.text());
}

}  // namespace

// ---- Lease ----

Lease::~Lease() {
    // A Lease without a database or a connection gives nothing back.
    if (db_ && conn_) db_->giveBack(conn_);
}

sqlite3* Lease::connection() const { return conn_->handle; }

// ---- Statement ----

Statement::Statement(std::shared_ptr<Lease> lease, sqlite3_stmt* stmt, std::string_view sql)
    : lease_(std::move(lease)), stmt_(stmt), sql_(sql) {}

Statement::~Statement() { release(); }

// The source's statement is set to null, so its destructor neither finalizes nor caches it.
Statement::Statement(Statement&& other) noexcept
    : lease_(std::move(other.lease_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(other.sql_),
      bindError_(std::move(other.bindError_)),
      done_(other.done_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The current statement is released first, so its connection can return to the pool before
        // this object takes over another.
        release();
        lease_ = std::move(other.lease_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        sql_ = other.sql_;
        bindError_ = std::move(other.bindError_);
        done_ = other.done_;
    }
    return *this;
}

void Statement::release() {
    // The statement is reset (ending its read) before its connection can go back to the pool.
    if (stmt_) {
        // An empty SQL text could not be found in the cache, so such a statement is finalized
        // instead.
        if (sql_.empty())
            sqlite3_finalize(stmt_);
        else
            lease_->pooled().keep(sql_, stmt_);
    }
    stmt_ = nullptr;
    // Dropping the Lease may remove the last reference, which gives the connection back.
    lease_.reset();
}

void Statement::noteBindError(int rc) {
    // Only the first bind error is kept; step returns it instead of running with a missing value.
    if (rc != SQLITE_OK && bindError_.empty()) bindError_ = sqlite3_errmsg(lease_->connection());
}

Statement& Statement::bind(int index, std::string_view text) {
    // A null pointer would bind NULL; an empty text must stay an empty text.
    const char* data = text.empty() ? "" : text.data();
    // SQLITE_TRANSIENT makes SQLite copy the text, so text need not outlive the call.
    noteBindError(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    noteBindError(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    noteBindError(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    noteBindError(sqlite3_bind_null(stmt_, index));
    return *this;
}

Result<bool> Statement::step() {
    if (!bindError_.empty()) return Error(bindError_);
    // After SQLITE_DONE or an error, further steps return false without calling SQLite until
    // reset.
    if (done_) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    Error err = driverError(lease_->connection());
    // The reset after an error lets the statement be reused or cached later.
    sqlite3_reset(stmt_);
    return err;
}

Status Statement::run() {
    while (true) {
        auto row = step();
        if (!row) return row.error();
        // Rows, if any, are stepped over and discarded.
        if (!*row) return okStatus();
    }
}

// Brings the statement back to its first step with every parameter unbound, so it can run again
// with new bindings.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bindError_.clear();
    done_ = false;
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::columnText(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    // A NULL column gives a null pointer and so an empty string, the same as an empty text; isNull
    // tells the two apart.
    if (!text) return {};
    // sqlite3_column_bytes is called after sqlite3_column_text, the order in which the length
    // matches the returned text.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::columnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

// Rows changed by the connection's latest statement; while the lease is held, no other borrower
// can have used the connection in between.
std::int64_t Statement::changes() const { return sqlite3_changes64(lease_->connection()); }

std::int64_t Statement::lastInsertRowid() const { return sqlite3_last_insert_rowid(lease_->connection()); }

// ---- Transaction ----

Transaction::~Transaction() {
    // An unfinished transaction is rolled back, with errors ignored, before the lease gives the
    // connection back.
    if (lease_ && !finished_) (void)execOn(lease_->connection(), "ROLLBACK");
}

Transaction::Transaction(Transaction&& other) noexcept
    : lease_(std::move(other.lease_)), finished_(std::exchange(other.finished_, true)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        if (lease_ && !finished_) (void)execOn(lease_->connection(), "ROLLBACK");
        lease_ = std::move(other.lease_);
        finished_ = std::exchange(other.finished_, true);
    }
    return *this;
}

namespace {
Error finishedError() { return Error("sql: transaction has already been committed or rolled back"); }
}  // namespace

Result<Statement> Transaction::prepare(Sql sql) {
    if (finished_ || !lease_) return finishedError();
    return prepareOn(lease_, sql);
}

Status Transaction::exec(Sql sql) {
    if (finished_ || !lease_) return finishedError();
    return execOn(lease_->connection(), sql);
}

Status Transaction::commit() {
    if (finished_ || !lease_) return finishedError();
    auto st = execOn(lease_->connection(), "COMMIT");
    // finished_ stays false after a failed COMMIT, so the transaction can still be rolled back,
    // and the destructor will do so.
    if (st) finished_ = true;
    return st;
}

Status Transaction::rollback() {
    if (finished_ || !lease_) return finishedError();
    // Marked finished before ROLLBACK runs, so the destructor does not repeat a failed rollback;
    // giveBack still rolls back a connection left inside a transaction.
    finished_ = true;
    return execOn(lease_->connection(), "ROLLBACK");
}

// ---- Database ----

Database::Database(Key, std::filesystem::path path) : path_(std::move(path)) {}

Database::~Database() {
    for (Connection* conn : idle_) {
        // close(true) defers the close while statements are still open on the handle.
        conn->close(true);
        delete conn;
    }
}

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
    auto db = std::make_shared<Database>(Key{}, path);
    auto conn = db->connect();
    if (!conn) return wrap(conn.error(), "failed to open database");
    {
        std::lock_guard lock(db->mutex_);
        // The Lease built below goes back through giveBack, which decrements borrowed_, so the
        // count is raised here as borrow() would raise it.
        db->borrowed_++;
    }
    // The first query reads the file's header, so a file that is not a database fails here.
    std::shared_ptr<Lease> lease(new Lease(db, *conn));
    // The lease is destroyed on return, which puts this first connection among the idle ones.
    auto stmt = prepareOn(lease, "SELECT count(*) FROM sqlite_master");
    if (!stmt) return wrap(stmt.error(), "failed to ping database");
    if (auto row = stmt->step(); !row) return wrap(row.error(), "failed to ping database");
    return db;
}

Result<Connection*> Database::connect() {
    sqlite3* conn = nullptr;
    // FULLMUTEX serializes each connection inside SQLite; a missing file is created.
    int rc = sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails; its message is used and the
        // handle is closed.
        Error err(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
        sqlite3_close_v2(conn);
        return err;
    }
    // A busy database is retried for kBusyTimeoutMillis before a call fails with SQLITE_BUSY.
    sqlite3_busy_timeout(conn, kBusyTimeoutMillis);
    auto* pooled = new Connection(conn);
    std::lock_guard lock(mutex_);
    open_++;
    return pooled;
}

Result<std::shared_ptr<Lease>> Database::borrow() {
    Connection* conn = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Error("sql: database is closed");
        // Counted before a new connection is opened, so close() waits for this borrow too.
        borrowed_++;
        if (!idle_.empty()) {
            // The most recently returned idle connection is reused first.
            conn = idle_.back();
            idle_.pop_back();
        }
    }
    if (!conn) {
        auto opened = connect();
        if (!opened) {
            // giveBack(nullptr) undoes the count and wakes close() without closing anything.
            giveBack(nullptr);
            return opened.error();
        }
        conn = *opened;
    }
    return std::shared_ptr<Lease>(new Lease(shared_from_this(), conn));
}

void Database::giveBack(Connection* conn) {
    // A connection still inside a transaction must never serve another borrower.
    if (conn && !sqlite3_get_autocommit(conn->handle)) {
        (void)execOn(conn->handle, "ROLLBACK");
    }
    bool keep = false;
    {
        std::lock_guard lock(mutex_);
        borrowed_--;
        // Autocommit is checked again after the ROLLBACK, so a connection still inside a
        // transaction is closed, not pooled; beyond four idle connections, or after close(), the
        // connection is closed too.
        keep = conn && !closed_ && idle_.size() < kMaxIdle && sqlite3_get_autocommit(conn->handle);
        if (keep)
            idle_.push_back(conn);
        else if (conn)
            open_--;
    }
    // Closed outside the lock.
    if (conn && !keep) {
        conn->close(true);
        delete conn;
    }
    // Wakes close(), which waits for borrowed_ to reach zero.
    returned_.notify_all();
}

Status Database::exec(Sql sql) {
    auto lease = borrow();
    if (!lease) return lease.error();
    // The lease lives only until this call returns, so the connection goes back as soon as exec
    // ends.
    return execOn((*lease)->connection(), sql);
}

Result<Statement> Database::prepare(Sql sql) {
    auto lease = borrow();
    if (!lease) return lease.error();
    // The lease moves into the Statement, so the connection stays borrowed until the Statement is
    // destroyed.
    return prepareOn(std::move(*lease), sql);
}

Result<Transaction> Database::begin() {
    auto lease = borrow();
    if (!lease) return lease.error();
    // BEGIN IMMEDIATE takes the write lock at once; on failure the lease goes back without a
    // transaction.
    if (auto st = execOn((*lease)->connection(), "BEGIN IMMEDIATE"); !st) return st.error();
    return Transaction(std::move(*lease));
}

Status Database::withConnection(const std::function<Status(sqlite3*)>& work) {
    auto lease = borrow();
    if (!lease) return lease.error();
    // The connection stays borrowed only while work runs.
    return work((*lease)->connection());
}

Status Database::close() {
    std::vector<Connection*> conns;
    {
        std::unique_lock lock(mutex_);
        // Set first, so new borrows fail while the wait below lets current borrowers finish.
        closed_ = true;
        returned_.wait(lock, [this] { return borrowed_ == 0; });
        conns.swap(idle_);
        open_ -= conns.size();
    }
    Status result;
    for (Connection* conn : conns) {
        // The plain close reports SQLITE_BUSY if statements are still open; only the first error
        // is returned, and close_v2 then frees the handle once they finish.
        if (conn->close(false) != SQLITE_OK) {
            if (result) result = driverError(conn->handle);
            sqlite3_close_v2(conn->handle);
        }
        delete conn;
    }
    return result;
}

bool Database::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t Database::openConnections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// ---- DbHandle ----

std::shared_ptr<Database> DbHandle::get() const {
    std::lock_guard lock(mutex_);
    return db_;
}

std::shared_ptr<Database> DbHandle::current() const {
    auto db = get();
    // Calls fatal when no database has been set.
    if (!db) fatal("database is not open");
    return db;
}

std::shared_ptr<Database> DbHandle::swap(std::shared_ptr<Database> next) {
    std::lock_guard lock(mutex_);
    // Returns the previous database; callers holding a shared_ptr to it keep using it.
    std::swap(db_, next);
    return next;
}

}  // namespace rivo::storage
