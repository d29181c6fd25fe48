/*
 * Builds the pieces of an ffmpeg concat encode from plain values: the even output size that fits
 * 1920 by 1080, the playback rate and per-picture duration, the frame list text, quoted paths, and
 * the ffmpeg command both as shell text and as an argument vector. File name parts derived from
 * camera folders and creation times are made here too. Each function works only on strings and
 * numbers, with no file or process access.
 */
#include "timelapse/timelapse_export_encode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace rivo::timelapse {
namespace {

bool isDigits(std::string_view s) {
    // Empty text does not count as digits, so a zero-width field fails the date check.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int evenExportDimension(int n) { return n % 2 != 0 ? n - 1 : n; }

std::pair<int, int> computeExportScale(int srcWidth, int srcHeight) {
    // A missing or invalid source size falls back to 1920 by 1080.
    if (srcWidth <= 0 || srcHeight <= 0) return {kExportDefaultWidth, kExportDefaultHeight};
    // s is the largest factor that fits both sides: 4000 by 3000 gives min(0.48, 0.36) = 0.36 and
    // a 1440 by 1080 video; a source already inside the box keeps its size, lowered to even.
    const double s = std::min(static_cast<double>(kExportDefaultWidth) / srcWidth,
                              static_cast<double>(kExportDefaultHeight) / srcHeight);
    if (s >= 1) return {evenExportDimension(srcWidth), evenExportDimension(srcHeight)};
    auto side = [s](int n) {
        // A side that scales exactly to the limit must not lose a pixel to rounding.
        int v = static_cast<int>(std::floor(n * s + 1e-9));
        // A tiny side would floor to zero; 2 is the smallest even size.
        if (v <= 0) return 2;
        return evenExportDimension(v);
    };
    return {side(srcWidth), side(srcHeight)};
}

double deriveExportPlaybackFPS(std::size_t frames, double targetSeconds) {
    double t = targetSeconds;
    if (frames <= 1 || t <= 0) t = 0.5;
    // Zero frames count as one, so no pictures and one picture both give 1 / 0.5 = 2 fps; 10000
    // pictures over 10 s would give 1000 fps and are clamped to 120.
    const double fps = static_cast<double>(frames == 0 ? 1 : frames) / t;
    return std::clamp(fps, 0.02, 120.0);
}

double deriveExportFrameDuration(std::size_t frames, double targetSeconds) {
    return 1.0 / deriveExportPlaybackFPS(frames, targetSeconds);
}

std::string quoteExportConcatPath(std::string_view path, bool windows) {
    std::string out = "'";
    for (char c : path) {
        // Backslashes are converted before the quote check, so only real quotes are escaped: it's
        // becomes 'it'\''s'.
        if (windows && c == '\\') c = '/';
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool exportConcatPathHasLineBreak(std::string_view path) {
    return path.find_first_of("\r\n") != std::string_view::npos;
}

std::string buildExportConcatFileContent(const std::vector<std::string>& frames, bool windows, double frameDuration) {
    ExportConcatList list(windows, frameDuration);
    std::string out;
    // With pictures A and B, add(A) gives the "file" line of A, add(B) gives the duration line
    // then the "file" line of B, and finish repeats B's "file" line.
    for (const auto& frame : frames) out += list.add(frame);
    return out + list.finish();
}

ExportConcatList::ExportConcatList(bool windows, double frameDuration) : windows_(windows) {
    char duration[64];
    // Six decimals, so 1/30 s is written as 0.033333.
    std::snprintf(duration, sizeof duration, "duration %.6f\n", frameDuration);
    duration_ = duration;
}

std::string ExportConcatList::add(std::string_view path) {
    // Each picture but the last is followed by its duration.
    std::string out = last_.empty() ? std::string() : duration_;
    // last_ doubles as the record that a picture was added, so the first add emits no duration
    // line.
    last_ = "file " + quoteExportConcatPath(path, windows_) + "\n";
    return out + last_;
}

std::string ExportConcatList::finish() const { return last_; }

std::string quoteExportShellPath(std::string_view path, bool windows) {
    std::string out;
    if (windows) {
        out = "\"";
        for (char c : path) {
            // Windows quoting escapes only double quotes; backslashes in the path are kept as they
            // are.
            if (c == '"') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    }
    out = "'";
    for (char c : path) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

ExportFfmpegCommands buildExportFfmpegCommands(int width, int height, std::string_view outputPath,
                                               std::string_view listPath) {
    // The filter text goes through quote(), while the two paths use the quoting of each platform.
    const std::string filter = quote("scale=" + std::to_string(width) + ":" + std::to_string(height));
    auto line = [&](bool windows) {
        return "ffmpeg -y -hide_banner -f concat -safe 0 -i " + quoteExportShellPath(listPath, windows) + " -vf " +
               filter + " -c:v libx264 -crf " + std::to_string(kExportQuality) + " -pix_fmt yuv420p " +
               quoteExportShellPath(outputPath, windows);
    };
    return {line(true), line(false)};
}

std::vector<std::string> buildExportFfmpegExecArgs(int width, int height, const std::string& outputPath,
                                                   const std::string& listPath) {
    // No quoting here: each path is a single argument, since no shell splits the line.
    return {"-y",       "-hide_banner",
            "-f",       "concat",
            "-safe",    "0",
            "-i",       listPath,
            "-vf",      "scale=" + std::to_string(width) + ":" + std::to_string(height),
            "-c:v",     "libx264",
            "-crf",     std::to_string(kExportQuality),
            "-pix_fmt", "yuv420p",
            outputPath};
}

std::string exportSafeName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        // Example: "Front Door/2" becomes "Front_Door-2"; all other characters are kept.
        if (c == '/' || c == '\\') c = '-';
        if (c == ' ') c = '_';
    }
    return out;
}

std::string suggestedExportOutputName(std::string_view folderName) {
    return exportSafeName(folderName) + "_export.mp4";
}

std::string suggestedExportConcatName(std::string_view folderName) {
    return exportSafeName(folderName) + "_frames.txt";
}

std::string exportFilenameCreatedAtToken(std::string_view createdAt, std::string_view jobId) {
    // YYYY-MM-DD hh:mm:ss
    if (createdAt.size() == 19 && createdAt[4] == '-' && createdAt[7] == '-' && createdAt[10] == ' ' &&
        createdAt[13] == ':' && createdAt[16] == ':' && isDigits(createdAt.substr(0, 4)) &&
        isDigits(createdAt.substr(5, 2)) && isDigits(createdAt.substr(8, 2)) && isDigits(createdAt.substr(11, 2)) &&
        isDigits(createdAt.substr(14, 2)) && isDigits(createdAt.substr(17, 2))) {
        // YYYY-MM-DD hh:mm:ss becomes YYYYMMDD_hhmmss.
        std::string out;
        out += createdAt.substr(0, 4);
        out += createdAt.substr(5, 2);
        out += createdAt.substr(8, 2);
        out += '_';
        out += createdAt.substr(11, 2);
        out += createdAt.substr(14, 2);
        out += createdAt.substr(17, 2);
        return out;
    }
    const auto first = jobId.find('_');
    if (first != std::string_view::npos) {
        const auto second = jobId.find('_', first + 1);
        // With a second "_", "a_b_c" yields "a_b"; with only one, the substring to npos keeps the
        // whole id.
        return std::string(jobId.substr(0, second));
    }
    std::string out;
    // Last resort for an id with no "_": the creation text without ":" and "-", with blanks as
    // "_".
    for (char c : createdAt) {
        if (c == ':' || c == '-') continue;
        out += c == ' ' ? '_' : c;
    }
    return out;
}

}  // namespace rivo::timelapse
