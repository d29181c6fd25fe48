#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "timelapse/timelapse_snapshot_catalog.h"

// The encode kit that an archive carries for each camera: a frame list and two one-line scripts
// that make the camera's video with ffmpeg from the unpacked zip, and a README.
namespace rivo::timelapse {

struct archiveEncodeFrame {
    std::string ZipRelativePath{};  // the picture's entry, relative to encode/<folder>/
    std::string RunTimestamp{};
};

struct archiveEncodeCameraKit {
    std::string FolderName{};
    std::vector<archiveEncodeFrame> Frames{};
    int SrcWidth = 0;
    int SrcHeight = 0;
    std::string FramesTxt{};
    std::string ExportBat{};
    std::string ExportSh{};
    std::string ReadmeTxt{};
};

// One collected picture of an archive.
struct timelapseArchiveFile {
    std::string sourcePath{};
    std::string zipEntryName{};
};

// The key of a picture: folder name, resolution and run joined by a zero byte.
std::string archiveZipEntryKey(std::string_view folderName, std::string_view resolution, std::string_view run);

// The picture files of the archive by key.
using archiveZipEntryIndex = std::map<std::string, timelapseArchiveFile>;

// The kit's resolution for the archive's: "low" for "low", else "hi".
std::string archiveEncodeResolution(std::string_view archiveResolution);

// The kit of one camera from its frames (oldest first), the source size and the target playing time.
archiveEncodeCameraKit buildArchiveEncodeCameraKit(std::string folderName, std::vector<archiveEncodeFrame> frames,
                                                   int srcWidth, int srcHeight, double targetDurationSeconds);

// The kits of the targets, folders in ascending byte order, runs oldest first; a folder without
// a picture in the archive at the kit's resolution gets none. `readDimensions` gives the size of a
// picture file (its failure means 1920 × 1080).
std::vector<archiveEncodeCameraKit> collectArchiveEncodeCameraKits(
    const std::vector<timelapseSnapshotSelection>& targets, const archiveZipEntryIndex& index,
    std::string_view archiveResolution, double targetDurationSeconds,
    const std::function<Result<std::pair<int, int>>(const std::filesystem::path&)>& readDimensions);

}  // namespace rivo::timelapse
