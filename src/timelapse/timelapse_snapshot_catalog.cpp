/*
 * Reads and prunes the snapshot tree of one timelapse on its storage volume.
 * resolveTimelapseGalleryContext loads the record, resolves its volume and computes the tree root.
 * buildTimelapseSnapshotManifest lists the camera folders, walks each resolution folder through
 * descriptors for "<run>.jpg" pictures, merges each run's resolutions, and groups runs by day,
 * newest first, nested into years and months; timelapseSnapshotManifestJson renders the result.
 * deleteTimelapseSnapshots rebuilds the manifest, then removes a whole camera folder, the whole
 * tree, or individual files. After file removal it prunes date folders and camera folders left
 * empty. Every path is checked against the tree root, with links resolved, before anything is
 * removed.
 */
#include "timelapse/timelapse_snapshot_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "common/json_error.h"
#include "common/json_members.h"
#include "common/log.h"
#include "common/text.h"
#include "timelapse/timelapse_storage_resolve.h"
#include "timelapse/timelapse_tree.h"

namespace rivo::timelapse {

namespace fs = std::filesystem;

namespace {

// Both codes mean the path, or one of its parents, is gone. Callers treat that as already empty or
// already removed.
bool isMissing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

Error walkError(const fs::path& dir, int errnum) {
    return Error("walk resolution dir " + quote(dir.string()) + ": " + std::generic_category().message(errnum));
}

// The errno counterpart of isMissing, used by the descriptor-based walk.
bool isMissingErrno(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// Adds every picture below the open folder `fd` (closed here) to `runs` with the bit
// `resolution`. The walk reads the folders through descriptors and never follows a link;
// folders that vanish while they are walked count as empty.
Status walkResolution(int fd, const fs::path& root, unsigned resolution, RunResolutions& runs) {
    // On success the DIR owns `fd`, and closedir below closes it. On failure the descriptor is
    // closed here, so the caller never closes it.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return walkError(root, err);
    }
    Status result;
    while (true) {
        // errno is cleared before each readdir, because a null return means either the end of the
        // folder or an error, and only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0 && !isMissingErrno(errno)) result = walkError(root, errno);
            break;
        }
        const char* name = entry->d_name;
        // Skips the "." and ".." entries.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        // Some filesystems do not fill in d_type. fstatat with AT_SYMLINK_NOFOLLOW then classifies
        // the entry itself, and anything that is neither a folder nor a regular file is marked
        // DT_LNK so it is skipped.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (isMissingErrno(errno)) continue;
                result = walkError(root, errno);
                break;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            // O_NOFOLLOW makes openat fail with ELOOP on a link, and that failure is skipped below
            // like a vanished folder.
            const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (isMissingErrno(errno) || errno == ELOOP) continue;
                result = walkError(root, errno);
                break;
            }
            // The recursion reports errors under `root`, not the subfolder, and stops the walk at
            // the first nested failure.
            result = walkResolution(sub, root, resolution, runs);
            if (!result) break;
            continue;
        }
        if (type != DT_REG) continue;
        // "<run>.jpg", the extension in any letter case; parsed once, without copies.
        const std::string_view file(name);
        // 23 characters is the 19-character run timestamp plus ".jpg". Any other length cannot be
        // a picture.
        if (file.size() != 23) continue;
        const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
        if (file[19] != '.' || lower(file[20]) != 'j' || lower(file[21]) != 'p' || lower(file[22]) != 'g') continue;
        // Only names that parse as a run timestamp are counted. The bit tells which resolution
        // walk found the run.
        if (auto run = runNumber(file.substr(0, 19))) runs.push_back({*run, resolution});
    }
    ::closedir(dir);
    return result;
}

// Counts run entries, not files: one entry can hold both resolutions of a run.
std::size_t countFolder(const timelapseSnapshotManifest& manifest, std::string_view folder) {
    std::size_t count = 0;
    for (const auto& y : manifest.Years)
        for (const auto& m : y.Months)
            for (const auto& d : m.Days)
                for (const auto& c : d.Cameras)
                    if (c.FolderName == folder) count += c.Snapshots.size();
    return count;
}

