#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "storage/database.h"
#include "timelapse/timelapse_archive_encode.h"
#include "timelapse/timelapse_job_records.h"
#include "timelapse/timelapse_nx.h"
#include "timelapse/timelapse_snapshot_catalog.h"

// Archive jobs: the pictures of one scope of a timelapse packed into one zip on the timelapse's
// volume, with an encode kit per camera; by default the archived pictures are deleted once the
// zip is written, verified and on disk.
namespace rivo::timelapse {

// The body of the create call: the scope, the options and the scope's fields at the top level.
struct timelapseArchiveCreateRequest {
    std::string Scope{};
    timelapseArchiveOptions Options{};
    timelapseArchiveScopeParams Params{};
};

// A create body from JSON; a body that does not decode is a bad-input error.
[[nodiscard]] Result<timelapseArchiveCreateRequest> parseTimelapseArchiveCreateRequest(std::string_view body);

// Empty resolution is "both"; other than "hi", "low" or "both": "invalid archive resolution %q";
// a target duration of 0 or less is 30.
[[nodiscard]] Result<timelapseArchiveOptions> normalizeTimelapseArchiveOptions(timelapseArchiveOptions options);

// Absent or true.
bool removeSourcesEnabled(const timelapseArchiveOptions& options);

// The short label of a scope, which also checks the scope's required fields: "day scope requires
// day", "year scope requires year", "month scope requires year and month", "invalid path segment
// %q", "invalid day %q", "invalid archive scope %q".
[[nodiscard]] Result<std::string> timelapseArchiveBucketLabel(std::string_view scope,
                                                              const timelapseArchiveScopeParams& params);

// "<timelapse>_<scope>_<label>_<token>.zip".
std::string buildTimelapseArchiveFilename(const timelapseArchiveJob& job);

// The resolutions an archive takes: "hi", "low", or both ("hi" first).
std::vector<std::string_view> resolutionsForArchiveOption(std::string_view resolution);

// One run of an archive in 16 bytes: its time as YYYYMMDDhhmmss, its camera folder (an index
// into the plan's folders) and the resolutions of it that the zip takes (kHasHi, kHasLow).
struct timelapseArchiveRun {
    std::uint64_t Run = 0;
    std::uint32_t Folder = 0;
    std::uint32_t Taken = 0;
};

// The runs of an archive. Only the runs are held: each step finds the picture files again from
// them, so a job over years of pictures stays small.
struct timelapseArchivePlan {
    std::vector<std::string> Folders{};
    std::vector<timelapseArchiveRun> Runs{};  // in scope order
    std::int64_t Bytes = 0;                   // of the pictures taken
    std::uint64_t Pictures = 0;               // taken
};

// The runs a scope covers, in the manifest's order (days newest first, then cameras by name,
// then runs newest first), the camera folders scanned one at a time; for "selected", the runs
// as listed, each once. The scope errors of the snapshot catalog.
[[nodiscard]] Result<timelapseArchivePlan> collectTimelapseArchiveTargets(
    const timelapseGalleryContext& context, const timelapseSnapshotDeleteRequest& scope);

// Marks which pictures of each run the zip takes at the options' resolutions, in run order, and
// adds up their sizes: a picture file that does not exist, or is not a plain file, is left out;
// another stat error is "stat archive source %q: %w"; a path that does not validate ends it.
[[nodiscard]] Status collectTimelapseArchiveFiles(const timelapseGalleryContext& context,
                                                  const timelapseArchiveOptions& options, timelapseArchivePlan& plan);

// Free space must be at least twice the scoped bytes: "insufficient free space on storage %q:
// have %d, need %d (scoped %d × %d)".
[[nodiscard]] Status checkTimelapseArchiveFreeSpace(std::string_view storageId, std::int64_t freeBytes,
                                                    std::int64_t scopedBytes);

// Writes the zip at `partialPath`: the plan's pictures stored without compression with their
// files' modification times and modes, then each camera's encode kit deflated with mode 0644;
// then checks that it reads back with every entry and makes it durable. Any failure removes the
// partial file. The zip's size. `onProgress`, when set, hears the written fraction (0 to 1).
[[nodiscard]] Result<std::int64_t> writeTimelapseArchiveZip(const std::filesystem::path& partialPath,
                                                            const timelapseGalleryContext& context,
                                                            const timelapseArchivePlan& plan,
                                                            const timelapseArchiveOptions& options,
                                                            const std::function<void(double)>& onProgress = {});

struct TimelapseArchiveDeps {
    storage::Database& db;
    TimelapseNx& nx;
    const Clock& clock = Clock::system();
};

// Queues a job: validates the id, loads the timelapse, normalises the options, computes the
// label, inserts the row "pending" and calls `signal`. The runs are not looked up here.
[[nodiscard]] Result<timelapseArchiveJob> enqueueTimelapseArchiveJob(TimelapseArchiveDeps& deps,
                                                                     std::string_view timelapseId,
                                                                     const timelapseArchiveCreateRequest& request,
                                                                     const std::function<void()>& signal);

// Runs a claimed job to its end; the outcome goes to the job row only.
void runTimelapseArchiveJob(TimelapseArchiveDeps& deps, const timelapseArchiveJob& job);

// Removes the job's partial and finished zip and its row, in any state. "archive job %q does not
// belong to timelapse %q" for another timelapse's job; the lookup errors as they are.
[[nodiscard]] Status deleteTimelapseArchive(storage::Database& db, std::string_view timelapseId,
                                            std::string_view jobId);

}  // namespace rivo::timelapse
