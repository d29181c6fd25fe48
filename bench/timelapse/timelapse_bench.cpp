// Timelapse benchmarks.
//
// manifest: the gallery manifest of a snapshot tree of N pictures (default 100,000: 10 cameras,
// "hi" and "low", N / 20 runs each, dated folders), built from the tree as every gallery request
// builds it, beside `find` listing the same tree, measured alternately in the same run (median of
// the repetitions, caches warm); with the peak memory of one build and the JSON encoding.
//
// capture: capture runs of a timelapse of C cameras (default 32) against the simulator, beside
// the raw HTTPS round trips of the very requests of a run, replayed on one kept-alive connection
// in the same run.
//
// Usage: rivo_timelapse_bench [pictures=100000] [cameras=32] [repetitions=5]
#include <malloc.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_replay.h"
#include "../bench_util.h"
#include "common/log.h"
#include "nx/nx_client.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"
#include "timelapse/timelapse_capture.h"
#include "timelapse/timelapse_repo.h"
#include "timelapse/timelapse_snapshot_catalog.h"

// posix_spawnp below is given this process's environment, so find runs with the same PATH and
// settings.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using rivo::bench::Clock;
using rivo::bench::millisSince;
using rivo::bench::median;
using rivo::bench::statusKb;
using rivo::bench::resetPeak;
using rivo::bench::replay;

