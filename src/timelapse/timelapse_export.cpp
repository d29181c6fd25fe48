/*
 * Turns an export request into a stored job and later runs it. The request is parsed and its
 * options normalized, and the job row is created as pending. A worker's call to
 * runTimelapseExportJob then resolves the scope to existing pictures grouped per camera folder and
 * estimates the output size from the scaled frame size. That estimate is checked against the
 * volume's free space before anything is written. Each camera's frame list and video go to a
 * partial directory under the tree's exports folder, and each finished video is moved beside it.
 * The job row is then completed with the videos and their byte total; in the run, every failure
 * goes through one cleanup call.
 */
#include "timelapse/timelapse_export.h"
#include "timelapse/timelapse_job_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "common/json_error.h"
#include "common/json_members.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "storage/files.h"
#include "timelapse/timelapse_archive.h"
#include "timelapse/timelapse_background_job.h"
#include "timelapse/timelapse_capture.h"
#include "timelapse/timelapse_export_encode.h"
#include "timelapse/timelapse_export_repo.h"
#include "timelapse/timelapse_repo.h"
#include "timelapse/timelapse_storage_free_space.h"
#include "timelapse/timelapse_tree.h"

namespace rivo::timelapse {

namespace fs = std::filesystem;

namespace {

// Free space must cover the estimate times this margin; see checkTimelapseExportFreeSpace.
constexpr double kExportSpaceFactor = 1.5;

std::string errnoText(int errnum) { return std::generic_category().message(errnum); }

// The last line of the text that is not blank.
std::string lastLine(std::string_view text) {
    text = trimSpace(text);
    // Blank edges are trimmed first so a trailing newline does not leave an empty last line:
    // "a\nb\n" trims to "a\nb" and yields "b"; text with no line break is returned whole.
    const auto cut = text.find_last_of("\r\n");
    return std::string(trimSpace(cut == std::string_view::npos ? text : text.substr(cut + 1)));
}

}  // namespace

Result<timelapseExportCreateRequest> parseTimelapseExportCreateRequest(std::string_view body) {
    timelapseExportCreateRequest r;
    try {
        // Any parse or type error from the JSON library is caught below and reported as bad input;
        // "options" may be absent, leaving the defaults for normalization.
        const auto j = nlohmann::json::parse(body);
        jsonio::read(j, "scope", r.Scope);
        if (const auto* options = jsonio::member(j, "options")) readExportOptions(*options, r.Options);
        readScopeParams(j, r.Params);
    } catch (const nlohmann::json::exception& e) {
        return Error::badInput(jsonError("decode export request", e).message());
    }
    return r;
}

Result<timelapseExportOptions> normalizeTimelapseExportOptions(timelapseExportOptions options) {
    if (options.Resolution.empty()) options.Resolution = "hi";
    if (options.Resolution != "hi" && options.Resolution != "low")
        return Error::badInput("invalid export resolution " + quote(options.Resolution));
    // Written as a negation so that NaN, which compares false with everything, is rejected too.
    if (!(options.TargetDurationSeconds > 0)) return Error::badInput("target duration must be greater than zero");
    return options;
}

// A ttl of zero or less, which is the header default, becomes 30 seconds.
ffmpegProbeState::ffmpegProbeState(ExecutableLookup look, const Clock& clock, std::chrono::seconds ttl)
    : look_(std::move(look)), clock_(clock), ttl_(ttl.count() > 0 ? ttl : std::chrono::seconds(30)) {}

bool ffmpegProbeState::probeFfmpegAvailable() {
    {
        std::shared_lock lock(mutex_);
        // Fast path under a shared lock: a result younger than the ttl is returned without a
        // lookup.
        if (checkedAt_ && clock_.steadyNow() - *checkedAt_ < ttl_) return available_;
    }
    // The lookup runs with no lock held, so concurrent callers after expiry may each look up; the
    // last one to write sets the cached value and time.
    const bool found = look_("ffmpeg").ok();
    std::unique_lock lock(mutex_);
    available_ = found;
    checkedAt_ = clock_.steadyNow();
    return found;
}

Status defaultExportFfmpegEncode(const std::string& listPath, const std::string& outputPath, int width, int height) {
    auto ran = runProcess("ffmpeg", buildExportFfmpegExecArgs(width, height, outputPath, listPath));
    if (!ran) return Error("ffmpeg encode: " + ran.error().message() + ": ");
    if (ran->exitStatus != 0) {
        // A nonzero signal takes precedence over the exit status in the message, and ffmpeg's last
        // nonblank output line is appended as the cause.
        const std::string cause = ran->signal != 0 ? "signal: " + std::to_string(ran->signal)
                                                   : "exit status " + std::to_string(ran->exitStatus);
        return Error("ffmpeg encode: " + cause + ": " + lastLine(ran->output));
    }
    struct stat st {};
    if (::stat(outputPath.c_str(), &st) != 0)
        return Error("verify ffmpeg output: stat " + outputPath + ": " + errnoText(errno));
    // An empty file counts as a failed encode and is removed so it cannot be taken for a finished
    // video.
    if (st.st_size == 0) {
        (void)osRemoveIfExists(outputPath);
        return Error("ffmpeg produced empty output");
    }
    return okStatus();
}

Result<std::vector<timelapseExportCameraBundle>> collectTimelapseExportCameras(
    const timelapseGalleryContext& context, const std::vector<timelapseSnapshotSelection>& targets,
    std::string_view resolution) {
    // std::map keeps folder names ascending, which fixes the order of the bundles and so of the
    // planned outputs.
    std::map<std::string, std::vector<std::string>> runsByFolder;
    for (const auto& t : targets) runsByFolder[t.FolderName].push_back(t.RunTimestamp);
    std::vector<timelapseExportCameraBundle> bundles;
    std::set<std::string> taken;
    for (auto& [folder, runs] : runsByFolder) {
        // Runs are ordered by string comparison of their timestamps.
        std::stable_sort(runs.begin(), runs.end());
        timelapseExportCameraBundle bundle;
        bundle.FolderName = folder;
        for (const auto& run : runs) {
            auto path = resolveTimelapseSnapshotFilePath(context.StoragePath, context.timelapse.TimelapseId, folder,
                                                         resolution, run);
            if (!path) return path.error();
            // The set spans all folders, so a path already taken as a frame is skipped and
            // repeated selections add only one frame.
            if (taken.count(path->string())) continue;
            struct stat st {};
            if (::stat(path->c_str(), &st) != 0) {
                // A missing picture is skipped, not an error; any other stat failure ends the
                // whole collection.
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return Error("stat export source " + quote(path->string()) + ": " + errnoText(errno));
            }
            // Directories and other non-regular entries are skipped without being recorded in the
            // set.
            if (!S_ISREG(st.st_mode)) continue;
            taken.insert(path->string());
            bundle.Frames.push_back({path->string(), run});
        }
        // A folder with no surviving frames gets no bundle and so no video.
        if (bundle.Frames.empty()) continue;
        // The first frame's JPEG size stands for the whole bundle; when it cannot be read, 1920 by
        // 1080 is assumed.
        bundle.SrcWidth = kExportDefaultWidth;
        bundle.SrcHeight = kExportDefaultHeight;
        if (auto dims = readJPEGDimensions(bundle.Frames.front().Path))
            std::tie(bundle.SrcWidth, bundle.SrcHeight) = *dims;
        bundles.push_back(std::move(bundle));
    }
    if (bundles.empty()) return Error("no eligible frames in export scope");
    return bundles;
}

std::int64_t estimateTimelapseExportCameraOutputBytes(const timelapseExportCameraBundle& bundle, double targetSeconds) {
    if (bundle.Frames.empty()) return 0;
    double t = targetSeconds;
    // One frame or a nonpositive target uses 0.5 seconds, the same rule the playback rate uses.
    if (bundle.Frames.size() == 1 || t <= 0) t = 0.5;
    const auto [w, h] = computeExportScale(bundle.SrcWidth, bundle.SrcHeight);
    double pixels = static_cast<double>(w) * h;
    if (pixels <= 0) pixels = 2073600;
    // Bitrate scales with pixel count from 2.5 Mbit/s at 1920 by 1080 and is floored at 250
    // kbit/s; 0.125 turns bits into bytes. Example: a 1920 by 1080 source over 10 s gives
    // ceil(2500000 × 10 × 0.125) = 3125000 bytes.
    const double bitrate = std::max(250000.0, 2500000.0 * pixels / 2073600.0);
    return static_cast<std::int64_t>(std::ceil(std::ceil(bitrate) * t * 0.125));
}

std::int64_t estimateTimelapseExportOutputBytes(const std::vector<timelapseExportCameraBundle>& bundles,
                                                double targetSeconds) {
    std::int64_t sum = 0;
    for (const auto& b : bundles) sum += estimateTimelapseExportCameraOutputBytes(b, targetSeconds);
    return sum;
}

Status checkTimelapseExportFreeSpace(std::string_view storageId, std::int64_t freeBytes, std::int64_t estimatedBytes) {
    // Example: an estimate of 3125000 bytes needs 4687500 free; the product is truncated toward
    // zero.
    const auto need = static_cast<std::int64_t>(static_cast<double>(estimatedBytes) * kExportSpaceFactor);
    if (freeBytes >= need) return okStatus();
    char factor[16];
    std::snprintf(factor, sizeof factor, "%.1f", kExportSpaceFactor);
    return Error::unavailable("insufficient free space on storage " + quote(storageId) + ": have " +
                              std::to_string(freeBytes) + ", need " + std::to_string(need) + " (estimated " +
                              std::to_string(estimatedBytes) + " \xC3\x97 " + factor + ")");
}

std::string buildTimelapseExportFilename(const timelapseExportJob& job, std::string_view folderName) {
    // Folder name and bucket label pass through exportSafeName, while the timelapse id and scope
    // are used as they are; the token comes from the creation time, so jobs of the same scope and
    // label created in the same second yield the same name.
    return job.TimelapseId + "_" + job.Scope + "_" + exportSafeName(job.BucketLabel) + "_" +
           exportSafeName(folderName) + "_" + exportFilenameCreatedAtToken(job.CreatedAt, job.JobId) + ".mp4";
}

Result<timelapseExportJob> enqueueTimelapseExportJob(TimelapseExportDeps& deps, std::string_view timelapseId,
                                                     const timelapseExportCreateRequest& request,
                                                     const std::function<void()>& signal) {
    // All checks run before any write: the id segment, the timelapse row, the options and the
    // bucket label; a failure in any of them creates no job.
    if (Status ok = validateTimelapseSnapshotSegment(timelapseId); !ok) return ok.error();
    auto t = getTimelapse(deps.db, timelapseId);
    if (!t) return t.error();
    auto options = normalizeTimelapseExportOptions(request.Options);
    if (!options) return options.error();
    auto label = timelapseArchiveBucketLabel(request.Scope, request.Params);
    if (!label) return label.error();
    const Clock::WallTime now = deps.clock.wallNow();
    // The id is derived from the same wall time that becomes CreatedAt.
    auto id = newTimelapseJobId(now, "export");
    if (!id) return id.error();
    timelapseExportJob job;
    job.JobId = *id;
    job.TimelapseId = t->TimelapseId;
    job.Scope = request.Scope;
    job.ScopeParams = request.Params;
    job.Options = *options;
    job.BucketLabel = *label;
    job.Status = std::string(kJobPending);
    job.CreatedAt = timelapseLocalTime(now);
    if (Status created = createTimelapseExportJob(deps.db, job); !created) return created.error();
    // The signal fires only after the row is stored, so a woken worker can find the pending job;
    // an empty signal is allowed.
    if (signal) signal();
    return job;
}

void runTimelapseExportJob(TimelapseExportDeps& deps, const timelapseExportJob& job) {
    TimelapseJobProgressScope progress(job.JobId);
    std::string partialDir;
    std::vector<timelapseExportCameraOutput> planned;
    // Captures by reference, so a failure reports whatever partial directory and planned outputs
    // exist at that moment: none before the directory is made, then the list as it grows.
    auto fail = [&](const Error& e) {
        failTimelapseExportJobWithCleanup(deps.db, job.JobId, partialDir, planned, e.message(), deps.clock);
        log::error("Timelapse export job failed", {{"jobId", job.JobId}, {"err", e}});
    };
    appTimelapseRepository repo(deps.db, deps.clock);
    auto context = resolveTimelapseGalleryContext(repo, deps.nx, job.TimelapseId);
    if (!context) return fail(context.error());
    auto manifest = buildTimelapseSnapshotManifest(*context);
    if (!manifest) return fail(manifest.error());
    auto options = normalizeTimelapseExportOptions(job.Options);
    if (!options) return fail(options.error());
    // The job's scope is copied field by field into the request type the target collector takes.
    timelapseSnapshotDeleteRequest scope{job.Scope,
                                         job.ScopeParams.Selected,
                                         job.ScopeParams.Day,
                                         job.ScopeParams.Year,
                                         job.ScopeParams.Month,
                                         job.ScopeParams.FolderName};
    auto targets = collectTimelapseSnapshotTargets(*manifest, scope);
    if (!targets) return fail(targets.error());
    auto bundles = collectTimelapseExportCameras(*context, *targets, options->Resolution);
    if (!bundles) return fail(bundles.error());

    const double target = options->TargetDurationSeconds;
    // Space is checked before the partial directory exists, so a refusal leaves nothing on disk to
    // clean.
    const std::int64_t estimate = estimateTimelapseExportOutputBytes(*bundles, target);
    timelapseCaptureFreeSpaceAdapter space(deps.nx, deps.nx);
    auto freeBytes = timelapseStorageFreeBytes(space, context->timelapse);
    if (!freeBytes) return fail(freeBytes.error());
    if (Status ok = checkTimelapseExportFreeSpace(context->timelapse.StorageId, *freeBytes, estimate); !ok)
        return fail(ok.error());

    const fs::path exports = context->TreeRoot / "exports";
    // Work files live under exports/.partial/<job id>, apart from finished videos and from other
    // jobs.
    const fs::path work = exports / ".partial" / job.JobId;
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail(Error("create export partial dir: " + ec.message()));
    // Set only after creation succeeds, so failures before this point hand an empty directory to
    // the cleanup.
    partialDir = work.string();
    for (const auto& bundle : *bundles) {
        const fs::path output = exports / buildTimelapseExportFilename(job, bundle.FolderName);
        // Another job's video of the same name (made in the same second) stays untouched.
        if (fs::exists(fs::symlink_status(output, ec)))
            return fail(Error("export file " + quote(output.string()) + " already exists"));
        // planned[i] pairs with bundle i: the final output path, and the partial path where ffmpeg
        // writes first.
        planned.push_back(
            {bundle.FolderName, output.string(), (work / suggestedExportOutputName(bundle.FolderName)).string()});
    }
    // The staging record is written before any encode, so the row names the partial directory and
    // the planned paths while work is under way.
    if (Status staged = updateTimelapseExportJobStaging(deps.db, job.JobId, partialDir, estimate, planned); !staged)
        return fail(staged.error());

    std::vector<timelapseExportCameraOutput> finished;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < bundles->size(); ++i) {
        const auto& bundle = (*bundles)[i];
        std::vector<std::string> paths;
        for (const auto& f : bundle.Frames) {
            // A line break would end the path's line in the list and start a line of its own.
            if (exportConcatPathHasLineBreak(f.Path))
                return fail(Error("write concat file: picture path " + quote(f.Path) + " holds a line break"));
            paths.push_back(f.Path);
        }
        // The true argument turns backslashes into forward slashes in the list; the frame duration
        // comes from the frame count and the target, e.g. 300 frames over 10 s give 30 fps, each
        // shown 0.033333 s.
        const std::string list =
            buildExportConcatFileContent(paths, true, deriveExportFrameDuration(bundle.Frames.size(), target));
        const fs::path listPath = work / suggestedExportConcatName(bundle.FolderName);
        if (Status written = storage::writeFileAtomic(listPath, list, 0644); !written)
            return fail(wrap(written.error(), "write concat file"));
        const auto [width, height] = computeExportScale(bundle.SrcWidth, bundle.SrcHeight);
        // ffmpeg writes into the partial path, so the exported name appears only once the video
        // has been moved.
        if (Status encoded = deps.encode(listPath.string(), planned[i].PartialPath, width, height); !encoded)
            return fail(encoded.error());
        // The exports directory is ensured again before each move.
        fs::create_directories(exports, ec);
        if (ec) return fail(Error("create export dir: " + ec.message()));
        // The video counts as finished only after the move succeeds; its partial path is left
        // empty in the finished list.
        if (Status moved = storage::renameOrCopyFile(planned[i].PartialPath, planned[i].OutputPath); !moved)
            return fail(wrap(moved.error(), "finalize export mp4"));
        finished.push_back({bundle.FolderName, planned[i].OutputPath, ""});
        // Progress is the fraction of cameras done: after the second of four it reports 0.5.
        progress.report(static_cast<double>(i + 1) / static_cast<double>(bundles->size()));
    }
    // Sizes are read from the final files only after all moves, and a missing one fails the job.
    for (const auto& output : finished) {
        struct stat st {};
        if (::stat(output.OutputPath.c_str(), &st) != 0)
            return fail(Error("stat export mp4: " + output.OutputPath + ": " + errnoText(errno)));
        total += st.st_size;
    }
    if (Status done = completeTimelapseExportJob(deps.db, job.JobId, finished, total, deps.clock); !done)
        return fail(done.error());
    // The partial directory is removed only after the row is completed, and an error from that
    // removal is ignored.
    fs::remove_all(work, ec);
    log::info("Timelapse export job completed", {{"jobId", job.JobId}, {"videos", finished.size()}, {"bytes", total}});
}

