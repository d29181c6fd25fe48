#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "timelapse/timelapse_nx.h"
#include "timelapse/timelapse_records.h"

// What a timelapse has captured, read from its snapshot tree (there is no index): the manifest
// by year, month, day and camera, newest first; scopes turned into runs; deletion by scope.
namespace rivo::timelapse {

// A resolved timelapse, made once per request.
struct timelapseGalleryContext {
    Timelapse timelapse;  // healed if its storage id had changed
    std::string StoragePath;
    std::filesystem::path TreeRoot;  // StoragePath / "timelapse" / id
};

struct timelapseSnapshotEntry {
    std::string RunTimestamp;              // "runTimestamp"
    std::vector<std::string> Resolutions;  // "resolutions": "hi" before "low"
    std::string PreviewResolution;         // "previewResolution": "low" when present, else "hi"
};

struct timelapseSnapshotCameraGroup {
    std::string FolderName;                       // "folderName"
    bool RemovedFromConfig = false;               // "removedFromConfig"
    std::vector<timelapseSnapshotEntry> Snapshots;  // "snapshots": newest run first
};

struct timelapseSnapshotDayBucket {
    std::string Day;                                   // "day": YYYY-MM-DD
    std::vector<timelapseSnapshotCameraGroup> Cameras;  // "cameras": by folder name
};

struct timelapseSnapshotMonthBucket {
    std::string Month;                              // "month": 01 to 12
    std::vector<timelapseSnapshotDayBucket> Days;  // "days": newest first
};

struct timelapseSnapshotYearBucket {
    std::string Year;                                  // "year"
    std::vector<timelapseSnapshotMonthBucket> Months;  // "months": newest first
};

struct timelapseSnapshotManifest {
    std::string TimelapseId;                         // "timelapseId"
    std::vector<timelapseSnapshotYearBucket> Years;  // "years": newest first, never null
};

// One run of one camera: the unit of every scope.
struct timelapseSnapshotSelection {
    std::string FolderName;    // "folderName"
    std::string RunTimestamp;  // "runTimestamp"
};

// The scope of a deletion (and of archives and exports).
struct timelapseSnapshotDeleteRequest {
    std::string Scope;                                 // "scope"
    std::vector<timelapseSnapshotSelection> Selected;  // "selected"
    std::string Day;                                   // "day"
    std::string Year;                                  // "year"
    std::string Month;                                 // "month"
    std::string FolderName;                            // "folderName"
};

// The resolutions found for one run, as bits.
inline constexpr unsigned kHasHi = 1, kHasLow = 2;
// One run found in a camera folder: its time as the number YYYYMMDDhhmmss and its resolutions.
struct RunFound {
    std::uint64_t run = 0;
    unsigned resolutions = 0;
};
// The runs of a camera folder, oldest first, each once.
using RunResolutions = std::vector<RunFound>;

// The number YYYYMMDDhhmmss of a run timestamp; nothing when it is not one.
std::optional<std::uint64_t> runNumber(std::string_view run);
// The run timestamp YYYY_MM_DD_hh_mm_ss of such a number.
std::string runTimestampOf(std::uint64_t run);
// The day YYYY-MM-DD of such a number.
std::string dayKeyOfRun(std::uint64_t run);

// Validates the id as a path segment, loads the timelapse, resolves and heals its storage.
// The errors of those steps as they are (callers answer "timelapse not found" for texts
// containing "not found").
[[nodiscard]] Result<timelapseGalleryContext> resolveTimelapseGalleryContext(timelapseRepository& repo,
                                                                            timelapseStorageLookup& storages,
                                                                            std::string_view timelapseId);

// For one camera folder: each run found under "hi" and "low" (any depth) with its resolutions.
// Links are not followed. "walk resolution dir %q: %w".
[[nodiscard]] Result<RunResolutions> scanTimelapseSnapshotResolutions(const std::filesystem::path& cameraDir);

// The valid camera folder names of the tree, sorted; none when the tree does not exist. "read
// timelapse tree %q: %w".
[[nodiscard]] Result<std::vector<std::string>> listTimelapseCameraFolders(const timelapseGalleryContext& context);

// The manifest of the timelapse's tree. "read timelapse tree %q: %w" or a scan error.
[[nodiscard]] Result<timelapseSnapshotManifest> buildTimelapseSnapshotManifest(const timelapseGalleryContext& context);

// Groups days (sorted newest first) into years and months, newest first.
std::vector<timelapseSnapshotYearBucket> nestTimelapseDayBuckets(std::vector<timelapseSnapshotDayBucket> days);

// Checks a scope's fields, with the errors listed below.
[[nodiscard]] Status validateTimelapseSnapshotScope(const timelapseSnapshotDeleteRequest& request);
// Whether the runs of `folderName` on `day` (YYYY-MM-DD) fall in a checked scope; never for
// "selected", whose runs are listed.
bool timelapseSnapshotScopeCovers(const timelapseSnapshotDeleteRequest& request, std::string_view folderName,
                                  std::string_view day);

// The runs a scope covers, in manifest order (the "selected" entries as given, in request
// order). Errors: "day scope requires day", "invalid day %q", "month scope requires year and
// month", "year scope requires year", the year, month, segment and run timestamp validation
// errors, "selected scope requires at least one snapshot", "invalid delete scope %q".
[[nodiscard]] Result<std::vector<timelapseSnapshotSelection>> collectTimelapseSnapshotTargets(
    const timelapseSnapshotManifest& manifest, const timelapseSnapshotDeleteRequest& request);

// Deletes what the scope covers and prunes the folders left empty; the number of runs deleted.
// Every path is resolved and checked to lie in the tree before the first file is removed.
[[nodiscard]] Result<int> deleteTimelapseSnapshots(const timelapseGalleryContext& context,
                                                   const timelapseSnapshotDeleteRequest& request);

// Deletes the given resolutions of the runs and prunes the folders left empty; the number of
// runs of which a file was removed. Every path is resolved and checked to lie in the tree before
// the first file is removed; a missing file is no error.
[[nodiscard]] Result<int> deleteTimelapseSnapshotFiles(const std::vector<timelapseSnapshotSelection>& targets,
                                                       const timelapseGalleryContext& context,
                                                       const std::vector<std::string_view>& resolutions);

// Whether the folder exists and is empty, or does not exist.
[[nodiscard]] Result<bool> isEmptyDirectory(const std::filesystem::path& path);

// The manifest as the gallery reads it: compact JSON with the keys above; names that are not
// UTF-8 carry U+FFFD in place of their stray bytes.
std::string timelapseSnapshotManifestJson(const timelapseSnapshotManifest& manifest);

// A deletion scope from a JSON body; a body that does not decode is a bad-input error.
[[nodiscard]] Result<timelapseSnapshotDeleteRequest> parseTimelapseSnapshotDeleteRequest(std::string_view body);

// The "selected" member of `j` (a list of {"folderName", "runTimestamp"}) appended to `out`;
// nothing when absent. Throws nlohmann's type error when it is not a list of such objects.
void readTimelapseSnapshotSelections(const nlohmann::json& j, std::vector<timelapseSnapshotSelection>& out);

}  // namespace rivo::timelapse
