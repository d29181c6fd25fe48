// Export benchmark: one export job of one camera (default 200 real 1280x720 JPEGs into a video
// of 10 seconds), run as the worker runs it (manifest, scope, frame list, ffmpeg through the
// program's process runner, the finished video moved into place), beside the same ffmpeg command
// on the same frame list run by hand, measured alternately in the same run (median of the
// repetitions). Prints the ratio: what the job adds around ffmpeg.
//
// Usage: rivo_export_bench [pictures=200] [seconds=10] [repetitions=3]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "job_bench.h"
#include "storage/files.h"
#include "support/temp_dir.h"
#include "timelapse/timelapse_export_encode.h"
#include "timelapse/timelapse_export_repo.h"

namespace fs = std::filesystem;
using namespace rivo::bench;

int main(int argc, char** argv) {
    const int pictures = argc > 1 ? std::atoi(argv[1]) : 200;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
    rivo::log::setLevel(rivo::log::Level::Error);

    rivo::testing::TempDir dir;
    const fs::path volume = dir / "volume";
    auto db = openBenchDatabase(dir / "bench.db");
    const std::uint64_t total = fillBenchTimelapse(*db, volume, 1, pictures, drawJpegs(dir / "drawn", 24, "1280x720"));
    BenchNx nx;
    nx.storage = {"{bench}", volume.string(), std::nullopt};
    rivo::timelapse::TimelapseExportDeps deps{*db, nx};

    // The same command by hand: the camera's pictures in order, the same frame list and arguments.
    std::vector<std::string> frames;
    for (const auto& entry : fs::recursive_directory_iterator(volume / "timelapse/Bench/Cam0/hi"))
        if (entry.is_regular_file()) frames.push_back(entry.path().string());
    std::sort(frames.begin(), frames.end());
    const fs::path listPath = dir / "frames.txt", handOutput = dir / "by-hand.mp4";
    const std::string list = rivo::timelapse::buildExportConcatFileContent(
        frames, true, rivo::timelapse::deriveExportFrameDuration(frames.size(), seconds));
    if (!rivo::storage::writeFileAtomic(listPath, list, 0644)) return 1;
    const auto [width, height] = rivo::timelapse::computeExportScale(1280, 720);
    const auto args = rivo::timelapse::buildExportFfmpegExecArgs(width, height, handOutput.string(), listPath.string());

    std::printf("export: %d JPEGs of 1280x720 (%.1f MB) into %.0f s of video at %dx%d, %d repetitions\n", pictures,
                total / 1e6, seconds, width, height, repetitions);
    std::vector<double> ours, peer;
    for (int r = 0; r < repetitions; ++r) {
        auto job = rivo::timelapse::enqueueTimelapseExportJob(
            deps, "Bench", {.Scope = "timelapse", .Options = {.Resolution = "hi", .TargetDurationSeconds = seconds}},
            {});
        if (!job) {
            std::fprintf(stderr, "%s\n", job.error().message().c_str());
            return 1;
        }
        auto start = Clock::now();
        rivo::timelapse::runTimelapseExportJob(deps, *job);
        ours.push_back(millisSince(start));
        auto row = rivo::timelapse::getTimelapseExportJob(*db, job->JobId);
        if (!row || row->Status != "completed") {
            std::fprintf(stderr, "export failed: %s\n", row ? row->ErrorMessage.c_str() : "no row");
            return 1;
        }
        if (!rivo::timelapse::deleteTimelapseExport(*db, "Bench", job->JobId).ok()) return 1;

        start = Clock::now();
        auto ran = rivo::runProcess("ffmpeg", args);
        peer.push_back(millisSince(start));
        if (!ran || ran->exitStatus != 0) {
            std::fprintf(stderr, "ffmpeg by hand failed\n");
            return 1;
        }
    }
    const double a = median(ours), b = median(peer);
    std::printf("  export job: %.0f ms\n", a);
    std::printf("  the same ffmpeg command by hand: %.0f ms\n", b);
    std::printf("  ratio export job / by hand: %.2f\n", a / b);
    return 0;
}
