#include "timelapse/timelapse_archive.h"
#include "timelapse/timelapse_job_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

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

namespace rivo::timelapse {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kArchiveSpaceFactor = 2;

std::string errnoText(int errnum) { return std::generic_category().message(errnum); }

std::string zipErrorText(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

std::string zipOpenErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Flushes a file or folder to disk.
Status syncPath(const fs::path& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return Error("open " + path.string() + ": " + errnoText(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Error("sync " + path.string() + ": " + errnoText(err));
    return okStatus();
}

struct SourceInfo {
    std::int64_t size = 0;
    time_t mtime = 0;
    mode_t mode = 0644;
};

// Writes the entries and closes the zip; the caller removes the file on failure.
Status writeEntries(zip_t* za, const std::vector<timelapseArchiveFile>& files,
                    const std::vector<timelapseArchiveZipEntry>& generated, std::vector<SourceInfo>& infos) {
    for (const auto& file : files) {
        struct stat st {};
        if (::stat(file.sourcePath.c_str(), &st) != 0)
            return Error("stat archive source " + quote(file.sourcePath) + ": " + errnoText(errno));
        // The bytes are read while the zip is closed, one file at a time.
        zip_source_t* src = zip_source_file(za, file.sourcePath.c_str(), 0, 0);
        if (!src) return Error("open archive source " + quote(file.sourcePath) + ": " + zipErrorText(za));
        const zip_int64_t idx = zip_file_add(za, file.zipEntryName.c_str(), src, ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            return Error("create zip entry " + quote(file.zipEntryName) + ": " + zipErrorText(za));
        }
        const auto index = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(za, index, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_mtime(za, index, st.st_mtime, 0) != 0 ||
            zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0)
            return Error("zip header for " + quote(file.zipEntryName) + ": " + zipErrorText(za));
        infos.push_back({static_cast<std::int64_t>(st.st_size), st.st_mtime, st.st_mode});
    }
    for (const auto& entry : generated) {
        zip_source_t* src = zip_source_buffer(za, entry.content.data(), entry.content.size(), 0);
        if (!src) return Error("create zip entry " + quote(entry.zipEntryName) + ": " + zipErrorText(za));
        const zip_int64_t idx = zip_file_add(za, entry.zipEntryName.c_str(), src, ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            return Error("create zip entry " + quote(entry.zipEntryName) + ": " + zipErrorText(za));
        }
        const auto index = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(za, index, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0)
            return Error("zip header for " + quote(entry.zipEntryName) + ": " + zipErrorText(za));
        infos.push_back({static_cast<std::int64_t>(entry.content.size()), 0, 0644});
    }
    return okStatus();
}

// The written zip reads back with a consistent directory, every entry, each at its size.
Status verifyZip(const fs::path& path, const std::vector<timelapseArchiveFile>& files,
                 const std::vector<timelapseArchiveZipEntry>& generated, const std::vector<SourceInfo>& infos) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!za) return Error("open completed archive zip: " + zipOpenErrorText(code));
    const zip_int64_t count = zip_get_num_entries(za, 0);
    Status result;
    if (count <= 0) {
        result = Error("completed archive zip has no entries");
    } else if (static_cast<std::size_t>(count) != files.size() + generated.size()) {
        result = Error("completed archive zip holds " + std::to_string(count) + " entries, expected " +
                       std::to_string(files.size() + generated.size()));
    } else {
        for (zip_int64_t i = 0; i < count && result; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            const std::string& name = static_cast<std::size_t>(i) < files.size()
                                          ? files[i].zipEntryName
                                          : generated[i - files.size()].zipEntryName;
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || name != st.name ||
                static_cast<std::int64_t>(st.size) != infos[i].size)
                result = Error("completed archive zip entry " + quote(name) + " does not match its source");
        }
    }
    zip_discard(za);
    return result;
}

std::string labelForFilename(std::string_view label) { return exportSafeName(label); }

}  // namespace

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

Result<timelapseArchiveOptions> normalizeTimelapseArchiveOptions(timelapseArchiveOptions options) {
    if (options.Resolution.empty()) options.Resolution = "both";
    if (options.Resolution != "hi" && options.Resolution != "low" && options.Resolution != "both")
        return Error::badInput("invalid archive resolution " + quote(options.Resolution));
    if (options.TargetDurationSeconds <= 0) options.TargetDurationSeconds = 30;
    return options;
}

bool removeSourcesEnabled(const timelapseArchiveOptions& options) { return options.RemoveSources.value_or(true); }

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

std::string buildTimelapseArchiveFilename(const timelapseArchiveJob& job) {
    return job.TimelapseId + "_" + job.Scope + "_" + labelForFilename(job.BucketLabel) + "_" +
           exportFilenameCreatedAtToken(job.CreatedAt, job.JobId) + ".zip";
}

