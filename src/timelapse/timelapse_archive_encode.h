#pragma once

#include <string>
#include <string_view>
#include <vector>

// The encode kit that an archive carries for each camera: a frame list and two one-line scripts
// that make the camera's video with ffmpeg from the unpacked zip, and a README. An archive writes
// the frame list of a kit as it goes; the kit as a whole is for small ones.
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

// The kit's resolution for the archive's: "low" for "low", else "hi".
std::string archiveEncodeResolution(std::string_view archiveResolution);

// What a kit holds besides its frame list, for `frames` pictures of the source size over the
// target playing time.
struct archiveEncodeKitPlan {
    std::string FolderName{};
    std::size_t FrameCount = 0;
    double TargetDurationSeconds = 30;  // 0 or less made 30
    double FrameDuration = 0;
    std::string OutputName{};
    std::string ExportBat{};
    std::string ExportSh{};
};
archiveEncodeKitPlan planArchiveEncodeKit(std::string folderName, std::size_t frames, int srcWidth, int srcHeight,
                                          double targetDurationSeconds);

// The README of a kit; `listHead` holds the first lines of its frame list (three at most, each
// ending with LF) and `listLines` the number of lines of the whole list.
std::string buildArchiveEncodeReadme(const archiveEncodeKitPlan& plan, std::string_view listHead,
                                     std::size_t listLines);

// The whole kit of one camera from its frames (oldest first), the source size and the target
// playing time.
archiveEncodeCameraKit buildArchiveEncodeCameraKit(std::string folderName, std::vector<archiveEncodeFrame> frames,
                                                   int srcWidth, int srcHeight, double targetDurationSeconds);

}  // namespace rivo::timelapse
