/*
 * Keeps archive and export jobs as one queue spread over two tables, with at most one job running
 * at a time. A claim opens a transaction and gives nothing while any row of either table is
 * running. Otherwise it picks the oldest pending row across both tables by createdAt, marks it
 * running with the current local time, and loads the whole record into the claim before
 * committing. Recovery at start lists the rows still running, removes their files and marks them
 * failed. The archive pass runs before the export pass, and the first failure stops the rest. Job
 * ids are built from a timestamp and random bytes.
 */
#include "timelapse/timelapse_background_job.h"

#include <ctime>
#include <vector>

#include "common/text.h"
#include "storage/crypto.h"
#include "timelapse/timelapse_archive_repo.h"
#include "timelapse/timelapse_export_repo.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::timelapse {
namespace {

// Both tables share the status and startedAt columns, so only the table name differs. Any kind
// other than the archive one updates the export table, which is why the caller checks the kind
// before calling.
Status markRunning(storage::Transaction& tx, std::string_view kind, const std::string& jobId,
                   const std::string& startedAt) {
    auto stmt = kind == kJobKindArchive
                    ? tx.prepare("UPDATE timelapseArchiveJob SET status = 'running', startedAt = ? WHERE jobId = ?;")
                    : tx.prepare("UPDATE timelapseExportJob SET status = 'running', startedAt = ? WHERE jobId = ?;");
    if (!stmt) return stmt.error();
    // Binding order follows the placeholders: startedAt first, then jobId.
    return stmt->bind(1, startedAt).bind(2, jobId).run();
}

}  // namespace

Result<std::string> newTimelapseJobId(Clock::WallTime createdAt, std::string_view kind) {
    // Four random bytes give eight hex digits. A failure of the random source is wrapped with the
    // kind, as in "generate export job id: ...".
    auto bytes = storage::randomBytes(4);
    if (!bytes) return wrap(bytes.error(), "generate " + std::string(kind) + " job id");
    // The stamp has only second precision, so two ids made in the same second differ only in their
    // random tail.
    std::string stamp = formatLocalTime(std::chrono::system_clock::to_time_t(createdAt), "%Y%m%d_%H%M%S");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = stamp;
    id += '_';
    // Each byte becomes two digits, high nibble first: the bytes 3a 07 ff 12 end the id with
    // "_3a07ff12".
    for (unsigned char b : *bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 0x0f];
    }
    return id;
}

Result<std::int64_t> countRunningTimelapseBackgroundJobs(storage::Transaction& tx) {
    // One scalar query adds the two counts, so the result is a single row with one column.
    auto stmt = tx.prepare(
        "SELECT (SELECT COUNT(*) FROM timelapseArchiveJob WHERE status = 'running') + "
        "(SELECT COUNT(*) FROM timelapseExportJob WHERE status = 'running');");
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    // The zero fallback covers a step that reports no row.
    return *row ? stmt->columnInt64(0) : 0;
}

Result<std::optional<timelapseBackgroundJobClaim>> claimNextPendingTimelapseBackgroundJob(storage::Database& db,
                                                                                          const Clock& clock) {
    using Claim = std::optional<timelapseBackgroundJobClaim>;
    // The count, the pick, the status update and the load all share this transaction. Nothing is
    // marked running unless the commit at the end succeeds.
    auto tx = db.begin();
    if (!tx) return tx.error();
    auto running = countRunningTimelapseBackgroundJobs(*tx);
    if (!running) return running.error();
    // A running job of either kind blocks every claim, which keeps the two tables to one running
    // job between them. An empty optional means there is nothing to do, not an error.
    if (*running > 0) return Claim{};

    std::string kind, jobId;
    {
        // The literal kind tags tell which table a row came from after the union. The row with the
        // smallest createdAt across both tables wins.
        auto stmt = tx->prepare(
            "SELECT kind, jobId FROM ("
            "SELECT 'archive' AS kind, jobId, createdAt FROM timelapseArchiveJob WHERE status = 'pending' "
            "UNION ALL "
            "SELECT 'export' AS kind, jobId, createdAt FROM timelapseExportJob WHERE status = 'pending'"
            ") ORDER BY createdAt ASC LIMIT 1;");
        if (!stmt) return stmt.error();
        auto row = stmt->step();
        if (!row) return row.error();
        // No pending row exists in either table.
        if (!*row) return Claim{};
        kind = stmt->columnText(0);
        jobId = stmt->columnText(1);
    }

    timelapseBackgroundJobClaim claim;
    claim.Kind = kind;
    // One timestamp, taken after the checks, becomes the startedAt written for the claimed job.
    const std::string now = timelapseLocalTime(clock.wallNow());
    // The kind selects both the table that is updated and the loader that fills the claim. Only
    // the matching job field of the claim is set; the other keeps its default.
    if (kind == kJobKindExport) {
        if (Status marked = markRunning(*tx, kind, jobId, now); !marked) return marked.error();
        auto job = getTimelapseExportJob(*tx, jobId);
        if (!job) return job.error();
        claim.ExportJob = std::move(*job);
    } else if (kind == kJobKindArchive) {
        if (Status marked = markRunning(*tx, kind, jobId, now); !marked) return marked.error();
        auto job = getTimelapseArchiveJob(*tx, jobId);
        if (!job) return job.error();
        claim.ArchiveJob = std::move(*job);
    } else {
        // Reached only if the query yields a tag outside the two literals. The transaction is left
        // uncommitted.
        return Error("unknown timelapse background job kind " + quote(kind));
    }
    // Commit comes last, so a failed update or load never leaves a row marked running.
    if (Status committed = tx->commit(); !committed) return committed.error();
    return Claim{std::move(claim)};
}

