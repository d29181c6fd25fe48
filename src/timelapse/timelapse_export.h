#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/process.h"
#include "common/result.h"
#include "storage/database.h"
#include "timelapse/timelapse_job_records.h"
#include "timelapse/timelapse_nx.h"
#include "timelapse/timelapse_snapshot_catalog.h"

// Export jobs: the pictures of one scope of a timelapse made into one MP4 video per camera by the
// host's ffmpeg program, on the timelapse's volume.
namespace rivo::timelapse {

// The body of the create call.
struct timelapseExportCreateRequest {
    std::string Scope{};
    timelapseExportOptions Options{};
    timelapseArchiveScopeParams Params{};
};
[[nodiscard]] Result<timelapseExportCreateRequest> parseTimelapseExportCreateRequest(std::string_view body);

// Empty resolution is "hi"; other than "hi" or "low": "invalid export resolution %q"; a target
// duration of 0 or less: "target duration must be greater than zero".
[[nodiscard]] Result<timelapseExportOptions> normalizeTimelapseExportOptions(timelapseExportOptions options);

// The full path of an executable found on the search path.
using ExecutableLookup = std::function<Result<std::string>(std::string_view name)>;

// Whether ffmpeg is on the host, looked up at most once per `ttl` (30 s when unset).
class ffmpegProbeState {
public:
    explicit ffmpegProbeState(ExecutableLookup look = lookPath, const Clock& clock = Clock::system(),
                              std::chrono::seconds ttl = std::chrono::seconds(0));
    bool probeFfmpegAvailable();

private:
    ExecutableLookup look_;
    const Clock& clock_;
    std::shared_mutex mutex_;
    bool available_ = false;
    std::optional<Clock::SteadyTime> checkedAt_;
    std::chrono::seconds ttl_;
};

// Runs one encode: (list path, output path, width, height).
using ExportFfmpegEncode =
    std::function<Status(const std::string& listPath, const std::string& outputPath, int width, int height)>;

// ffmpeg with the export arguments; "ffmpeg encode: %w: %s" with ffmpeg's last line of output on
// failure, then the output must exist ("verify ffmpeg output: %w") and not be empty ("ffmpeg
// produced empty output", the file removed).
[[nodiscard]] Status defaultExportFfmpegEncode(const std::string& listPath, const std::string& outputPath, int width,
                                               int height);

// The camera's pictures for a video.
struct timelapseExportFrame {
    std::string Path{};
    std::string RunTimestamp{};
};
struct timelapseExportCameraBundle {
    std::string FolderName{};
    std::vector<timelapseExportFrame> Frames{};
    int SrcWidth = 0;
    int SrcHeight = 0;
};
// Bundles of the targets: folders ascending, runs oldest first, pictures of the resolution that
// exist. "no eligible frames in export scope" when there is none.
[[nodiscard]] Result<std::vector<timelapseExportCameraBundle>> collectTimelapseExportCameras(
    const timelapseGalleryContext& context, const std::vector<timelapseSnapshotSelection>& targets,
    std::string_view resolution);

// The size estimate of one camera's video and of all.
std::int64_t estimateTimelapseExportCameraOutputBytes(const timelapseExportCameraBundle& bundle, double targetSeconds);
std::int64_t estimateTimelapseExportOutputBytes(const std::vector<timelapseExportCameraBundle>& bundles,
                                                double targetSeconds);
// Free space must be at least 1.5 times the estimate: "insufficient free space on storage %q:
// have %d, need %d (estimated %d × %.1f)".
[[nodiscard]] Status checkTimelapseExportFreeSpace(std::string_view storageId, std::int64_t freeBytes,
                                                   std::int64_t estimatedBytes);

// "<timelapse>_<scope>_<label>_<folder>_<token>.mp4".
std::string buildTimelapseExportFilename(const timelapseExportJob& job, std::string_view folderName);

struct TimelapseExportDeps {
    storage::Database& db;
    TimelapseNx& nx;
    ExportFfmpegEncode encode = defaultExportFfmpegEncode;
    const Clock& clock = Clock::system();
};

[[nodiscard]] Result<timelapseExportJob> enqueueTimelapseExportJob(TimelapseExportDeps& deps,
                                                                   std::string_view timelapseId,
                                                                   const timelapseExportCreateRequest& request,
                                                                   const std::function<void()>& signal);

// Runs a claimed job to its end; the outcome goes to the job row only.
void runTimelapseExportJob(TimelapseExportDeps& deps, const timelapseExportJob& job);

// Removes the job's files and its row, in any state. "export job %q does not belong to timelapse %q".
[[nodiscard]] Status deleteTimelapseExport(storage::Database& db, std::string_view timelapseId, std::string_view jobId);

// The job's video of the folder; "export camera %q not found in job %q".
[[nodiscard]] Result<timelapseExportCameraOutput> findTimelapseExportCameraOutput(std::string_view folderName,
                                                                                  const timelapseExportJob& job);

}  // namespace rivo::timelapse
