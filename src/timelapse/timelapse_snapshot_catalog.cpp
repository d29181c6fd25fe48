#include "timelapse/timelapse_snapshot_catalog.h"

#include <algorithm>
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

bool isMissing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

Error walkError(const fs::path& dir, const std::error_code& ec) {
    return Error("walk resolution dir " + quote(dir.string()) + ": " + ec.message());
}

// Adds every picture below `dir` to `runs` with the bit `resolution`. Folders that vanish
// while they are walked count as empty.
Status walkResolution(const fs::path& root, const fs::path& dir, unsigned resolution, RunResolutions& runs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return isMissing(ec) ? okStatus() : Status(walkError(root, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code tec;
        const fs::file_status st = entry.symlink_status(tec);
        if (tec) {
            if (isMissing(tec)) continue;
            return walkError(root, tec);
        }
        if (fs::is_symlink(st)) continue;
        if (fs::is_directory(st)) {
            if (Status done = walkResolution(root, entry.path(), resolution, runs); !done) return done;
            continue;
        }
        auto run = parseTimelapseSnapshotFilename(entry.path().filename().native());
        if (!run) continue;
        auto found = runs.find(*run);
        if (found == runs.end())
            runs.emplace(std::move(*run), resolution);
        else
            found->second |= resolution;
    }
    if (ec) return isMissing(ec) ? okStatus() : Status(walkError(root, ec));
    return okStatus();
}

std::vector<timelapseSnapshotDayBucket> flattenDays(const timelapseSnapshotManifest& manifest) {
    std::vector<timelapseSnapshotDayBucket> days;
    for (const auto& y : manifest.Years)
        for (const auto& m : y.Months)
            for (const auto& d : m.Days) days.push_back(d);
    return days;
}

void appendDay(const timelapseSnapshotDayBucket& day, std::vector<timelapseSnapshotSelection>& out,
               std::string_view onlyFolder = {}) {
    for (const auto& camera : day.Cameras) {
        if (!onlyFolder.empty() && camera.FolderName != onlyFolder) continue;
        for (const auto& entry : camera.Snapshots) out.push_back({camera.FolderName, entry.RunTimestamp});
    }
}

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
    auto empty = isEmptyDirectory(path);
    if (!empty) return wrap(empty.error(), "inspect " + std::string(what) + " " + quote(path.string()));
    if (!*empty) return okStatus();
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && !isMissing(ec) && ec != std::errc::directory_not_empty)
        return Error("remove empty " + std::string(what) + " " + quote(path.string()) + ": " + ec.message());
    return okStatus();
}

// `path` when it lies in the tree after resolving links; nothing (and nothing to do) otherwise.
bool insideTree(const timelapseGalleryContext& context, const fs::path& path) {
    return pathWithinTimelapseSnapshotTree(context.TreeRoot, path).ok();
}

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
    if (!date) return okStatus();
    const auto& [year, month, day] = *date;
    for (std::string_view resolution : kResolutions) {
        const fs::path base = context.TreeRoot / std::string(folderName) / std::string(resolution);
        for (const fs::path& dir : {base / year / month / day, base / year / month, base / year}) {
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
            if (!insideTree(context, dir)) continue;
            if (Status done = removeDirIfEmpty(dir, "resolution dir"); !done) return done;
        }
        if (Status done = removeDirIfEmpty(cameraDir, "camera dir"); !done) return done;
    }
    return okStatus();
}

Status deleteTimelapseCameraFolder(std::string_view folderName, const timelapseGalleryContext& context) {
    if (Status ok = checkCameraFolder(context, folderName); !ok) return ok;
    const fs::path dir = context.TreeRoot / std::string(folderName);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && !isMissing(ec)) return Error("delete camera folder " + quote(std::string(folderName)) + ": " + ec.message());
    return okStatus();
}