std::size_t countAll(const timelapseSnapshotManifest& manifest) {
    std::size_t count = 0;
    for (const auto& y : manifest.Years)
        for (const auto& m : y.Months)
            for (const auto& d : m.Days)
                for (const auto& c : d.Cameras) count += c.Snapshots.size();
    return count;
}

// Removes the folder when it is empty; a missing folder counts as removed. `what` names it in
// errors ("dir", "resolution dir", "camera dir").
Status removeDirIfEmpty(const fs::path& path, std::string_view what = "dir") {
    // isEmptyDirectory reports a missing folder as empty, so a vanished folder goes on to remove,
    // which then tolerates its absence.
    auto empty = isEmptyDirectory(path);
    if (!empty) return wrap(empty.error(), "inspect " + std::string(what) + " " + quote(path.string()));
    if (!*empty) return okStatus();
    std::error_code ec;
    fs::remove(path, ec);
    // directory_not_empty is tolerated because an entry may appear between the emptiness check and
    // the remove, and such a folder is simply kept.
    if (ec && !isMissing(ec) && ec != std::errc::directory_not_empty)
        return Error("remove empty " + std::string(what) + " " + quote(path.string()) + ": " + ec.message());
    return okStatus();
}

// `path` when it lies in the tree after resolving links; nothing (and nothing to do) otherwise.
bool insideTree(const timelapseGalleryContext& context, const fs::path& path) {
    return pathWithinTimelapseSnapshotTree(context.TreeRoot, path).ok();
}

// The name must be a valid single segment, and the camera folder, with links resolved, must lie
// inside the tree.
Status checkCameraFolder(const timelapseGalleryContext& context, std::string_view folderName) {
    if (Status ok = validateTimelapseSnapshotSegment(folderName); !ok) return ok;
    auto inside = pathWithinTimelapseSnapshotTree(context.TreeRoot, context.TreeRoot / std::string(folderName));
    if (!inside) return inside.error();
    return okStatus();
}

Status pruneTimelapseDatePathForRun(std::string_view folderName, std::string_view run,
                                    const timelapseGalleryContext& context) {
    if (Status ok = checkCameraFolder(context, folderName); !ok) return ok;
    auto date = datePathSegmentsForRunTimestamp(run);
    // A run timestamp that yields no date path has no date folders to prune, so it counts as
    // success.
    if (!date) return okStatus();
    const auto& [year, month, day] = *date;
    for (std::string_view resolution : kResolutions) {
        const fs::path base = context.TreeRoot / std::string(folderName) / std::string(resolution);
        // Folders are tried from day up to year. A non-empty folder is kept by removeDirIfEmpty,
        // so its parents stay too because they still hold it.
        for (const fs::path& dir : {base / year / month / day, base / year / month, base / year}) {
            // The first level that resolves outside the tree ends this resolution's pruning, and
            // the higher levels are left alone.
            if (!insideTree(context, dir)) break;
            if (Status done = removeDirIfEmpty(dir); !done) return done;
        }
    }
    return okStatus();
}

Status pruneTimelapseCameraFolders(const std::set<std::string>& folderNames, const timelapseGalleryContext& context) {
    for (const auto& folderName : folderNames) {
        if (Status ok = checkCameraFolder(context, folderName); !ok) return ok;
        const fs::path cameraDir = context.TreeRoot / folderName;
        for (std::string_view resolution : kResolutions) {
            const fs::path dir = cameraDir / std::string(resolution);
            // A resolution folder outside the tree is skipped, but the camera folder is still
            // tried afterwards.
            if (!insideTree(context, dir)) continue;
            if (Status done = removeDirIfEmpty(dir, "resolution dir"); !done) return done;
        }
        // The camera folder is tried last, after its resolution folders, because it can only be
        // empty once they are gone.
        if (Status done = removeDirIfEmpty(cameraDir, "camera dir"); !done) return done;
    }
    return okStatus();
}

