#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "storage/database.h"
#include "timelapse/timelapse_nx.h"
#include "timelapse/timelapse_records.h"

// One capture run of a timelapse: a picture of every camera in two resolutions, all or nothing.
// The pictures are fetched into a private staging folder, the volume's free space is tested
// against the batch, and only then are they moved into the dated tree; a failure at any point
// leaves no new picture behind.
namespace rivo::timelapse {

// The timelapses whose capture is running. One timelapse never captures twice at once;
// different timelapses capture side by side.
class TimelapseCaptureLocks {
public:
    // Holds the timelapse until it goes away.
    class Hold {
    public:
        Hold(TimelapseCaptureLocks& locks, std::string id) : locks_(&locks), id_(std::move(id)) {}
        ~Hold();
        Hold(Hold&& other) noexcept : locks_(std::exchange(other.locks_, nullptr)), id_(std::move(other.id_)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;

    private:
        TimelapseCaptureLocks* locks_;
        std::string id_;
    };

    // A hold of the timelapse, or nothing when a capture of it is running.
    std::optional<Hold> tryHold(std::string_view timelapseId);
    bool running(std::string_view timelapseId) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> running_;
};

// What a run needs, each replaceable.
struct timelapseCaptureRunDeps {
    timelapseRepository& repo;
    timelapseStorageLookup& storage;
    timelapseFreeSpaceChecker& freeSpace;
    timelapseSnapshotFetcher& fetcher;
    const Clock& now;
    TimelapseCaptureLocks& running;
};

// One fetched picture waiting for its commit.
struct stagedTimelapseSnapshot {
    std::filesystem::path tempPath;
    std::filesystem::path finalPath;
    std::int64_t size = 0;
};

// The batch of a run: the pictures in commit order and their total size.
struct stagedTimelapseBatch {
    std::vector<stagedTimelapseSnapshot> snapshots;
    std::int64_t size = 0;
};

// The factor between the batch size and the free space a run needs.
inline constexpr std::int64_t kCaptureFreeSpaceFactor = 10;

// Runs one capture of the timelapse. Errors: "capture of timelapse %q already running"; the
// repository's error; "list local storages for resolve: %w"; "re-validate storage %q: %w"; "heal
// timelapse storage after path match: %w"; "camera %q: invalid path segment %q" (a folder name
// that would leave the tree); "create capture staging dir: %w"; "create capture staging run dir:
// %w"; the staging errors; the free-space errors; "insufficient free space on storage %q: have
// %d, need %d (batch %d × %d)"; the commit errors. Whatever happens, the run's staging folder is
// removed, and the staging folders that killed runs of this timelapse left are cleaned first.
[[nodiscard]] Status runTimelapseCapture(std::string_view timelapseId, timelapseCaptureRunDeps& deps);

// Fetches "hi" then "low" of every camera into `tempDir`. A camera without any picture fails
// the batch: "camera %q produced no snapshots"; "write temp snapshot: %w".
[[nodiscard]] Result<stagedTimelapseBatch> stageTimelapseSnapshots(std::string_view storagePath, std::string_view run,
                                                                  const std::filesystem::path& tempDir,
                                                                  timelapseSnapshotFetcher& fetcher,
                                                                  const Timelapse& t);

// Moves the staged pictures to their places (an existing file is replaced). On a failure the
// pictures this commit already placed are removed again: "create snapshot dir: %w", "commit
// snapshot to %q: %w". When `journal` is given, the planned moves are written there first, so
// that a run killed while committing is undone by `cleanStaleCaptureRuns`.
[[nodiscard]] Status commitTimelapseSnapshots(const std::vector<stagedTimelapseSnapshot>& staged,
                                              const std::filesystem::path& journal = {});

// Removes every run folder under the tree's staging folder, first undoing the moves of a commit
// that was cut short (the pictures its journal lists that it placed). Only for a timelapse
// whose capture is not running. Failures are logged at Warn.
void cleanStaleCaptureRuns(const std::filesystem::path& treeRoot);

// One capture with the program's own parts: the timelapse table of `db`, the Nx server for the
// storages, their free space and the pictures, and `clock`.
[[nodiscard]] Status runTimelapseCaptureRun(storage::Database& db, TimelapseNx& nx, TimelapseCaptureLocks& locks,
                                            std::string_view timelapseId, const Clock& clock = Clock::system());

// Cleans the staging folders that runs killed with the process left, for every timelapse whose
// storage can be resolved now (without healing) and that is not capturing. The next capture of a
// timelapse cleans them too. Failures are logged at Warn.
void cleanTimelapseCaptureStaging(storage::Database& db, timelapseStorageLookup& storages, TimelapseCaptureLocks& locks);

// Width and height of a JPEG file, read from its frame header without decoding the picture.
[[nodiscard]] Result<std::pair<int, int>> readJPEGDimensions(const std::filesystem::path& path);

}  // namespace rivo::timelapse