Status deleteTimelapseSnapshotTree(const timelapseGalleryContext& context) {
    // The tree root, links resolved, must be the timelapse's own folder under the volume's
    // "timelapse" folder.
    const fs::path parent = fs::path(context.StoragePath) / std::string(kTimelapseFolder);
    auto inside = pathWithinTimelapseSnapshotTree(parent, context.TreeRoot);
    if (!inside) return inside.error();
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(context.TreeRoot, ec)))
        return Error::badInput("path outside timelapse snapshot tree");
    fs::remove_all(context.TreeRoot, ec);
    if (ec && !isMissing(ec))
        return Error("delete timelapse snapshot tree " + quote(context.TreeRoot.string()) + ": " + ec.message());
    return okStatus();
}

struct PlannedFile {
    std::size_t target;
    fs::path path;
};

// Deletes the pictures of the targets, resolving and checking every file before removing any.
Result<int> deleteTimelapseSnapshotFiles(const std::vector<timelapseSnapshotSelection>& targets,
                                         const timelapseGalleryContext& context) {
    const std::string& id = context.timelapse.TimelapseId;
    std::vector<PlannedFile> planned;
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (std::string_view resolution : kResolutions) {
            auto path = resolveTimelapseSnapshotFilePath(context.StoragePath, id, targets[i].FolderName, resolution,
                                                         targets[i].RunTimestamp);
            if (!path) return path.error();
            planned.push_back({i, std::move(*path)});
        }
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
    for (const auto& [folder, run] : runs)
        if (Status done = pruneTimelapseDatePathForRun(folder, run, context); !done) return done.error();
    if (Status done = pruneTimelapseCameraFolders(folders, context); !done) return done.error();
    return count;
}

}  // namespace

Result<timelapseGalleryContext> resolveTimelapseGalleryContext(timelapseRepository& repo,
                                                               timelapseStorageLookup& storages,
                                                               std::string_view timelapseId) {
    if (Status ok = validateTimelapseSnapshotSegment(timelapseId); !ok) return ok.error();
    auto t = repo.GetTimelapse(timelapseId);
    if (!t) return t.error();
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
        std::error_code ec;
        const auto st = fs::symlink_status(dir, ec);
        if (ec || !fs::is_directory(st)) {
            if (ec && !isMissing(ec)) return walkError(dir, ec);
            continue;
        }
        if (Status done = walkResolution(dir, dir, resolution == kHiRes ? kHasHi : kHasLow, runs); !done)
            return done.error();
    }
    return runs;
}

std::vector<timelapseSnapshotYearBucket> nestTimelapseDayBuckets(std::vector<timelapseSnapshotDayBucket> days) {
    // Days arrive newest first; a year or month takes the place of its first (newest) day.
    std::vector<timelapseSnapshotYearBucket> years;
    for (auto& day : days) {
        auto key = monthKeyFromDayKey(day.Day);
        if (!key) continue;
        auto& [year, month] = *key;
        auto y = std::find_if(years.begin(), years.end(), [&](const auto& b) { return b.Year == year; });
        if (y == years.end()) y = years.insert(years.end(), timelapseSnapshotYearBucket{year, {}});
        auto m = std::find_if(y->Months.begin(), y->Months.end(), [&](const auto& b) { return b.Month == month; });
        if (m == y->Months.end()) m = y->Months.insert(y->Months.end(), timelapseSnapshotMonthBucket{month, {}});
        m->Days.push_back(std::move(day));
    }
    return years;
}

