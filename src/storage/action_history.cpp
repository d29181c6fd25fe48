/*
 * Keeps an in-memory queue of history entries: record fills it under the mutex, and flush drains
 * it into the table actionHistory in one transaction. prune, list and count use whatever database
 * db_ returns at the moment of the call and fail with an error when none is open. Failed ids are
 * stored as one newline-joined text column and split back when rows are listed. historyCsv turns
 * listed rows into CSV, and recordHistory builds an entry from an origin and hands it to a
 * recorder callback.
 */
#include "storage/action_history.h"

#include <chrono>
#include <ctime>

#include "common/log.h"
#include "common/text.h"

namespace rivo::storage {

namespace {

// Failed ids are kept as one text, separated by line breaks (ids hold none).
std::string joinIds(const std::vector<std::string>& ids) {
    // For example {"a", "b"} gives "a\nb", and an empty vector gives an empty text.
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += '\n';
        out += id;
    }
    return out;
}

std::vector<std::string> splitIds(std::string_view text) {
    std::vector<std::string> out;
    // "a\nb" gives {"a", "b"}, and an empty text gives no ids, so an entry without failed ids
    // comes back without any; a trailing line break adds no empty id.
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

// The filter's values in the order of the statements' parameters ?1 to ?5, and ?8.
void bindFilter(Statement& st, const HistoryFilter& f) {
    // An absent Success binds -1 so the query's "?3 < 0" test matches every row; true binds 1 and
    // false binds 0. ?6 and ?7 are left to list, which is why count can share this.
    st.bind(1, f.Source)
        .bind(2, f.Item)
        .bind(3, f.Success ? static_cast<std::int64_t>(*f.Success ? 1 : 0) : std::int64_t{-1})
        .bind(4, f.FromMillis)
        .bind(5, f.ToMillis)
        .bind(8, f.Target);
}

// The division truncates toward zero, so 1500 ms becomes second 1.
std::string localTime(std::int64_t millis) { return localTimestamp(millis / 1000); }

std::string csvField(std::string_view value) {
    std::string v(value);
    // A spreadsheet takes a field that starts with these as a formula.
    if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r'))
        v.insert(v.begin(), '\'');
    // Quoting doubles each inner quote: a"b becomes "a""b".
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void ActionHistory::record(HistoryEntry entry) {
    // A zero time is stamped with the wall clock before the lock is taken, so the lock covers only
    // the queue.
    if (entry.AtMillis == 0)
        entry.AtMillis =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    // A full queue drops its oldest entry and counts it as lost, so record never waits or fails.
    if (queue_.size() >= kMaxQueued) {
        queue_.pop_front();
        ++lost_;
    }
    queue_.push_back(std::move(entry));
}

Status ActionHistory::flush() {
    std::deque<HistoryEntry> batch;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock lets record go on into an empty queue while this batch is
        // written without the lock.
        batch.swap(queue_);
    }
    if (batch.empty()) return okStatus();
    const std::shared_ptr<Database> db = db_();
    if (!db) {
        // Between the close and the reopening of a restore: the entries wait for the next flush.
        std::lock_guard lock(mutex_);
        // Pushing from the batch's back to the queue's front keeps the order, ahead of entries
        // recorded meanwhile; what no longer fits under kMaxQueued is the oldest of the batch and
        // is counted as lost.
        while (!batch.empty() && queue_.size() < kMaxQueued) {
            queue_.push_front(std::move(batch.back()));
            batch.pop_back();
        }
        lost_ += batch.size();
        return Error("no database is open");
    }
    // Any error returns before commit, so the batch is written in one transaction or not at all.
    auto write = [&]() -> Status {
        auto tx = db->begin();
        if (!tx) return tx.error();
        auto st = tx->prepare(
            "INSERT INTO actionHistory (at, source, actor, item, action, target, success, failedIds) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        if (!st) return st.error();
        for (const auto& e : batch) {
            // One prepared statement serves every entry; reset clears the previous step before
            // rebinding.
            st->reset();
            st->bind(1, e.AtMillis)
                .bind(2, e.Source)
                .bind(3, e.Actor)
                .bind(4, e.Item)
                .bind(5, e.Action)
                .bind(6, e.Target)
                .bind(7, e.Success)
                .bind(8, joinIds(e.FailedIds));
            if (auto done = st->step(); !done) return done.error();
        }
        return tx->commit();
    };
    const Status written = write();
    std::lock_guard lock(mutex_);
    // failing_ is read and set under the mutex; only the first failure of a run is logged, and a
    // success clears it.
    if (!written) {
        lost_ += batch.size();
        if (!failing_)
            log::error("History write failed",
                       {{"entries", static_cast<std::int64_t>(batch.size())}, {"err", written.error()}});
        failing_ = true;
        return written;
    }
    failing_ = false;
    return okStatus();
}

Result<std::int64_t> ActionHistory::prune(int maxAgeDays, std::int64_t maxRows) {
    const std::shared_ptr<Database> db = db_();
    if (!db) return Error("no database is open");
    std::int64_t deleted = 0;
    if (maxAgeDays > 0) {
        // For example, 30 days sets the cutoff to now minus 720 hours; rows with an earlier "at"
        // go.
        const auto cutoff = clock_.wallNow() - std::chrono::hours(24) * maxAgeDays;
        auto st = db->prepare("DELETE FROM actionHistory WHERE at < ?");
        if (!st) return st.error();
        st->bind(1, static_cast<std::int64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count()));
        if (auto done = st->step(); !done) return done.error();
        deleted += st->changes();
    }
    if (maxRows > 0) {
        // The subquery picks the id of the (maxRows+1)-th newest row by id: with 150 rows and
        // maxRows 100 it deletes 50. With no more than maxRows rows it yields NULL and nothing is
        // deleted.
        auto st = db->prepare(
            "DELETE FROM actionHistory WHERE id <= (SELECT id FROM actionHistory ORDER BY id DESC LIMIT 1 OFFSET ?)");
        if (!st) return st.error();
        st->bind(1, maxRows);
        if (auto done = st->step(); !done) return done.error();
        deleted += st->changes();
    }
    return deleted;
}

Result<std::vector<HistoryEntry>> ActionHistory::list(const HistoryFilter& filter, std::int64_t offset,
                                                      std::int64_t limit) {
    const std::shared_ptr<Database> db = db_();
    if (!db) return Error("no database is open");
    // Numbered parameters are reused in each test; an empty text, zero or -1 turns that condition
    // off.
    auto st = db->prepare(
        "SELECT id, at, source, actor, item, action, target, success, failedIds FROM actionHistory "
        "WHERE (?1 = '' OR source = ?1) AND (?2 = '' OR item = ?2) AND (?3 < 0 OR success = ?3) "
        "AND (?4 = 0 OR at >= ?4) AND (?5 = 0 OR at < ?5) AND (?8 = '' OR target = ?8) ORDER BY id DESC LIMIT ?6 "
        "OFFSET ?7");
    if (!st) return st.error();
    bindFilter(*st, filter);
    st->bind(6, limit).bind(7, offset);
    std::vector<HistoryEntry> rows;
    while (true) {
        auto row = st->step();
        if (!row) return row.error();
        // A false step means no more rows.
        if (!*row) break;
        HistoryEntry e;
        e.Id = st->columnInt64(0);
        e.AtMillis = st->columnInt64(1);
        e.Source = st->columnText(2);
        e.Actor = st->columnText(3);
        e.Item = st->columnText(4);
        e.Action = st->columnText(5);
        e.Target = st->columnText(6);
        e.Success = st->columnInt64(7) != 0;
        e.FailedIds = splitIds(st->columnText(8));
        rows.push_back(std::move(e));
    }
    return rows;
}

Result<std::int64_t> ActionHistory::count(const HistoryFilter& filter) {
    const std::shared_ptr<Database> db = db_();
    if (!db) return Error("no database is open");
    auto st = db->prepare(
        "SELECT COUNT(*) FROM actionHistory "
        "WHERE (?1 = '' OR source = ?1) AND (?2 = '' OR item = ?2) AND (?3 < 0 OR success = ?3) "
        "AND (?4 = 0 OR at >= ?4) AND (?5 = 0 OR at < ?5) AND (?8 = '' OR target = ?8)");
    if (!st) return st.error();
    bindFilter(*st, filter);
    auto row = st->step();
    if (!row) return row.error();
    // COUNT(*) returns one row; the 0 covers a step that yields none.
    return *row ? st->columnInt64(0) : 0;
}

std::string historyCsv(const std::vector<HistoryEntry>& rows) {
    std::string out = "time,source,actor,item,action,target,outcome,failed\r\n";
    for (const auto& r : rows) {
        std::string failed;
        // In the CSV the failed ids are separated by spaces instead of line breaks.
        for (const auto& id : r.FailedIds) failed += (failed.empty() ? "" : " ") + id;
        out += csvField(localTime(r.AtMillis)) + "," + csvField(r.Source) + "," + csvField(r.Actor) + "," +
               csvField(r.Item) + "," + csvField(r.Action) + "," + csvField(r.Target) + "," +
               (r.Success ? "success" : "failed") + "," + csvField(failed) + "\r\n";
    }
    return out;
}

void recordHistory(const HistoryRecorder& history, const ActionOrigin& origin, std::string_view item,
                   std::string_view action, std::string_view target, bool success, std::vector<std::string> failedIds) {
    // An unset recorder makes this a no-op; the entry's time is left 0, so record stamps it.
    if (!history) return;
    HistoryEntry e;
    e.Source = origin.Source;
    e.Actor = origin.Actor;
    e.Item = item;
    e.Action = action;
    e.Target = target;
    e.Success = success;
    e.FailedIds = std::move(failedIds);
    history(std::move(e));
}

}  // namespace rivo::storage