// `find root -type f`, its listing written to /dev/null; the wall time in ms, or -1.
double timeFind(const fs::path& root) {
    // The file action opens /dev/null as descriptor 1 in the child, so find writes its whole
    // listing there instead of to a terminal or pipe.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string rootText = root.string();
    // posix_spawnp takes non-const char pointers, hence the casts. rootText must outlive the spawn
    // call because argv points into it.
    std::vector<char*> argv = {const_cast<char*>("find"), const_cast<char*>(rootText.c_str()),
                               const_cast<char*>("-type"), const_cast<char*>("f"), nullptr};
    // The measured time includes starting the process and waiting for it to end, not only the walk
    // of the tree.
    auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = millisSince(start);
    // A non-zero exit or an end by signal returns -1, the same as a failed spawn.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// The index is turned into a stamp "YYYY_MM_DD_HH_MM_00". Whole days are carried through the month
// table and the remainder gives the time of day.
std::string runStamp(int index) {
    // Runs every 15 minutes from 2024-01-01 00:00.
    const int minutes = index * 15;
    // For example, index 100 gives 1500 minutes, which is day 1 and minute 60 of that day, so the
    // stamp is "2024_01_02_01_00_00".
    int day = minutes / (24 * 60), minuteOfDay = minutes % (24 * 60);
    int month = 1, year = 2024;
    static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    while (day >= days[month - 1]) {
        day -= days[month - 1];
        if (++month > 12) month = 1, ++year;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d_%02d_%02d_%02d_%02d_00", year, month, day + 1, minuteOfDay / 60,
                  minuteOfDay % 60);
    return buf;
}

// The tree holds 10 cameras × runs × 2 sizes of pictures, with runs = pictures / 20 rounded down.
// So 100010 pictures give 5000 runs and 100000 files. main requires at least 20 pictures, so runs
// is at least 1, which runStamp(runs - 1) below needs.
int manifestBench(int pictures, int repetitions) {
    constexpr int kCameras = 10;
    const int runs = pictures / (kCameras * 2);
    rivo::testing::TempDir dir;
    rivo::timelapse::timelapseGalleryContext context;
    context.timelapse.TimelapseId = "Bench";
    // The camera names match the "Camera N" folder names written below.
    for (int c = 0; c < kCameras; ++c) context.timelapse.Cameras.push_back({"{c}", "Camera " + std::to_string(c)});
    context.StoragePath = (dir / "volume").string();
    context.TreeRoot = dir / "volume/timelapse/Bench";

    auto start = Clock::now();
    int written = 0;
    for (int c = 0; c < kCameras; ++c) {
        for (int r = 0; r < runs; ++r) {
            const std::string run = runStamp(r);
            for (const char* resolution : {"hi", "low"}) {
                // The fixed offsets of the stamp give year, month and day folders. Run 0 of camera
                // 0 lands at "Camera 0/hi/2024/01/01/2024_01_01_00_00_00.jpg".
                const fs::path folder = context.TreeRoot / ("Camera " + std::to_string(c)) / resolution /
                                        run.substr(0, 4) / run.substr(5, 2) / run.substr(8, 2);
                fs::create_directories(folder);
                // Each picture is a four-byte file. The benchmark only depends on the number and
                // layout of files, not their size.
                std::ofstream(folder / (run + ".jpg")) << "jpeg";
                ++written;
            }
        }
    }
    std::printf("manifest: a tree of %d pictures (%d cameras, %d runs each, 2 sizes, %s to %s), written in %.0f ms\n",
                written, kCameras, runs, runStamp(0).c_str(), runStamp(runs - 1).c_str(), millisSince(start));

    // Warm both, then alternate.
    if (timeFind(context.TreeRoot) < 0) {
        std::fprintf(stderr, "find failed\n");
        return 1;
    }
    std::size_t entries = 0;
    std::vector<double> findMs, manifestMs, jsonMs;
    // There are repetitions + 1 rounds, and round 0 is discarded as warm-up. find and the manifest
    // build alternate within each round, so both see the same cache state.
    for (int i = 0; i <= repetitions; ++i) {
        const double f = timeFind(context.TreeRoot);
        auto begin = Clock::now();
        auto manifest = rivo::timelapse::buildTimelapseSnapshotManifest(context);
        const double m = millisSince(begin);
        if (!manifest) {
            std::fprintf(stderr, "manifest: %s\n", manifest.error().message().c_str());
            return 1;
        }
        begin = Clock::now();
        const std::string text = rivo::timelapse::timelapseSnapshotManifestJson(*manifest);
        const double j = millisSince(begin);
        // The count is reset each round and sums the snapshots over years, months, days and
        // cameras. It is printed once, in the first kept round.
        entries = 0;
        for (const auto& y : manifest->Years)
            for (const auto& mo : y.Months)
                for (const auto& d : mo.Days)
                    for (const auto& c : d.Cameras) entries += c.Snapshots.size();
        if (i == 0) continue;  // warm-up
        findMs.push_back(f);
        manifestMs.push_back(m);
        jsonMs.push_back(j);
        if (i == 1) std::printf("  manifest: %zu runs listed, JSON %.1f MB\n", entries, text.size() / 1e6);
    }
    {
        // This times only scanTimelapseSnapshotResolutions over each camera folder and discards
        // the result, giving the share of the build spent walking the tree.
        std::vector<double> scanMs;
        for (int i = 0; i < repetitions; ++i) {
            auto begin = Clock::now();
            for (int c = 0; c < kCameras; ++c)
                (void)rivo::timelapse::scanTimelapseSnapshotResolutions(context.TreeRoot / ("Camera " + std::to_string(c)));
            scanMs.push_back(millisSince(begin));
        }
        std::printf("  of which walking the camera folders: %.1f ms\n", median(scanMs));
    }
    // Medians of the kept rounds. The manifest / find ratio is printed against a target of 1.5.
    const double f = median(findMs), m = median(manifestMs), j = median(jsonMs);
    std::printf("  find listing the tree: %.1f ms; manifest built: %.1f ms; manifest / find %.2f (target <= 1.5)\n", f,
                m, m / f);
    std::printf("  JSON encoding of the manifest: %.1f ms (build and encoding / find %.2f)\n", j, (m + j) / f);

    malloc_trim(0);  // what earlier builds freed no longer counts as resident
    // This is the resident baseline that the peak of the single build below is measured against.
    const long before = statusKb("VmRSS");
    // Where the peak cannot be reset, the figure is skipped and the benchmark still returns 0.
    if (!resetPeak()) {
        std::printf("  peak memory: not measurable here (/proc/self/clear_refs)\n");
        return 0;
    }
    {
        // VmHWM is read while the manifest and its JSON text are both alive. For example, 48828 kB
        // above the baseline over 100000 pictures is about 500 bytes per picture.
        auto manifest = rivo::timelapse::buildTimelapseSnapshotManifest(context);
        const std::string text = rivo::timelapse::timelapseSnapshotManifestJson(*manifest);
        std::printf("  peak memory of one build and encoding: %.1f MB above the %.1f MB resident before (%.0f bytes per "
                    "picture)\n",
                    (statusKb("VmHWM") - before) / 1024.0, before / 1024.0,
                    (statusKb("VmHWM") - before) * 1024.0 / written);
    }
    return 0;
}


int captureBench(int cameras, int repetitions) {
    rivo::testing::TempDir dir;
    auto db = rivo::storage::Database::open(dir / "bench.db");
    // The comma operator prints the message and then returns 1. The same form is used for each
    // failure below.
    if (!db) return std::fprintf(stderr, "%s\n", db.error().message().c_str()), 1;
    rivo::storage::createSchema(**db);
    rivo::testing::NxSim sim({.version = "6.4", .fixture = {}});
    json devices = json::array();
    for (int i = 0; i < cameras; ++i) devices.push_back({{"name", "Bench Camera " + std::to_string(i)}});
    auto [status, added] = sim.control("POST", "devices", devices);
    // Only status 200 is accepted for adding cameras. The returned records supply the id and name
    // of each camera to the timelapse.
    if (status != 200) return std::fprintf(stderr, "could not add the cameras: status %d\n", status), 1;

    rivo::testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                         {"Username", rivo::testing::NxSim::kAdminUser},
                                         {"Password", rivo::testing::NxSim::kAdminPassword},
                                         {"NxVersion", "6.4"}};
    rivo::nx::Transport transport;
    rivo::nx::httpNxClient client(settings, transport);
    rivo::timelapse::NxClientTimelapseNx nx(client);
    if (!client.RefreshSession()) return std::fprintf(stderr, "the simulator does not answer\n"), 1;
    // The storage is looked up by a fixed id in the simulator, and its Id and Path become the
    // timelapse's storage.
    auto main = client.StorageByID("{6c8e0a2c-4e5a-4c7e-9f9b-1d3f5b7d9f1b}");
    if (!main) return std::fprintf(stderr, "%s\n", main.error().message().c_str()), 1;
    rivo::timelapse::Timelapse t;
    t.TimelapseId = "Bench";
    t.StorageId = main->Id;
    t.StoragePath = main->Path;
    for (const auto& d : added) t.Cameras.push_back({d.value("id", ""), d.value("name", "")});
    if (!rivo::timelapse::createTimelapse(**db, t)) return std::fprintf(stderr, "could not store the timelapse\n"), 1;

    // The locks and the manual clock are shared by all runs.
    rivo::timelapse::TimelapseCaptureLocks locks;
    rivo::ManualClock clock{std::chrono::system_clock::now()};
    std::printf("capture: a timelapse of %d cameras on a simulated 6.4 server (pictures 1920x1080 and 320x180)\n",
                cameras);
    std::vector<double> rivoMs, rawMs;
    json lastRequests;
    for (int i = 0; i <= repetitions; ++i) {
        // The clock moves one minute ahead before each run, so every run sees a later time than
        // the previous one.
        clock.advance(std::chrono::minutes(1));
        sim.clearRequests();
        auto start = Clock::now();
        const rivo::Status run = rivo::timelapse::runTimelapseCaptureRun(**db, nx, locks, "Bench", clock);
        const double ms = millisSince(start);
        if (!run) return std::fprintf(stderr, "capture: %s\n", run.error().message().c_str()), 1;
        json requests = json::array();
        // The same filter as the roster benchmark: only client requests, without the "/_sim/"
        // control paths.
        for (auto& r : sim.requests())
            if (r.value("origin", "") == "client" && !r.value("path", "").starts_with("/_sim/"))
                requests.push_back(std::move(r));
        const double raw = replay(sim.port(), requests);
        if (raw < 0) return std::fprintf(stderr, "the raw replay failed\n"), 1;
        // The warm-up round is timed and replayed but not kept.
        if (i == 0) continue;  // warm-up
        rivoMs.push_back(ms);
        rawMs.push_back(raw);
        // Only the last kept round's requests are kept, for the request and picture counts below.
        lastRequests = std::move(requests);
    }
    int images = 0;
    // Requests whose path contains "/image?" are counted as pictures.
    for (const auto& r : lastRequests) images += r.value("path", "").find("/image?") != std::string::npos;
    const double r = median(rivoMs), raw = median(rawMs);
    std::printf("  per run: %zu Nx requests (%d pictures); Rivo %.1f ms, raw HTTPS round trips %.1f ms, Rivo's own "
                "%.1f ms; Rivo / raw %.2f\n",
                lastRequests.size(), images, r, raw, r - raw, r / raw);
    // Per-camera figures divide the medians of whole runs by the number of cameras.
    std::printf("  per camera: Rivo %.2f ms, raw %.2f ms\n", r / cameras, raw / cameras);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int pictures = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int cameras = argc > 2 ? std::atoi(argv[2]) : 32;
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
    // Fewer than 20 pictures would give zero runs in manifestBench.
    if (pictures < 20 || cameras <= 0 || repetitions <= 0) {
        std::fprintf(stderr, "usage: %s [pictures] [cameras] [repetitions]\n", argv[0]);
        return 2;
    }
    rivo::log::setLevel(rivo::log::Level::Error);
    // The manifest benchmark runs first. A non-zero result ends the program and the capture
    // benchmark is skipped.
    if (int failed = manifestBench(pictures, repetitions)) return failed;
    return captureBench(cameras, repetitions);
}
