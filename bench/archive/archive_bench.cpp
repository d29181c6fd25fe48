// Archive benchmark: one archive job over a snapshot tree of N real JPEGs (default 9,000 full-HD
// pictures of about 120 KB, some 1 GB: 5 cameras, "hi" only, dated folders; ffmpeg draws 24
// distinct frames that the tree repeats), run as the worker runs it (manifest, scope, zip written
// and verified, kits, no source removal), beside `zip -0 -q -r` of the same camera folders into a
// file on the same volume, measured alternately in the same run (median of the repetitions,
// caches warm). Prints the ratio and the peak memory of one job.
//
// Usage: rivo_archive_bench [pictures=9000] [repetitions=3]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "job_bench.h"
#include "support/temp_dir.h"
#include "timelapse/timelapse_archive_repo.h"

namespace fs = std::filesystem;
using namespace rivo::bench;

int main(int argc, char** argv) {
    const int pictures = argc > 1 ? std::atoi(argv[1]) : 9000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
    const int cameras = 5;
    const int frames = 24;
    rivo::log::setLevel(rivo::log::Level::Error);
    if (rivo::runProcess("zip", {"-v"}).valueOr({}).exitStatus != 0) {
        std::fprintf(stderr, "zip is needed as the peer of this benchmark\n");
        return 1;
    }

    rivo::testing::TempDir dir;
    const fs::path volume = dir / "volume";
    const fs::path root = volume / "timelapse/Bench";
    auto db = openBenchDatabase(dir / "bench.db");
    const std::uint64_t total =
        fillBenchTimelapse(*db, volume, cameras, pictures, drawJpegs(dir / "drawn", frames, "1920x1080"));
    BenchNx nx;
    nx.storage = {"{bench}", volume.string(), std::nullopt};
    rivo::timelapse::TimelapseArchiveDeps deps{*db, nx};

    std::printf("archive: %d full-HD JPEGs (%.1f MB) in %d cameras, %d repetitions\n", pictures, total / 1e6,
                cameras, repetitions);
    std::vector<double> ours, peer;
    long peakKb = -1, beforeKb = statusKb("VmRSS");
    // First (while the heap is still small) the last day alone, for how the peak grows with the
    // number of pictures: the tree holds 7,200 pictures on 2024-03-09 and the rest on 2024-03-10.
    long dayPeakKb = -1;
    const int dayPictures = pictures - 7200;
    if (dayPictures > 0 && resetPeak()) {
        auto job = rivo::timelapse::enqueueTimelapseArchiveJob(
            deps, "Bench", {.Scope = "day", .Options = {.RemoveSources = false}, .Params = {.Day = "2024-03-10"}}, {});
        if (!job) return 1;
        rivo::timelapse::runTimelapseArchiveJob(deps, *job);
        dayPeakKb = statusKb("VmHWM");
        if (!rivo::timelapse::deleteTimelapseArchive(*db, "Bench", job->JobId).ok()) return 1;
    }
    const fs::path peerZip = volume / "peer.zip";
    for (int r = 0; r < repetitions; ++r) {
        const bool measurePeak = r == 0 && resetPeak();
        auto job = rivo::timelapse::enqueueTimelapseArchiveJob(
            deps, "Bench", {.Scope = "timelapse", .Options = {.RemoveSources = false}}, {});
        if (!job) {
            std::fprintf(stderr, "%s\n", job.error().message().c_str());
            return 1;
        }
        auto start = Clock::now();
        rivo::timelapse::runTimelapseArchiveJob(deps, *job);
        ours.push_back(millisSince(start));
        if (measurePeak) peakKb = statusKb("VmHWM");
        auto row = rivo::timelapse::getTimelapseArchiveJob(*db, job->JobId);
        if (!row || row->Status != "completed") {
            std::fprintf(stderr, "archive failed: %s\n", row ? row->ErrorMessage.c_str() : "no row");
            return 1;
        }
        if (!rivo::timelapse::deleteTimelapseArchive(*db, "Bench", job->JobId).ok()) return 1;

        fs::remove(peerZip);
        std::vector<std::string> args = {"-0", "-q", "-r", peerZip.string()};
        for (int c = 0; c < cameras; ++c) args.push_back("Cam" + std::to_string(c));
        const fs::path cwd = fs::current_path();
        fs::current_path(root);
        start = Clock::now();
        auto zipped = rivo::runProcess("zip", args);
        peer.push_back(millisSince(start));
        fs::current_path(cwd);
        if (!zipped || zipped->exitStatus != 0) {
            std::fprintf(stderr, "zip failed\n");
            return 1;
        }
        // Our job also syncs its zip to disk before it reports; the peer's figure includes the same.
        const int fd = ::open(peerZip.c_str(), O_RDONLY);
        start = Clock::now();
        ::fsync(fd);
        peer.back() += millisSince(start);
        ::close(fd);
    }
    const double a = median(ours), b = median(peer);
    std::printf("  archive job: %.0f ms (%.1f MB/s)\n", a, total / 1e3 / a);
    std::printf("  zip -0 -r + fsync: %.0f ms (%.1f MB/s)\n", b, total / 1e3 / b);
    std::printf("  throughput archive job / zip -0: %.2f (goal >= 0.8)\n", b / a);
    if (peakKb >= 0) {
        std::printf("  peak memory of one job: %.1f MB above the %.1f MB resident before\n",
                    (peakKb - beforeKb) / 1024.0, beforeKb / 1024.0);
        if (dayPeakKb >= 0)
            std::printf("  of %d pictures only: %.1f MB above; %.2f KB more for each further picture\n", dayPictures,
                        (dayPeakKb - beforeKb) / 1024.0,
                        static_cast<double>(peakKb - dayPeakKb) / (pictures - dayPictures));
    } else
        std::printf("  peak memory: not measurable here (/proc/self/clear_refs)\n");
    return 0;
}