Status deleteTimelapseCameraFolder(std::string_view folderName, const timelapseGalleryContext& context) {
    if (Status ok = checkCameraFolder(context, folderName); !ok) return ok;
    const fs::path dir = context.TreeRoot / std::string(folderName);
    std::error_code ec;
    // remove_all deletes the camera folder with every resolution and date below it.
    fs::remove_all(dir, ec);
    if (ec && !isMissing(ec)) return Error("delete camera folder " + quote(std::string(folderName)) + ": " + ec.message());
    return okStatus();
}

Status deleteTimelapseSnapshotTree(const timelapseGalleryContext& context) {
    // The tree root, links resolved, must be the timelapse's own folder under the volume's
    // "timelapse" folder.
    const fs::path parent = fs::path(context.StoragePath) / std::string(kTimelapseFolder);
    // The tree root must lie under <volume>/<kTimelapseFolder> once links are resolved.
    auto inside = pathWithinTimelapseSnapshotTree(parent, context.TreeRoot);
    if (!inside) return inside.error();
    std::error_code ec;
    // A tree root that is itself a link is refused before remove_all runs.
    if (fs::is_symlink(fs::symlink_status(context.TreeRoot, ec)))
        return Error::badInput("path outside timelapse snapshot tree");
    fs::remove_all(context.TreeRoot, ec);
    if (ec && !isMissing(ec))
        return Error("delete timelapse snapshot tree " + quote(context.TreeRoot.string()) + ": " + ec.message());
    return okStatus();
}

struct PlannedFile {
    // Index into the targets vector, so removals can be credited to their selection.
    std::size_t target;
    // The file path checked by resolveTimelapseSnapshotFilePath.
    fs::path path;
};

}  // namespace

Result<int> deleteTimelapseSnapshotFiles(const std::vector<timelapseSnapshotSelection>& targets,
                                         const timelapseGalleryContext& context,
                                         const std::vector<std::string_view>& resolutions) {
    const std::string& id = context.timelapse.TimelapseId;
    std::vector<PlannedFile> planned;
    // Every path is resolved before any file is removed, so one bad target fails the request with
    // nothing deleted.
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (std::string_view resolution : resolutions) {
            auto path = resolveTimelapseSnapshotFilePath(context.StoragePath, id, targets[i].FolderName, resolution,
                                                         targets[i].RunTimestamp);
            if (!path) return path.error();
            planned.push_back({i, std::move(*path)});
        }
    // A target counts as removed when at least one of its resolution files was removed. Targets
    // whose files were already gone are not counted and not pruned.
    std::vector<bool> removed(targets.size(), false);
    for (const auto& file : planned) {
        std::error_code ec;
        if (fs::remove(file.path, ec)) {
            removed[file.target] = true;
        } else if (ec && !isMissing(ec)) {
            return Error("delete snapshot file " + quote(file.path.string()) + ": " + ec.message());
        }
    }
    int count = 0;
    std::set<std::string> folders;
    std::set<std::pair<std::string, std::string>> runs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!removed[i]) continue;
        // A run listed twice is one run.
        if (runs.emplace(targets[i].FolderName, targets[i].RunTimestamp).second) ++count;
        folders.insert(targets[i].FolderName);
    }
    // Date folders are pruned once per removed run, then camera folders once per affected folder.
    for (const auto& [folder, run] : runs)
        if (Status done = pruneTimelapseDatePathForRun(folder, run, context); !done) return done.error();
    if (Status done = pruneTimelapseCameraFolders(folders, context); !done) return done.error();
    return count;
}

