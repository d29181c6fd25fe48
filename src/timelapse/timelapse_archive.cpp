/*
 * Builds zip archives of timelapse snapshot pictures as background jobs.
 * `enqueueTimelapseArchiveJob` validates a request and stores a pending job row;
 * `runTimelapseArchiveJob` then does the work. It collects a plan of camera folders and runs,
 * stats each picture to record which resolutions exist and their total bytes, and checks free
 * space. Next it writes the zip under a per-job partial path, verifies it, syncs it to disk and
 * moves it to its final name. Only after the job row is marked complete may it delete the archived
 * pictures in batches. `deleteTimelapseArchive` removes a job's files and its row.
 */
#include "timelapse/timelapse_archive.h"
#include "timelapse/timelapse_job_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <tuple>

#include "common/json_error.h"
#include "common/json_members.h"
#include "common/log.h"
#include "common/text.h"
#include "storage/files.h"
#include "timelapse/timelapse_archive_repo.h"
#include "timelapse/timelapse_background_job.h"
#include "timelapse/timelapse_capture.h"
#include "timelapse/timelapse_export_encode.h"
#include "timelapse/timelapse_repo.h"
#include "timelapse/timelapse_storage_free_space.h"
#include "timelapse/timelapse_tree.h"
#include "timelapse/timelapse_zip_writer.h"

namespace rivo::timelapse {

namespace fs = std::filesystem;

namespace {

// The storage must have twice the plan's picture bytes free: 3,000 bytes of pictures need 6,000
// free.
constexpr std::int64_t kArchiveSpaceFactor = 2;

std::string errnoText(int errnum) { return std::generic_category().message(errnum); }

// Flushes a file or folder to disk.
Status syncPath(const fs::path& path, bool directory) {
    // fsync needs an open descriptor, so the path is opened read-only; `O_DIRECTORY` is added when
    // the target is a folder.
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return Error("open " + path.string() + ": " + errnoText(errno));
    const int rc = ::fsync(fd);
    // errno is saved before `close`, which may change it, so the message reports the fsync
    // failure.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Error("sync " + path.string() + ": " + errnoText(err));
    return okStatus();
}

// Every resolution other than `kHiRes` maps to the low bit.
unsigned resolutionBit(std::string_view resolution) { return resolution == kHiRes ? kHasHi : kHasLow; }

// The pictures of a plan's runs, found again from the runs, and their names in the zip.
class ArchivePictures {
public:
    // Holds references to the context and plan, so both must outlive it.
    ArchivePictures(const timelapseGalleryContext& context, const timelapseArchivePlan& plan, bool flatten)
        : context_(context), plan_(plan), flatten_(flatten) {}

    // Must run before `entryName` is used without flattening, since `root_` stays empty until
    // then. Only `writeTimelapseArchiveZip` calls it.
    Status resolveRoot() {
        std::error_code ec;
        root_ = fs::weakly_canonical(context_.TreeRoot, ec);
        if (ec) return Error("resolve tree root: " + ec.message());
        return okStatus();
    }

    // The path is rebuilt from the storage path, timelapse id, folder name, resolution and run
    // timestamp, so the plan only needs to hold run numbers and folder indices.
    Result<fs::path> path(const timelapseArchiveRun& run, std::string_view resolution) const {
        return resolveTimelapseSnapshotFilePath(context_.StoragePath, context_.timelapse.TimelapseId,
                                                plan_.Folders[run.Folder], resolution, runTimestampOf(run.Run));
    }

