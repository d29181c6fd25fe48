/*
 * Tests the snapshot catalog of one timelapse: a manifest built from the dated picture tree, its
 * JSON form, delete requests of each scope turned into run targets, and their deletion. A manifest
 * groups pictures by year, month, day and camera folder, newest first, and marks folders no longer
 * configured. Deletion goes parse, then collect targets from the manifest, then remove files and
 * prune emptied folders. The tests check that scopes are validated, that links and path segments
 * leading outside the tree are refused with nothing changed, and that counts are of runs rather
 * than files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "timelapse/timelapse_snapshot_catalog.h"

namespace rivo::timelapse {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Lists every entry below root as a sorted relative path, with "/" after directories and "@" after
// links; the iterator does not descend into directory links, so what a link points to is never
// listed.
std::vector<std::string> filesBelow(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink()) {
            out.push_back(fs::relative(it->path(), root).string() + "@");
            continue;
        }
        out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The snapshot tree of the timelapse "Site" (configured cameras Gate and Yard) on a volume.
class Catalog : public ::testing::Test {
protected:
    // TreeRoot lies under volume/timelapse/Site; the configured folders are Gate and Yard.
    Catalog() {
        context.timelapse.TimelapseId = "Site";
        context.timelapse.Cameras = {{"{g}", "Gate"}, {"{y}", "Yard"}};
        context.StoragePath = (dir / "volume").string();
        context.TreeRoot = dir / "volume/timelapse/Site";
    }

    // Writes a picture of `folder` in the dated layout.
    void picture(const std::string& folder, const std::string& resolution, const std::string& run) {
        // For "2024_03_09_07_05_00", characters 0-3, 5-6 and 8-9 give the folders "2024/03/09".
        const std::string date = run.substr(0, 4) + "/" + run.substr(5, 2) + "/" + run.substr(8, 2);
        writeFile(context.TreeRoot / folder / resolution / date / (run + ".jpg"), folder + " " + resolution + " " + run);
    }
    void both(const std::string& folder, const std::string& run) {
        picture(folder, "hi", run);
        picture(folder, "low", run);
    }

    // A failure is recorded and an empty manifest returned, so the test keeps running.
    timelapseSnapshotManifest manifest() {
        auto m = buildTimelapseSnapshotManifest(context);
        EXPECT_TRUE(m) << m.error().message();
        return m ? *m : timelapseSnapshotManifest{};
    }
    std::string json() { return timelapseSnapshotManifestJson(manifest()); }

    // Parse errors are returned as they are; otherwise the result is the number of runs removed.
    Result<int> remove(const std::string& body) {
        auto request = parseTimelapseSnapshotDeleteRequest(body);
        if (!request) return request.error();
        return deleteTimelapseSnapshots(context, *request);
    }

    std::vector<std::string> tree() { return filesBelow(context.TreeRoot); }

    TempDir dir;
    timelapseGalleryContext context;
};

TEST_F(Catalog, AMissingTreeIsAnEmptyManifest) {
    // A missing tree is logged but still yields an empty manifest rather than an error.
    testing::LogCapture logs;
    EXPECT_EQ(json(), R"({"timelapseId":"Site","years":[]})");
    EXPECT_TRUE(logs.contains("Timelapse snapshot tree missing"));
}

TEST_F(Catalog, ResolutionsPreviewAndFlatLayout) {
    picture("Gate", "low", "2024_03_09_07_05_00");
    // A low-only run lists low and previews with it.
    EXPECT_EQ(json(), R"({"timelapseId":"Site","years":[{"year":"2024","months":[{"month":"03","days":[{"day":"2024-03-09",)"
                      R"("cameras":[{"folderName":"Gate","removedFromConfig":false,"snapshots":[{"runTimestamp":"2024_03_09_07_05_00",)"
                      R"("resolutions":["low"],"previewResolution":"low"}]}]}]}]}]})");
    picture("Gate", "hi", "2024_03_09_07_05_00");
    auto entry = manifest().Years[0].Months[0].Days[0].Cameras[0].Snapshots[0];
    EXPECT_EQ(entry.Resolutions, (std::vector<std::string>{"hi", "low"}));
    // With both sizes present, low is still the preview.
    EXPECT_EQ(entry.PreviewResolution, "low");

    // A picture directly under the resolution folder, with no date folders, is still catalogued
    // from its file name.
    writeFile(context.TreeRoot / "Yard/hi/2024_03_09_08_00_00.jpg", "flat");
    auto yard = manifest().Years[0].Months[0].Days[0].Cameras[1];
    EXPECT_EQ(yard.FolderName, "Yard");
    EXPECT_EQ(yard.Snapshots[0].RunTimestamp, "2024_03_09_08_00_00");
    EXPECT_EQ(yard.Snapshots[0].PreviewResolution, "hi");
    // Deleting Yard's only run prunes the whole Yard folder.
    ASSERT_TRUE(remove(R"({"scope":"selected","selected":[{"folderName":"Yard","runTimestamp":"2024_03_09_08_00_00"}]})"));
    EXPECT_FALSE(fs::exists(context.TreeRoot / "Yard"));
}

TEST_F(Catalog, IgnoresWhatIsNotAPictureAndMarksFoldersRemovedFromConfig) {
    both("Gate", "2024_03_09_07_05_00");
    // None of these is listed: a name that is not a run timestamp, month 13, a .png, staging and
    // archive files, and an empty folder.
    writeFile(context.TreeRoot / "Gate/hi/2024/03/09/thumb.jpg", "x");
    writeFile(context.TreeRoot / "Gate/hi/2024/13/01/2024_13_01_00_00_00.jpg", "x");
    writeFile(context.TreeRoot / "Gate/hi/2024/03/09/2024_03_09_07_05_00.png", "x");
    writeFile(context.TreeRoot / ".capture-staging/run-abc/0_gate_hi.jpg", "x");
    writeFile(context.TreeRoot / "archives/.partial/2024_03_09_07_05_00.jpg", "x");
    fs::create_directories(context.TreeRoot / "Empty/hi");
    // Old Cam is not a configured camera, so it is listed with RemovedFromConfig set.
    picture("Old Cam", "hi", "2024_03_08_10_00_00");
    auto m = manifest();
    ASSERT_EQ(m.Years[0].Months[0].Days.size(), 2u);
    const auto& latest = m.Years[0].Months[0].Days[0];
    EXPECT_EQ(latest.Day, "2024-03-09");
    ASSERT_EQ(latest.Cameras.size(), 1u);
    EXPECT_EQ(latest.Cameras[0].Snapshots.size(), 1u);
    const auto& old = m.Years[0].Months[0].Days[1].Cameras[0];
    EXPECT_EQ(old.FolderName, "Old Cam");
    EXPECT_TRUE(old.RemovedFromConfig);
}

TEST_F(Catalog, FolderNamesOfAnyBytesAreValidJson) {
    // The names include a quote, a control byte, invalid UTF-8 bytes and valid multi-byte text.
    picture("Say \"hi\" \x01", "hi", "2024_03_09_07_05_00");
    picture("bad\xFF\xC3(", "hi", "2024_03_09_07_05_00");
    picture("S\xC3\xBC\xE2\x82\xAC", "hi", "2024_03_09_07_05_00");
    const std::string text = json();
    auto parsed = nlohmann::json::parse(text);  // throws on anything that is not JSON
    std::vector<std::string> names;
    for (const auto& c : parsed["years"][0]["months"][0]["days"][0]["cameras"]) names.push_back(c["folderName"]);
    // By byte order of the names on disk.
    EXPECT_EQ(names, (std::vector<std::string>{"Say \"hi\" \x01", "S\xC3\xBC\xE2\x82\xAC",
                                               "bad\xEF\xBF\xBD\xEF\xBF\xBD("}));
    EXPECT_NE(text.find(R"("Say \"hi\" \u0001")"), std::string::npos);
}

TEST_F(Catalog, NewestFirstAtEveryLevel) {
    both("Yard", "2024_03_09_07_05_00");
    both("Gate", "2024_03_10_09_00_00");
    both("Gate", "2024_03_10_08_00_00");
    both("Gate", "2023_12_31_23_59_59");
    both("Gate", "2024_01_05_12_00_00");
    auto m = manifest();
    std::vector<std::string> shape;
    for (const auto& y : m.Years)
        for (const auto& mo : y.Months)
            for (const auto& d : mo.Days)
                for (const auto& c : d.Cameras)
                    for (const auto& e : c.Snapshots) shape.push_back(y.Year + "/" + mo.Month + " " + d.Day + " " + c.FolderName + " " + e.RunTimestamp);
    // Years, months, days and runs are all newest first: 2024 before 2023, March before January,
    // and on 10 March the 09:00 run before the 08:00 run.
    EXPECT_EQ(shape, (std::vector<std::string>{
                         "2024/03 2024-03-10 Gate 2024_03_10_09_00_00",
                         "2024/03 2024-03-10 Gate 2024_03_10_08_00_00",
                         "2024/03 2024-03-09 Yard 2024_03_09_07_05_00",
                         "2024/01 2024-01-05 Gate 2024_01_05_12_00_00",
                         "2023/12 2023-12-31 Gate 2023_12_31_23_59_59",
                     }));
}

TEST_F(Catalog, ScopesBecomeRuns) {
    both("Gate", "2024_03_09_07_05_00");
    both("Yard", "2024_03_09_07_05_00");
    both("Gate", "2024_03_10_07_05_00");
    both("Gate", "2024_04_01_07_05_00");
    both("Gate", "2023_04_01_07_05_00");
    // Targets are only collected from this one manifest; nothing is deleted in this test.
    const auto m = manifest();
    struct Case {
        std::string body;
        std::vector<std::string> runs;  // "folder run"
        std::string error;
    };
    // A day with no runs gives an empty list, not an error, while selected entries pass through
    // unchecked against the manifest, as the 2030 run shows. Day, month and year formats are
    // validated; the timelapse scope lists every run newest first.
    const std::vector<Case> cases = {
        {R"({"scope":"day","day":"2024-03-09"})", {"Gate 2024_03_09_07_05_00", "Yard 2024_03_09_07_05_00"}, ""},
        {R"({"scope":"day","day":"2024-03-11"})", {}, ""},
        {R"({"scope":"day"})", {}, "day scope requires day"},
        {R"({"scope":"day","day":"2024-02-30"})", {}, "invalid day \"2024-02-30\""},
        {R"({"scope":"month","year":"2024","month":"03"})",
         {"Gate 2024_03_10_07_05_00", "Gate 2024_03_09_07_05_00", "Yard 2024_03_09_07_05_00"}, ""},
        {R"({"scope":"month","year":"2024","month":"3"})", {}, "invalid month \"3\""},
        {R"({"scope":"month","year":"2024"})", {}, "month scope requires year and month"},
        {R"({"scope":"year","year":"2023"})", {"Gate 2023_04_01_07_05_00"}, ""},
        {R"({"scope":"year","year":"23"})", {}, "invalid year \"23\""},
        {R"({"scope":"year"})", {}, "year scope requires year"},
        {R"({"scope":"camera","folderName":"Yard"})", {"Yard 2024_03_09_07_05_00"}, ""},
        {R"({"scope":"camera","folderName":"Gate","day":"2024-03-10"})", {"Gate 2024_03_10_07_05_00"}, ""},
        {R"({"scope":"camera","folderName":"../Other"})", {}, "invalid path segment \"../Other\""},
        {R"({"scope":"selected","selected":[{"folderName":"Yard","runTimestamp":"2030_01_01_00_00_00"}]})",
         {"Yard 2030_01_01_00_00_00"}, ""},
        {R"({"scope":"selected","selected":[]})", {}, "selected scope requires at least one snapshot"},
        {R"({"scope":"selected","selected":[{"folderName":"..","runTimestamp":"2024_03_09_07_05_00"}]})", {},
         "invalid path segment \"..\""},
        {R"({"scope":"selected","selected":[{"folderName":"Gate","runTimestamp":"2024_02_30_07_05_00"}]})", {},
         "invalid run timestamp \"2024_02_30_07_05_00\""},
        {R"({"scope":"timelapse"})",
         {"Gate 2024_04_01_07_05_00", "Gate 2024_03_10_07_05_00", "Gate 2024_03_09_07_05_00", "Yard 2024_03_09_07_05_00",
          "Gate 2023_04_01_07_05_00"},
         ""},
        {R"({"scope":"everything"})", {}, "invalid delete scope \"everything\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto request = parseTimelapseSnapshotDeleteRequest(c.body);
        ASSERT_TRUE(request);
        auto targets = collectTimelapseSnapshotTargets(m, *request);
        if (!c.error.empty()) {
            ASSERT_FALSE(targets);
            EXPECT_EQ(targets.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(targets) << targets.error().message();
        std::vector<std::string> runs;
        for (const auto& t : *targets) runs.push_back(t.FolderName + " " + t.RunTimestamp);
        EXPECT_EQ(runs, c.runs);
    }
    // Invalid JSON and a non-array selected field fail at parsing, before any scope check.
    EXPECT_FALSE(parseTimelapseSnapshotDeleteRequest("{not json"));
    EXPECT_FALSE(parseTimelapseSnapshotDeleteRequest(R"({"scope":"selected","selected":"Gate"})"));
}

TEST_F(Catalog, DeletingTheOnlyRunOfADayPrunesEveryFolderLeftEmpty) {
    both("Gate", "2024_03_09_07_05_00");
    both("Yard", "2024_03_09_07_05_00");
    both("Yard", "2024_03_10_07_05_00");
    // The count is of runs, not files: Gate's hi and low pictures of one day count as 1, and with
    // no pictures left the Gate folder is removed.
    auto gate = remove(R"({"scope":"camera","folderName":"Gate","day":"2024-03-09"})");
    ASSERT_TRUE(gate) << gate.error().message();
    EXPECT_EQ(*gate, 1);
    EXPECT_FALSE(fs::exists(context.TreeRoot / "Gate"));

    // Only Yard's run remains on 03-09, so its 09 day folders are pruned while the 10 folders
    // stay.
    ASSERT_EQ(*remove(R"({"scope":"day","day":"2024-03-09"})"), 1);
    EXPECT_EQ(tree(), (std::vector<std::string>{
                          "Yard/", "Yard/hi/", "Yard/hi/2024/", "Yard/hi/2024/03/", "Yard/hi/2024/03/10/",
                          "Yard/hi/2024/03/10/2024_03_10_07_05_00.jpg", "Yard/low/", "Yard/low/2024/",
                          "Yard/low/2024/03/", "Yard/low/2024/03/10/", "Yard/low/2024/03/10/2024_03_10_07_05_00.jpg"}));
    // Nothing left of a scope is no error.
    EXPECT_EQ(*remove(R"({"scope":"day","day":"2024-03-09"})"), 0);
}

TEST_F(Catalog, CameraAndTimelapseScopesRemoveWholeFolders) {
    fs::create_directories(context.TreeRoot / "Empty/hi");
    // A folder without pictures gives zero and is not removed.
    EXPECT_EQ(*remove(R"({"scope":"camera","folderName":"Empty"})"), 0);
    EXPECT_TRUE(fs::exists(context.TreeRoot / "Empty/hi"));  // no pictures: left as it is

    both("Gate", "2024_03_09_07_05_00");
    both("Gate", "2024_03_10_07_05_00");
    both("Yard", "2024_03_10_07_05_00");
    writeFile(context.TreeRoot / "Gate/notes.txt", "kept with the folder? no: the folder goes");
    // Camera scope counts Gate's two runs and removes the whole folder, including the non-picture
    // notes.txt.
    EXPECT_EQ(*remove(R"({"scope":"camera","folderName":"Gate"})"), 2);
    EXPECT_FALSE(fs::exists(context.TreeRoot / "Gate"));

    writeFile(context.TreeRoot / ".capture-staging/run-x/a.jpg", "x");
    // Timelapse scope counts Yard's one run, not the staging file, and deletes TreeRoot while
    // keeping its parent.
    EXPECT_EQ(*remove(R"({"scope":"timelapse"})"), 1);
    EXPECT_FALSE(fs::exists(context.TreeRoot));
    EXPECT_TRUE(fs::exists(dir / "volume/timelapse"));
}

// Requests that name something outside the tree: each is refused and nothing anywhere changes.
TEST_F(Catalog, HostileScopesTouchNothing) {
    both("Gate", "2024_03_09_07_05_00");
    const fs::path other = dir / "volume/timelapse/Other";
    writeFile(other / "Yard/hi/2024/03/09/2024_03_09_07_05_00.jpg", "other");
    writeFile(other / "Yard/low/2024/03/09/2024_03_09_07_05_00.jpg", "other");
    writeFile(dir / "secret/hi/2024/03/09/2024_03_09_07_05_00.jpg", "secret");
    // Three links: one to another timelapse's camera folder, one to a folder outside any tree, and
    // one picture link inside Gate.
    fs::create_directory_symlink(other / "Yard", context.TreeRoot / "Borrowed");
    fs::create_directory_symlink(dir / "secret", context.TreeRoot / "Escape");
    fs::create_directories(context.TreeRoot / "Gate/hi/2024/03/08");
    fs::create_symlink(dir / "secret/hi/2024/03/09/2024_03_09_07_05_00.jpg",
                       context.TreeRoot / "Gate/hi/2024/03/08/2024_03_08_07_05_00.jpg");
    // A listing of the whole temp folder, so each case can show that nothing anywhere changed.
    const auto before = filesBelow(dir.path());

    // Links are not listed: the manifest holds Gate's own run only.
    auto m = manifest();
    ASSERT_EQ(m.Years.size(), 1u);
    ASSERT_EQ(m.Years[0].Months[0].Days.size(), 1u);
    EXPECT_EQ(m.Years[0].Months[0].Days[0].Cameras.size(), 1u);

    struct Case {
        std::string body;
        std::string error;
    };
    // Every refusal is BadInput; camera scopes that name a link list no runs and return 0 instead
    // of an error.
    const Case cases[] = {
        {R"({"scope":"selected","selected":[{"folderName":"..","runTimestamp":"2024_03_09_07_05_00"}]})",
         "invalid path segment \"..\""},
        {R"({"scope":"selected","selected":[{"folderName":"/etc","runTimestamp":"2024_03_09_07_05_00"}]})",
         "invalid path segment \"/etc\""},
        {R"({"scope":"selected","selected":[{"folderName":"../Other/Yard","runTimestamp":"2024_03_09_07_05_00"}]})",
         "invalid path segment \"../Other/Yard\""},
        // The first entry is the timelapse's own: it must not go before the link is refused.
        {R"({"scope":"selected","selected":[{"folderName":"Gate","runTimestamp":"2024_03_09_07_05_00"},)"
         R"({"folderName":"Borrowed","runTimestamp":"2024_03_09_07_05_00"}]})",
         "path outside timelapse snapshot tree"},
        {R"({"scope":"selected","selected":[{"folderName":"Escape","runTimestamp":"2024_03_09_07_05_00"}]})",
         "path outside timelapse snapshot tree"},
        {R"({"scope":"selected","selected":[{"folderName":"Gate","runTimestamp":"2024_03_08_07_05_00"}]})",
         "path outside timelapse snapshot tree"},
        {R"({"scope":"selected","selected":[{"folderName":"Gate","runTimestamp":"2024_02_30_07_05_00"}]})",
         "invalid run timestamp \"2024_02_30_07_05_00\""},
        {R"({"scope":"camera","folderName":"Borrowed"})", ""},  // lists nothing: 0, nothing removed
        {R"({"scope":"camera","folderName":"../Other"})", "invalid path segment \"../Other\""},
        {R"({"scope":"camera","folderName":"Escape","day":"2024-03-09"})", ""},
        {R"({"scope":"day","day":"2024-02-30"})", "invalid day \"2024-02-30\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = remove(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, 0);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(r.error().kind(), Error::Kind::BadInput);
        }
        // Checked after every case, including the mixed Gate-plus-Borrowed request, which is
        // refused before Gate's own run is deleted.
        EXPECT_EQ(filesBelow(dir.path()), before);
    }
    // The file the link points to still holds its content.
    EXPECT_EQ(readFile(dir / "secret/hi/2024/03/09/2024_03_09_07_05_00.jpg"), "secret");
}

TEST_F(Catalog, ATimelapseFolderThatIsALinkIsNotDeletedWhole) {
    const fs::path elsewhere = dir / "elsewhere";
    writeFile(elsewhere / "Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg", "x");
    fs::create_directories(context.TreeRoot.parent_path());
    // TreeRoot itself is a link, so the timelapse scope is refused and the folder it points to
    // keeps its picture.
    fs::create_directory_symlink(elsewhere, context.TreeRoot);
    auto r = remove(R"({"scope":"timelapse"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "path outside timelapse snapshot tree");
    EXPECT_TRUE(fs::exists(elsewhere / "Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg"));
}

}  // namespace
}  // namespace rivo::timelapse
