/*
 * Stores export jobs in the timelapseExportJob table and removes their files. Scope params,
 * options and camera outputs are kept as JSON text columns, written through the toJson overloads
 * and read back by readRow through the parse functions. A job is inserted with an empty working
 * folder and an estimate of 0, then staged, then either completed or failed; completing and
 * failing both clear the working folder column. failTimelapseExportJobWithCleanup reads whatever
 * the caller lacks from the row before failing the job, because failing erases the stored working
 * folder.
 */
#include "timelapse/timelapse_export_repo.h"

#include <filesystem>

#include "common/log.h"
#include "common/text.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::timelapse {
namespace {

// The plain not-found error for a missing row. Staging and completing wrap it in their context;
// get, delete and the partial dir lookup return it bare.
Error notFound(std::string_view jobId) { return Error::notFound("export job " + quote(jobId) + " not found"); }

// The column order here must match the indexes readRow reads (0 to 13). A column added here must
// also be read there at the same position.
#define RIVO_EXPORT_COLUMNS                                                                                           \
    "jobId, timelapseId, scope, scopeParams, options, bucketLabel, status, errorMessage, partialDir, cameraOutputs, " \
    "estimatedBytes, createdAt, startedAt, completedAt"

// Decodes the current row of a statement selected with RIVO_EXPORT_COLUMNS. Any of the three JSON
// columns that does not decode fails the whole row, and the message names which one. An empty JSON
// column gives the empty record or list.
Result<timelapseExportJob> readRow(const storage::Statement& stmt) {
    timelapseExportJob job;
    job.JobId = stmt.columnText(0);
    job.TimelapseId = stmt.columnText(1);
    job.Scope = stmt.columnText(2);
    auto params = parseTimelapseArchiveScopeParams(stmt.columnText(3));
    if (!params) return wrap(params.error(), "unmarshal archive scope params");
    job.ScopeParams = std::move(*params);
    auto options = parseTimelapseExportOptions(stmt.columnText(4));
    if (!options) return wrap(options.error(), "unmarshal export options");
    job.Options = std::move(*options);
    job.BucketLabel = stmt.columnText(5);
    job.Status = stmt.columnText(6);
    job.ErrorMessage = stmt.columnText(7);
    job.PartialDir = stmt.columnText(8);
    auto outputs = parseTimelapseExportCameraOutputs(stmt.columnText(9));
    if (!outputs) return wrap(outputs.error(), "unmarshal export camera outputs");
    job.CameraOutputs = std::move(*outputs);
    job.EstimatedBytes = stmt.columnInt64(10);
    job.CreatedAt = stmt.columnText(11);
    job.StartedAt = stmt.columnText(12);
    job.CompletedAt = stmt.columnText(13);
    return job;
}

// Shared by the Database and Transaction overloads; `Conn` only needs a `prepare` returning a
// statement. A step with no row becomes the plain not-found error.
template <class Conn>
Result<timelapseExportJob> getJob(Conn& conn, std::string_view jobId) {
    const std::string context = "get export job " + quote(jobId);
    auto stmt = conn.prepare("SELECT " RIVO_EXPORT_COLUMNS " FROM timelapseExportJob WHERE jobId = ? LIMIT 1;");
    if (!stmt) return wrap(stmt.error(), context);
    // step() gives an error, false when there is no row, or true when the statement is on a row.
    auto row = stmt->bind(1, jobId).step();
    if (!row) return wrap(row.error(), context);
    if (!*row) return notFound(jobId);
    return readRow(*stmt);
}

// Used by create, staging and complete. dump() throws for strings that are not valid UTF-8, and
// that exception becomes an error here.
Result<std::string> marshalOutputs(const std::vector<timelapseExportCameraOutput>& outputs) {
    try {
        return toJson(outputs).dump();
    } catch (const nlohmann::json::exception& e) {
        return Error("marshal export camera outputs: " + std::string(e.what()));
    }
}

}  // namespace

