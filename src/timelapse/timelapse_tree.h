#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/result.h"

// The snapshot tree of a timelapse on its storage volume, and the rules that keep every path
// built from request values inside it.
//
//   <storage path>/timelapse/<timelapse id>/                       the tree root
//       <camera folder>/hi/YYYY/MM/DD/<run>.jpg                     full-size picture of a run
//       <camera folder>/low/YYYY/MM/DD/<run>.jpg                    small picture of the same run
//       <camera folder>/hi|low/<run>.jpg                            flat layout, read and deleted alike
//       .capture-staging/run-<random>/                              a capture in progress
//       archives/, exports/                                         job outputs
//
// <run> is the local time at the start of a capture run as YYYY_MM_DD_hh_mm_ss; all pictures of
// one run carry it.
namespace rivo::timelapse {

inline constexpr std::string_view kTimelapseFolder = "timelapse";
inline constexpr std::string_view kHiRes = "hi";
inline constexpr std::string_view kLowRes = "low";
inline constexpr std::array<std::string_view, 2> kResolutions = {kHiRes, kLowRes};
inline constexpr std::string_view kCaptureStagingFolder = ".capture-staging";
inline constexpr std::string_view kCaptureRunPrefix = "run-";

// The parts of a run timestamp or a day key.
struct RunTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// `t` in local time as YYYY_MM_DD_hh_mm_ss.
std::string formatTimelapseRunTimestamp(Clock::WallTime t);

// The parts of YYYY_MM_DD_hh_mm_ss: exactly that shape, a real calendar date, hour 00 to 23,
// minute and second 00 to 59; nothing otherwise.
std::optional<RunTime> parseRunTimestamp(std::string_view run);
// The parts of YYYY-MM-DD (a real calendar date); nothing otherwise.
std::optional<RunTime> parseDayKey(std::string_view day);

// Year, month and day folders of a run ("2024", "03", "09"); "parse run timestamp %q: %w".
[[nodiscard]] Result<std::array<std::string, 3>> datePathSegmentsForRunTimestamp(std::string_view run);

std::filesystem::path buildTimelapseSnapshotTreeRoot(std::string_view storagePath, std::string_view timelapseId);
std::filesystem::path buildTimelapseSnapshotDir(std::string_view storagePath, std::string_view timelapseId,
                                                std::string_view folderName, std::string_view resolution);
std::string buildTimelapseSnapshotFilename(std::string_view run);
// The dated path of a picture; the flat one when the run does not read as a date.
std::filesystem::path buildTimelapseSnapshotPath(std::string_view storagePath, std::string_view timelapseId,
                                                 std::string_view folderName, std::string_view resolution,
                                                 std::string_view run);
std::filesystem::path buildLegacyTimelapseSnapshotPath(std::string_view storagePath, std::string_view timelapseId,
                                                       std::string_view folderName, std::string_view resolution,
                                                       std::string_view run);
std::filesystem::path buildTimelapseCaptureStagingDir(const std::filesystem::path& treeRoot);

// Validation of request values; each error is of the bad-input kind.
// A single path element: not empty, not "." or "..", no "/", "\" or NUL, no drive prefix
// ("C:"). "invalid path segment %q".
[[nodiscard]] Status validateTimelapseSnapshotSegment(std::string_view text);
// A segment that reads as a run timestamp. "invalid run timestamp %q".
[[nodiscard]] Status validateTimelapseRunTimestamp(std::string_view text);
// "hi" or "low". "invalid resolution %q".
[[nodiscard]] Status validateTimelapseSnapshotResolution(std::string_view text);
// Four digits. "invalid year %q".
[[nodiscard]] Status validateTimelapseYearKey(std::string_view text);
// Two digits, 01 to 12. "invalid month %q".
[[nodiscard]] Status validateTimelapseMonthKey(std::string_view text);

// `candidate` with every link resolved, when it lies at or below `treeRoot` (links resolved
// too). Errors: "resolve tree root: %w", "resolve snapshot path: %w", "relative path: %w",
// "path outside timelapse snapshot tree".
[[nodiscard]] Result<std::filesystem::path> pathWithinTimelapseSnapshotTree(const std::filesystem::path& treeRoot,
                                                                           const std::filesystem::path& candidate);

// The run timestamp of a picture file name: "<run>.jpg", the extension in any letter case.
std::optional<std::string> parseTimelapseSnapshotFilename(std::string_view name);

// YYYY-MM-DD of a run; "parse run timestamp %q: %w" when it does not read as one.
[[nodiscard]] Result<std::string> dayKeyForRunTimestamp(std::string_view run);

// Year and month of a day key YYYY-MM-DD; nothing when it has not three parts.
std::optional<std::pair<std::string, std::string>> monthKeyFromDayKey(std::string_view day);

// The file of one picture, checked to lie in the timelapse's tree: the dated path when it
// exists, else the flat one when that exists, else the dated path (which the caller then finds
// missing). The values are validated first. Errors: the validation errors, those of
// `pathWithinTimelapseSnapshotTree`, "stat snapshot: %w". The answer has its links resolved.
[[nodiscard]] Result<std::filesystem::path> resolveTimelapseSnapshotFilePath(std::string_view storagePath,
                                                                            std::string_view timelapseId,
                                                                            std::string_view folderName,
                                                                            std::string_view resolution,
                                                                            std::string_view run);

}  // namespace rivo::timelapse