Result<timelapseGalleryContext> resolveTimelapseGalleryContext(timelapseRepository& repo,
                                                               timelapseStorageLookup& storages,
                                                               std::string_view timelapseId) {
    // The id is checked as a path segment before any lookup, because it becomes the tree's folder
    // name.
    if (Status ok = validateTimelapseSnapshotSegment(timelapseId); !ok) return ok.error();
    auto t = repo.GetTimelapse(timelapseId);
    if (!t) return t.error();
    // The healed record, which may carry a new storage id, replaces the loaded one in the context.
    auto resolved = resolveAndHealTimelapseStorage(repo, storages, std::move(*t));
    if (!resolved) return resolved.error();
    timelapseGalleryContext context;
    context.timelapse = std::move(resolved->timelapse);
    context.StoragePath = resolved->storage.Path;
    context.TreeRoot = buildTimelapseSnapshotTreeRoot(context.StoragePath, context.timelapse.TimelapseId);
    return context;
}

Result<RunResolutions> scanTimelapseSnapshotResolutions(const fs::path& cameraDir) {
    RunResolutions runs;
    for (std::string_view resolution : kResolutions) {
        const fs::path dir = cameraDir / std::string(resolution);
        // A resolution folder that is a link is not followed, like every link below it.
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (isMissingErrno(errno) || errno == ELOOP) continue;
            return walkError(dir, errno);
        }
        // Each walk's entries carry a single resolution bit, so a run with both resolutions
        // appears twice before the merge below.
        if (Status done = walkResolution(fd, dir, resolution == kHiRes ? kHasHi : kHasLow, runs); !done)
            return done.error();
    }
    // One entry per run, with the resolutions of both walks.
    std::sort(runs.begin(), runs.end(), [](const RunFound& a, const RunFound& b) { return a.run < b.run; });
    // The vector is compacted in place: equal runs are adjacent after the sort, and their bits are
    // ORed into the first. For example, run R with the hi bit and R with the low bit become one R
    // with both bits.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (kept > 0 && runs[kept - 1].run == runs[i].run)
            runs[kept - 1].resolutions |= runs[i].resolutions;
        else
            runs[kept++] = runs[i];
    }
    runs.resize(kept);
    return runs;
}

std::optional<std::uint64_t> runNumber(std::string_view run) {
    auto t = parseRunTimestamp(run);
    if (!t) return std::nullopt;
    std::uint64_t n = static_cast<std::uint64_t>(t->year);
    // Each part is appended as two decimal digits, giving the 14-digit number YYYYMMDDhhmmss.
    // Numeric order is therefore time order.
    for (int part : {t->month, t->day, t->hour, t->minute, t->second}) n = n * 100 + static_cast<std::uint64_t>(part);
    return n;
}

std::string runTimestampOf(std::uint64_t run) {
    // YYYYMMDDhhmmss -> YYYY_MM_DD_hh_mm_ss
    std::string out(19, '_');
    // The positions of the 14 digits in "YYYY_MM_DD_hh_mm_ss". Positions 4, 7, 10, 13 and 16 keep
    // their '_'.
    static constexpr int digitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    // Digits are filled from the last one backwards, taking run % 10 each time, so the highest
    // digit goes to position 0.
    for (int i = 13; i >= 0; --i) {
        out[digitAt[i]] = static_cast<char>('0' + run % 10);
        run /= 10;
    }
    return out;
}

std::string dayKeyOfRun(std::uint64_t run) {
    const std::string stamp = runTimestampOf(run);
    // Cuts "YYYY_MM_DD_..." into the day key "YYYY-MM-DD".
    return stamp.substr(0, 4) + "-" + stamp.substr(5, 2) + "-" + stamp.substr(8, 2);
}

