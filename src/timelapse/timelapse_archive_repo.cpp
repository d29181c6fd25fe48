/*
 * Stores archive jobs in the timelapseArchiveJob table: insert, lookup by id or by timelapse,
 * delete, and the updates that record a job's paths, completion or failure. Scope params and
 * options are kept as JSON text, written with toJson and read back through the parse functions, so
 * a row whose JSON no longer parses fails the read. The partial path recorded by
 * updateTimelapseArchiveJobPaths is what failTimelapseArchiveJobWithCleanup falls back on to
 * delete a run's leftovers. Both completion and failure empty that path.
 */
#include "timelapse/timelapse_archive_repo.h"

#include <filesystem>

#include "common/log.h"
#include "common/text.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::timelapse {
namespace {

Error notFound(std::string_view jobId) { return Error::notFound("archive job " + quote(jobId) + " not found"); }

// The columns of a full row, in the order `readRow` reads them.
#define RIVO_ARCHIVE_COLUMNS                                                                                        \
    "jobId, timelapseId, scope, scopeParams, options, bucketLabel, status, errorMessage, partialPath, outputPath, " \
    "scopedBytes, createdAt, startedAt, completedAt"

// Column indexes 0 to 13 follow RIVO_ARCHIVE_COLUMNS exactly, so adding or reordering a column
// there must be matched here. A row whose JSON columns do not parse yields an error instead of a
// partly filled job.
Result<timelapseArchiveJob> readRow(const storage::Statement& stmt) {
    timelapseArchiveJob job;
    job.JobId = stmt.columnText(0);
    job.TimelapseId = stmt.columnText(1);
    job.Scope = stmt.columnText(2);
    auto params = parseTimelapseArchiveScopeParams(stmt.columnText(3));
    if (!params) return wrap(params.error(), "unmarshal archive scope params");
    job.ScopeParams = std::move(*params);
    auto options = parseTimelapseArchiveOptions(stmt.columnText(4));
    if (!options) return wrap(options.error(), "unmarshal archive options");
    job.Options = std::move(*options);
    job.BucketLabel = stmt.columnText(5);
    job.Status = stmt.columnText(6);
    job.ErrorMessage = stmt.columnText(7);
    job.PartialPath = stmt.columnText(8);
    job.OutputPath = stmt.columnText(9);
    job.ScopedBytes = stmt.columnInt64(10);
    job.CreatedAt = stmt.columnText(11);
    job.StartedAt = stmt.columnText(12);
    job.CompletedAt = stmt.columnText(13);
    return job;
}

// Shared by the Database and Transaction overloads: Conn needs only a prepare whose statement
// readRow can read.
template <class Conn>
Result<timelapseArchiveJob> getJob(Conn& conn, std::string_view jobId) {
    const std::string context = "get archive job " + quote(jobId);
    auto stmt = conn.prepare("SELECT " RIVO_ARCHIVE_COLUMNS " FROM timelapseArchiveJob WHERE jobId = ? LIMIT 1;");
    if (!stmt) return wrap(stmt.error(), context);
    auto row = stmt->bind(1, jobId).step();
    if (!row) return wrap(row.error(), context);
    // A step that finds no row gives false, which becomes the not-found error rather than a
    // database error.
    if (!*row) return notFound(jobId);
    return readRow(*stmt);
}

}  // namespace

Status createTimelapseArchiveJob(storage::Database& db, const timelapseArchiveJob& job) {
    std::string params, options;
    // Both JSON dumps happen before the database is touched, so a serialization failure leaves no
    // row behind.
    try {
        params = toJson(job.ScopeParams).dump();
    } catch (const nlohmann::json::exception& e) {
        return Error("marshal archive scope params: " + std::string(e.what()));
    }
    try {
        options = toJson(job.Options).dump();
    } catch (const nlohmann::json::exception& e) {
        return Error("marshal archive options: " + std::string(e.what()));
    }
    const std::string context = "create archive job " + quote(job.JobId);
    auto stmt = db.prepare(
        "INSERT INTO timelapseArchiveJob (jobId, timelapseId, scope, scopeParams, options, bucketLabel, status, "
        "errorMessage, partialPath, outputPath, scopedBytes, createdAt, startedAt, completedAt) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, '', '', '', 0, ?, '', '');");
    if (!stmt) return wrap(stmt.error(), context);
    // Bind positions 1 to 7 match the first seven placeholders; createdAt is the eighth, placed
    // after the literal defaults for error, paths and byte count.
    stmt->bind(1, job.JobId)
        .bind(2, job.TimelapseId)
        .bind(3, job.Scope)
        .bind(4, params)
        .bind(5, options)
        .bind(6, job.BucketLabel)
        .bind(7, job.Status)
        .bind(8, job.CreatedAt);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    return okStatus();
}

Result<timelapseArchiveJob> getTimelapseArchiveJob(storage::Database& db, std::string_view jobId) {
    return getJob(db, jobId);
}

Result<timelapseArchiveJob> getTimelapseArchiveJob(storage::Transaction& tx, std::string_view jobId) {
    return getJob(tx, jobId);
}

