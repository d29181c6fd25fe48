/*
 * Parses and checks run timestamps (YYYY_MM_DD_hh_mm_ss), day keys and path segments against the
 * calendar, including leap years. It builds snapshot paths as tree root / camera folder /
 * resolution / year / month / day / run.jpg, with a flat legacy layout that has no date folders.
 * pathWithinTimelapseSnapshotTree resolves links on both paths before comparing them.
 * resolveTimelapseSnapshotFilePath validates every part, prefers an existing dated file, then an
 * existing legacy file, and otherwise returns the dated path.
 */
#include "timelapse/timelapse_tree.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/text.h"

namespace rivo::timelapse {

namespace fs = std::filesystem;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number of the digits at [pos, pos + n), or -1 when one is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
    // Bounds are not checked; callers fix the length first (19, 10, 4 or 2). For example,
    // digits("2024", 0, 4) is 2024 and digits("20a4", 0, 4) is -1.
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!isDigit(s[i])) return -1;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // `month` must be 1 to 12; parseDate's range checks run first by short-circuit. 2000 and 2024
    // are leap years and 1900 is not, so "1900-02-29" fails.
    return month == 2 && leap ? 29 : days[month - 1];
}

// The date of "YYYY<sep>MM<sep>DD" at the start of `s` (which has at least 10 characters).
std::optional<RunTime> parseDate(std::string_view s, char sep) {
    // Positions 4 and 7 are read only here, because digits() below skips them.
    if (s[4] != sep || s[7] != sep) return std::nullopt;
    RunTime t;
    t.year = digits(s, 0, 4);
    t.month = digits(s, 5, 2);
    t.day = digits(s, 8, 2);
    if (t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month))
        return std::nullopt;
    return t;
}

std::string twoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

std::string fourDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", v);
    return buf;
}

Error parseRunError(std::string_view run) {
    return Error::badInput("parse run timestamp " + quote(run) + ": not YYYY_MM_DD_hh_mm_ss");
}

fs::path joined(std::string_view storagePath, std::string_view timelapseId) {
    return fs::path(std::string(storagePath)) / std::string(kTimelapseFolder) / std::string(timelapseId);
}

// The path with every link resolved; missing trailing elements stay as they are.
Result<fs::path> resolveLinks(const fs::path& p) {
    std::error_code ec;
    // Making the path absolute first keeps the result absolute even when none of its leading parts
    // exist, so both compared paths share a base.
    fs::path absolute = fs::absolute(p, ec);
    if (ec) return Error(ec.message());
    // Links in the existing prefix are followed, and "." and ".." are folded in the rest, so
    // "/data/tl/id/../other" becomes "/data/tl/other".
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return Error(ec.message());
    return resolved;
}

}  // namespace

std::string formatTimelapseRunTimestamp(Clock::WallTime t) {
    return formatLocalTime(std::chrono::system_clock::to_time_t(t), "%Y_%m_%d_%H_%M_%S");
}

std::optional<RunTime> parseRunTimestamp(std::string_view run) {
    // The length and the underscores at 10, 13 and 16 are checked here; parseDate checks positions
    // 4 and 7. For example, "2024_02_29_23_59_07" parses, while "2023_02_29_23_59_07" fails on the
    // day.
    if (run.size() != 19 || run[10] != '_' || run[13] != '_' || run[16] != '_') return std::nullopt;
    auto t = parseDate(run, '_');
    if (!t) return std::nullopt;
    t->hour = digits(run, 11, 2);
    t->minute = digits(run, 14, 2);
    t->second = digits(run, 17, 2);
    if (t->hour < 0 || t->hour > 23 || t->minute < 0 || t->minute > 59 || t->second < 0 || t->second > 59)
        return std::nullopt;
    return t;
}

std::optional<RunTime> parseDayKey(std::string_view day) {
    if (day.size() != 10) return std::nullopt;
    return parseDate(day, '-');
}

Result<std::array<std::string, 3>> datePathSegmentsForRunTimestamp(std::string_view run) {
    auto t = parseRunTimestamp(run);
    if (!t) return parseRunError(run);
    return std::array<std::string, 3>{fourDigits(t->year), twoDigits(t->month), twoDigits(t->day)};
}