std::vector<timelapseSnapshotYearBucket> nestTimelapseDayBuckets(std::vector<timelapseSnapshotDayBucket> days) {
    // Days arrive newest first; a year or month takes the place of its first (newest) day.
    std::vector<timelapseSnapshotYearBucket> years;
    for (auto& day : days) {
        // A day whose key does not split into year and month is dropped from the nesting.
        auto key = monthKeyFromDayKey(day.Day);
        if (!key) continue;
        const std::string& year = key->first;
        const std::string& month = key->second;
        // Linear search over the years and months already built. Their order is the order they
        // first appear, so newest first when the days arrive newest first.
        auto y = std::find_if(years.begin(), years.end(), [&](const auto& b) { return b.Year == year; });
        if (y == years.end()) y = years.insert(years.end(), timelapseSnapshotYearBucket{year, {}});
        auto m = std::find_if(y->Months.begin(), y->Months.end(), [&](const auto& b) { return b.Month == month; });
        if (m == y->Months.end()) m = y->Months.insert(y->Months.end(), timelapseSnapshotMonthBucket{month, {}});
        m->Days.push_back(std::move(day));
    }
    return years;
}

Result<std::vector<std::string>> listTimelapseCameraFolders(const timelapseGalleryContext& context) {
    std::vector<std::string> folders;
    std::error_code ec;
    // A missing tree root is not an error: the timelapse simply has no pictures yet, so an empty
    // list is returned.
    fs::directory_iterator it(context.TreeRoot, ec);
    if (ec) {
        if (isMissing(ec)) {
            log::debug("Timelapse snapshot tree missing", {{"timelapseId", context.timelapse.TimelapseId},
                                                            {"treeRoot", context.TreeRoot.string()},
                                                            {"storagePath", context.StoragePath}});
            return folders;
        }
        return Error("read timelapse tree " + quote(context.TreeRoot.string()) + ": " + ec.message());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        // symlink_status makes a link to a folder count as a non-folder, so it is skipped. So is
        // an entry whose status cannot be read.
        const auto st = it->symlink_status(sec);
        if (sec || !fs::is_directory(st)) continue;
        std::string name = it->path().filename().string();
        // Names that fail the segment check are skipped silently rather than failing the listing.
        if (validateTimelapseSnapshotSegment(name)) folders.push_back(std::move(name));
    }
    if (ec) return Error("read timelapse tree " + quote(context.TreeRoot.string()) + ": " + ec.message());
    // Byte order, which fixes the camera order within each day.
    std::sort(folders.begin(), folders.end());
    return folders;
}

