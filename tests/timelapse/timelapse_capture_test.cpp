/*
 * Tests one capture run of a timelapse. For each configured camera a large and a small snapshot
 * are fetched from a fake Nx server, staged, checked against free space and committed into a dated
 * tree on the timelapse volume. The Capture fixture stores the timelapse "Site" with two cameras
 * on a fake volume with a manual clock, and run() drives the capture with shared per-timelapse
 * locks. Tests cover the layout written, failures that must leave tree and staging unchanged,
 * volume healing, path checks, concurrent runs and cleanup after a run killed mid-commit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/storage_fixture.h"
#include "support/temp_dir.h"
#include "timelapse/fake_timelapse_nx.h"
#include "timelapse/timelapse_capture.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::timelapse {
namespace {

namespace fs = std::filesystem;
using testing::FakeTimelapseNx;
using testing::filesBelow;
using testing::jpegHeader;
using testing::readFile;
using testing::writeFile;

// A volume with the timelapse "Site" (cameras Gate and Yard) and a capture that runs on fakes.
class Capture : public testing::FreshDatabase {
protected:
    // Registers a volume with 1,000,000,000 bytes free, stores Site with Gate and Yard, and gives
    // each camera a JPEG header in both sizes, so the written files can be read back with
    // readJPEGDimensions.
    void SetUp() override {
        FreshDatabase::SetUp();
        nx.storages = {testing::volume("{vol}", volumePath, 1'000'000'000)};
        Timelapse t;
        t.TimelapseId = "Site";
        t.StorageId = "{vol}";
        t.StoragePath = volumePath.string();
        t.Cameras = {{"{gate}", "Gate"}, {"{yard}", "Yard"}};
        ASSERT_TRUE(createTimelapse(*db, t));
        picture("{gate}", 1920, 1080, 640, 360);
        picture("{yard}", 1280, 720, 320, 180);
    }

    void picture(const std::string& id, int hiW, int hiH, int lowW, int lowH) {
        nx.hi[id] = jpegHeader(hiW, hiH);
        nx.low[id] = jpegHeader(lowW, lowH);
    }

    // locks is shared across calls, which is what lets a second concurrent run of the same
    // timelapse be refused.
    Status run(std::string_view id = "Site") { return runTimelapseCaptureRun(*db, nx, locks, id, clock); }

    std::vector<std::string> tree() { return filesBelow(volumePath / "timelapse"); }
    // Lists entry names in the staging folder; the error_code overloads turn a missing folder into
    // an empty list instead of a throw.
    std::vector<std::string> stagingLeft() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(volumePath / "timelapse/Site/.capture-staging", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }

    testing::TempDir dir;
    fs::path volumePath = dir / "volume";
    FakeTimelapseNx nx;
    TimelapseCaptureLocks locks;
    ManualClock clock{testing::localTime(2024, 3, 9, 7, 5, 0)};
};

TEST_F(Capture, EveryCameraInBothSizesLandsInTheDatedTree) {
    ASSERT_TRUE(run());
    EXPECT_EQ(tree(), (std::vector<std::string>{
                          "Site/Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg",
                          "Site/Gate/low/2024/03/09/2024_03_09_07_05_00.jpg",
                          "Site/Yard/hi/2024/03/09/2024_03_09_07_05_00.jpg",
                          "Site/Yard/low/2024/03/09/2024_03_09_07_05_00.jpg",
                      }));
    auto dims = readJPEGDimensions(volumePath / "timelapse/Site/Yard/low/2024/03/09/2024_03_09_07_05_00.jpg");
    ASSERT_TRUE(dims) << dims.error().message();
    EXPECT_EQ(*dims, (std::pair<int, int>{320, 180}));
    // Camera by camera, "hi" before "low", as the Nx server is asked.
    EXPECT_EQ(nx.fetches, (std::vector<std::string>{"{gate} forcedPrimary ", "{gate} forcedSecondary 320x-1",
                                                    "{yard} forcedPrimary ", "{yard} forcedSecondary 320x-1"}));
    // After a success staging is emptied, but its folder is kept.
    EXPECT_TRUE(stagingLeft().empty());
    EXPECT_TRUE(fs::is_directory(volumePath / "timelapse/Site/.capture-staging"));
}

TEST_F(Capture, ACameraWithOnlyItsSmallPictureIsKept) {
    // Without Yard's large picture the run still succeeds, writing three files.
    nx.hi.erase("{yard}");
    ASSERT_TRUE(run());
    EXPECT_EQ(tree().size(), 3u);
    EXPECT_TRUE(fs::exists(volumePath / "timelapse/Site/Yard/low/2024/03/09/2024_03_09_07_05_00.jpg"));
}

TEST_F(Capture, FailuresLeaveNoNewPictureAndNoStaging) {
    ASSERT_TRUE(run());
    const auto before = tree();
    // One minute later, so any picture a failed case wrote would carry the stamp 07_06_00 and show
    // up in the tree comparison.
    clock.advance(std::chrono::minutes(1));

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // Errors are matched by prefix only, so the rename and commit cases need not match the
    // platform's error text.
    const Case cases[] = {
        {"a camera without pictures",
         [&] {
             nx.hi.erase("{yard}");
             nx.low.erase("{yard}");
         },
         "camera \"{yard}\" produced no snapshots"},
        {"the disk one byte short",
         // Pictures are 4 headers of 35 bytes: the batch is 140 bytes and needs 1400 free.
         [&] { nx.freeSpace = 1399; },
         "insufficient free space on storage \"{vol}\": have 1399, need 1400 (batch 140 × 10)"},
        {"the free space unknown", [&] { nx.freeSpace.reset(), nx.storages[0].Space.reset(); }, "no free space figure"},
        {"the Nx server down", [&] { nx.storagesError = Error("Get \"https://127.0.0.1:7001/\": connection refused"); },
         "list local storages for resolve: Get \"https://127.0.0.1:7001/\": connection refused"},
        {"the volume gone", [&] { nx.storages = {testing::volume("{other}", dir / "other", 1'000'000)}; },
         "re-validate storage \"{vol}\": timelapse storage \"{vol}\" not found and persisted path \"" +
             volumePath.string() + "\" matches no local volume"},
        {"a folder in the way of the last picture",
         [&] { fs::create_directories(volumePath / "timelapse/Site/Yard/low/2024/03/09/2024_03_09_07_06_00.jpg"); },
         "commit snapshot to \"" + (volumePath / "timelapse/Site/Yard/low/2024/03/09/2024_03_09_07_06_00.jpg").string() +
             "\": rename "},
        {"a file in the way of a folder",
         [&] { writeFile(volumePath / "timelapse/Site/Yard/hi/2024/03/09/2024_03_09_07_06_00.jpg/x", "x"); },
         "commit snapshot to "},
    };
    // Each case first restores all the fakes, so one case's arrangement cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nx.storages = {testing::volume("{vol}", volumePath, 1'000'000'000)};
        nx.freeSpace.reset();
        nx.storagesError.reset();
        picture("{gate}", 1920, 1080, 640, 360);
        picture("{yard}", 1280, 720, 320, 180);
        c.arrange();
        Status st = run();
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
        auto now = tree();
        // The blocking file placed by the last case is not a picture of any run and is dropped
        // before comparing.
        std::erase(now, std::string("Site/Yard/hi/2024/03/09/2024_03_09_07_06_00.jpg/x"));
        EXPECT_EQ(now, before);
        EXPECT_TRUE(stagingLeft().empty());
        // Removes the blocking folders, so later cases find those paths free.
        fs::remove_all(volumePath / "timelapse/Site/Yard/low/2024/03/09/2024_03_09_07_06_00.jpg");
        fs::remove_all(volumePath / "timelapse/Site/Yard/hi/2024/03/09/2024_03_09_07_06_00.jpg");
    }
}

TEST_F(Capture, TheFreeSpaceRuleAcceptsExactlyTenTimesTheBatch) {
    // 1400 is exactly ten times the 140-byte batch, and equal counts as enough.
    nx.freeSpace = 1400;
    EXPECT_TRUE(run());
}

TEST_F(Capture, AMovedVolumeIsHealedAndWrittenTo) {
    const fs::path moved = dir / "moved";
    // The volume's id changed but its path did not: the run finds it by the stored path, rewrites
    // StorageId to {fresh} and writes all four pictures.
    nx.storages = {testing::volume("{fresh}", volumePath, 1'000'000'000), testing::volume("{x}", moved, 1)};
    ASSERT_TRUE(run());
    EXPECT_EQ(getTimelapse(*db, "Site")->StorageId, "{fresh}");
    EXPECT_EQ(tree().size(), 4u);
}

TEST_F(Capture, AFolderNameThatLeavesTheTreeIsRefusedBeforeAnythingIsFetched) {
    // Writes a camera whose folder name is ".." straight into the row.
    testing::execOrFail(*db,
                        "UPDATE timelapse SET cameras = '[{\"cameraId\":\"{gate}\",\"folderName\":\"Gate\"},"
                        "{\"cameraId\":\"{evil}\",\"folderName\":\"..\"}]' WHERE timelapseId = 'Site';");
    Status st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "camera \"{evil}\": invalid path segment \"..\"");
    // The refusal comes before any fetch and before any write.
    EXPECT_TRUE(nx.fetches.empty());
    EXPECT_TRUE(tree().empty());
    // A traversal in the timelapse id only fails the lookup.
    EXPECT_EQ(run("../Site").error().message(), "timelapse \"../Site\" not found");
}

TEST_F(Capture, OneTimelapseNeverCapturesTwiceAtOnceButTwoTimelapsesDo) {
    Timelapse other;
    other.TimelapseId = "Other";
    other.StorageId = "{vol}";
    other.StoragePath = volumePath.string();
    other.Cameras = {{"{yard}", "Yard"}};
    ASSERT_TRUE(createTimelapse(*db, other));

    // The first capture of Site waits inside its first fetch until released.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    // Blocks only Gate fetches; Other has only Yard, so its run is never held.
    nx.beforeFetch = [&](std::string_view camera) {
        if (camera != "{gate}") return;
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    auto first = std::async(std::launch::async, [&] { return run("Site"); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    // The first run holds Site's lock while it is blocked.
    EXPECT_TRUE(locks.running("Site"));
    Status second = run("Site");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "capture of timelapse \"Site\" already running");
    EXPECT_EQ(second.error().kind(), Error::Kind::Conflict);
    EXPECT_TRUE(run("Other"));  // another timelapse runs beside it
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(locks.running("Site"));
    // Six pictures: four of Site and two of Other, each under its own tree.
    EXPECT_EQ(tree().size(), 6u);
}

TEST_F(Capture, AKilledRunIsCleanedAndItsHalfCommitUndoneAtTheNextStart) {
    ASSERT_TRUE(run());
    const auto before = tree();
    // What a process killed in the middle of a commit leaves: a run folder with its journal,
    // one picture already moved into the tree (new), one replaced picture, one still staged.
    const fs::path site = volumePath / "timelapse/Site";
    const fs::path runDir = site / ".capture-staging/run-killed";
    const fs::path moved = site / "Gate/hi/2024/03/09/2024_03_09_07_06_00.jpg";
    const fs::path replaced = site / "Gate/low/2024/03/09/2024_03_09_07_05_00.jpg";
    writeFile(moved, "half a run");
    writeFile(runDir / "1_yard_hi.jpg", "staged");
    writeFile(dir / "outside.jpg", "not ours");
    nlohmann::json moves = nlohmann::json::array({
        {{"temp", (runDir / "0_gate_hi.jpg").string()}, {"final", moved.string()}, {"replaces", false}},
        {{"temp", (runDir / "0_gate_low.jpg").string()}, {"final", replaced.string()}, {"replaces", true}},
        {{"temp", (runDir / "1_yard_hi.jpg").string()},
         {"final", (site / "Yard/hi/2024/03/09/2024_03_09_07_06_00.jpg").string()},
         {"replaces", false}},
        {{"temp", "x"}, {"final", (dir / "outside.jpg").string()}, {"replaces", false}},  // never outside
    });
    writeFile(runDir / "commit.json", nlohmann::json{{"moves", moves}}.dump());
    // A second run folder without a journal, which cleanup removes as a whole.
    writeFile(site / ".capture-staging/run-old/0_gate_hi.jpg", "staged before the kill");

    // Cleanup reads each journal and undoes its moves. The moved picture that replaced nothing is
    // deleted, the one that replaced an older picture is kept, and the final outside the tree is
    // ignored. Every run folder then goes.
    cleanTimelapseCaptureStaging(*db, nx, locks);
    EXPECT_TRUE(stagingLeft().empty());
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(fs::exists(replaced));
    EXPECT_EQ(readFile(dir / "outside.jpg"), "not ours");
    // The tree is back to exactly what the first run left.
    EXPECT_EQ(tree(), before);

    // The next capture cleans as well, before it stages.
    writeFile(site / ".capture-staging/run-again/x.jpg", "left");
    clock.advance(std::chrono::minutes(2));
    ASSERT_TRUE(run());
    EXPECT_TRUE(stagingLeft().empty());
}

TEST_F(Capture, ATimelapseWithoutCamerasSucceedsAndWritesNothing) {
    testing::execOrFail(*db, "UPDATE timelapse SET cameras = '[]' WHERE timelapseId = 'Site';");
    // Zero free space is not refused when there is nothing to fetch.
    nx.freeSpace = 0;
    ASSERT_TRUE(run());
    EXPECT_TRUE(tree().empty());
    EXPECT_TRUE(nx.fetches.empty());
}

// Only the header is read; a GIF signature and a missing file both give errors.
TEST(JpegDimensions, HeaderOnly) {
    testing::TempDir dir;
    writeFile(dir / "a.jpg", jpegHeader(1920, 1080));
    EXPECT_EQ(*readJPEGDimensions(dir / "a.jpg"), (std::pair<int, int>{1920, 1080}));
    writeFile(dir / "b.jpg", "GIF89a");
    EXPECT_FALSE(readJPEGDimensions(dir / "b.jpg"));
    EXPECT_FALSE(readJPEGDimensions(dir / "missing.jpg"));
}

}  // namespace
}  // namespace rivo::timelapse