std::vector<std::string_view> resolutionsForArchiveOption(std::string_view resolution) {
    if (resolution == "hi") return {kHiRes};
    if (resolution == "low") return {kLowRes};
    return {kHiRes, kLowRes};
}

Result<timelapseArchiveCollection> collectTimelapseArchiveFiles(const timelapseGalleryContext& context,
                                                                const std::vector<timelapseSnapshotSelection>& targets,
                                                                const timelapseArchiveOptions& options) {
    timelapseArchiveCollection out;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(context.TreeRoot, ec);
    if (ec) return Error("resolve tree root: " + ec.message());
    std::set<std::string> seen;
    for (const auto& target : targets) {
        for (std::string_view resolution : resolutionsForArchiveOption(options.Resolution)) {
            auto path = resolveTimelapseSnapshotFilePath(context.StoragePath, context.timelapse.TimelapseId,
                                                         target.FolderName, resolution, target.RunTimestamp);
            if (!path) return path.error();
            struct stat st {};
            if (::stat(path->c_str(), &st) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return Error("stat archive source " + quote(path->string()) + ": " + errnoText(errno));
            }
            // Folders, and anything else that is not a plain file, hold no picture.
            if (!S_ISREG(st.st_mode)) continue;
            if (!seen.insert(path->string()).second) continue;
            std::string entry;
            if (options.Flatten) {
                entry = target.FolderName + "_" + target.RunTimestamp + "_" + std::string(resolution) + ".jpg";
            } else {
                entry = path->lexically_relative(root).generic_string();
            }
            out.files.push_back({path->string(), std::move(entry)});
            out.resolutions.emplace_back(resolution);
            out.runs.push_back(target);
            out.bytes += static_cast<std::int64_t>(st.st_size);
        }
    }
    return out;
}

Status checkTimelapseArchiveFreeSpace(std::string_view storageId, std::int64_t freeBytes, std::int64_t scopedBytes) {
    const std::int64_t need = scopedBytes * kArchiveSpaceFactor;
    if (freeBytes >= need) return okStatus();
    return Error::unavailable("insufficient free space on storage " + quote(storageId) + ": have " +
                              std::to_string(freeBytes) + ", need " + std::to_string(need) + " (scoped " +
                              std::to_string(scopedBytes) + " \xC3\x97 " + std::to_string(kArchiveSpaceFactor) + ")");
}

Result<std::int64_t> writeTimelapseArchiveZip(const fs::path& partialPath,
                                              const std::vector<timelapseArchiveFile>& files,
                                              const std::vector<timelapseArchiveZipEntry>& generated,
                                              const std::function<void(double)>& onProgress) {
    std::error_code ec;
    fs::create_directories(partialPath.parent_path(), ec);
    if (ec) return Error("create archive partial dir: " + ec.message());
    int code = 0;
    zip_t* za = zip_open(partialPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) return Error("create archive partial zip: " + zipOpenErrorText(code));
    if (onProgress) {
        // libzip writes the entries when the zip is closed and reports each step of 1 %.
        zip_register_progress_callback_with_state(
            za, 0.01,
            [](zip_t*, double fraction, void* hook) { (*static_cast<const std::function<void(double)>*>(hook))(fraction); },
            nullptr, const_cast<std::function<void(double)>*>(&onProgress));
    }
    std::vector<SourceInfo> infos;
    if (Status written = writeEntries(za, files, generated, infos); !written) {
        zip_discard(za);
        removeTimelapseArchivePartialFiles(partialPath.string());
        return written.error();
    }
    if (zip_close(za) != 0) {
        const std::string text = zipErrorText(za);
        zip_discard(za);
        removeTimelapseArchivePartialFiles(partialPath.string());
        return Error("finalize archive zip: " + text);
    }
    auto fail = [&](Error e) -> Result<std::int64_t> {
        removeTimelapseArchivePartialFiles(partialPath.string());
        return e;
    };
    struct stat st {};
    if (::stat(partialPath.c_str(), &st) != 0) return fail(Error("verify archive zip: " + errnoText(errno)));
    if (st.st_size == 0) return fail(Error("archive zip is empty"));
    if (Status verified = verifyZip(partialPath, files, generated, infos); !verified) return fail(verified.error());
    // The pictures may be deleted next: the zip must be on disk first.
    if (Status synced = syncPath(partialPath, false); !synced) return fail(wrap(synced.error(), "close archive zip"));
    return static_cast<std::int64_t>(st.st_size);
}

Result<timelapseArchiveJob> enqueueTimelapseArchiveJob(TimelapseArchiveDeps& deps, std::string_view timelapseId,
                                                       const timelapseArchiveCreateRequest& request,
                                                       const std::function<void()>& signal) {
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
    job.CreatedAt = timelapseLocalTime(now);
    if (Status created = createTimelapseArchiveJob(deps.db, job); !created) return created.error();
    if (signal) signal();
    return job;
}

