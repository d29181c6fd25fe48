#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "storage/database.h"
#include "timelapse/timelapse_job_records.h"

// The archive job table. Every error names the job id.
namespace rivo::timelapse {

// Inserts the job as given (status included) with error, paths and start and end times empty
// and the byte count 0. "marshal archive scope params: %w", "marshal archive options: %w",
// "create archive job %q: %w".
[[nodiscard]] Status createTimelapseArchiveJob(storage::Database& db, const timelapseArchiveJob& job);

// One row with every column. "archive job %q not found", "get archive job %q: %w",
// "unmarshal archive scope params: %w", "unmarshal archive options: %w".
[[nodiscard]] Result<timelapseArchiveJob> getTimelapseArchiveJob(storage::Database& db, std::string_view jobId);
[[nodiscard]] Result<timelapseArchiveJob> getTimelapseArchiveJob(storage::Transaction& tx, std::string_view jobId);

// The timelapse's jobs, newest first. "list archive jobs for %q: %w", "scan archive job: %w",
// "iterate archive jobs: %w".
[[nodiscard]] Result<std::vector<timelapseArchiveJob>> listTimelapseArchiveJobs(storage::Database& db,
                                                                                std::string_view timelapseId);

// "delete archive job %q: %w", "archive job %q not found".
[[nodiscard]] Status deleteTimelapseArchiveJob(storage::Database& db, std::string_view jobId);

// "update archive job paths %q: %w".
[[nodiscard]] Status updateTimelapseArchiveJobPaths(storage::Database& db, std::string_view jobId,
                                                    std::string_view partialPath, std::string_view outputPath,
                                                    std::int64_t scopedBytes);

// Completed with the zip and its size; partial path and error emptied, end time now.
// "complete archive job %q: %w"; a row that is gone is "archive job %q not found".
[[nodiscard]] Status completeTimelapseArchiveJob(storage::Database& db, std::string_view jobId,
                                                 std::string_view outputPath, std::int64_t bytes,
                                                 const Clock& clock = Clock::system());

// Failed with the message; partial path emptied, end time now. "fail archive job %q: %w".
[[nodiscard]] Status failTimelapseArchiveJob(storage::Database& db, std::string_view jobId, std::string_view message,
                                             const Clock& clock = Clock::system());

// "archive job %q not found", "get archive partial path %q: %w".
[[nodiscard]] Result<std::string> getTimelapseArchivePartialPath(storage::Database& db, std::string_view jobId);

// Removes the partial zip and any temporary file the zip writer left beside it.
void removeTimelapseArchivePartialFiles(const std::string& partialPath);

// Removes the partial zip (read from the row when `partialPath` is empty) and marks the job
// failed; a failure to mark is logged ("Failed to mark archive job failed").
void failTimelapseArchiveJobWithCleanup(storage::Database& db, std::string_view jobId, std::string partialPath,
                                        std::string_view message, const Clock& clock = Clock::system());

}  // namespace rivo::timelapse