Result<timelapseSnapshotManifest> buildTimelapseSnapshotManifest(const timelapseGalleryContext& context) {
    const std::string& id = context.timelapse.TimelapseId;
    timelapseSnapshotManifest manifest;
    manifest.TimelapseId = id;
    std::set<std::string, std::less<>> configured;
    // Folder names of the configured cameras. A folder on disk that is missing from this set is
    // flagged RemovedFromConfig.
    for (const auto& c : context.timelapse.Cameras) configured.insert(c.FolderName);

    auto folders = listTimelapseCameraFolders(context);
    if (!folders) return folders.error();

    // Runs are numbers YYYYMMDDhhmmss, so a day is a run divided by 10^6 and the newest run of a
    // day is on that day: days newest first are days by number, descending. Folders are visited
    // in name order, so each day's cameras come out in name order too.
    std::map<std::uint64_t, timelapseSnapshotDayBucket, std::greater<>> byDay;
    std::size_t cameraDirs = 0;
    for (const auto& folder : *folders) {
        auto runs = scanTimelapseSnapshotResolutions(context.TreeRoot / folder);
        if (!runs) return runs.error();
        // Folders without a single picture get no group and are not counted in cameraDirs.
        if (runs->empty()) continue;
        ++cameraDirs;
        const bool removed = configured.find(folder) == configured.end();
        timelapseSnapshotCameraGroup* group = nullptr;
        std::uint64_t groupDay = 0;
        // Runs are sorted ascending, so reverse iteration visits the newest first. The runs of one
        // day are then adjacent, and each folder gets exactly one group per day.
        for (auto it = runs->rbegin(); it != runs->rend(); ++it) {
            // Dropping the six hhmmss digits leaves YYYYMMDD, the day number.
            const std::uint64_t day = it->run / 1'000'000;
            if (!group || day != groupDay) {
                auto& bucket = byDay[day];
                // The day key is set from the first run that opens the bucket. Every later run in
                // that bucket shares the same day.
                if (bucket.Day.empty()) bucket.Day = dayKeyOfRun(it->run);
                bucket.Cameras.push_back({folder, removed, {}});
                group = &bucket.Cameras.back();
                groupDay = day;
            }
            timelapseSnapshotEntry entry;
            entry.RunTimestamp = runTimestampOf(it->run);
            if (it->resolutions & kHasHi) entry.Resolutions.emplace_back(kHiRes);
            if (it->resolutions & kHasLow) entry.Resolutions.emplace_back(kLowRes);
            // The low resolution is preferred for previews, falling back to hi when a run has only
            // that.
            entry.PreviewResolution = (it->resolutions & kHasLow) ? kLowRes : kHiRes;
            group->Snapshots.push_back(std::move(entry));
        }
    }

    std::vector<timelapseSnapshotDayBucket> days;
    days.reserve(byDay.size());
    // byDay is ordered by day number descending, so days come out newest first, as
    // nestTimelapseDayBuckets expects.
    for (auto& [day, bucket] : byDay) days.push_back(std::move(bucket));
    if (days.empty())
        log::debug("Timelapse snapshot manifest empty", {{"timelapseId", id},
                                                          {"treeRoot", context.TreeRoot.string()},
                                                          {"storagePath", context.StoragePath},
                                                          {"cameraDirs", cameraDirs}});
    manifest.Years = nestTimelapseDayBuckets(std::move(days));
    return manifest;
}

Status validateTimelapseSnapshotScope(const timelapseSnapshotDeleteRequest& request) {
    const std::string& scope = request.Scope;
    if (scope == "day") {
        // Scopes are checked only for the fields they use. Extra fields in a request are ignored.
        if (request.Day.empty()) return Error::badInput("day scope requires day");
        if (!parseDayKey(request.Day)) return Error::badInput("invalid day " + quote(request.Day));
    } else if (scope == "month") {
        if (request.Year.empty() || request.Month.empty())
            return Error::badInput("month scope requires year and month");
        if (Status ok = validateTimelapseYearKey(request.Year); !ok) return ok;
        if (Status ok = validateTimelapseMonthKey(request.Month); !ok) return ok;
    } else if (scope == "year") {
        if (request.Year.empty()) return Error::badInput("year scope requires year");
        if (Status ok = validateTimelapseYearKey(request.Year); !ok) return ok;
    } else if (scope == "camera") {
        if (Status ok = validateTimelapseSnapshotSegment(request.FolderName); !ok) return ok;
        // For the camera scope the day is optional: with it the scope covers one day of the
        // folder, without it the whole folder.
        if (!request.Day.empty() && !parseDayKey(request.Day))
            return Error::badInput("invalid day " + quote(request.Day));
    } else if (scope == "selected") {
        if (request.Selected.empty()) return Error::badInput("selected scope requires at least one snapshot");
        for (const auto& s : request.Selected) {
            if (Status ok = validateTimelapseSnapshotSegment(s.FolderName); !ok) return ok;
            if (Status ok = validateTimelapseRunTimestamp(s.RunTimestamp); !ok) return ok;
        }
    } else if (scope != "timelapse") {
        return Error::badInput("invalid delete scope " + quote(scope));
    }
    return okStatus();
}

bool timelapseSnapshotScopeCovers(const timelapseSnapshotDeleteRequest& request, std::string_view folderName,
                                  std::string_view day) {
    const std::string& scope = request.Scope;
    if (scope == "day") return day == request.Day;
    // Day keys are "YYYY-MM-DD", so characters 0 to 3 hold the year and 5 to 6 the month.
    if (scope == "month") return day.substr(0, 4) == request.Year && day.substr(5, 2) == request.Month;
    if (scope == "year") return day.substr(0, 4) == request.Year;
    if (scope == "camera") return folderName == request.FolderName && (request.Day.empty() || day == request.Day);
    // "selected" never reaches a true answer here; its targets come straight from the request in
    // collectTimelapseSnapshotTargets.
    return scope == "timelapse";
}