Result<timelapseSnapshotManifest> buildTimelapseSnapshotManifest(const timelapseGalleryContext& context) {
    const std::string& id = context.timelapse.TimelapseId;
    timelapseSnapshotManifest manifest;
    manifest.TimelapseId = id;
    std::set<std::string, std::less<>> configured;
    for (const auto& c : context.timelapse.Cameras) configured.insert(c.FolderName);

    std::error_code ec;
    fs::directory_iterator it(context.TreeRoot, ec);
    if (ec) {
        if (isMissing(ec)) {
            log::debug("Timelapse snapshot tree missing", {{"timelapseId", id},
                                                            {"treeRoot", context.TreeRoot.string()},
                                                            {"storagePath", context.StoragePath}});
            return manifest;
        }
        return Error("read timelapse tree " + quote(context.TreeRoot.string()) + ": " + ec.message());
    }
    std::vector<std::string> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec || !fs::is_directory(st)) continue;
        std::string name = it->path().filename().string();
        if (validateTimelapseSnapshotSegment(name)) folders.push_back(std::move(name));
    }
    if (ec) return Error("read timelapse tree " + quote(context.TreeRoot.string()) + ": " + ec.message());
    std::sort(folders.begin(), folders.end());

    // day -> folder -> entries, and the latest run of each day.
    std::map<std::string, std::map<std::string, std::vector<timelapseSnapshotEntry>>> byDay;
    std::map<std::string, std::string> latest;
    std::size_t cameraDirs = 0;
    for (const auto& folder : folders) {
        auto runs = scanTimelapseSnapshotResolutions(context.TreeRoot / folder);
        if (!runs) return runs.error();
        if (runs->empty()) continue;
        ++cameraDirs;
        for (auto& [run, bits] : *runs) {
            auto day = dayKeyForRunTimestamp(run);
            if (!day) continue;
            timelapseSnapshotEntry entry;
            entry.RunTimestamp = run;
            if (bits & kHasHi) entry.Resolutions.emplace_back(kHiRes);
            if (bits & kHasLow) entry.Resolutions.emplace_back(kLowRes);
            entry.PreviewResolution = (bits & kHasLow) ? kLowRes : kHiRes;
            std::string& last = latest[*day];
            if (run > last) last = run;
            byDay[*day][folder].push_back(std::move(entry));
        }
    }

    std::vector<timelapseSnapshotDayBucket> days;
    days.reserve(byDay.size());
    for (auto& [day, cameras] : byDay) {
        timelapseSnapshotDayBucket bucket;
        bucket.Day = day;
        for (auto& [folder, entries] : cameras) {
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.RunTimestamp > b.RunTimestamp; });
            bucket.Cameras.push_back({folder, configured.find(folder) == configured.end(), std::move(entries)});
        }
        days.push_back(std::move(bucket));
    }
    std::stable_sort(days.begin(), days.end(),
                     [&](const auto& a, const auto& b) { return latest[a.Day] > latest[b.Day]; });
    if (days.empty())
        log::debug("Timelapse snapshot manifest empty", {{"timelapseId", id},
                                                          {"treeRoot", context.TreeRoot.string()},
                                                          {"storagePath", context.StoragePath},
                                                          {"cameraDirs", cameraDirs}});
    manifest.Years = nestTimelapseDayBuckets(std::move(days));
    return manifest;
}

Result<std::vector<timelapseSnapshotSelection>> collectTimelapseSnapshotTargets(
    const timelapseSnapshotManifest& manifest, const timelapseSnapshotDeleteRequest& request) {
    std::vector<timelapseSnapshotSelection> out;
    const std::string& scope = request.Scope;
    if (scope == "day") {
        if (request.Day.empty()) return Error::badInput("day scope requires day");
        if (!parseDayKey(request.Day)) return Error::badInput("invalid day " + quote(request.Day));
        for (const auto& day : flattenDays(manifest))
            if (day.Day == request.Day) appendDay(day, out);
    } else if (scope == "month") {
        if (request.Year.empty() || request.Month.empty())
            return Error::badInput("month scope requires year and month");
        if (Status ok = validateTimelapseYearKey(request.Year); !ok) return ok.error();
        if (Status ok = validateTimelapseMonthKey(request.Month); !ok) return ok.error();
        for (const auto& y : manifest.Years)
            if (y.Year == request.Year)
                for (const auto& m : y.Months)
                    if (m.Month == request.Month)
                        for (const auto& d : m.Days) appendDay(d, out);
    } else if (scope == "year") {
        if (request.Year.empty()) return Error::badInput("year scope requires year");
        if (Status ok = validateTimelapseYearKey(request.Year); !ok) return ok.error();
        for (const auto& y : manifest.Years)
            if (y.Year == request.Year)
                for (const auto& m : y.Months)
                    for (const auto& d : m.Days) appendDay(d, out);
    } else if (scope == "camera") {
        if (Status ok = validateTimelapseSnapshotSegment(request.FolderName); !ok) return ok.error();
        if (!request.Day.empty() && !parseDayKey(request.Day))
            return Error::badInput("invalid day " + quote(request.Day));
        for (const auto& day : flattenDays(manifest))
            if (request.Day.empty() || day.Day == request.Day) appendDay(day, out, request.FolderName);
    } else if (scope == "selected") {
        if (request.Selected.empty()) return Error::badInput("selected scope requires at least one snapshot");
        for (const auto& s : request.Selected) {
            if (Status ok = validateTimelapseSnapshotSegment(s.FolderName); !ok) return ok.error();
            if (Status ok = validateTimelapseRunTimestamp(s.RunTimestamp); !ok) return ok.error();
            out.push_back(s);
        }
    } else if (scope == "timelapse") {
        for (const auto& day : flattenDays(manifest)) appendDay(day, out);
    } else {
        return Error::badInput("invalid delete scope " + quote(scope));
    }
    return out;
}

