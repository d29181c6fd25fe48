/*
 * Checks a timelapse capture run end to end against the Nx server simulator. The fixture builds a
 * client and the capture adapter over it, then looks up the main storage through the simulator and
 * records a timelapse "Site" on it with three cameras. `run()` captures with a clock fixed at
 * 2024-03-09 07:05:00 local time. `pictures()` lists every JPEG the run left under the storage's
 * timelapse folder. The tests expect six pictures on success and none after a camera, server or
 * disk failure, and they check that a storage whose id changed is still found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "nx/nx_client.h"
#include "nx/transport.h"
#include "storage/storage_fixture.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"
#include "timelapse/fake_timelapse_nx.h"
#include "timelapse/timelapse_capture.h"
#include "timelapse/timelapse_repo.h"

// Captures against the Nx server simulator over HTTPS: real JPEGs at two sizes, real storages.
namespace rivo::timelapse {
namespace {

namespace fs = std::filesystem;

// Ids the simulator knows: kMain is a storage (used with StorageByID and "storages/"), the other
// three are cameras (used in the timelapse's camera list and with "devices/").
constexpr const char* kMain = "{6c8e0a2c-4e5a-4c7e-9f9b-1d3f5b7d9f1b}";
constexpr const char* kEntrance = "{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}";
constexpr const char* kParking = "{2e4a6c8e-0a1c-4e3a-9b5d-7f9b1d3f5b7d}";
constexpr const char* kLobby = "{5b7d9f1b-3d4f-4b6d-8e8a-0c2e4a6c8e0a}";

// Walks the tree with an error_code, so a missing root or an unreadable entry ends the walk and
// gives a shorter or empty list rather than throwing. Only regular files whose extension is
// exactly ".jpg" count, so ".JPG" is skipped; sorting makes the result independent of directory
// order.
std::vector<fs::path> picturesBelow(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".jpg") out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

class SimCapture : public testing::FreshDatabase {
protected:
    // The order is required: the adapter holds `*client`, and the main storage's path must be
    // known before the timelapse is created on it. A failed ASSERT only leaves SetUp, so the test
    // body still runs with the fixture half built.
    void SetUp() override {
        FreshDatabase::SetUp();
        client = std::make_unique<nx::httpNxClient>(settings, transport);
        nx = std::make_unique<NxClientTimelapseNx>(*client);
        auto main = client->StorageByID(kMain);
        ASSERT_TRUE(main) << main.error().message();
        mainPath = main->Path;
        Timelapse t;
        t.TimelapseId = "Site";
        t.StorageId = kMain;
        t.StoragePath = mainPath;
        // The camera list is built from the three camera ids, an empty second list and the
        // passwords the client reports, the same way a submitted form would be merged.
        t.Cameras = mergeTimelapseCamerasFromForm({kEntrance, kParking, kLobby}, {}, client->CameraPasswords());
        ASSERT_TRUE(createTimelapse(*db, t));
    }

    // Every capture uses the id "Site" and the fixed clock, which is why each expected file is
    // named 2024_03_09_07_05_00.jpg.
    Status run() { return runTimelapseCaptureRun(*db, *nx, locks, "Site", clock); }
    std::vector<fs::path> pictures() { return picturesBelow(fs::path(mainPath) / "timelapse"); }

    // `sim` must be declared before `settings`, because members are initialised in declaration
    // order and `settings` reads `sim.port()`; likewise `nx` is destroyed before the `client` it
    // refers to.
    testing::NxSim sim;
    testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                   {"Username", testing::NxSim::kAdminUser},
                                   {"Password", testing::NxSim::kAdminPassword},
                                   {"NxVersion", "6.2"}};
    nx::Transport transport;
    std::unique_ptr<nx::httpNxClient> client;
    std::unique_ptr<NxClientTimelapseNx> nx;
    TimelapseCaptureLocks locks;
    ManualClock clock{testing::localTime(2024, 3, 9, 7, 5, 0)};
    std::string mainPath;
};

// Three cameras in two resolutions give six files, each under <folder>/<hi|low>/YYYY/MM/DD/ as
// produced by the dated layout.
TEST_F(SimCapture, EveryCameraInTwoSizesFromTheServer) {
    ASSERT_TRUE(run());
    const auto files = pictures();
    ASSERT_EQ(files.size(), 6u);
    const fs::path site = fs::path(mainPath) / "timelapse/Site";
    for (const char* folder : {"Entrance", "Parking Lot", "Lobby"}) {
        SCOPED_TRACE(folder);
        auto hi = readJPEGDimensions(site / folder / "hi/2024/03/09/2024_03_09_07_05_00.jpg");
        auto low = readJPEGDimensions(site / folder / "low/2024/03/09/2024_03_09_07_05_00.jpg");
        ASSERT_TRUE(hi) << hi.error().message();
        ASSERT_TRUE(low) << low.error().message();
        EXPECT_EQ(*hi, (std::pair<int, int>{1920, 1080}));
        EXPECT_EQ(*low, (std::pair<int, int>{320, 180}));
    }
}

TEST_F(SimCapture, OfflineCameraServerDownOrFullVolumeLeaveNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string error;
    };
    // Each case breaks one thing, expects the run to fail with a message starting with the given
    // prefix, and restores the simulator. The free-space message ends after "need " because the
    // required amount depends on the capture.
    const Case cases[] = {
        {"a camera goes offline",
         [&] { sim.control("PATCH", std::string("devices/") + kLobby, {{"status", "Offline"}}); },
         [&] { sim.control("PATCH", std::string("devices/") + kLobby, {{"status", "Online"}}); },
         std::string("camera \"") + kLobby + "\" produced no snapshots"},
        {"the server drops every picture request",
         [&] { sim.injectFault({{"endpoint", "rest/v4/devices/*/image"}, {"type", "drop"}, {"times", 0}}); },
         [&] { sim.clearFaults(); }, std::string("camera \"") + kEntrance + "\" produced no snapshots"},
        {"the volume reports almost no free space",
         [&] { sim.control("PATCH", std::string("storages/") + kMain, {{"space", 1000}}); },
         [&] { sim.control("PATCH", std::string("storages/") + kMain, {{"space", "auto"}}); },
         std::string("insufficient free space on storage \"") + kMain + "\": have 1000, need "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Status st = run();
        // Restoring before any assertion means the simulator is healthy again even if an ASSERT
        // ends the test right after.
        c.undo();
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
        EXPECT_TRUE(pictures().empty());
        // `fs::is_empty` throws when the folder does not exist, so this also requires the staging
        // folder to remain, emptied, after a failed run.
        EXPECT_TRUE(fs::is_empty(fs::path(mainPath) / "timelapse/Site/.capture-staging"));
    }
    // A final clean run must still succeed with all six pictures, showing that the failed runs
    // blocked nothing later.
    ASSERT_TRUE(run());
    EXPECT_EQ(pictures().size(), 6u);
}

TEST_F(SimCapture, AVolumeFormattedAgainIsFoundByItsPath) {
    const std::string fresh = "{11111111-2222-4333-8444-555555555555}";
    // `control` returns a pair whose first member is the HTTP status; 200 means the simulator now
    // reports the same storage path under a new id.
    ASSERT_EQ(sim.control("PATCH", std::string("storages/") + kMain, {{"id", fresh}}).first, 200);
    ASSERT_TRUE(run());
    // The run located the storage by its path and stored the new id in the database record.
    EXPECT_EQ(getTimelapse(*db, "Site")->StorageId, fresh);
    EXPECT_EQ(pictures().size(), 6u);
}

}  // namespace
}  // namespace rivo::timelapse