Result<std::vector<timelapseSnapshotSelection>> collectTimelapseSnapshotTargets(
    const timelapseSnapshotManifest& manifest, const timelapseSnapshotDeleteRequest& request) {
    if (Status ok = validateTimelapseSnapshotScope(request); !ok) return ok.error();
    // Selected targets are returned as given, without checking them against the manifest. A
    // selection whose files are absent then removes nothing and is not counted.
    if (request.Scope == "selected") return request.Selected;
    std::vector<timelapseSnapshotSelection> out;
    for (const auto& y : manifest.Years)
        for (const auto& m : y.Months)
            for (const auto& d : m.Days)
                for (const auto& camera : d.Cameras)
                    if (timelapseSnapshotScopeCovers(request, camera.FolderName, d.Day))
                        for (const auto& entry : camera.Snapshots) out.push_back({camera.FolderName, entry.RunTimestamp});
    return out;
}

Result<int> deleteTimelapseSnapshots(const timelapseGalleryContext& context,
                                     const timelapseSnapshotDeleteRequest& request) {
    auto manifest = buildTimelapseSnapshotManifest(context);
    if (!manifest) return manifest.error();
    // A whole camera folder is removed with remove_all rather than file by file. The count is its
    // manifest entries, taken before the removal.
    if (request.Scope == "camera" && request.Day.empty()) {
        if (Status ok = validateTimelapseSnapshotSegment(request.FolderName); !ok) return ok.error();
        const std::size_t count = countFolder(*manifest, request.FolderName);
        // With nothing listed, nothing is removed, so even an empty camera folder stays.
        if (count == 0) return 0;
        if (Status done = deleteTimelapseCameraFolder(request.FolderName, context); !done) return done.error();
        return static_cast<int>(count);
    }
    if (request.Scope == "timelapse") {
        const std::size_t count = countAll(*manifest);
        if (count == 0) return 0;
        // The whole tree goes, including folders the manifest did not list.
        if (Status done = deleteTimelapseSnapshotTree(context); !done) return done.error();
        return static_cast<int>(count);
    }
    auto targets = collectTimelapseSnapshotTargets(*manifest, request);
    if (!targets) return targets.error();
    // Both resolutions of each targeted run are tried. Files that are already gone are tolerated.
    return deleteTimelapseSnapshotFiles(*targets, context, {kResolutions.begin(), kResolutions.end()});
}

Result<bool> isEmptyDirectory(const fs::path& path) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
        // A missing folder counts as empty, which lets removeDirIfEmpty treat it as already
        // removed.
        if (isMissing(ec)) return true;
        return Error(ec.message());
    }
    return it == fs::directory_iterator();
}