fs::path buildTimelapseSnapshotTreeRoot(std::string_view storagePath, std::string_view timelapseId) {
    return joined(storagePath, timelapseId);
}

fs::path buildTimelapseSnapshotDir(std::string_view storagePath, std::string_view timelapseId,
                                   std::string_view folderName, std::string_view resolution) {
    return joined(storagePath, timelapseId) / std::string(folderName) / std::string(resolution);
}

std::string buildTimelapseSnapshotFilename(std::string_view run) { return std::string(run) + ".jpg"; }

fs::path buildTimelapseSnapshotPath(std::string_view storagePath, std::string_view timelapseId,
                                    std::string_view folderName, std::string_view resolution, std::string_view run) {
    auto date = datePathSegmentsForRunTimestamp(run);
    // A run that does not parse has no date folders, so it falls back to the flat legacy path
    // instead of failing.
    if (!date) return buildLegacyTimelapseSnapshotPath(storagePath, timelapseId, folderName, resolution, run);
    const auto& [year, month, day] = *date;
    // For example, run "2024_03_05_10_00_00" in camera "cam" gives
    // <root>/cam/<resolution>/2024/03/05/2024_03_05_10_00_00.jpg.
    return buildTimelapseSnapshotDir(storagePath, timelapseId, folderName, resolution) / year / month / day /
           buildTimelapseSnapshotFilename(run);
}

fs::path buildLegacyTimelapseSnapshotPath(std::string_view storagePath, std::string_view timelapseId,
                                          std::string_view folderName, std::string_view resolution,
                                          std::string_view run) {
    return buildTimelapseSnapshotDir(storagePath, timelapseId, folderName, resolution) /
           buildTimelapseSnapshotFilename(run);
}

fs::path buildTimelapseCaptureStagingDir(const fs::path& treeRoot) {
    return treeRoot / std::string(kCaptureStagingFolder);
}

Status validateTimelapseSnapshotSegment(std::string_view text) {
    // A prefix such as "C:" is refused because, when joined, it could replace the root name of a
    // Windows path. text[1] is read only when the size is at least 2.
    const bool drivePrefix = text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
    // The three-character view includes the NUL byte, which a plain literal would stop at, so "/",
    // "\\" and NUL are all refused.
    if (text.empty() || text == "." || text == ".." || text.find_first_of(std::string_view("/\\\0", 3)) !=
                                                              std::string_view::npos ||
        drivePrefix)
        return Error::badInput("invalid path segment " + quote(text));
    return okStatus();
}

Status validateTimelapseRunTimestamp(std::string_view text) {
    // Both a bad segment and a calendar-invalid stamp give this same message.
    if (!validateTimelapseSnapshotSegment(text) || !parseRunTimestamp(text))
        return Error::badInput("invalid run timestamp " + quote(text));
    return okStatus();
}

Status validateTimelapseSnapshotResolution(std::string_view text) {
    if (text != kHiRes && text != kLowRes) return Error::badInput("invalid resolution " + quote(text));
    return okStatus();
}

Status validateTimelapseYearKey(std::string_view text) {
    if (text.size() != 4 || digits(text, 0, 4) < 0) return Error::badInput("invalid year " + quote(text));
    return okStatus();
}

Status validateTimelapseMonthKey(std::string_view text) {
    // Any length other than 2 becomes -1 and fails the range check, so "1" and "001" are refused.
    const int month = text.size() == 2 ? digits(text, 0, 2) : -1;
    if (month < 1 || month > 12) return Error::badInput("invalid month " + quote(text));
    return okStatus();
}

