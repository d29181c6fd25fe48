#pragma once

// What the archive and export benchmarks share: a fake Nx server listing one roomy volume, a
// timelapse on it, and a snapshot tree of real JPEGs drawn by ffmpeg.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../bench_util.h"
#include "timelapse/timelapse_archive.h"
#include "timelapse/timelapse_export.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::bench {

// A volume the fake Nx server lists with plenty of free space.
struct BenchNx final : timelapse::TimelapseNx {
    nx::NxStorage storage;
    Result<nx::NxStorage> GetStorageById(std::string_view) override { return storage; }
    Result<std::vector<nx::NxStorage>> LocalStorages() override { return std::vector<nx::NxStorage>{storage}; }
    Result<std::int64_t> StorageFreeSpace(const nx::NxStorage&) override { return std::int64_t{1} << 50; }
    std::vector<nx::camerasJson> CameraPasswords() override { return {}; }
    Result<std::string> DeviceImage(std::string_view, std::string_view, std::string_view) override {
        return Error("no pictures here");
    }
};

// `count` distinct JPEGs of `size` ("1920x1080"), drawn by ffmpeg into `dir`; the benchmark ends
// (status 1) without ffmpeg.
inline std::vector<std::string> drawJpegs(const std::filesystem::path& dir, int count, const std::string& size) {
    std::filesystem::create_directories(dir);
    auto made = rivo::runProcess("ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i",
                                                 "testsrc2=size=" + size + ":rate=25", "-frames:v",
                                                 std::to_string(count), "-q:v", "2", (dir / "%04d.jpg").string()});
    if (!made || made->exitStatus != 0) {
        std::fprintf(stderr, "ffmpeg is needed to draw the pictures of this benchmark\n");
        std::exit(1);
    }
    std::vector<std::string> jpegs;
    for (int f = 1; f <= count; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "%04d.jpg", f);
        std::ifstream in(dir / name, std::ios::binary);
        jpegs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return jpegs;
}

// The timelapse "Bench" on `volume` with `pictures` of the "hi" pictures spread over `cameras`
// camera folders (Cam0, Cam1, ...), one run a minute from 2024-03-09 00:00, the JPEGs repeated
// in turn. The bytes written.
inline std::uint64_t fillBenchTimelapse(storage::Database& db, const std::filesystem::path& volume, int cameras,
                                        int pictures, const std::vector<std::string>& jpegs) {
    timelapse::Timelapse t;
    t.TimelapseId = "Bench";
    t.StorageId = "{bench}";
    t.StoragePath = volume.string();
    if (!timelapse::createTimelapse(db, t)) std::exit(1);
    const std::filesystem::path root = volume / "timelapse/Bench";
    std::uint64_t total = 0;
    for (int i = 0; i < pictures; ++i) {
        const int index = i / cameras, day = 9 + index / 1440, minute = index % 1440;
        char run[64];
        std::snprintf(run, sizeof run, "2024_03_%02d_%02d_%02d_00", day, minute / 60, minute % 60);
        const std::string r = run;
        const auto p = root / ("Cam" + std::to_string(i % cameras)) / "hi" / r.substr(0, 4) / r.substr(5, 2) /
                       r.substr(8, 2) / (r + ".jpg");
        std::filesystem::create_directories(p.parent_path());
        const std::string& bytes = jpegs[static_cast<std::size_t>(i) % jpegs.size()];
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        total += bytes.size();
    }
    return total;
}

}  // namespace rivo::bench