    // With flattening, folder "_" run "_" resolution ".jpg"; else the path below the tree root.
    std::string entryName(const timelapseArchiveRun& run, std::string_view resolution, const fs::path& path) const {
        if (flatten_)
            return plan_.Folders[run.Folder] + "_" + runTimestampOf(run.Run) + "_" + std::string(resolution) + ".jpg";
        // Without flattening, entry names mirror the folder layout below the canonical tree root.
        return path.lexically_relative(root_).generic_string();
    }

private:
    const timelapseGalleryContext& context_;
    const timelapseArchivePlan& plan_;
    bool flatten_;
    fs::path root_;
};

// Regular-file type bits with rw-r--r-- permissions, given to every generated kit file.
constexpr std::uint32_t kGeneratedMode = S_IFREG | 0644;

// The kit of each camera with frames at the kit's resolution, cameras by name: the frame list is
// written as it is made, oldest run first.
Status writeEncodeKits(ZipStreamWriter& zip, const ArchivePictures& pictures, const timelapseArchivePlan& plan,
                       const timelapseArchiveOptions& options) {
    // One resolution is chosen for the kits. Only runs whose `Taken` holds its bit are used as
    // frames, so every listed frame is a file already added to the zip.
    const std::string resolution = archiveEncodeResolution(options.Resolution);
    const unsigned bit = resolutionBit(resolution);
    // Folder indices are sorted by name instead of sorting `plan.Folders` itself, because the runs
    // refer to folders by index.
    std::vector<std::uint32_t> folders(plan.Folders.size());
    for (std::uint32_t i = 0; i < folders.size(); ++i) folders[i] = i;
    std::sort(folders.begin(), folders.end(),
              [&](std::uint32_t a, std::uint32_t b) { return plan.Folders[a] < plan.Folders[b]; });
    const std::time_t now = std::time(nullptr);
    for (const std::uint32_t folder : folders) {
        std::vector<std::uint32_t> frames;
        for (std::uint32_t i = 0; i < plan.Runs.size(); ++i)
            if (plan.Runs[i].Folder == folder && (plan.Runs[i].Taken & bit)) frames.push_back(i);
        if (frames.empty()) continue;
        // The plan lists runs newest first; here frames are reordered oldest first by run number.
        std::stable_sort(frames.begin(), frames.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return plan.Runs[a].Run < plan.Runs[b].Run; });
        const std::string& name = plan.Folders[folder];
        auto first = pictures.path(plan.Runs[frames.front()], resolution);
        if (!first) return first.error();
        int width = kExportDefaultWidth, height = kExportDefaultHeight;
        // When the first frame's JPEG size cannot be read, the export defaults are used for width
        // and height.
        if (auto dims = readJPEGDimensions(*first)) std::tie(width, height) = *dims;
        const archiveEncodeKitPlan kit =
            planArchiveEncodeKit(name, frames.size(), width, height, options.TargetDurationSeconds);

        const std::string base = "encode/" + name + "/";
        // `frames.txt` is streamed between `beginDeflated` and `endDeflated`. Every `put` in
        // between writes into that single entry.
        if (Status ok = zip.beginDeflated(base + "frames.txt", kGeneratedMode, now); !ok) return ok;
        ExportConcatList list(false, kit.FrameDuration);
        std::string head;  // the first three lines, for the README
        auto put = [&](const std::string& lines) -> Status {
            // Copies whole lines into `head` until it holds three newlines; the rest of the list
            // is written to the zip but not kept.
            for (std::size_t at = 0; at < lines.size() && std::count(head.begin(), head.end(), '\n') < 3;) {
                const std::size_t end = lines.find('\n', at);
                head.append(lines, at, end - at + 1);
                at = end + 1;
            }
            return zip.write(lines);
        };
        for (const std::uint32_t i : frames) {
            auto path = pictures.path(plan.Runs[i], resolution);
            if (!path) return path.error();
            // encode/<folder>/ is two levels below the zip's root.
            if (Status ok = put(list.add("../../" + pictures.entryName(plan.Runs[i], resolution, *path))); !ok)
                return ok;
        }
        // `finish` yields the list's closing text, which also goes through `put` so it can
        // complete the README head.
        if (Status ok = put(list.finish()); !ok) return ok;
        if (Status ok = zip.endDeflated(); !ok) return ok;
        if (Status ok = zip.addDeflated(base + "export.bat", kit.ExportBat, kGeneratedMode, now); !ok) return ok;
        if (Status ok = zip.addDeflated(base + "export.sh", kit.ExportSh, kGeneratedMode, now); !ok) return ok;
        const std::string readme = buildArchiveEncodeReadme(kit, head, 2 * frames.size());
        if (Status ok = zip.addDeflated(base + "README.txt", readme, kGeneratedMode, now); !ok) return ok;
    }
    return okStatus();
}

std::string labelForFilename(std::string_view label) { return exportSafeName(label); }

}  // namespace