// All three JSON columns are encoded before anything is prepared, so an encoding failure touches
// no table. Only the id, timelapse, scope, params, options, bucket, status, outputs and creation
// time come from `job`; its error, working folder, start and end times and estimate are ignored.
Status createTimelapseExportJob(storage::Database& db, const timelapseExportJob& job) {
    std::string params, options;
    try {
        params = toJson(job.ScopeParams).dump();
    } catch (const nlohmann::json::exception& e) {
        return Error("marshal archive scope params: " + std::string(e.what()));
    }
    try {
        options = toJson(job.Options).dump();
    } catch (const nlohmann::json::exception& e) {
        return Error("marshal export options: " + std::string(e.what()));
    }
    auto outputs = marshalOutputs(job.CameraOutputs);
    if (!outputs) return outputs.error();
    const std::string context = "create export job " + quote(job.JobId);
    auto stmt = db.prepare(
        "INSERT INTO timelapseExportJob (jobId, timelapseId, scope, scopeParams, options, bucketLabel, status, "
        "errorMessage, partialDir, cameraOutputs, estimatedBytes, createdAt, startedAt, completedAt) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, '', '', ?, 0, ?, '', '');");
    if (!stmt) return wrap(stmt.error(), context);
    // Bind indexes follow the placeholders only. The literal '' and 0 values have none, so index 8
    // is cameraOutputs and index 9 is createdAt.
    stmt->bind(1, job.JobId)
        .bind(2, job.TimelapseId)
        .bind(3, job.Scope)
        .bind(4, params)
        .bind(5, options)
        .bind(6, job.BucketLabel)
        .bind(7, job.Status)
        .bind(8, *outputs)
        .bind(9, job.CreatedAt);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    return okStatus();
}

Result<timelapseExportJob> getTimelapseExportJob(storage::Database& db, std::string_view jobId) {
    return getJob(db, jobId);
}

Result<timelapseExportJob> getTimelapseExportJob(storage::Transaction& tx, std::string_view jobId) {
    return getJob(tx, jobId);
}