Result<std::vector<timelapseArchiveJob>> listTimelapseArchiveJobs(storage::Database& db, std::string_view timelapseId) {
    // Newest first is by the createdAt column's stored value.
    auto stmt = db.prepare("SELECT " RIVO_ARCHIVE_COLUMNS
                           " FROM timelapseArchiveJob WHERE timelapseId = ? ORDER BY createdAt DESC;");
    if (!stmt) return wrap(stmt.error(), "list archive jobs for " + quote(timelapseId));
    stmt->bind(1, timelapseId);
    std::vector<timelapseArchiveJob> jobs;
    while (true) {
        auto row = stmt->step();
        // A step error before any row is read is reported as a list failure, and one after at
        // least one row as an iteration failure.
        if (!row)
            return wrap(row.error(), jobs.empty() ? "list archive jobs for " + quote(timelapseId)
                                                  : std::string("iterate archive jobs"));
        // A false step means the result set is exhausted, so a timelapse with no jobs gets an
        // empty list, not an error.
        if (!*row) break;
        auto job = readRow(*stmt);
        if (!job) return wrap(job.error(), "scan archive job");
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

Status deleteTimelapseArchiveJob(storage::Database& db, std::string_view jobId) {
    const std::string context = "delete archive job " + quote(jobId);
    auto stmt = db.prepare("DELETE FROM timelapseArchiveJob WHERE jobId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    if (Status done = stmt->bind(1, jobId).run(); !done) return wrap(done.error(), context);
    // A DELETE that matches nothing still succeeds in SQL, so zero changed rows is turned into
    // not-found.
    if (stmt->changes() == 0) return notFound(jobId);
    return okStatus();
}

Status updateTimelapseArchiveJobPaths(storage::Database& db, std::string_view jobId, std::string_view partialPath,
                                      std::string_view outputPath, std::int64_t scopedBytes) {
    const std::string context = "update archive job paths " + quote(jobId);
    auto stmt =
        db.prepare("UPDATE timelapseArchiveJob SET partialPath = ?, outputPath = ?, scopedBytes = ? WHERE jobId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    stmt->bind(1, partialPath).bind(2, outputPath).bind(3, scopedBytes).bind(4, jobId);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    // A job deleted while it ran has nowhere to record its files: the run must not go on.
    if (stmt->changes() == 0) return wrap(notFound(jobId), context);
    return okStatus();
}

Status completeTimelapseArchiveJob(storage::Database& db, std::string_view jobId, std::string_view outputPath,
                                   std::int64_t bytes, const Clock& clock) {
    const std::string context = "complete archive job " + quote(jobId);
    auto stmt = db.prepare(
        "UPDATE timelapseArchiveJob SET status = 'completed', outputPath = ?, scopedBytes = ?, partialPath = '', "
        "completedAt = ?, errorMessage = '' WHERE jobId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    // The end time comes from the given clock's wall time in timelapse local format, so passing a
    // fixed Clock fixes the stamp.
    stmt->bind(1, outputPath).bind(2, bytes).bind(3, timelapseLocalTime(clock.wallNow())).bind(4, jobId);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    // A row deleted during the run reports not-found, so the caller learns the finished zip has no
    // job left to record it.
    if (stmt->changes() == 0) return wrap(notFound(jobId), context);
    return okStatus();
}

Status failTimelapseArchiveJob(storage::Database& db, std::string_view jobId, std::string_view message,
                               const Clock& clock) {
    const std::string context = "fail archive job " + quote(jobId);
    auto stmt = db.prepare(
        "UPDATE timelapseArchiveJob SET status = 'failed', errorMessage = ?, partialPath = '', completedAt = ? "
        "WHERE jobId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    stmt->bind(1, message).bind(2, timelapseLocalTime(clock.wallNow())).bind(3, jobId);
    // Unlike completion, zero changed rows is not checked here: failing a job whose row is gone
    // still returns success.
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    return okStatus();
}

Result<std::string> getTimelapseArchivePartialPath(storage::Database& db, std::string_view jobId) {
    const std::string context = "get archive partial path " + quote(jobId);
    auto stmt = db.prepare("SELECT partialPath FROM timelapseArchiveJob WHERE jobId = ? LIMIT 1;");
    if (!stmt) return wrap(stmt.error(), context);
    auto row = stmt->bind(1, jobId).step();
    if (!row) return wrap(row.error(), context);
    if (!*row) return notFound(jobId);
    // An empty string means no partial file has been recorded for the job.
    return stmt->columnText(0);
}

void removeTimelapseArchivePartialFiles(const std::string& partialPath) {
    // An empty path names no file, so neither it nor any sibling is searched for.
    if (partialPath.empty()) return;
    (void)osRemoveIfExists(partialPath);
    // And what lies beside it under its name and a dot, such as the zip writer's directory spool.
    const std::filesystem::path partial(partialPath);
    const std::string prefix = partial.filename().string() + ".";
    std::error_code ec;
    // Iteration errors end the sweep through ec instead of throwing; a missing parent directory
    // removes nothing.
    for (auto it = std::filesystem::directory_iterator(partial.parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The name must be longer than the prefix. For a partial "a.zip.part", the sibling
        // "a.zip.part.tmp" is removed, but a file named exactly "a.zip.part." is not.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            (void)osRemoveIfExists(it->path().string());
    }
}

void failTimelapseArchiveJobWithCleanup(storage::Database& db, std::string_view jobId, std::string partialPath,
                                        std::string_view message, const Clock& clock) {
    // With no path from the caller, the one stored on the row is used. A failed lookup leaves the
    // path empty, so only the marking happens.
    if (partialPath.empty()) {
        if (auto stored = getTimelapseArchivePartialPath(db, jobId)) partialPath = std::move(*stored);
    }
    removeTimelapseArchivePartialFiles(partialPath);
    // Files are removed before the row is marked, because marking empties partialPath and the path
    // could not be read back afterwards.
    if (Status marked = failTimelapseArchiveJob(db, jobId, message, clock); !marked)
        log::error("Failed to mark archive job failed", {{"jobId", jobId}, {"err", marked.error()}});
}

}  // namespace rivo::timelapse
