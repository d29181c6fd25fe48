/*
 * Checks the timelapse repository and its helpers: create, read, list, update and delete of
 * timelapse rows whose cameras are stored as JSON text, deletion of a config together with its
 * schedule targets, folder names sanitized from camera names, the camera picker and form merge,
 * storage option rows with byte labels, and resolving a stored storage by id or by path. Healing
 * writes a storage found by path back to the row, while the free-space lookup resolves the same
 * way without writing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/storage_fixture.h"
#include "timelapse/fake_timelapse_nx.h"
#include "timelapse/storage_options.h"
#include "timelapse/timelapse_repo.h"
#include "timelapse/timelapse_storage_free_space.h"
#include "timelapse/timelapse_storage_resolve.h"

namespace rivo::timelapse {
namespace {

using testing::camera;
using testing::columnOf;
using testing::execOrFail;
using testing::FakeTimelapseNx;
using testing::scalarOf;

// Builds a timelapse with a given id; storage id and path default to "{s1}" and "/srv/nx/", and
// cameras to none.
Timelapse timelapse(std::string id, std::vector<TimelapseCamera> cameras = {}, std::string storageId = "{s1}",
                    std::string storagePath = "/srv/nx/") {
    Timelapse t;
    t.TimelapseId = std::move(id);
    t.StorageId = std::move(storageId);
    t.StoragePath = std::move(storagePath);
    t.Cameras = std::move(cameras);
    return t;
}

class TimelapseRepo : public testing::FreshDatabase {
protected:
    // Fixed start time so stored timestamps can be compared as exact text.
    ManualClock clock{testing::localTime(2024, 3, 9, 7, 5, 0)};
};

TEST_F(TimelapseRepo, CreateGetListUpdateDelete) {
    ASSERT_TRUE(createTimelapse(*db, timelapse("Site", {{"{c1}", "Gate"}, {"{c2}", "Yard"}}), clock));
    ASSERT_TRUE(createTimelapse(*db, timelapse("Alpha"), clock));

    auto site = getTimelapse(*db, "Site");
    ASSERT_TRUE(site) << site.error().message();
    EXPECT_EQ(site->StorageId, "{s1}");
    EXPECT_EQ(site->StoragePath, "/srv/nx/");
    ASSERT_EQ(site->Cameras.size(), 2u);
    EXPECT_EQ(site->Cameras[1].CameraId, "{c2}");
    EXPECT_EQ(site->Cameras[1].FolderName, "Yard");
    // With no times supplied, create stamps both columns from the clock as "YYYY-MM-DD HH:MM:SS".
    EXPECT_EQ(site->CreatedAt, "2024-03-09 07:05:00");
    EXPECT_EQ(site->UpdatedAt, "2024-03-09 07:05:00");
    // Cameras are stored as a JSON array with cameraId and folderName keys, and an empty list as
    // "[]".
    EXPECT_EQ(scalarOf(*db, "SELECT cameras FROM timelapse WHERE timelapseId = 'Alpha';"), "[]");
    EXPECT_EQ(scalarOf(*db, "SELECT cameras FROM timelapse WHERE timelapseId = 'Site';"),
              R"([{"cameraId":"{c1}","folderName":"Gate"},{"cameraId":"{c2}","folderName":"Yard"}])");

    // Listing is ordered by timelapse id, so "Alpha" comes first although it was created second.
    auto all = getTimelapses(*db);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].TimelapseId, "Alpha");
    EXPECT_EQ((*all)[1].TimelapseId, "Site");

    // Update stamps UpdatedAt from the clock one hour later and keeps the stored CreatedAt,
    // whatever the caller passes for either.
    clock.advance(std::chrono::hours(1));
    Timelapse changed = *site;
    changed.StorageId = "{s2}";
    changed.Cameras = {};
    changed.UpdatedAt.clear();
    changed.CreatedAt = "1999-01-01 00:00:00";  // never written
    ASSERT_TRUE(updateTimelapse(*db, changed, clock));
    auto after = getTimelapse(*db, "Site");
    EXPECT_EQ(after->StorageId, "{s2}");
    EXPECT_TRUE(after->Cameras.empty());
    EXPECT_EQ(after->CreatedAt, "2024-03-09 07:05:00");
    EXPECT_EQ(after->UpdatedAt, "2024-03-09 08:05:00");

    ASSERT_TRUE(deleteTimelapse(*db, "Alpha"));
    EXPECT_EQ(getTimelapse(*db, "Alpha").error().message(), "timelapse \"Alpha\" not found");
}

// A second create with the same id fails with the database's UNIQUE error behind a "create
// timelapse" prefix.
TEST_F(TimelapseRepo, DuplicatesMissingRowsAndEmptyCameraText) {
    ASSERT_TRUE(createTimelapse(*db, timelapse("Site"), clock));
    Status again = createTimelapse(*db, timelapse("Site"), clock);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with("create timelapse \"Site\": "));
    EXPECT_NE(again.error().message().find("UNIQUE"), std::string::npos);

    // Update, delete and config delete of an absent id all give the same not-found message, and
    // get reports an error of the not-found kind.
    EXPECT_EQ(updateTimelapse(*db, timelapse("Ghost"), clock).error().message(), "timelapse \"Ghost\" not found");
    EXPECT_EQ(deleteTimelapse(*db, "Ghost").error().message(), "timelapse \"Ghost\" not found");
    EXPECT_EQ(deleteTimelapseConfig(*db, "Ghost").error().message(), "timelapse \"Ghost\" not found");
    EXPECT_TRUE(getTimelapse(*db, "Ghost").error().isNotFound());

    // An empty cameras column reads as no cameras rather than as a parse error.
    execOrFail(*db, "UPDATE timelapse SET cameras = '' WHERE timelapseId = 'Site';");
    EXPECT_TRUE(getTimelapse(*db, "Site")->Cameras.empty());
    // Unparsable camera JSON fails the read of that row, and one bad row fails the whole listing.
    execOrFail(*db, "UPDATE timelapse SET cameras = '{broken' WHERE timelapseId = 'Site';");
    auto broken = getTimelapse(*db, "Site");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("unmarshal timelapse cameras: JSON parse error"));
    EXPECT_TRUE(getTimelapses(*db).error().message().starts_with("unmarshal timelapse cameras: "));
}

// Only "timelapse" targets whose id matches are removed: a "rulegroup" target with the same id and
// a target for another timelapse remain.
TEST_F(TimelapseRepo, DeletingAConfigRemovesItsScheduleTargetsOnly) {
    ASSERT_TRUE(createTimelapse(*db, timelapse("Site"), clock));
    execOrFail(*db,
               "INSERT INTO schedule (scheduleId, cronString) VALUES ('s', '* * * * *');"
               "INSERT INTO scheduleTarget (scheduleId, targetType, targetId) VALUES "
               "('s', 'timelapse', 'Site'), ('s', 'rulegroup', 'Site'), ('s', 'timelapse', 'Other');");
    ASSERT_TRUE(deleteTimelapseConfig(*db, "Site"));
    EXPECT_EQ(columnOf(*db, "SELECT targetType || ':' || targetId FROM scheduleTarget ORDER BY ID;"),
              (std::vector<std::string>{"rulegroup:Site", "timelapse:Other"}));
    EXPECT_FALSE(getTimelapse(*db, "Site"));
    // A target whose timelapse is gone already goes too.
    EXPECT_EQ(deleteTimelapseConfig(*db, "Other").error().message(), "timelapse \"Other\" not found");
    EXPECT_EQ(columnOf(*db, "SELECT targetType || ':' || targetId FROM scheduleTarget ORDER BY ID;"),
              (std::vector<std::string>{"rulegroup:Site"}));
}

// The cases show names trimmed, reserved path characters replaced by an underscore, control
// characters such as tab dropped, empty, "." and ".." falling back to "camera", and an invalid
// UTF-8 byte replaced rather than dropped.
TEST(TimelapseFolderNames, SanitizedFromCameraNames) {
    struct Case {
        std::string name;
        std::string folder;
    };
    // "../.." keeps its dots because the slash alone is replaced, giving ".._..", which is no
    // longer a parent reference.
    const Case cases[] = {
        {"Gate", "Gate"},
        {"  ", "camera"},
        {"", "camera"},
        {"Front:Door", "Front_Door"},
        {"a\tb", "ab"},
        {"Gate?", "Gate_"},
        {"  Lobby / East  ", "Lobby _ East"},
        {"<cam>|\"*\\", "_cam_____"},
        {"..", "camera"},
        {".", "camera"},
        {"../..", ".._.."},
        {"Kamera S\xC3\xBC" "d", "Kamera S\xC3\xBC" "d"},
        {"x\xC2\x85y", "xy"},     // U+0085, a control character
        {"\x7F\x01", "camera"},   // nothing but control characters
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeTimelapseFolderName(c.name), c.folder);
    }
}

TEST(TimelapseCameraChoices, PickerRowsAndFormMerge) {
    // The second camera carries the Nx status "Offline"; the others use the fixture's default
    // status.
    const std::vector<nx::camerasJson> all = {camera("{c1}", "yard"), camera("{c2}", "Gate", "Offline"),
                                              camera("{c3}", "Gate?"), camera("{c4}", "gate")};
    // A saved camera appears as selected with its saved folder name; a saved id that Nx no longer
    // lists produces no row.
    auto rows = buildTimelapseCameraOptions(all, {{"{c2}", "Old Gate"}, {"{gone}", "Gone"}});
    std::vector<std::string> seen;
    // Each row is shown as its id, with "+" and the folder name when selected.
    for (const auto& r : rows) seen.push_back(r.CameraId + (r.Selected ? "+" + r.FolderName : ""));
    // By name ignoring case; "Gate" and "gate" keep the Nx order.
    EXPECT_EQ(seen, (std::vector<std::string>{"{c2}+Old Gate", "{c4}", "{c3}", "{c1}"}));
    EXPECT_EQ(rows[0].Status, "Offline");

    // The result follows the form's order: a saved camera keeps its saved folder, a new one gets
    // its sanitized Nx name, and an id Nx does not know gets "camera".
    auto merged = mergeTimelapseCamerasFromForm({"{c3}", "{c2}", "{c4}", "{unknown}"}, {{"{c2}", "Old Gate"}}, all);
    std::vector<std::string> folders;
    for (const auto& c : merged) folders.push_back(c.CameraId + "=" + c.FolderName);
    EXPECT_EQ(folders, (std::vector<std::string>{"{c3}=Gate_", "{c2}=Old Gate", "{c4}=gate", "{unknown}=camera"}));
    // Nothing ticked in the form means no cameras, whatever was saved before.
    EXPECT_TRUE(mergeTimelapseCamerasFromForm({}, {{"{c2}", "Old Gate"}}, all).empty());
}

TEST(TimelapseStorageChoices, LabelsAndRows) {
    struct Case {
        std::uint64_t bytes;
        const char* label;
    };
    // Labels use steps of 1000 with one decimal, and the largest unit is PB, so 10^18 bytes reads
    // "1000.0 PB".
    const Case cases[] = {{0, "0.0 B"},        {999, "999.0 B"},         {1000, "1.0 KB"},
                          {1500000, "1.5 MB"}, {1000000000000000000ull, "1000.0 PB"}};
    for (const auto& c : cases) EXPECT_EQ(humanizeBytes(c.bytes), c.label) << c.bytes;

    const std::vector<nx::NxStorage> storages = {
        {"{a}", "/a/", 2500},            // the server's figure
        {"{b}", "/b/", std::nullopt},    // measured
        {"{c}", "/c/", std::nullopt},    // cannot be measured, not current
        {"{d}", "/d/", std::nullopt}};   // cannot be measured, current
    // The probe measures only "/b/"; every other path fails like a failed statvfs.
    FreeSpaceProbe probe = [](const std::string& path) -> Result<std::uint64_t> {
        if (path == "/b/") return std::uint64_t{7'000'000};
        return Error("statvfs: no such file");
    };
    // "{c}" can't be measured and isn't the current storage, so it gets no row; "{d}" is kept
    // because it is current, but it is unreadable with an empty label.
    auto rows = buildStorageOptions(storages, "{d}", probe);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].FreeLabel, "2.5 KB");
    EXPECT_TRUE(rows[0].Readable);
    EXPECT_FALSE(rows[0].IsCurrent);
    EXPECT_EQ(rows[1].FreeLabel, "7.0 MB");
    EXPECT_EQ(rows[2].Id, "{d}");
    EXPECT_FALSE(rows[2].Readable);
    EXPECT_TRUE(rows[2].IsCurrent);
    EXPECT_EQ(rows[2].FreeLabel, "");
    // Unreadable rows are skipped, so a list holding only "{d}" yields an empty id.
    EXPECT_EQ(firstSelectableStorageID(rows), "{a}");
    EXPECT_EQ(firstSelectableStorageID({rows[2]}), "");
}

TEST(TimelapseStorageResolve, ByIdThenByUniquePath) {
    // "{b}" and "{c}" share the path "/b/", which makes that path ambiguous.
    const std::vector<nx::NxStorage> local = {{"{a}", "/a/", 1}, {"{b}", "/b/", 2}, {"{c}", "/b/", 3}};
    struct Case {
        const char* id;
        const char* path;
        const char* found;  // empty: an error
        bool healed;
        const char* error;
    };
    // A found id wins over any stored path; otherwise the path must match exactly one local
    // volume, compared case-sensitively, and a match by path is reported as healed.
    const Case cases[] = {
        {"{a}", "/elsewhere/", "{a}", false, ""},  // the id decides, even when the path differs
        {"{A}", "/a/", "{a}", true, ""},            // ids compare exactly
        {"{gone}", "", "", false,
         "timelapse storage \"{gone}\" not found among local storages and no persisted path to heal"},
        {"{gone}", "/z/", "", false,
         "timelapse storage \"{gone}\" not found and persisted path \"/z/\" matches no local volume"},
        {"{gone}", "/A/", "", false,
         "timelapse storage \"{gone}\" not found and persisted path \"/A/\" matches no local volume"},
        {"{gone}", "/b/", "", false,
         "timelapse storage path \"/b/\" matches 2 local volumes; re-select storage manually"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.path);
        auto r = resolveTimelapseStorage(c.id, c.path, local);
        // An empty expected id marks a case that must fail with the given message.
        if (*c.found) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->Storage.Id, c.found);
            EXPECT_EQ(r->Healed, c.healed);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

// The stored id "{old}" is unknown to Nx, but its path "/b/" matches only "{new}", so the storage
// is found by path.
TEST_F(TimelapseRepo, HealRewritesIdAndPathKeepingTheUpdateTime) {
    Timelapse stored = timelapse("Site", {{"{c1}", "Gate"}}, "{old}", "/b/");
    stored.UpdatedAt = "2020-01-01 00:00:00";
    ASSERT_TRUE(createTimelapse(*db, stored, clock));
    FakeTimelapseNx nx;
    nx.storages = {{"{a}", "/a/", 1}, {"{new}", "/b/", 2}};
    appTimelapseRepository repo(*db, clock);

    // Healing returns both the resolved storage, with its free space, and the timelapse rewritten
    // to the new id.
    auto healed = resolveAndHealTimelapseStorage(repo, nx, *getTimelapse(*db, "Site"));
    ASSERT_TRUE(healed) << healed.error().message();
    EXPECT_EQ(healed->storage.Id, "{new}");
    EXPECT_EQ(healed->storage.Space, 2);
    EXPECT_EQ(healed->timelapse.StorageId, "{new}");
    auto row = getTimelapse(*db, "Site");
    EXPECT_EQ(row->StorageId, "{new}");
    EXPECT_EQ(row->StoragePath, "/b/");
    // The heal writes the id and path but leaves the stored update time as it was.
    EXPECT_EQ(row->UpdatedAt, "2020-01-01 00:00:00");
    EXPECT_EQ(*resolveTimelapseStoragePath(repo, nx, "Site"), "/b/");

    // Found by id: nothing is written.
    execOrFail(*db, "UPDATE timelapse SET storagePath = '/stale/', updatedAt = 'x' WHERE timelapseId = 'Site';");
    // A storage found by id writes nothing, so even the stale path and the odd update time
    // survive.
    ASSERT_TRUE(resolveAndHealTimelapseStorage(repo, nx, *getTimelapse(*db, "Site")));
    EXPECT_EQ(getTimelapse(*db, "Site")->StoragePath, "/stale/");

    // Two volumes on the stored path: an error and no write.
    execOrFail(*db, "UPDATE timelapse SET storageId = '{gone}', storagePath = '/b/' WHERE timelapseId = 'Site';");
    nx.storages = {{"{x}", "/b/", 1}, {"{y}", "/b/", 2}};
    // An ambiguous path fails with a "resolve storage" prefix naming the timelapse, and the row
    // keeps "{gone}".
    auto twice = resolveAndHealTimelapseStorage(repo, nx, *getTimelapse(*db, "Site"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(),
              "resolve storage for timelapse \"Site\": timelapse storage path \"/b/\" matches 2 local volumes; "
              "re-select storage manually");
    EXPECT_EQ(getTimelapse(*db, "Site")->StorageId, "{gone}");

    // A failing Nx storage listing is passed up with its own prefix.
    nx.storagesError = Error("empty response from NX storages API");
    EXPECT_EQ(resolveAndHealTimelapseStorage(repo, nx, *getTimelapse(*db, "Site")).error().message(),
              "list local storages for resolve: empty response from NX storages API");
    // An id that is not a plain path segment is rejected before any lookup.
    EXPECT_EQ(resolveTimelapseStoragePath(repo, nx, "../Site").error().message(), "invalid path segment \"../Site\"");
    EXPECT_EQ(resolveTimelapseStoragePath(repo, nx, "Ghost").error().message(), "timelapse \"Ghost\" not found");
}

// Both adapter arguments are the same fake Nx object.
TEST(TimelapseStorageFreeSpace, ResolvedWithoutHealingAndAskedOfTheChecker) {
    FakeTimelapseNx nx;
    nx.storages = {{"{a}", "/a/", 4000}, {"{b}", "/b/", std::nullopt}};
    timelapseCaptureFreeSpaceAdapter deps(nx, nx);
    EXPECT_EQ(*timelapseStorageFreeBytes(deps, timelapse("T", {}, "{a}", "/a/")), 4000);
    // The unknown id "{moved}" is still resolved through its path "/a/", giving that volume's 4000
    // bytes.
    EXPECT_EQ(*timelapseStorageFreeBytes(deps, timelapse("T", {}, "{moved}", "/a/")), 4000);
    // A resolved storage whose free space is unknown gives an error, not zero.
    EXPECT_EQ(timelapseStorageFreeBytes(deps, timelapse("T", {}, "{b}", "/b/")).error().message(),
              "no free space figure");
    // An unknown id with no stored path fails with the resolve error.
    EXPECT_EQ(timelapseStorageFreeBytes(deps, timelapse("T", {}, "{z}", "")).error().message(),
              "timelapse storage \"{z}\" not found among local storages and no persisted path to heal");
}

}  // namespace
}  // namespace rivo::timelapse
