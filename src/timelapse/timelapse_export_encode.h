#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

// What a video is made with: the frame list for ffmpeg's concat reader, the quoting of paths,
// the output size, the ffmpeg command line and its argument list. The server's exports and the
// encode kits inside archives share them.
namespace rivo::timelapse {

inline constexpr int kExportDefaultWidth = 1920;
inline constexpr int kExportDefaultHeight = 1080;
inline constexpr int kExportQuality = 24;

// `n` lowered by one when odd.
int evenExportDimension(int n);

// The video size for a source size: 1920 × 1080 when either side is 0 or less; the source size
// (each side made even) when it fits in 1920 × 1080; else scaled down to fit, each side floored,
// made even, and at least 2.
std::pair<int, int> computeExportScale(int srcWidth, int srcHeight);

// Pictures per second for `frames` pictures over `targetSeconds`: one picture, or a target of 0
// or less, counts as 0.5 seconds; clamped to 0.02 to 120.
double deriveExportPlaybackFPS(std::size_t frames, double targetSeconds);
// How long each picture is shown: 1 / fps.
double deriveExportFrameDuration(std::size_t frames, double targetSeconds);

// A path as the frame list writes it: in single quotes, a quote inside as '\''; with `windows`
// every "\" becomes "/" first.
std::string quoteExportConcatPath(std::string_view path, bool windows);
// True when the path cannot be written into a frame list: a line break would end its line there.
bool exportConcatPathHasLineBreak(std::string_view path);
// The frame list: "file <path>" per picture with "duration %.6f" after each but the last, then
// the last "file" line once more; every line ends with LF; empty for no pictures.
std::string buildExportConcatFileContent(const std::vector<std::string>& frames, bool windows, double frameDuration);

// The same frame list made one picture at a time, for lists too long to hold.
class ExportConcatList {
public:
    ExportConcatList(bool windows, double frameDuration);
    // The lines the next picture adds.
    std::string add(std::string_view path);
    // The closing line; empty when no picture was added.
    std::string finish() const;

private:
    bool windows_;
    std::string duration_;
    std::string last_;
};

// A path for a command line: Windows in double quotes with a backslash before each quote inside;
// POSIX in single quotes with a quote inside as '\''.
std::string quoteExportShellPath(std::string_view path, bool windows);

struct ExportFfmpegCommands {
    std::string Windows;
    std::string Posix;
};
// The ffmpeg command line for a frame list and an output, as text for a user's terminal.
ExportFfmpegCommands buildExportFfmpegCommands(int width, int height, std::string_view outputPath,
                                               std::string_view listPath);
// The same arguments (after the program name) as a list for running ffmpeg without a shell.
std::vector<std::string> buildExportFfmpegExecArgs(int width, int height, const std::string& outputPath,
                                                   const std::string& listPath);

// A camera folder name as a file name part: "/" and "\" become "-", blanks "_".
std::string exportSafeName(std::string_view name);
// The folder key "_export.mp4" and "_frames.txt".
std::string suggestedExportOutputName(std::string_view folderName);
std::string suggestedExportConcatName(std::string_view folderName);

// The creation token of output file names: `createdAt` (YYYY-MM-DD hh:mm:ss) as YYYYMMDD_hhmmss;
// when it does not read so, the first two "_" parts of the job id; when the id has fewer, the
// creation time with ":" and "-" removed and blanks as "_".
std::string exportFilenameCreatedAtToken(std::string_view createdAt, std::string_view jobId);

}  // namespace rivo::timelapse
