/*
 * Captures one timelapse run as an all-or-nothing batch. Pictures are fetched into a unique run
 * folder under the tree's staging folder, and their total size times a factor is checked against
 * free space. Only then are they moved to their final paths. Before any move, a JSON journal is
 * written into the run folder, listing each move and whether it replaces an existing file. A later
 * cleanup of stale run folders reads that journal to remove the pictures a killed commit placed. A
 * per-timelapse hold keeps two runs of one timelapse apart and keeps cleanup off a folder a live
 * run uses. A JPEG header reader is also here.
 */
#include "timelapse/timelapse_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "storage/files.h"
#include "timelapse/timelapse_repo.h"
#include "timelapse/timelapse_storage_free_space.h"
#include "timelapse/timelapse_storage_resolve.h"
#include "timelapse/timelapse_tree.h"

namespace rivo::timelapse {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalName = "commit.json";

Error fsError(std::string_view context, const std::error_code& ec) {
    return Error(std::string(context) + ": " + ec.message());
}

// Writes `bytes` to a new file `path` (0644).
Status writeNewFile(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the open fail if the file exists, so a staged picture never overwrites another.
    // The mode is reduced by the process umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return storage::osError("open", path, errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted write is retried, and a short write loops on the bytes that remain.
            if (errno == EINTR) continue;
            // errno is saved before close, which may change it.
            int err = errno;
            ::close(fd);
            return storage::osError("write", path, err);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Close is checked too, so the file counts as written only when close succeeds.
    if (::close(fd) != 0) return storage::osError("close", path, errno);
    return okStatus();
}

// A fresh "run-XXXXXX" folder inside `stagingDir`.
Result<fs::path> makeRunDir(const fs::path& stagingDir) {
    std::string tmpl = (stagingDir / (std::string(kCaptureRunPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so two runs
    // never share a folder.
    if (::mkdtemp(tmpl.data()) == nullptr) return storage::osError("mkdtemp", tmpl, errno);
    return fs::path(tmpl);
}

// Removes the run folder when the run ends, whatever the outcome.
class RunDirGuard {
public:
    explicit RunDirGuard(fs::path dir) : dir_(std::move(dir)) {}
    ~RunDirGuard() {
        std::error_code ec;
        // The error-code overload keeps the destructor from throwing; a failure is only logged.
        fs::remove_all(dir_, ec);
        if (ec) log::warn("Failed to remove capture staging run dir", {{"path", dir_.string()}, {"err", ec.message()}});
    }
    RunDirGuard(const RunDirGuard&) = delete;
    RunDirGuard& operator=(const RunDirGuard&) = delete;

private:
    fs::path dir_;
};

void removeCommittedTimelapseSnapshots(const std::vector<fs::path>& committed) {
    for (const auto& path : committed) {
        std::error_code ec;
        // Errors are ignored here because this runs while another error is already being returned.
        fs::remove(path, ec);
    }
}

// Undoes the moves that the journal of a cut-short commit lists: every picture it placed where
// none was before is removed again, when it lies in the tree.
void rollBackJournal(const fs::path& treeRoot, const fs::path& journal) {
    auto text = storage::readWholeFile(journal);
    if (!text) {
        log::warn("Failed to read capture commit journal", {{"path", journal.string()}, {"err", text.error()}});
        return;
    }
    nlohmann::json moves;
    try {
        // at() throws when the key is missing, which the catch treats like unparsable text.
        moves = nlohmann::json::parse(*text).at("moves");
    } catch (const nlohmann::json::exception&) {
        // A journal cut short while it was written belongs to a commit that moved nothing.
        return;
    }
    if (!moves.is_array()) return;
    for (const auto& move : moves) {
        // The default of true skips an entry whose flag is missing, so only a picture recorded as
        // new is deleted. For example, {"final": ".../a.jpg", "replaces": false} is removed, while
        // a replaced file is left in place.
        if (!move.is_object() || move.value("replaces", true)) continue;
        const fs::path placed = move.value("final", std::string());
        if (placed.empty()) continue;
        // A path from the journal is acted on only when it lies in the tree; any other path is
        // skipped.
        auto inside = pathWithinTimelapseSnapshotTree(treeRoot, placed);
        if (!inside) continue;
        std::error_code ec;
        // remove returns false without an error when the file is absent, as for a move that never
        // happened. That case logs nothing.
        if (fs::remove(*inside, ec))
            log::info("Removed picture of an interrupted capture", {{"path", inside->string()}});
        else if (ec)
            log::warn("Failed to remove picture of an interrupted capture",
                      {{"path", inside->string()}, {"err", ec.message()}});
    }
}

}  // namespace

TimelapseCaptureLocks::Hold::~Hold() {
    if (!locks_) return;
    std::lock_guard lock(locks_->mutex_);
    // Erasing under the mutex frees the id for the next tryHold. A moved-from hold has a null
    // pointer and erases nothing.
    locks_->running_.erase(id_);
}

std::optional<TimelapseCaptureLocks::Hold> TimelapseCaptureLocks::tryHold(std::string_view timelapseId) {
    std::lock_guard lock(mutex_);
    // emplace reports false for an id already held, which is how a second capture of the same
    // timelapse is refused.
    if (!running_.emplace(timelapseId).second) return std::nullopt;
    return std::optional<Hold>(std::in_place, *this, std::string(timelapseId));
}

bool TimelapseCaptureLocks::running(std::string_view timelapseId) const {
    std::lock_guard lock(mutex_);
    return running_.find(timelapseId) != running_.end();
}

void cleanStaleCaptureRuns(const fs::path& treeRoot) {
    const fs::path staging = buildTimelapseCaptureStagingDir(treeRoot);
    std::error_code ec;
    // A missing staging folder means nothing was ever staged here, and it is not logged.
    fs::directory_iterator it(staging, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory)
            log::warn("Failed to list capture staging dir", {{"path", staging.string()}, {"err", ec.message()}});
        return;
    }
    std::vector<fs::path> runs;
    // Names are collected before any removal, so the directory is not changed while it is being
    // iterated.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Only entries with the run prefix are touched; anything else in the staging folder stays.
        if (name.starts_with(kCaptureRunPrefix)) runs.push_back(it->path());
    }
    for (const auto& run : runs) {
        const fs::path journal = run / std::string(kJournalName);
        std::error_code jec;
        // symlink_status keeps a symlink named like the journal from being followed. A run without
        // a journal either finished its commit or never started one, so its folder is simply
        // removed.
        if (fs::is_regular_file(fs::symlink_status(journal, jec))) rollBackJournal(treeRoot, journal);
        std::error_code rec;
        fs::remove_all(run, rec);
        if (rec)
            log::warn("Failed to remove stale capture staging run dir", {{"path", run.string()}, {"err", rec.message()}});
        else
            log::info("Removed stale capture staging run dir", {{"path", run.string()}});
    }
}

Result<stagedTimelapseBatch> stageTimelapseSnapshots(std::string_view storagePath, std::string_view run,
                                                     const fs::path& tempDir, timelapseSnapshotFetcher& fetcher,
                                                     const Timelapse& t) {
    stagedTimelapseBatch batch;
    // Cameras are staged in list order with the resolutions in kResolutions order, and this is
    // also the commit order.
    for (std::size_t index = 0; index < t.Cameras.size(); ++index) {
        const TimelapseCamera& camera = t.Cameras[index];
        std::vector<stagedTimelapseSnapshot> pictures;
        for (std::string_view resolution : kResolutions) {
            auto bytes = resolution == kHiRes ? fetcher.FetchHiRes(camera.CameraId) : fetcher.FetchLoRes(camera.CameraId);
            // A missing resolution is skipped. Only a camera with no picture at all fails the
            // batch, and files already written stay in the run folder for its guard to remove.
            if (!bytes) continue;
            // The index keeps the names apart when a camera is listed twice.
            const fs::path temp = tempDir / (std::to_string(index) + "_" + escapePathSegment(camera.CameraId) + "_" +
                                             std::string(resolution) + ".jpg");
            if (Status written = writeNewFile(temp, *bytes); !written)
                return wrap(written.error(), "write temp snapshot");
            pictures.push_back({temp,
                                buildTimelapseSnapshotPath(storagePath, t.TimelapseId, camera.FolderName, resolution, run),
                                static_cast<std::int64_t>(bytes->size())});
        }
        if (pictures.empty())
            return Error::unavailable("camera " + quote(camera.CameraId) + " produced no snapshots");
        for (auto& p : pictures) {
            // Pictures join the batch only after their camera passes, so the size counts only
            // files that are kept.
            batch.size += p.size;
            batch.snapshots.push_back(std::move(p));
        }
    }
    return batch;
}

Status commitTimelapseSnapshots(const std::vector<stagedTimelapseSnapshot>& staged, const fs::path& journal) {
    if (!journal.empty()) {
        nlohmann::json moves = nlohmann::json::array();
        for (const auto& s : staged) {
            std::error_code ec;
            // Existence is recorded before any move. symlink_status counts even a dangling symlink
            // as existing, so such a path is never deleted by a rollback.
            const bool replaces = fs::exists(fs::symlink_status(s.finalPath, ec));
            moves.push_back({{"temp", s.tempPath.string()}, {"final", s.finalPath.string()}, {"replaces", replaces}});
        }
        // The journal is complete before the first move.
        if (Status written = storage::writeFileAtomic(journal, nlohmann::json{{"moves", moves}}.dump()); !written)
            return wrap(written.error(), "write capture commit journal");
    }
    std::vector<fs::path> committed;
    for (const auto& s : staged) {
        std::error_code ec;
        fs::create_directories(s.finalPath.parent_path(), ec);
        if (ec) {
            // On failure, the pictures this call already moved are removed before the error is
            // returned.
            removeCommittedTimelapseSnapshots(committed);
            return fsError("create snapshot dir", ec);
        }
        if (Status moved = storage::renameOrCopyFile(s.tempPath, s.finalPath); !moved) {
            removeCommittedTimelapseSnapshots(committed);
            return wrap(moved.error(), "commit snapshot to " + quote(s.finalPath.string()));
        }
        committed.push_back(s.finalPath);
    }
    if (!journal.empty()) {
        std::error_code ec;
        // Deleting the journal after the last move ends the commit. A run killed before this point
        // is rolled back by the next cleanup of its staging folder.
        fs::remove(journal, ec);
    }
    return okStatus();
}

Status runTimelapseCapture(std::string_view timelapseId, timelapseCaptureRunDeps& deps) {
    // The run stamp is taken first, so every final path of the batch carries the same value.
    const std::string run = formatTimelapseRunTimestamp(deps.now.wallNow());
    // The hold lasts until return, covering both the cleanup of stale runs and this run's commit.
    auto hold = deps.running.tryHold(timelapseId);
    if (!hold) return Error::conflict("capture of timelapse " + quote(timelapseId) + " already running");

    auto loaded = deps.repo.GetTimelapse(timelapseId);
    if (!loaded) return loaded.error();
    Timelapse t = std::move(*loaded);
    auto local = deps.storage.LocalStorages();
    if (!local) return wrap(local.error(), "list local storages for resolve");
    auto resolved = resolveTimelapseStorage(t.StorageId, t.StoragePath, *local);
    if (!resolved) return wrap(resolved.error(), "re-validate storage " + quote(t.StorageId));
    // When the storage was resolved with Healed set, the record is rewritten with the resolved id
    // and path before any file is made.
    if (resolved->Healed) {
        t.StorageId = resolved->Storage.Id;
        t.StoragePath = resolved->Storage.Path;
        if (Status healed = deps.repo.UpdateTimelapse(t); !healed)
            return wrap(healed.error(), "heal timelapse storage after path match");
    }
    const std::string& storagePath = resolved->Storage.Path;

    // Every path below is built from the id and the folder names; none may leave the tree.
    if (Status ok = validateTimelapseSnapshotSegment(t.TimelapseId); !ok) return ok.error();
    for (const auto& camera : t.Cameras)
        if (Status ok = validateTimelapseSnapshotSegment(camera.FolderName); !ok)
            return wrap(ok.error(), "camera " + quote(camera.CameraId));

    const fs::path treeRoot = buildTimelapseSnapshotTreeRoot(storagePath, t.TimelapseId);
    const fs::path stagingDir = buildTimelapseCaptureStagingDir(treeRoot);
    std::error_code ec;
    fs::create_directories(stagingDir, ec);
    if (ec) return fsError("create capture staging dir", ec);
    // Stale runs are cleaned while the hold is taken, so no live run of this timelapse can own
    // them.
    cleanStaleCaptureRuns(treeRoot);
    auto runDir = makeRunDir(stagingDir);
    if (!runDir) return wrap(runDir.error(), "create capture staging run dir");
    // The guard removes the run folder on every return below, success included.
    RunDirGuard cleanup(*runDir);

    auto batch = stageTimelapseSnapshots(storagePath, run, *runDir, deps.fetcher, t);
    if (!batch) return batch.error();

    timelapseCaptureFreeSpaceAdapter freeSpaceDeps(deps.storage, deps.freeSpace);
    auto free = timelapseStorageFreeBytes(freeSpaceDeps, t);
    if (!free) return free.error();
    // With the factor of 10, a batch of 3,000,000 bytes needs 30,000,000 bytes free.
    const std::int64_t need = batch->size * kCaptureFreeSpaceFactor;
    if (*free < need)
        return Error::unavailable("insufficient free space on storage " + quote(resolved->Storage.Id) + ": have " +
                                  std::to_string(*free) + ", need " + std::to_string(need) + " (batch " +
                                  std::to_string(batch->size) + " × " + std::to_string(kCaptureFreeSpaceFactor) + ")");

    // Nothing reaches the tree before the free-space check passes.
    return commitTimelapseSnapshots(batch->snapshots, *runDir / std::string(kJournalName));
}

Status runTimelapseCaptureRun(storage::Database& db, TimelapseNx& nx, TimelapseCaptureLocks& locks,
                              std::string_view timelapseId, const Clock& clock) {
    appTimelapseRepository repo(db, clock);
    nxTimelapseSnapshotFetcher fetcher(nx);
    // The Nx object serves as both the storage lookup and the free-space checker.
    timelapseCaptureRunDeps deps{repo, nx, nx, fetcher, clock, locks};
    return runTimelapseCapture(timelapseId, deps);
}

void cleanTimelapseCaptureStaging(storage::Database& db, timelapseStorageLookup& storages,
                                  TimelapseCaptureLocks& locks) {
    auto all = getTimelapses(db);
    if (!all) {
        log::warn("Capture staging cleanup: list timelapses failed", {{"err", all.error()}});
        return;
    }
    // With no timelapses, the storage listing is skipped.
    if (all->empty()) return;
    auto local = storages.LocalStorages();
    if (!local) {
        log::warn("Capture staging cleanup: list local storages failed", {{"err", local.error()}});
        return;
    }
    for (const auto& t : *all) {
        // A timelapse is skipped without a log when its id fails the check, its storage does not
        // resolve now, or its capture is running.
        if (!validateTimelapseSnapshotSegment(t.TimelapseId)) continue;
        auto resolved = resolveTimelapseStorage(t.StorageId, t.StoragePath, *local);
        if (!resolved) continue;
        auto hold = locks.tryHold(t.TimelapseId);
        if (!hold) continue;
        cleanStaleCaptureRuns(buildTimelapseSnapshotTreeRoot(resolved->Storage.Path, t.TimelapseId));
    }
}

Result<std::pair<int, int>> readJPEGDimensions(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return storage::osError("open", path, errno);
    auto byte = [&]() -> int { return in.get(); };
    // A JPEG file begins with the bytes FF D8; anything else is refused.
    if (byte() != 0xFF || byte() != 0xD8) return Error::badInput("read " + path.string() + ": not a JPEG file");
    while (in) {
        int b = byte();
        if (b != 0xFF) return Error::badInput("read " + path.string() + ": bad JPEG marker");
        int marker = byte();
        while (marker == 0xFF) marker = byte();
        if (marker < 0) break;
        // These markers carry no length field, so the next marker follows at once.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
        // End of image or start of scan ends the search without a frame header.
        if (marker == 0xD9 || marker == 0xDA) break;
        const int hi = byte(), lo = byte();
        if (hi < 0 || lo < 0) break;
        // The big-endian length counts its own two bytes, hence the skip of length - 2 below.
        const int length = (hi << 8) | lo;
        if (length < 2) return Error::badInput("read " + path.string() + ": bad JPEG segment length");
        // Markers C0 to CF, except C4, C8 and CC, hold the frame header read here.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7) return Error::badInput("read " + path.string() + ": short JPEG frame header");
            byte();  // sample precision
            const int h1 = byte(), h0 = byte(), w1 = byte(), w0 = byte();
            if (w0 < 0) break;
            // Height comes before width in the header, so the pair is built in reverse: the bytes
            // 01 E0 02 80 give height 480 and width 640, returned as (640, 480).
            return std::pair{(w1 << 8) | w0, (h1 << 8) | h0};
        }
        // The seek is relative to the current position, just past the two length bytes.
        in.seekg(length - 2, std::ios::cur);
    }
    return Error::badInput("read " + path.string() + ": no JPEG frame header");
}

}  // namespace rivo::timelapse
