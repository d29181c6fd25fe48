#include "timelapse/timelapse_archive_encode.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "timelapse/timelapse_export_encode.h"

namespace rivo::timelapse {
namespace {

// A line for cmd.exe: "%" would start a variable in a batch file.
std::string batchEscape(std::string_view line) {
    std::string out;
    for (char c : line) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string buildReadme(const archiveEncodeCameraKit& kit, double targetDurationSeconds, std::string_view outputName) {
    char buf[128];
    std::string out = "Archive encode kit \xE2\x80\x94 " + kit.FolderName + "\n\n";
    std::snprintf(buf, sizeof buf, "Frames: %zu\n", kit.Frames.size());
    out += buf;
    std::snprintf(buf, sizeof buf, "Target duration: %.1f seconds\n\n", targetDurationSeconds);
    out += buf;
    out += "1. Extract this archive zip on any machine with ffmpeg installed.\n";
    out += "2. Open a terminal in encode/" + kit.FolderName + "/\n";
    out += "3. Run export.bat (Windows) or ./export.sh (Linux/macOS).\n";
    out += "4. Output video: " + std::string(outputName) + "\n\n";
    out += "frames.txt lists JPEG paths relative to this folder using concat demuxer duration directives.\n";
    out += "Do not add -framerate before the concat input.\n\n";
    out += "Sample frames.txt header:\n";
    std::vector<std::string> lines;
    std::string_view rest = kit.FramesTxt;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    for (std::size_t i = 0; i < lines.size() && i < 3; ++i)
        if (!lines[i].empty()) out += lines[i] + "\n";
    if (lines.size() > 3) out += "...\n";
    return out;
}

}  // namespace

std::string archiveZipEntryKey(std::string_view folderName, std::string_view resolution, std::string_view run) {
    std::string key(folderName);
    key += '\0';
    key += resolution;
    key += '\0';
    key += run;
    return key;
}

std::string archiveEncodeResolution(std::string_view archiveResolution) {
    return archiveResolution == "low" ? "low" : "hi";
}

archiveEncodeCameraKit buildArchiveEncodeCameraKit(std::string folderName, std::vector<archiveEncodeFrame> frames,
                                                   int srcWidth, int srcHeight, double targetDurationSeconds) {
    archiveEncodeCameraKit kit;
    kit.FolderName = std::move(folderName);
    kit.Frames = std::move(frames);
    kit.SrcWidth = srcWidth;
    kit.SrcHeight = srcHeight;
    const double target = targetDurationSeconds <= 0 ? 30 : targetDurationSeconds;
    const double frameDuration = deriveExportFrameDuration(kit.Frames.size(), target);
    const auto [width, height] = computeExportScale(srcWidth, srcHeight);
    const std::string outputName = suggestedExportOutputName(kit.FolderName);
    std::vector<std::string> paths;
    for (const auto& f : kit.Frames) paths.push_back(f.ZipRelativePath);
    kit.FramesTxt = buildExportConcatFileContent(paths, false, frameDuration);
    const ExportFfmpegCommands commands = buildExportFfmpegCommands(width, height, outputName, "frames.txt");
    kit.ExportBat = batchEscape(commands.Windows) + "\r\n";
    kit.ExportSh = commands.Posix + "\n";
    kit.ReadmeTxt = buildReadme(kit, target, outputName);
    return kit;
}

std::vector<archiveEncodeCameraKit> collectArchiveEncodeCameraKits(
    const std::vector<timelapseSnapshotSelection>& targets, const archiveZipEntryIndex& index,
    std::string_view archiveResolution, double targetDurationSeconds,
    const std::function<Result<std::pair<int, int>>(const std::filesystem::path&)>& readDimensions) {
    std::map<std::string, std::vector<std::string>> runsByFolder;
    for (const auto& t : targets) runsByFolder[t.FolderName].push_back(t.RunTimestamp);
    const std::string resolution = archiveEncodeResolution(archiveResolution);
    std::vector<archiveEncodeCameraKit> kits;
    for (auto& [folder, runs] : runsByFolder) {
        std::stable_sort(runs.begin(), runs.end());
        std::vector<archiveEncodeFrame> frames;
        std::set<std::string> used;
        std::string firstSource;
        for (const auto& run : runs) {
            auto it = index.find(archiveZipEntryKey(folder, resolution, run));
            if (it == index.end() || !used.insert(it->second.zipEntryName).second) continue;
            // encode/<folder>/ is two levels below the zip's root.
            frames.push_back({"../../" + it->second.zipEntryName, run});
            if (firstSource.empty()) firstSource = it->second.sourcePath;
        }
        if (frames.empty()) continue;
        int width = kExportDefaultWidth, height = kExportDefaultHeight;
        if (auto dims = readDimensions(firstSource)) std::tie(width, height) = *dims;
        kits.push_back(buildArchiveEncodeCameraKit(folder, std::move(frames), width, height, targetDurationSeconds));
    }
    return kits;
}

}  // namespace rivo::timelapse