// Any nlohmann json exception, including a member of the wrong type, becomes a bad-input error.
// "options" may be absent, leaving the defaults.
Result<timelapseArchiveCreateRequest> parseTimelapseArchiveCreateRequest(std::string_view body) {
    timelapseArchiveCreateRequest r;
    try {
        const auto j = nlohmann::json::parse(body);
        jsonio::read(j, "scope", r.Scope);
        if (const auto* options = jsonio::member(j, "options")) readArchiveOptions(*options, r.Options);
        readScopeParams(j, r.Params);
    } catch (const nlohmann::json::exception& e) {
        return Error::badInput(jsonError("decode archive request", e).message());
    }
    return r;
}

// An empty resolution becomes "both"; "hi", "low" and "both" are the only values accepted. A
// duration of 0 or below becomes 30 seconds.
Result<timelapseArchiveOptions> normalizeTimelapseArchiveOptions(timelapseArchiveOptions options) {
    if (options.Resolution.empty()) options.Resolution = "both";
    if (options.Resolution != "hi" && options.Resolution != "low" && options.Resolution != "both")
        return Error::badInput("invalid archive resolution " + quote(options.Resolution));
    if (options.TargetDurationSeconds <= 0) options.TargetDurationSeconds = 30;
    return options;
}

// An unset `RemoveSources` counts as true, so pictures are deleted after a successful archive
// unless the request turns this off.
bool removeSourcesEnabled(const timelapseArchiveOptions& options) { return options.RemoveSources.value_or(true); }

// Gives the label used in the archive's file name, and checks the scope's required parameters.
// Month joins year and month with "-". Camera uses the folder alone, or day + "_" + folder when a
// day is given, and that day must parse.
Result<std::string> timelapseArchiveBucketLabel(std::string_view scope, const timelapseArchiveScopeParams& p) {
    if (scope == "day") {
        if (p.Day.empty()) return Error::badInput("day scope requires day");
        return p.Day;
    }
    if (scope == "year") {
        if (p.Year.empty()) return Error::badInput("year scope requires year");
        return p.Year;
    }
    if (scope == "month") {
        if (p.Year.empty() || p.Month.empty()) return Error::badInput("month scope requires year and month");
        return p.Year + "-" + p.Month;
    }
    if (scope == "camera") {
        if (Status ok = validateTimelapseSnapshotSegment(p.FolderName); !ok) return ok.error();
        if (p.Day.empty()) return p.FolderName;
        if (!parseDayKey(p.Day)) return Error::badInput("invalid day " + quote(p.Day));
        return p.Day + "_" + p.FolderName;
    }
    if (scope == "selected") return std::string("selected");
    if (scope == "timelapse") return std::string("all");
    return Error::badInput("invalid archive scope " + quote(scope));
}

// Joins the timelapse id, scope, sanitized label and a token made from the creation time and job
// id with "_".
std::string buildTimelapseArchiveFilename(const timelapseArchiveJob& job) {
    return job.TimelapseId + "_" + job.Scope + "_" + labelForFilename(job.BucketLabel) + "_" +
           exportFilenameCreatedAtToken(job.CreatedAt, job.JobId) + ".zip";
}

// Any value other than "hi" or "low" gives both, high first; this also sets the order of zip
// entries within a run.
std::vector<std::string_view> resolutionsForArchiveOption(std::string_view resolution) {
    if (resolution == "hi") return {kHiRes};
    if (resolution == "low") return {kLowRes};
    return {kHiRes, kLowRes};
}