namespace {

// `text` as a JSON string: quotes, backslashes and control characters escaped, bytes that are
// not UTF-8 replaced by U+FFFD (names on disk need not be UTF-8).
void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The length of a well-formed sequence starting here, or 0.
        std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // A sequence cut off by the end of the text is invalid.
        if (length > text.size() - i) length = 0;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 0;
        if (length >= 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // These second-byte checks reject overlong E0 and F0 forms, ED sequences that encode
            // surrogates, and F4 sequences above U+10FFFF.
            const bool bad = (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
                             (c == 0xF4 && c1 >= 0x90);
            if (bad) length = 0;
        }
        if (length == 0) {
            // The three bytes of U+FFFD in UTF-8. Only the bad lead byte is consumed, so the
            // following bytes are examined again.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    out += '"';
}

}  // namespace

std::string timelapseSnapshotManifestJson(const timelapseSnapshotManifest& manifest) {
    std::string out;
    // A rough preallocation of 96 bytes per snapshot entry plus 256 for the outer parts.
    out.reserve(256 + countAll(manifest) * 96);
    out += "{\"timelapseId\":";
    appendJsonString(out, manifest.TimelapseId);
    out += ",\"years\":[";
    for (std::size_t yi = 0; yi < manifest.Years.size(); ++yi) {
        const auto& y = manifest.Years[yi];
        if (yi) out += ',';
        out += "{\"year\":";
        appendJsonString(out, y.Year);
        out += ",\"months\":[";
        for (std::size_t mi = 0; mi < y.Months.size(); ++mi) {
            const auto& m = y.Months[mi];
            if (mi) out += ',';
            out += "{\"month\":";
            appendJsonString(out, m.Month);
            out += ",\"days\":[";
            for (std::size_t di = 0; di < m.Days.size(); ++di) {
                const auto& d = m.Days[di];
                if (di) out += ',';
                out += "{\"day\":";
                appendJsonString(out, d.Day);
                out += ",\"cameras\":[";
                for (std::size_t ci = 0; ci < d.Cameras.size(); ++ci) {
                    const auto& c = d.Cameras[ci];
                    if (ci) out += ',';
                    out += "{\"folderName\":";
                    appendJsonString(out, c.FolderName);
                    // Each string goes through appendJsonString, so a folder name that is not
                    // UTF-8 still yields valid JSON.
                    out += c.RemovedFromConfig ? ",\"removedFromConfig\":true" : ",\"removedFromConfig\":false";
                    out += ",\"snapshots\":[";
                    for (std::size_t ei = 0; ei < c.Snapshots.size(); ++ei) {
                        const auto& e = c.Snapshots[ei];
                        if (ei) out += ',';
                        out += "{\"runTimestamp\":";
                        appendJsonString(out, e.RunTimestamp);
                        out += ",\"resolutions\":[";
                        for (std::size_t ri = 0; ri < e.Resolutions.size(); ++ri) {
                            if (ri) out += ',';
                            appendJsonString(out, e.Resolutions[ri]);
                        }
                        out += "],\"previewResolution\":";
                        appendJsonString(out, e.PreviewResolution);
                        out += '}';
                    }
                    out += "]}";
                }
                out += "]}";
            }
            out += "]}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

void readTimelapseSnapshotSelections(const nlohmann::json& j, std::vector<timelapseSnapshotSelection>& out) {
    // An absent "selected" member leaves `out` unchanged.
    const auto* selected = jsonio::member(j, "selected");
    if (!selected) return;
    // The thrown type error is caught by parseTimelapseSnapshotDeleteRequest and turned into a
    // bad-input error.
    if (!selected->is_array()) throw nlohmann::json::type_error::create(302, "expected an array", selected);
    for (const auto& item : *selected) {
        timelapseSnapshotSelection s;
        jsonio::read(item, "folderName", s.FolderName);
        jsonio::read(item, "runTimestamp", s.RunTimestamp);
        out.push_back(std::move(s));
    }
}

Result<timelapseSnapshotDeleteRequest> parseTimelapseSnapshotDeleteRequest(std::string_view body) {
    timelapseSnapshotDeleteRequest r;
    try {
        const auto j = nlohmann::json::parse(body);
        jsonio::read(j, "scope", r.Scope);
        jsonio::read(j, "day", r.Day);
        jsonio::read(j, "year", r.Year);
        jsonio::read(j, "month", r.Month);
        jsonio::read(j, "folderName", r.FolderName);
        readTimelapseSnapshotSelections(j, r.Selected);
    } catch (const nlohmann::json::exception& e) {
        // Malformed JSON and wrong member types both come back as bad input, with the library's
        // message under "decode delete request".
        return Error::badInput(jsonError("decode delete request", e).message());
    }
    return r;
}

}  // namespace rivo::timelapse