void runTimelapseArchiveJob(TimelapseArchiveDeps& deps, const timelapseArchiveJob& job) {
    TimelapseJobProgressScope progress(job.JobId);
    std::string partialPath;
    auto fail = [&](const Error& e) {
        failTimelapseArchiveJobWithCleanup(deps.db, job.JobId, partialPath, e.message(), deps.clock);
        log::error("Timelapse archive job failed", {{"jobId", job.JobId}, {"err", e}});
    };
    appTimelapseRepository repo(deps.db, deps.clock);
    auto context = resolveTimelapseGalleryContext(repo, deps.nx, job.TimelapseId);
    if (!context) return fail(context.error());
    auto manifest = buildTimelapseSnapshotManifest(*context);
    if (!manifest) return fail(manifest.error());
    timelapseSnapshotDeleteRequest scope{job.Scope,
                                         job.ScopeParams.Selected,
                                         job.ScopeParams.Day,
                                         job.ScopeParams.Year,
                                         job.ScopeParams.Month,
                                         job.ScopeParams.FolderName};
    auto targets = collectTimelapseSnapshotTargets(*manifest, scope);
    if (!targets) return fail(targets.error());
    auto collected = collectTimelapseArchiveFiles(*context, *targets, job.Options);
    if (!collected) return fail(collected.error());
    if (collected->files.empty()) return fail(Error("no snapshots in archive scope"));

    timelapseCaptureFreeSpaceAdapter space(deps.nx, deps.nx);
    auto freeBytes = timelapseStorageFreeBytes(space, context->timelapse);
    if (!freeBytes) return fail(freeBytes.error());
    if (Status ok = checkTimelapseArchiveFreeSpace(context->timelapse.StorageId, *freeBytes, collected->bytes); !ok)
        return fail(ok.error());

    const fs::path archives = context->TreeRoot / "archives";
    const fs::path output = archives / buildTimelapseArchiveFilename(job);
    // Two jobs of the same scope made in the same second get the same name: the later one must
    // neither replace nor, by its row, ever point at the other's zip.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(output, ec)))
        return fail(Error("archive file " + quote(output.string()) + " already exists"));
    partialPath = (archives / ".partial" / (job.JobId + ".zip")).string();
    if (Status stored =
            updateTimelapseArchiveJobPaths(deps.db, job.JobId, partialPath, output.string(), collected->bytes);
        !stored)
        return fail(stored.error());

    archiveZipEntryIndex index;
    for (std::size_t i = 0; i < collected->files.size(); ++i)
        index.emplace(archiveZipEntryKey(collected->runs[i].FolderName, collected->resolutions[i],
                                         collected->runs[i].RunTimestamp),
                      collected->files[i]);
    const auto kits = collectArchiveEncodeCameraKits(*targets, index, job.Options.Resolution,
                                                     job.Options.TargetDurationSeconds, readJPEGDimensions);
    std::vector<timelapseArchiveZipEntry> generated;
    for (const auto& kit : kits) {
        const std::string base = "encode/" + kit.FolderName + "/";
        generated.push_back({base + "frames.txt", kit.FramesTxt});
        generated.push_back({base + "export.bat", kit.ExportBat});
        generated.push_back({base + "export.sh", kit.ExportSh});
        generated.push_back({base + "README.txt", kit.ReadmeTxt});
    }

    auto written = writeTimelapseArchiveZip(partialPath, collected->files, generated,
                                            [&progress](double fraction) { progress.report(fraction); });
    if (!written) return fail(written.error());

    fs::create_directories(archives, ec);
    if (ec) return fail(Error("create archive dir: " + ec.message()));
    if (fs::exists(fs::symlink_status(output, ec)))
        return fail(Error("archive file " + quote(output.string()) + " already exists"));
    if (Status moved = storage::renameOrCopyFile(partialPath, output); !moved) return fail(moved.error());
    partialPath.clear();
    (void)syncPath(archives, true);

    struct stat st {};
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

    if (!removeSourcesEnabled(job.Options)) return;
    // Only what the verified zip holds is deleted; a resolution left out of the archive stays.
    std::vector<timelapseSnapshotSelection> runsByResolution[2];
    for (std::size_t i = 0; i < collected->files.size(); ++i)
        runsByResolution[collected->resolutions[i] == kHiRes ? 0 : 1].push_back(collected->runs[i]);
    for (int r = 0; r < 2; ++r) {
        if (runsByResolution[r].empty()) continue;
        auto removed = deleteTimelapseSnapshotFiles(runsByResolution[r], *context, {r == 0 ? kHiRes : kLowRes});
        if (!removed) {
            log::error("Archive source removal failed after successful zip",
                       {{"jobId", job.JobId}, {"err", removed.error()}});
            return;
        }
    }
}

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