Status recoverInterruptedTimelapseArchiveJobs(storage::Database& db, const Clock& clock) {
    struct Interrupted {
        std::string jobId, partialPath, outputPath;
    };
    // Rows are collected first and the statement is closed before any row is changed.
    std::vector<Interrupted> jobs;
    {
        auto stmt =
            db.prepare("SELECT jobId, partialPath, outputPath FROM timelapseArchiveJob WHERE status = 'running';");
        if (!stmt) return wrap(stmt.error(), "list interrupted archive jobs");
        while (true) {
            auto row = stmt->step();
            if (!row) return wrap(row.error(), "scan interrupted archive job");
            if (!*row) break;
            jobs.push_back({stmt->columnText(0), stmt->columnText(1), stmt->columnText(2)});
        }
    }
    for (const auto& job : jobs) {
        // Partial files are removed before the row is marked failed. A failure to mark stops the
        // pass, leaving later jobs still running until the next start.
        removeTimelapseArchivePartialFiles(job.partialPath);
        // A job still running never reported its zip: one that was moved into place before the
        // stop is unverified as far as anyone knows, and a failed job has no file.
        if (!job.outputPath.empty()) (void)osRemoveIfExists(job.outputPath);
        if (Status marked = failTimelapseArchiveJob(db, job.jobId, kJobInterruptedMessage, clock); !marked)
            return marked;
    }
    return okStatus();
}

Status recoverInterruptedTimelapseExportJobs(storage::Database& db, const Clock& clock) {
    struct Interrupted {
        std::string jobId, partialDir;
        std::vector<timelapseExportCameraOutput> outputs;
    };
    std::vector<Interrupted> jobs;
    {
        auto stmt =
            db.prepare("SELECT jobId, partialDir, cameraOutputs FROM timelapseExportJob WHERE status = 'running';");
        if (!stmt) return wrap(stmt.error(), "list interrupted export jobs");
        while (true) {
            auto row = stmt->step();
            if (!row) return wrap(row.error(), "scan interrupted export job");
            if (!*row) break;
            // The stored camera outputs are parsed from the row's text. One unparsable row aborts
            // the whole pass before any job is touched.
            auto outputs = parseTimelapseExportCameraOutputs(stmt->columnText(2));
            if (!outputs) return outputs.error();
            jobs.push_back({stmt->columnText(0), stmt->columnText(1), std::move(*outputs)});
        }
    }
    for (const auto& job : jobs) {
        // The result of the cleanup is not checked, and the job is marked failed either way.
        cleanupTimelapseExportJobArtifacts(job.partialDir, job.outputs);
        if (Status marked = failTimelapseExportJob(db, job.jobId, kJobInterruptedMessage, clock); !marked)
            return marked;
    }
    return okStatus();
}

Status recoverInterruptedTimelapseBackgroundJobs(storage::Database& db, const Clock& clock) {
    // Archives come first; an archive error returns without trying the exports.
    if (Status archives = recoverInterruptedTimelapseArchiveJobs(db, clock); !archives) return archives;
    return recoverInterruptedTimelapseExportJobs(db, clock);
}

}  // namespace rivo::timelapse