Result<timelapseArchivePlan> collectTimelapseArchiveTargets(const timelapseGalleryContext& context,
                                                            const timelapseSnapshotDeleteRequest& scope) {
    // Scope parameters are validated before any folder is listed.
    if (Status ok = validateTimelapseSnapshotScope(scope); !ok) return ok.error();
    timelapseArchivePlan plan;
    if (scope.Scope == "selected") {
        // Folders get indices in order of first appearance. An unparsable run timestamp becomes
        // run 0.
        std::map<std::string, std::uint32_t, std::less<>> folders;
        for (const auto& s : scope.Selected) {
            auto [it, added] = folders.try_emplace(s.FolderName, static_cast<std::uint32_t>(plan.Folders.size()));
            if (added) plan.Folders.push_back(s.FolderName);
            plan.Runs.push_back({runNumber(s.RunTimestamp).value_or(0), it->second, 0});
        }
        // A run listed twice is archived once, where it is first listed.
        std::vector<std::uint32_t> order(plan.Runs.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        auto key = [&](std::uint32_t i) { return std::pair(plan.Runs[i].Folder, plan.Runs[i].Run); };
        // Indices are stable-sorted by (folder, run) and every later equal key is marked, so the
        // first listing survives. For example, A/r1, B/r2, A/r1 sort as 0, 2, 1; index 2 is
        // dropped and runs 0 and 1 keep their order.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
        std::vector<bool> repeated(plan.Runs.size(), false);
        for (std::size_t i = 1; i < order.size(); ++i)
            if (key(order[i]) == key(order[i - 1])) repeated[order[i]] = true;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < plan.Runs.size(); ++i)
            if (!repeated[i]) plan.Runs[kept++] = plan.Runs[i];
        plan.Runs.resize(kept);
        return plan;
    }
    auto folders = listTimelapseCameraFolders(context);
    if (!folders) return folders.error();
    plan.Folders = std::move(*folders);
    for (std::uint32_t f = 0; f < plan.Folders.size(); ++f) {
        // For the camera scope, all other folders are skipped before their runs are scanned.
        if (scope.Scope == "camera" && plan.Folders[f] != scope.FolderName) continue;
        auto runs = scanTimelapseSnapshotResolutions(context.TreeRoot / plan.Folders[f]);
        if (!runs) return runs.error();
        std::uint64_t day = 0;
        bool covered = false;
        for (const auto& found : *runs) {
            // The digits above the last six of a run number are its day part. Coverage is asked
            // again only when this part changes between consecutive runs.
            if (found.run / 1'000'000 != day) {
                day = found.run / 1'000'000;
                covered = timelapseSnapshotScopeCovers(scope, plan.Folders[f], dayKeyOfRun(found.run));
            }
            if (covered) plan.Runs.push_back({found.run, f, 0});
        }
    }
    // Days newest first, within a day cameras by name, within a camera runs newest first.
    std::sort(plan.Runs.begin(), plan.Runs.end(), [](const timelapseArchiveRun& a, const timelapseArchiveRun& b) {
        const std::uint64_t dayA = a.Run / 1'000'000, dayB = b.Run / 1'000'000;
        if (dayA != dayB) return dayA > dayB;
        if (a.Folder != b.Folder) return a.Folder < b.Folder;
        return a.Run > b.Run;
    });
    return plan;
}