Result<fs::path> pathWithinTimelapseSnapshotTree(const fs::path& treeRoot, const fs::path& candidate) {
    // A path that cannot be resolved is as unusable as one outside the tree.
    auto root = resolveLinks(treeRoot);
    if (!root) return Error::badInput("resolve tree root: " + root.error().message());
    auto path = resolveLinks(candidate);
    if (!path) return Error::badInput("resolve snapshot path: " + path.error().message());
    // lexically_relative gives "" when the paths cannot be related, such as different roots, and
    // "." when they are equal, so the root itself passes.
    const fs::path relative = path->lexically_relative(*root);
    if (relative.empty()) return Error::badInput("relative path: " + path->string() + " is not below " + root->string());
    const auto first = relative.begin();
    // With root /s/tl/id, the resolved path "/s/tl/other/x" gives "../other/x" and is refused,
    // including when a link led there.
    if (first != relative.end() && *first == "..") return Error::badInput("path outside timelapse snapshot tree");
    // The resolved path is returned, so later file operations act on the link-free location that
    // was checked.
    return *path;
}

std::optional<std::string> parseTimelapseSnapshotFilename(std::string_view name) {
    if (name.size() < 4) return std::nullopt;
    const std::string_view ext = name.substr(name.size() - 4);
    // Lowering is ASCII-only, so ".JPG" and ".Jpg" also match.
    const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (ext[0] != '.' || lower(ext[1]) != 'j' || lower(ext[2]) != 'p' || lower(ext[3]) != 'g') return std::nullopt;
    std::string_view run = name.substr(0, name.size() - 4);
    // "2024_03_05_10_00_00.JPG" gives "2024_03_05_10_00_00", while "thumb.jpg" gives nothing.
    if (!validateTimelapseRunTimestamp(run)) return std::nullopt;
    return std::string(run);
}

Result<std::string> dayKeyForRunTimestamp(std::string_view run) {
    auto t = parseRunTimestamp(run);
    if (!t) return parseRunError(run);
    return fourDigits(t->year) + "-" + twoDigits(t->month) + "-" + twoDigits(t->day);
}

std::optional<std::pair<std::string, std::string>> monthKeyFromDayKey(std::string_view day) {
    // Only the number of dashes is checked. "2024-03-05" gives {"2024","03"} and "a-b-c" gives
    // {"a","b"}, while "2024-03" and "1-2-3-4" give nothing.
    const auto first = day.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = day.find('-', first + 1);
    if (second == std::string_view::npos || day.find('-', second + 1) != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(day.substr(0, first)), std::string(day.substr(first + 1, second - first - 1))};
}

Result<fs::path> resolveTimelapseSnapshotFilePath(std::string_view storagePath, std::string_view timelapseId,
                                                  std::string_view folderName, std::string_view resolution,
                                                  std::string_view run) {
    // Every part added below the storage path is checked before any path is built, so none of them
    // carries a separator, "." or "..".
    if (Status ok = validateTimelapseSnapshotSegment(timelapseId); !ok) return ok.error();
    if (Status ok = validateTimelapseSnapshotSegment(folderName); !ok) return ok.error();
    if (Status ok = validateTimelapseSnapshotResolution(resolution); !ok) return ok.error();
    if (Status ok = validateTimelapseRunTimestamp(run); !ok) return ok.error();
    const fs::path treeRoot = buildTimelapseSnapshotTreeRoot(storagePath, timelapseId);
    auto existing = [&](const fs::path& candidate) -> Result<std::optional<fs::path>> {
        auto inside = pathWithinTimelapseSnapshotTree(treeRoot, candidate);
        if (!inside) return inside.error();
        std::error_code ec;
        const auto st = fs::status(*inside, ec);
        // A missing file, or a path component that is not a folder, counts as absent; any other
        // stat error is returned.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            return Error("stat snapshot: " + ec.message());
        if (ec || !fs::exists(st)) return std::optional<fs::path>{};
        return std::optional<fs::path>{*inside};
    };
    // Each candidate passes the tree check before its existence counts, so a link that escapes the
    // tree fails even when the file exists.
    const fs::path dated = buildTimelapseSnapshotPath(storagePath, timelapseId, folderName, resolution, run);
    auto found = existing(dated);
    if (!found) return found.error();
    if (*found) return **found;
    auto flat = existing(buildLegacyTimelapseSnapshotPath(storagePath, timelapseId, folderName, resolution, run));
    if (!flat) return flat.error();
    if (*flat) return **flat;
    // When neither file exists, the dated path is returned unresolved and without the tree check
    // that found paths passed.
    return dated;
}

}  // namespace rivo::timelapse
