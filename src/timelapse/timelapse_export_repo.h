#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "storage/database.h"
#include "timelapse/timelapse_job_records.h"

// The export job table and the files of an export job. Every error names the job id.
namespace rivo::timelapse {

// Inserts the job as given (status and outputs included) with error, working folder and start
// and end times empty and the estimate 0. "marshal archive scope params: %w", "marshal export
// options: %w", "marshal export camera outputs: %w", "create export job %q: %w".
[[nodiscard]] Status createTimelapseExportJob(storage::Database& db, const timelapseExportJob& job);

// One row. "export job %q not found", "get export job %q: %w", "unmarshal archive scope
// params: %w", "unmarshal export options: %w", "unmarshal export camera outputs: %w".
[[nodiscard]] Result<timelapseExportJob> getTimelapseExportJob(storage::Database& db, std::string_view jobId);
[[nodiscard]] Result<timelapseExportJob> getTimelapseExportJob(storage::Transaction& tx, std::string_view jobId);

// The timelapse's jobs, newest first. "list export jobs for %q: %w", "scan export job: %w",
// "iterate export jobs: %w".
[[nodiscard]] Result<std::vector<timelapseExportJob>> listTimelapseExportJobs(storage::Database& db,
                                                                              std::string_view timelapseId);

// "delete export job %q: %w", "export job %q not found".
[[nodiscard]] Status deleteTimelapseExportJob(storage::Database& db, std::string_view jobId);

// Writes the working folder, the estimate and the planned outputs. "update export job staging %q: %w".
[[nodiscard]] Status updateTimelapseExportJobStaging(storage::Database& db, std::string_view jobId,
                                                     std::string_view partialDir, std::int64_t estimatedBytes,
                                                     const std::vector<timelapseExportCameraOutput>& outputs);

// Completed with the finished outputs and their total size; working folder and error emptied,
// end time now. "complete export job %q: %w"; a row that is gone is "export job %q not found".
[[nodiscard]] Status completeTimelapseExportJob(storage::Database& db, std::string_view jobId,
                                                const std::vector<timelapseExportCameraOutput>& outputs,
                                                std::int64_t bytes, const Clock& clock = Clock::system());

// Failed with the message; working folder emptied, end time now. "fail export job %q: %w".
[[nodiscard]] Status failTimelapseExportJob(storage::Database& db, std::string_view jobId, std::string_view message,
                                            const Clock& clock = Clock::system());

// "export job %q not found", "get export partial dir %q: %w".
[[nodiscard]] Result<std::string> getTimelapseExportPartialDir(storage::Database& db, std::string_view jobId);

// Removes the working folder with its content (when set) and each output's partial and finished
// video (when set). Errors are ignored: what can be removed is removed.
void cleanupTimelapseExportJobArtifacts(const std::string& partialDir,
                                        const std::vector<timelapseExportCameraOutput>& outputs);

// Removes the job's files (working folder and outputs read from the row when not given) and
// marks the job failed; a failure to mark is logged ("Failed to mark export job failed").
void failTimelapseExportJobWithCleanup(storage::Database& db, std::string_view jobId, std::string partialDir,
                                       std::vector<timelapseExportCameraOutput> outputs, std::string_view message,
                                       const Clock& clock = Clock::system());

}  // namespace rivo::timelapse