// Resets `Taken`, `Bytes` and `Pictures`, then stats each wanted resolution of every run. For
// example, a run holding only its high picture under "both" ends with `Taken` set to the high bit
// and adds one picture.
Status collectTimelapseArchiveFiles(const timelapseGalleryContext& context, const timelapseArchiveOptions& options,
                                    timelapseArchivePlan& plan) {
    ArchivePictures pictures(context, plan, options.Flatten);
    plan.Bytes = 0;
    plan.Pictures = 0;
    for (auto& run : plan.Runs) {
        run.Taken = 0;
        for (std::string_view resolution : resolutionsForArchiveOption(options.Resolution)) {
            auto path = pictures.path(run, resolution);
            if (!path) return path.error();
            struct stat st {};
            if (::stat(path->c_str(), &st) != 0) {
                // A missing picture is skipped and leaves its bit clear. Any other stat error
                // aborts the whole collection.
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return Error("stat archive source " + quote(path->string()) + ": " + errnoText(errno));
            }
            // Folders, and anything else that is not a plain file, hold no picture.
            if (!S_ISREG(st.st_mode)) continue;
            run.Taken |= resolutionBit(resolution);
            plan.Bytes += static_cast<std::int64_t>(st.st_size);
            ++plan.Pictures;
        }
    }
    return okStatus();
}

// For example, scoped 500 with free 900 needs 1000 and is refused as unavailable; free 1000
// passes.
Status checkTimelapseArchiveFreeSpace(std::string_view storageId, std::int64_t freeBytes, std::int64_t scopedBytes) {
    const std::int64_t need = scopedBytes * kArchiveSpaceFactor;
    if (freeBytes >= need) return okStatus();
    return Error::unavailable("insufficient free space on storage " + quote(storageId) + ": have " +
                              std::to_string(freeBytes) + ", need " + std::to_string(need) + " (scoped " +
                              std::to_string(scopedBytes) + " \xC3\x97 " + std::to_string(kArchiveSpaceFactor) + ")");
}

// Creates the partial file's folder, then writes the pictures stored uncompressed and the encode
// kits. It finishes and verifies the zip against its entry list and syncs it. Progress counts
// bytes of stored pictures against `plan.Bytes`.
Result<std::int64_t> writeTimelapseArchiveZip(const fs::path& partialPath, const timelapseGalleryContext& context,
                                              const timelapseArchivePlan& plan, const timelapseArchiveOptions& options,
                                              const std::function<void(double)>& onProgress) {
    std::error_code ec;
    fs::create_directories(partialPath.parent_path(), ec);
    if (ec) return Error("create archive partial dir: " + ec.message());
    // After the folder exists, every failure removes the partial files before returning the error.
    auto fail = [&](Error e) -> Result<std::int64_t> {
        removeTimelapseArchivePartialFiles(partialPath.string());
        return e;
    };
    ArchivePictures pictures(context, plan, options.Flatten);
    if (Status ok = pictures.resolveRoot(); !ok) return ok.error();
    std::int64_t size = 0;
    {
        auto zip = ZipStreamWriter::create(partialPath);
        if (!zip) return fail(zip.error());
        std::int64_t done = 0;
        auto progress = [&](std::int64_t bytes) {
            done += bytes;
            if (onProgress && plan.Bytes > 0) onProgress(static_cast<double>(done) / static_cast<double>(plan.Bytes));
        };
        for (const auto& run : plan.Runs)
            for (std::string_view resolution : resolutionsForArchiveOption(options.Resolution)) {
                // Only resolutions found by `collectTimelapseArchiveFiles` are added, so
                // `plan.Bytes` matches what progress counts.
                if (!(run.Taken & resolutionBit(resolution))) continue;
                auto path = pictures.path(run, resolution);
                if (!path) return fail(path.error());
                if (Status ok = (*zip)->addStoredFile(pictures.entryName(run, resolution, *path), *path, progress); !ok)
                    return fail(ok.error());
            }
        if (Status ok = writeEncodeKits(**zip, pictures, plan, options); !ok) return fail(ok.error());
        auto finished = (*zip)->finish();
        if (!finished) return fail(finished.error());
        size = *finished;
        if (Status ok = verifyZipStream(partialPath, (*zip)->entries()); !ok) return fail(ok.error());
    }
    if (size == 0) return fail(Error("archive zip is empty"));
    // The pictures may be deleted next: the zip must be on disk first.
    if (Status synced = syncPath(partialPath, false); !synced) return fail(wrap(synced.error(), "close archive zip"));
    if (onProgress) onProgress(1.0);
    return size;
}