Result<std::vector<timelapseExportJob>> listTimelapseExportJobs(storage::Database& db, std::string_view timelapseId) {
    // Rows come back sorted on the createdAt text, largest first.
    auto stmt = db.prepare("SELECT " RIVO_EXPORT_COLUMNS
                           " FROM timelapseExportJob WHERE timelapseId = ? ORDER BY createdAt DESC;");
    if (!stmt) return wrap(stmt.error(), "list export jobs for " + quote(timelapseId));
    stmt->bind(1, timelapseId);
    std::vector<timelapseExportJob> jobs;
    while (true) {
        auto row = stmt->step();
        // Before any row has been read, the failure reads as a listing failure; after that, it
        // reads as an iteration failure.
        if (!row)
            return wrap(row.error(), jobs.empty() ? "list export jobs for " + quote(timelapseId)
                                                  : std::string("iterate export jobs"));
        if (!*row) break;
        auto job = readRow(*stmt);
        // One row that does not decode fails the whole listing; the jobs gathered so far are
        // dropped.
        if (!job) return wrap(job.error(), "scan export job");
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

Status deleteTimelapseExportJob(storage::Database& db, std::string_view jobId) {
    const std::string context = "delete export job " + quote(jobId);
    auto stmt = db.prepare("DELETE FROM timelapseExportJob WHERE jobId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    if (Status done = stmt->bind(1, jobId).run(); !done) return wrap(done.error(), context);
    // No row deleted means the id did not exist, so deleting the same job twice gives not found
    // the second time.
    if (stmt->changes() == 0) return notFound(jobId);
    return okStatus();
}

// Leaves status, error and times as they are; only the working folder, estimate and planned
// outputs are replaced.
Status updateTimelapseExportJobStaging(storage::Database& db, std::string_view jobId, std::string_view partialDir,
                                       std::int64_t estimatedBytes,
                                       const std::vector<timelapseExportCameraOutput>& outputs) {
    const std::string context = "update export job staging " + quote(jobId);
    auto text = marshalOutputs(outputs);
    if (!text) return wrap(text.error(), context);
    auto stmt = db.prepare(
        "UPDATE timelapseExportJob SET partialDir = ?, estimatedBytes = ?, cameraOutputs = ? WHERE jobId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    stmt->bind(1, partialDir).bind(2, estimatedBytes).bind(3, *text).bind(4, jobId);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    // A job deleted while it ran has nowhere to record its files: the run must not go on.
    if (stmt->changes() == 0) return wrap(notFound(jobId), context);
    return okStatus();
}

Status completeTimelapseExportJob(storage::Database& db, std::string_view jobId,
                                  const std::vector<timelapseExportCameraOutput>& outputs, std::int64_t bytes,
                                  const Clock& clock) {
    const std::string context = "complete export job " + quote(jobId);
    auto text = marshalOutputs(outputs);
    if (!text) return wrap(text.error(), context);
    auto stmt = db.prepare(
        "UPDATE timelapseExportJob SET status = 'completed', cameraOutputs = ?, estimatedBytes = ?, partialDir = '', "
        "completedAt = ?, errorMessage = '' WHERE jobId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    // `bytes` overwrites the estimate. The end time is the clock's wall time as formatted by
    // timelapseLocalTime, so tests can pass a fixed clock.
    stmt->bind(1, *text).bind(2, bytes).bind(3, timelapseLocalTime(clock.wallNow())).bind(4, jobId);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    if (stmt->changes() == 0) return wrap(notFound(jobId), context);
    return okStatus();
}

Status failTimelapseExportJob(storage::Database& db, std::string_view jobId, std::string_view message,
                              const Clock& clock) {
    const std::string context = "fail export job " + quote(jobId);
    // Camera outputs and the estimate are kept as they are. Unlike staging and completing, zero
    // changed rows is not checked, so failing a job that no longer exists succeeds.
    auto stmt = db.prepare(
        "UPDATE timelapseExportJob SET status = 'failed', errorMessage = ?, partialDir = '', completedAt = ? "
        "WHERE jobId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    stmt->bind(1, message).bind(2, timelapseLocalTime(clock.wallNow())).bind(3, jobId);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    return okStatus();
}

Result<std::string> getTimelapseExportPartialDir(storage::Database& db, std::string_view jobId) {
    const std::string context = "get export partial dir " + quote(jobId);
    auto stmt = db.prepare("SELECT partialDir FROM timelapseExportJob WHERE jobId = ? LIMIT 1;");
    if (!stmt) return wrap(stmt.error(), context);
    auto row = stmt->bind(1, jobId).step();
    if (!row) return wrap(row.error(), context);
    if (!*row) return notFound(jobId);
    // An empty text when the job was never staged or has already ended.
    return stmt->columnText(0);
}

void cleanupTimelapseExportJobArtifacts(const std::string& partialDir,
                                        const std::vector<timelapseExportCameraOutput>& outputs) {
    if (!partialDir.empty()) {
        std::error_code ec;
        // Removes the folder and everything below it. The error code is dropped so that the
        // outputs below are still tried.
        std::filesystem::remove_all(partialDir, ec);
    }
    for (const auto& output : outputs) {
        if (!output.PartialPath.empty()) (void)osRemoveIfExists(output.PartialPath);
        if (!output.OutputPath.empty()) (void)osRemoveIfExists(output.OutputPath);
    }
}

// The caller's folder and outputs are used when given; only empty ones are looked up. Lookup
// errors are ignored and leave the value empty, so that part of the cleanup is skipped. The files
// go before the row is marked failed.
void failTimelapseExportJobWithCleanup(storage::Database& db, std::string_view jobId, std::string partialDir,
                                       std::vector<timelapseExportCameraOutput> outputs, std::string_view message,
                                       const Clock& clock) {
    if (partialDir.empty()) {
        // Must run before failTimelapseExportJob, which empties the stored partialDir.
        if (auto stored = getTimelapseExportPartialDir(db, jobId)) partialDir = std::move(*stored);
    }
    if (outputs.empty()) {
        if (auto stored = getTimelapseExportJob(db, jobId)) outputs = std::move(stored->CameraOutputs);
    }
    cleanupTimelapseExportJobArtifacts(partialDir, outputs);
    // A failure to mark the job is only logged; the caller gets nothing back.
    if (Status marked = failTimelapseExportJob(db, jobId, message, clock); !marked)
        log::error("Failed to mark export job failed", {{"jobId", jobId}, {"err", marked.error()}});
}

}  // namespace rivo::timelapse