Result<int> deleteTimelapseSnapshots(const timelapseGalleryContext& context,
                                     const timelapseSnapshotDeleteRequest& request) {
    auto manifest = buildTimelapseSnapshotManifest(context);
    if (!manifest) return manifest.error();
    if (request.Scope == "camera" && request.Day.empty()) {
        if (Status ok = validateTimelapseSnapshotSegment(request.FolderName); !ok) return ok.error();
        const std::size_t count = countFolder(*manifest, request.FolderName);
        if (count == 0) return 0;
        if (Status done = deleteTimelapseCameraFolder(request.FolderName, context); !done) return done.error();
        return static_cast<int>(count);
    }
    if (request.Scope == "timelapse") {
        const std::size_t count = countAll(*manifest);
        if (count == 0) return 0;
        if (Status done = deleteTimelapseSnapshotTree(context); !done) return done.error();
        return static_cast<int>(count);
    }
    auto targets = collectTimelapseSnapshotTargets(*manifest, request);
    if (!targets) return targets.error();
    return deleteTimelapseSnapshotFiles(*targets, context);
}

Result<bool> isEmptyDirectory(const fs::path& path) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
        if (isMissing(ec)) return true;
        return Error(ec.message());
    }
    return it == fs::directory_iterator();
}

nlohmann::ordered_json timelapseSnapshotManifestJson(const timelapseSnapshotManifest& manifest) {
    using ojson = nlohmann::ordered_json;
    ojson years = ojson::array();
    for (const auto& y : manifest.Years) {
        ojson months = ojson::array();
        for (const auto& m : y.Months) {
            ojson days = ojson::array();
            for (const auto& d : m.Days) {
                ojson cameras = ojson::array();
                for (const auto& c : d.Cameras) {
                    ojson snapshots = ojson::array();
                    for (const auto& e : c.Snapshots)
                        snapshots.push_back({{"runTimestamp", e.RunTimestamp},
                                             {"resolutions", e.Resolutions},
                                             {"previewResolution", e.PreviewResolution}});
                    cameras.push_back({{"folderName", c.FolderName},
                                       {"removedFromConfig", c.RemovedFromConfig},
                                       {"snapshots", std::move(snapshots)}});
                }
                days.push_back({{"day", d.Day}, {"cameras", std::move(cameras)}});
            }
            months.push_back({{"month", m.Month}, {"days", std::move(days)}});
        }
        years.push_back({{"year", y.Year}, {"months", std::move(months)}});
    }
    return ojson{{"timelapseId", manifest.TimelapseId}, {"years", std::move(years)}};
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
        if (const auto* selected = jsonio::member(j, "selected")) {
            if (!selected->is_array()) throw nlohmann::json::type_error::create(302, "expected an array", selected);
            for (const auto& item : *selected) {
                timelapseSnapshotSelection s;
                jsonio::read(item, "folderName", s.FolderName);
                jsonio::read(item, "runTimestamp", s.RunTimestamp);
                r.Selected.push_back(std::move(s));
            }
        }
    } catch (const nlohmann::json::exception& e) {
        return Error::badInput(jsonError("decode delete request", e).message());
    }
    return r;
}

}  // namespace rivo::timelapse