Result<timelapseArchiveJob> enqueueTimelapseArchiveJob(TimelapseArchiveDeps& deps, std::string_view timelapseId,
                                                       const timelapseArchiveCreateRequest& request,
                                                       const std::function<void()>& signal) {
    // The id is checked as a path segment and the timelapse must exist before any job row is made.
    if (Status ok = validateTimelapseSnapshotSegment(timelapseId); !ok) return ok.error();
    auto t = getTimelapse(deps.db, timelapseId);
    if (!t) return t.error();
    auto options = normalizeTimelapseArchiveOptions(request.Options);
    if (!options) return options.error();
    auto label = timelapseArchiveBucketLabel(request.Scope, request.Params);
    if (!label) return label.error();
    const Clock::WallTime now = deps.clock.wallNow();
    auto id = newTimelapseJobId(now, "archive");
    if (!id) return id.error();
    timelapseArchiveJob job;
    job.JobId = *id;
    job.TimelapseId = t->TimelapseId;
    job.Scope = request.Scope;
    job.ScopeParams = request.Params;
    job.Options = *options;
    job.BucketLabel = *label;
    job.Status = std::string(kJobPending);
    // `CreatedAt` later feeds the archive's file name through `buildTimelapseArchiveFilename`.
    job.CreatedAt = timelapseLocalTime(now);
    if (Status created = createTimelapseArchiveJob(deps.db, job); !created) return created.error();
    // The row is stored before `signal` wakes the runner, so the runner finds the job; the signal
    // is optional.
    if (signal) signal();
    return job;
}