Status deleteTimelapseExport(storage::Database& db, std::string_view timelapseId, std::string_view jobId) {
    auto job = getTimelapseExportJob(db, jobId);
    if (!job) return job.error();
    if (job->TimelapseId != timelapseId)
        return Error::badInput("export job " + quote(jobId) + " does not belong to timelapse " + quote(timelapseId));
    std::string partialDir = job->PartialDir;
    // The job's own PartialDir is preferred; when it is empty the separately stored one is looked
    // up, and a failed lookup leaves it empty.
    if (partialDir.empty()) {
        if (auto stored = getTimelapseExportPartialDir(db, jobId)) partialDir = std::move(*stored);
    }
    // Files are removed before the row is deleted.
    cleanupTimelapseExportJobArtifacts(partialDir, job->CameraOutputs);
    return deleteTimelapseExportJob(db, jobId);
}

Result<timelapseExportCameraOutput> findTimelapseExportCameraOutput(std::string_view folderName,
                                                                    const timelapseExportJob& job) {
    // The first output whose folder name matches exactly is returned.
    for (const auto& output : job.CameraOutputs)
        if (output.FolderName == folderName) return output;
    return Error::notFound("export camera " + quote(folderName) + " not found in job " + quote(job.JobId));
}

}  // namespace rivo::timelapse
