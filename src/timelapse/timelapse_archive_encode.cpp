/*
 * Builds the encode kit that an archive zip carries for each camera. planArchiveEncodeKit takes
 * the frame duration, output size, output name and the two ffmpeg command lines from the shared
 * export helpers. buildArchiveEncodeCameraKit adds the concat frame list on top of that plan, and
 * buildArchiveEncodeReadme writes the instructions, quoting the first lines of that list. The plan
 * has to come first, because the list's duration directives use its frame duration, and the README
 * needs the finished list.
 */
#include "timelapse/timelapse_archive_encode.h"

#include <algorithm>
#include <cstdio>

#include "timelapse/timelapse_export_encode.h"

namespace rivo::timelapse {
namespace {

// A line for cmd.exe: "%" would start a variable in a batch file.
std::string batchEscape(std::string_view line) {
    std::string out;
    for (char c : line) {
        // Each percent sign is doubled, so "50%" becomes "50%%", which cmd.exe reads back as a
        // literal "50%".
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

}  // namespace

std::string archiveEncodeResolution(std::string_view archiveResolution) {
    // Any value other than exactly "low", including "both" and the empty string, gives "hi".
    return archiveResolution == "low" ? "low" : "hi";
}

archiveEncodeKitPlan planArchiveEncodeKit(std::string folderName, std::size_t frames, int srcWidth, int srcHeight,
                                          double targetDurationSeconds) {
    archiveEncodeKitPlan plan;
    plan.FolderName = std::move(folderName);
    plan.FrameCount = frames;
    // The defaulted value is also the one the README prints, so a kit never shows a zero or
    // negative duration.
    plan.TargetDurationSeconds = targetDurationSeconds <= 0 ? 30 : targetDurationSeconds;
    plan.FrameDuration = deriveExportFrameDuration(frames, plan.TargetDurationSeconds);
    const auto [width, height] = computeExportScale(srcWidth, srcHeight);
    plan.OutputName = suggestedExportOutputName(plan.FolderName);
    const ExportFfmpegCommands commands = buildExportFfmpegCommands(width, height, plan.OutputName, "frames.txt");
    // The Windows script gets escaped percent signs and a CRLF ending, and the POSIX script gets a
    // plain LF.
    plan.ExportBat = batchEscape(commands.Windows) + "\r\n";
    plan.ExportSh = commands.Posix + "\n";
    return plan;
}

std::string buildArchiveEncodeReadme(const archiveEncodeKitPlan& plan, std::string_view listHead,
                                     std::size_t listLines) {
    char buf[128];
    std::string out = "Archive encode kit \xE2\x80\x94 " + plan.FolderName + "\n\n";
    std::snprintf(buf, sizeof buf, "Frames: %zu\n", plan.FrameCount);
    out += buf;
    std::snprintf(buf, sizeof buf, "Target duration: %.1f seconds\n\n", plan.TargetDurationSeconds);
    out += buf;
    out += "1. Extract this archive zip on any machine with ffmpeg installed.\n";
    out += "2. Open a terminal in encode/" + plan.FolderName + "/\n";
    out += "3. Run export.bat (Windows) or ./export.sh (Linux/macOS).\n";
    out += "4. Output video: " + plan.OutputName + "\n\n";
    out += "frames.txt lists JPEG paths relative to this folder using concat demuxer duration directives.\n";
    out += "Do not add -framerate before the concat input.\n\n";
    out += "Sample frames.txt header:\n";
    std::size_t shown = 0;
    // At most three pieces are taken. An empty line still counts toward the three but is not
    // printed, and a head with no trailing LF yields its remainder as the last line.
    while (!listHead.empty() && shown < 3) {
        const auto end = listHead.find('\n');
        const std::string_view line = listHead.substr(0, end);
        if (!line.empty()) out += std::string(line) + "\n";
        ++shown;
        listHead = end == std::string_view::npos ? std::string_view() : listHead.substr(end + 1);
    }
    // The ellipsis depends on listLines, not on how many lines were shown, so it appears whenever
    // the whole list has more than three lines.
    if (listLines > 3) out += "...\n";
    return out;
}

archiveEncodeCameraKit buildArchiveEncodeCameraKit(std::string folderName, std::vector<archiveEncodeFrame> frames,
                                                   int srcWidth, int srcHeight, double targetDurationSeconds) {
    // folderName is copied into the plan here because it is moved into the kit just below; moving
    // it first would leave the plan's folder name empty.
    const archiveEncodeKitPlan plan =
        planArchiveEncodeKit(folderName, frames.size(), srcWidth, srcHeight, targetDurationSeconds);
    archiveEncodeCameraKit kit;
    kit.FolderName = std::move(folderName);
    kit.Frames = std::move(frames);
    kit.SrcWidth = srcWidth;
    kit.SrcHeight = srcHeight;
    // Each add returns the list text for one frame, and finish returns any closing text; both are
    // appended in frame order, using the plan's per-frame duration.
    ExportConcatList list(false, plan.FrameDuration);
    for (const auto& f : kit.Frames) kit.FramesTxt += list.add(f.ZipRelativePath);
    kit.FramesTxt += list.finish();
    kit.ExportBat = plan.ExportBat;
    kit.ExportSh = plan.ExportSh;
    // The whole FramesTxt is passed as the head, since the README reads only its first three
    // lines; the line count is its number of LF characters.
    kit.ReadmeTxt = buildArchiveEncodeReadme(plan, kit.FramesTxt,
                                             static_cast<std::size_t>(std::count(kit.FramesTxt.begin(),
                                                                                 kit.FramesTxt.end(), '\n')));
    return kit;
}

}  // namespace rivo::timelapse
