#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "storage/database.h"
#include "timelapse/timelapse_job_records.h"

// The queue of archive and export jobs: two tables, one queue. The oldest pending job of either
// kind is claimed, and only while no job of either kind runs.
namespace rivo::timelapse {

// A job id: the creation time as YYYYMMDD_hhmmss (local time), "_" and 8 lowercase hexadecimal
// digits from the cryptographic random source. `kind` names the job in the error text:
// "generate archive job id: %w", "generate export job id: %w".
[[nodiscard]] Result<std::string> newTimelapseJobId(Clock::WallTime createdAt, std::string_view kind);

// Archive rows plus export rows whose status is "running".
[[nodiscard]] Result<std::int64_t> countRunningTimelapseBackgroundJobs(storage::Transaction& tx);

// In one transaction: nothing when a job runs already; else the oldest pending job of both
// tables (by creation time) is set running with its start time now and returned whole. Nothing
// when no job is pending. Any error rolls back.
[[nodiscard]] Result<std::optional<timelapseBackgroundJobClaim>> claimNextPendingTimelapseBackgroundJob(
    storage::Database& db, const Clock& clock = Clock::system());

// At start: every archive and export job still marked running was cut off by the stop of the
// process. Its files are removed and it is marked failed with "interrupted by service restart".
// Pending jobs stay. The first error of archives, then exports, is returned.
[[nodiscard]] Status recoverInterruptedTimelapseArchiveJobs(storage::Database& db,
                                                            const Clock& clock = Clock::system());
[[nodiscard]] Status recoverInterruptedTimelapseExportJobs(storage::Database& db, const Clock& clock = Clock::system());
[[nodiscard]] Status recoverInterruptedTimelapseBackgroundJobs(storage::Database& db,
                                                               const Clock& clock = Clock::system());

}  // namespace rivo::timelapse