void runTimelapseArchiveJob(TimelapseArchiveDeps& deps, const timelapseArchiveJob& job) {
    // `fail` marks the job failed and cleans up `partialPath`. That path stays empty until the
    // paths are stored, so earlier failures clean nothing.
    TimelapseJobProgressScope progress(job.JobId);
    std::string partialPath;
    auto fail = [&](const Error& e) {
        failTimelapseArchiveJobWithCleanup(deps.db, job.JobId, partialPath, e.message(), deps.clock);
        log::error("Timelapse archive job failed", {{"jobId", job.JobId}, {"err", e}});
    };
    appTimelapseRepository repo(deps.db, deps.clock);
    auto context = resolveTimelapseGalleryContext(repo, deps.nx, job.TimelapseId);
    if (!context) return fail(context.error());
    // The scope is rebuilt from the stored job, so the run sees the same parameters the request
    // was checked with.
    timelapseSnapshotDeleteRequest scope{job.Scope,
                                         job.ScopeParams.Selected,
                                         job.ScopeParams.Day,
                                         job.ScopeParams.Year,
                                         job.ScopeParams.Month,
                                         job.ScopeParams.FolderName};
    auto plan = collectTimelapseArchiveTargets(*context, scope);
    if (!plan) return fail(plan.error());
    if (Status ok = collectTimelapseArchiveFiles(*context, job.Options, *plan); !ok) return fail(ok.error());
    // A scope with no picture files fails here, before any space check or file is made.
    if (plan->Pictures == 0) return fail(Error("no snapshots in archive scope"));

    timelapseCaptureFreeSpaceAdapter space(deps.nx, deps.nx);
    auto freeBytes = timelapseStorageFreeBytes(space, context->timelapse);
    if (!freeBytes) return fail(freeBytes.error());
    if (Status ok = checkTimelapseArchiveFreeSpace(context->timelapse.StorageId, *freeBytes, plan->Bytes); !ok)
        return fail(ok.error());

    const fs::path archives = context->TreeRoot / "archives";
    const fs::path output = archives / buildTimelapseArchiveFilename(job);
    // Two jobs of the same scope made in the same second get the same name: the later one must
    // neither replace nor, by its row, ever point at the other's zip.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec)))
        return fail(Error("archive file " + quote(output.string()) + " already exists"));
    // The partial name uses the job id, so two jobs never write the same partial file.
    partialPath = (archives / ".partial" / (job.JobId + ".zip")).string();
    // The paths and planned bytes are stored before writing, so failure cleanup and
    // `deleteTimelapseArchive` can find the partial file.
    if (Status stored = updateTimelapseArchiveJobPaths(deps.db, job.JobId, partialPath, output.string(), plan->Bytes);
        !stored)
        return fail(stored.error());

    auto written = writeTimelapseArchiveZip(partialPath, *context, *plan, job.Options,
                                            [&progress](double fraction) { progress.report(fraction); });
    if (!written) return fail(written.error());

    fs::create_directories(archives, ec);
    if (ec) return fail(Error("create archive dir: " + ec.message()));
    // Checked again right before the move, since another job may have finished under the same name
    // during the write.
    if (fs::exists(fs::symlink_status(output, ec)))
        return fail(Error("archive file " + quote(output.string()) + " already exists"));
    if (Status moved = storage::renameOrCopyFile(partialPath, output); !moved) return fail(moved.error());
    // Cleared once the file has moved, so a later `fail` does not try to clean a partial that no
    // longer exists.
    partialPath.clear();
    (void)syncPath(archives, true);

    struct stat st {};
    // The final size is taken from the moved file. On failure the zip is removed, so no file
    // remains without a completed row.
    if (::stat(output.c_str(), &st) != 0) {
        const Error e("stat archive zip: " + errnoText(errno));
        (void)osRemoveIfExists(output.string());
        return fail(e);
    }
    if (Status done = completeTimelapseArchiveJob(deps.db, job.JobId, output.string(), st.st_size, deps.clock); !done) {
        (void)osRemoveIfExists(output.string());
        return fail(done.error());
    }
    log::info("Timelapse archive job completed",
              {{"jobId", job.JobId}, {"bytes", static_cast<std::int64_t>(st.st_size)}});

    // Deletion starts only after the job row is complete; when it is off, the pictures stay.
    if (!removeSourcesEnabled(job.Options)) return;
    // Only what the verified zip holds is deleted, a resolution left out of the archive stays;
    // a few hundred runs at a time.
    constexpr std::size_t kBatch = 512;
    // Deletes, one resolution at a time, only runs whose bit is set, which are exactly the
    // pictures the zip holds. The first failed batch is logged and stops all removal; the job
    // stays complete.
    for (std::string_view resolution : resolutionsForArchiveOption(job.Options.Resolution)) {
        std::vector<timelapseSnapshotSelection> batch;
        auto flush = [&]() -> bool {
            if (batch.empty()) return true;
            auto removed = deleteTimelapseSnapshotFiles(batch, *context, {resolution});
            batch.clear();
            if (removed) return true;
            log::error("Archive source removal failed after successful zip",
                       {{"jobId", job.JobId}, {"err", removed.error()}});
            return false;
        };
        for (const auto& run : plan->Runs) {
            if (!(run.Taken & resolutionBit(resolution))) continue;
            batch.push_back({plan->Folders[run.Folder], runTimestampOf(run.Run)});
            // A full batch is flushed at once, and the rest is flushed after the loop.
            if (batch.size() == kBatch && !flush()) return;
        }
        if (!flush()) return;
    }
}

// The job must belong to the given timelapse. Partial files are removed first, then the output if
// one was recorded, and only then the row, so a failed file removal keeps the row.
Status deleteTimelapseArchive(storage::Database& db, std::string_view timelapseId, std::string_view jobId) {
    auto job = getTimelapseArchiveJob(db, jobId);
    if (!job) return job.error();
    if (job->TimelapseId != timelapseId)
        return Error::badInput("archive job " + quote(jobId) + " does not belong to timelapse " + quote(timelapseId));
    removeTimelapseArchivePartialFiles(job->PartialPath);
    if (!job->OutputPath.empty()) {
        if (Status removed = osRemoveIfExists(job->OutputPath); !removed) return removed;
    }
    return deleteTimelapseArchiveJob(db, jobId);
}

}  // namespace rivo::timelapse
