/*
 * Tests the timelapse HTML pages (list, new and edit forms, delete link, form post, gallery),
 * their JSON API behind the router, and the schedule target that runs a capture. TimelapsePages
 * sets up a fake Nx server with two volumes and four cameras and calls the page handlers directly,
 * passing the login state in. TimelapseApi derives from it, installs the pages and API on the
 * router of a web Fixture, and sends requests with tokens, so the access rules apply too. Snapshot
 * files are written to disk with picture(), and database rows are made with saveTimelapse() before
 * a request reads them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/schedule_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "timelapse/fake_timelapse_nx.h"
#include "timelapse/timelapse_archive.h"
#include "timelapse/timelapse_archive_repo.h"
#include "timelapse/timelapse_job_progress.h"
#include "timelapse/timelapse_repo.h"
#include "web/pages/timelapse_pages.h"
#include "web/web_fixture.h"

namespace rivo::web {
namespace {

namespace fs = std::filesystem;
using testing::camera;
using testing::columnOf;
using testing::writeFile;

// A run timestamp as year_month_day_hour_minute_second; picture() takes its year, month and day
// fields apart to build the dated folders.
constexpr const char* kRun = "2024_03_09_07_05_00";

// Plain substring search, so a match may fall anywhere in the page, including inside attributes or
// scripts.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// The timelapse pages over a real database, a fake Nx server with two volumes (one the server
// measures, one it cannot) and four cameras, and the schedules of the fixture.
class TimelapsePages : public testing::ScheduleFixture {
protected:
    void SetUp() override {
        // Runs first because the database, the schedule service and the fixture's schedules come
        // from the base fixture and are used below.
        ScheduleFixture::SetUp();
        // "{vol}" points at the temporary volume with 5,000,000,000 bytes free as the server
        // reports it, which the form shows as "5.0 GB free". "{dark}" has no size, and the probe
        // below always fails, so its free space can never be measured.
        tnx.storages = {testing::volume("{vol}", volume, 5'000'000'000), testing::volume("{dark}", "/nowhere/")};
        // The names test the folder and page rules: the colon in "Front:Door" becomes
        // "Front_Door", the markup in the third name must be escaped, the "Offline" status shows
        // "N/A" instead of a thumbnail, and lower-case "alley" checks that sorting ignores case.
        tnx.cameras = {camera("{c1}", "Yard"), camera("{c2}", "Front:Door"), camera("{c3}", "<b>Gate</b>", "Offline"),
                       camera("{c4}", "alley")};
        // Built only after tnx is filled, from the database, the fake server and the failing
        // probe.
        pageDeps = std::make_unique<TimelapsePageDeps>(TimelapsePageDeps{*db, tnx, probe});
    }

    // The module used by installTimelapsePages and timelapseScheduleTarget. Its capture lambda
    // calls the member capture each time it runs, so a test that assigns a new capture after
    // calling module() still changes what the module does.
    TimelapseModule module() {
        return TimelapseModule{.db = *handle,
                               .nx = tnx,
                               .capture = [this](std::string_view id) { return capture(id); },
                               .templates = templates,
                               .probe = probe};
    }

    // Stores a timelapse row directly, without going through the form. StoragePath is the volume
    // path even when storageId names "{dark}", so the page labels the storage by that path.
    void saveTimelapse(const std::string& id, std::vector<timelapse::TimelapseCamera> cameras = {},
                       const std::string& storageId = "{vol}") {
        timelapse::Timelapse t;
        t.TimelapseId = id;
        t.StorageId = storageId;
        t.StoragePath = volume.string();
        t.Cameras = std::move(cameras);
        // ASSERT_TRUE inside a void helper ends only the helper; the test keeps running after a
        // failed save.
        ASSERT_TRUE(timelapse::createTimelapse(*db, t));
    }

    // Skips the router: the path prefix picks the gallery or the main handler, and loggedIn goes
    // straight into the request context, so no token or access rule is involved.
    WebResponse get(const std::string& target, bool loggedIn = true) {
        WebRequest r = makeRequest("GET", target);
        WebResponse response;
        RequestContext c{r, response, {}, loggedIn};
        if (target.starts_with("/timelapse-gallery.html"))
            handleTimelapseGalleryGet(*pageDeps, *templates, c);
        else
            handleTimelapseGet(*pageDeps, *templates, c);
        return response;
    }

    WebResponse post(const std::string& body) {
        // Every post goes to the main page as a form encoded body from a logged-in operator; the
        // body must already be percent-encoded.
        WebRequest r = makeRequest("POST", "/timelapse.html");
        r.contentType = "application/x-www-form-urlencoded";
        r.body = body;
        WebResponse response;
        RequestContext c{r, response, {}, true};
        handleTimelapsePost(*pageDeps, *templates, c);
        return response;
    }

    // "<camera id>=<folder>" of the stored timelapse.
    std::vector<std::string> storedCameras(const std::string& id) {
        // Empty when no timelapse has that id, so comparing against an empty list also checks
        // absence.
        std::vector<std::string> out;
        auto t = timelapse::getTimelapse(*db, id);
        if (!t) return out;
        for (const auto& c : t->Cameras) out.push_back(c.CameraId + "=" + c.FolderName);
        return out;
    }

    fs::path picture(const std::string& id, const std::string& folder, const std::string& resolution,
                     const std::string& run, const std::string& bytes) {
        // For example picture("Site", "Yard", "hi", kRun, ...) writes
        // volume/timelapse/Site/Yard/hi/2024/03/09/2024_03_09_07_05_00.jpg, the layout the gallery
        // API reads.
        const fs::path p = volume / "timelapse" / id / folder / resolution / run.substr(0, 4) / run.substr(5, 2) /
                           run.substr(8, 2) / (run + ".jpg");
        writeFile(p, bytes);
        return p;
    }

    // Declared before volume so it is built first; volume is initialised from it.
    testing::TempDir files;
    fs::path volume = files / "volume";
    testing::FakeTimelapseNx tnx;
    // Always fails, so a storage shows free space only when the Nx server reports a size, and
    // otherwise only when it is the timelapse's current storage.
    timelapse::FreeSpaceProbe probe = [](const std::string& path) -> Result<std::uint64_t> {
        return Error("cannot measure " + path);
    };
    // Succeeds by default; AScheduleTargetCaptures replaces it to record ids and fail one of them.
    std::function<Status(std::string_view)> capture = [](std::string_view) { return okStatus(); };
    std::unique_ptr<TimelapsePageDeps> pageDeps;
    // The built-in page templates.
    std::shared_ptr<const Templates> templates = Templates::embedded();
};

TEST_F(TimelapsePages, ListShowsTimelapsesToOperatorsOnly) {
    // "Site" has two cameras, one with markup in its name; "newgate" has none, which the list
    // shows in its own way.
    saveTimelapse("Site", {{"{c1}", "Yard"}, {"{c3}", "<b>Gate</b>"}});
    saveTimelapse("newgate");

    // An anonymous visitor gets status 200 with a login prompt instead of a redirect, and no
    // timelapse names.
    WebResponse anonymous = get("/timelapse.html", false);
    EXPECT_EQ(anonymous.status, 200);
    EXPECT_TRUE(has(anonymous.body, "Please Login"));
    EXPECT_FALSE(has(anonymous.body, "Site"));

    WebResponse list = get("/timelapse.html");
    EXPECT_TRUE(has(list.body, "id=\"Site\""));
    EXPECT_TRUE(has(list.body, "2 cameras"));
    EXPECT_TRUE(has(list.body, "href=\"/timelapse-gallery.html?name=Site\""));
    // The ampersand in the query is escaped as &amp; inside the attribute.
    EXPECT_TRUE(has(list.body, "href=\"/timelapse.html?edit&amp;name=newgate\""));
    // The camera name is escaped as text and never appears as live markup.
    EXPECT_TRUE(has(list.body, "&lt;b&gt;Gate&lt;/b&gt;"));
    EXPECT_FALSE(has(list.body, "<b>Gate</b>"));
    EXPECT_TRUE(has(list.body, "No cameras assigned"));
    EXPECT_TRUE(has(list.body, volume.string()));
}

TEST_F(TimelapsePages, NewFormOffersReadableStoragesAndEveryCamera) {
    WebResponse page = get("/timelapse.html?new");
    // With no timelapse given, the id field holds the default "New_Timelapse".
    EXPECT_TRUE(has(page.body, "value=\"New_Timelapse\""));
    EXPECT_TRUE(has(page.body, "<option value=\"{vol}\" selected>" + volume.string() + " (5.0 GB free)</option>"));
    // "{dark}" is left out because its free space is unknown and no current timelapse uses it.
    EXPECT_FALSE(has(page.body, "{dark}"));  // not measurable and not current
    // Cameras by name ignoring case; none selected.
    const auto at = [&](const char* text) { return page.body.find(text); };
    // Case-insensitive order: the escaped name starts with '<', which sorts before every letter,
    // then alley, Front:Door, Yard.
    EXPECT_LT(at("&lt;b&gt;Gate&lt;/b&gt;"), at(">alley<"));
    EXPECT_LT(at(">alley<"), at(">Front:Door<"));
    EXPECT_LT(at(">Front:Door<"), at(">Yard<"));
    EXPECT_FALSE(has(page.body, " checked"));
    EXPECT_TRUE(has(page.body, "href=\"/timelapse.html?new&amp;showThumbnails\""));
    // Thumbnails load only when showThumbnails is in the query.
    EXPECT_FALSE(has(page.body, "thumbnail="));

    WebResponse thumbs = get("/timelapse.html?new&showThumbnails");
    // The camera id is percent-encoded in the thumbnail URL, so "{c1}" becomes %7Bc1%7D.
    EXPECT_TRUE(has(thumbs.body, "src=\"/api/v1/?thumbnail=%7Bc1%7D\""));
    EXPECT_TRUE(has(thumbs.body, "N/A"));  // the offline camera
    EXPECT_TRUE(has(thumbs.body, "Hide Thumbnails"));

    // A failing storage call still gives a 200 page with the "no-storage" block, and the failure
    // is logged.
    tnx.storagesError = Error("empty response from NX storages API");
    testing::LogCapture logs;
    WebResponse none = get("/timelapse.html?new");
    EXPECT_EQ(none.status, 200);
    EXPECT_TRUE(logs.contains("Failed to load NX storages for timelapse form"));
    EXPECT_TRUE(has(none.body, "id=\"no-storage\""));

    WebResponse anonymous = get("/timelapse.html?new", false);
    EXPECT_TRUE(has(anonymous.body, "Please Login"));
    EXPECT_FALSE(has(anonymous.body, "Yard"));
}

TEST_F(TimelapsePages, EditFormKeepsItsIdAndShowsTheCurrentStorage) {
    // Uses "{dark}" as storage, which the form can only show because it is the current one.
    saveTimelapse("newgate", {{"{c4}", "alley"}}, "{dark}");
    WebResponse page = get("/timelapse.html?edit&name=newgate");
    EXPECT_TRUE(has(page.body, "Edit Timelapse"));
    EXPECT_TRUE(has(page.body, "name=\"timelapse_id_old\" value=\"newgate\""));
    // The id field cannot be edited; the old id goes back in a hidden field so the post knows
    // which timelapse to update.
    EXPECT_TRUE(has(page.body, "value=\"newgate\" disabled"));
    // The current storage is selected and labelled as current even though its free space cannot be
    // measured.
    EXPECT_TRUE(has(page.body, "<option value=\"{dark}\" selected>/nowhere/ (current, free space unknown)</option>"));
    EXPECT_TRUE(has(page.body, "value=\"{c4}\" aria-label=\"Capture\" checked"));
    EXPECT_TRUE(has(page.body, "href=\"/timelapse.html?delete&amp;id=newgate\""));
    EXPECT_TRUE(has(page.body, "Snapshot files on disk will not be removed."));

    // An edit with no name, or with an unknown name, redirects to the list instead of showing an
    // empty form.
    EXPECT_EQ(get("/timelapse.html?edit").header("Location"), "/timelapse.html");
    EXPECT_EQ(get("/timelapse.html?edit&name=ghost").header("Location"), "/timelapse.html");
    // An error passed in the query is shown on the form, decoded.
    EXPECT_TRUE(has(get("/timelapse.html?edit&name=newgate&error=Storage%20selection%20is%20required").body,
                    "Storage selection is required"));
}

TEST_F(TimelapsePages, DeleteLinkDeletesTheNamedTimelapseAndItsTargets) {
    saveTimelapse("credit");
    saveTimelapse("other");
    // One schedule targets the timelapse and a timer, so the delete must remove only the timelapse
    // target row.
    automation::saveSchedule(*db, schedule("s", "0 9 * * *", 0, {target("timelapse", "credit"), target("timer", "porch")}));
    picture("credit", "Yard", "hi", kRun, "x");
    WebResponse r = get("/timelapse.html?delete&id=credit");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/timelapse.html");
    EXPECT_FALSE(timelapse::getTimelapse(*db, "credit"));
    EXPECT_TRUE(timelapse::getTimelapse(*db, "other"));
    // Only the "timer:porch" target row is left in the schedule target table.
    EXPECT_EQ(columnOf(*db, "SELECT targetType || ':' || targetId FROM scheduleTarget ORDER BY ID;"),
              std::vector<std::string>{"timer:porch"});
    EXPECT_TRUE(fs::exists(volume / "timelapse/credit/Yard"));  // the pictures stay
}

TEST_F(TimelapsePages, FormPostCreatesEditsAndRefuses) {
    // Cameras are stored in the order posted, and each folder comes from the camera name, with
    // "Front:Door" becoming "Front_Door".
    WebResponse created = post("timelapse_id=Site&storage_id=%7Bvol%7D&timelapse_camera=%7Bc2%7D&timelapse_camera=%7Bc1%7D");
    EXPECT_EQ(created.header("Location"), "/timelapse.html");
    EXPECT_EQ(storedCameras("Site"), (std::vector<std::string>{"{c2}=Front_Door", "{c1}=Yard"}));
    EXPECT_EQ(timelapse::getTimelapse(*db, "Site")->StoragePath, volume.string());

    // The camera is renamed in Nx before the edit, but the stored folder of a camera already in
    // the timelapse stays "Yard".
    tnx.cameras[0].Name = "Back Yard";  // a rename in Nx keeps the folder
    // The edit posts a new id, but the row is updated under the old id and no "Renamed" row is
    // created; the camera list is replaced by the one posted.
    WebResponse edited = post("timelapse_id=Renamed&timelapse_id_old=Site&storage_id=%7Bvol%7D&timelapse_camera=%7Bc1%7D"
                              "&timelapse_camera=%7Bc4%7D");
    EXPECT_EQ(edited.header("Location"), "/timelapse.html");
    EXPECT_EQ(storedCameras("Site"), (std::vector<std::string>{"{c1}=Yard", "{c4}=alley"}));
    EXPECT_FALSE(timelapse::getTimelapse(*db, "Renamed"));

    struct Case {
        std::string body;
        std::string location;
    };
    // Each refused new timelapse redirects back to the new form with the message percent-encoded
    // in the query; a refused edit goes back to that timelapse's edit form, and an edit of an
    // unknown id goes back to the list.
    const Case cases[] = {
        {"timelapse_id=Site&storage_id=%7Bvol%7D", "/timelapse.html?new&error=Timelapse%20ID%20already%20exists"},
        {"timelapse_id=My%20Site&storage_id=%7Bvol%7D",
         "/timelapse.html?new&error=Timelapse%20ID%20cannot%20contain%20spaces"},
        {"timelapse_id=..%2F..&storage_id=%7Bvol%7D",
         "/timelapse.html?new&error=Timelapse%20ID%20can%20only%20contain%20letters%2C%20numbers%2C%20underscores%2C%"
         "20and%20hyphens"},
        {"timelapse_id=Other", "/timelapse.html?new&error=Storage%20selection%20is%20required"},
        {"timelapse_id=Other&storage_id=%7Bgone%7D", "/timelapse.html?new&error=Selected%20storage%20is%20not%20available"},
        {"timelapse_id_old=Site&storage_id=", "/timelapse.html?edit&name=Site&error=Storage%20selection%20is%20required"},
        {"timelapse_id_old=Ghost&storage_id=%7Bvol%7D", "/timelapse.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post(c.body).header("Location"), c.location);
    }
    // None of the refused posts created a row.
    EXPECT_FALSE(timelapse::getTimelapse(*db, "Other"));
    EXPECT_FALSE(timelapse::getTimelapse(*db, "Ghost"));

    // The default id when none is posted, and the form's delete field.
    EXPECT_EQ(post("storage_id=%7Bvol%7D").header("Location"), "/timelapse.html");
    // A post with a storage but no id creates the default "New_Timelapse".
    EXPECT_TRUE(timelapse::getTimelapse(*db, "New_Timelapse"));
    // A "delete" field in the posted form deletes that timelapse and redirects to the list.
    EXPECT_EQ(post("delete=New_Timelapse").header("Location"), "/timelapse.html");
    EXPECT_FALSE(timelapse::getTimelapse(*db, "New_Timelapse"));
    // A malformed percent-escape in the form body is refused with 400.
    EXPECT_EQ(post("%zz").status, 400);
}

TEST_F(TimelapsePages, GalleryPageNeedsAName) {
    saveTimelapse("Site");
    // With no name the gallery redirects to the list; with an unknown name it answers a plain-text
    // 404.
    EXPECT_EQ(get("/timelapse-gallery.html").header("Location"), "/timelapse.html");
    WebResponse ghost = get("/timelapse-gallery.html?name=ghost");
    EXPECT_EQ(ghost.status, 404);
    EXPECT_EQ(ghost.body, "404 page not found\n");
    WebResponse page = get("/timelapse-gallery.html?name=Site");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "data-timelapse-id=\"Site\""));
    EXPECT_TRUE(has(page.body, "<script src=\"/js/timelapse-gallery.js\"></script>"));
    // The page shows the "no-ffmpeg" block in this setup, and the archive button for a selection
    // starts disabled.
    EXPECT_TRUE(has(page.body, "id=\"no-ffmpeg\""));
    EXPECT_TRUE(has(page.body, "id=\"archive-selected\" disabled"));
    EXPECT_TRUE(has(get("/timelapse-gallery.html?name=Site", false).body, "Please Login"));
}

// The gallery's JSON API as the program installs it behind the router.
class TimelapseApi : public TimelapsePages {
protected:
    void SetUp() override {
        // ApiActions collects the API's actions: the timelapse pages are installed with it before
        // installApi gets it.
        TimelapsePages::SetUp();
        ApiActions api;
        installTimelapsePages(*web.router, api, module());
        installApi(*web.router, api);
        // Both timelapses use the folder "Yard", so the tests can check that one timelapse's
        // requests never reach the other's files or jobs.
        saveTimelapse("Site", {{"{c1}", "Yard"}, {"{c2}", "Front_Door"}});
        saveTimelapse("Other", {{"{c1}", "Yard"}});
    }

    // Sends through the router, with the admin token by default, so login and access rules apply;
    // the content type is always JSON.
    WebResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& token = kAdminToken) {
        WebRequest r = web.request(method, target, token);
        r.body = body;
        r.contentType = "application/json";
        return web.router->handle(r);
    }
    // Reads the "error" field, or "" when there is none; throws if the body is not JSON.
    static std::string errorOf(const WebResponse& r) { return nlohmann::json::parse(r.body).value("error", ""); }
    static std::string image(const std::string& name, const std::string& folder, const std::string& resolution,
                             const std::string& run) {
        // Builds the query without encoding, so callers pass segments already percent-encoded
        // (such as "..%2FOther") to test path handling.
        return "/api/v1/?timelapseSnapshotImage&name=" + name + "&folder=" + folder + "&resolution=" + resolution +
               "&run=" + run;
    }

    Fixture web;
};

TEST_F(TimelapseApi, PagesBehindTheRouterWithTheirAccessRule) {
    saveTimelapse("newgate");
    saveTimelapse("credit");
    struct Case {
        const char* method;
        const char* target;
        const char* token;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* location;
    };
    // Anonymous and non-admin requests that change data go to the login page; an admin request
    // marked cross-site gets 403; the list and gallery answer 200 anonymously but show no
    // timelapse names.
    const Case cases[] = {
        {"GET", "/timelapse.html?delete&id=credit", "", {}, 302, "/login.html"},
        {"GET", "/timelapse.html?delete&id=credit", kUserToken, {}, 302, "/login.html"},
        {"GET", "/timelapse.html?edit&name=credit&delete", "", {}, 302, "/login.html"},
        {"POST", "/timelapse.html", "", {}, 302, "/login.html"},
        {"GET", "/timelapse.html?delete&id=credit", kAdminToken, {{"Sec-Fetch-Site", "cross-site"}}, 403, ""},
        {"GET", "/timelapse.html", "", {}, 200, ""},
        {"GET", "/timelapse-gallery.html?name=credit", "", {}, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        WebRequest r = web.request(c.method, c.target, c.token, "127.0.0.1", c.headers);
        // The form post asks to delete "credit", which must not happen for any of these
        // requesters.
        if (std::string(c.method) == "POST") {
            r.contentType = "application/x-www-form-urlencoded";
            r.body = "delete=credit";
        }
        WebResponse res = web.router->handle(r);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.header("Location"), c.location);
        EXPECT_FALSE(has(res.body, "newgate")) << "timelapses are shown to operators only";
    }
    // Every request above was refused before it could delete.
    EXPECT_TRUE(timelapse::getTimelapse(*db, "credit"));

    // The edit link of "newgate" edits it (the letters "new" choose nothing); the delete link of
    // "credit" deletes it (the letters "edit" choose nothing).
    WebResponse edit = web.send("GET", "/timelapse.html?edit&name=newgate", kAdminToken);
    EXPECT_TRUE(has(edit.body, "name=\"timelapse_id_old\" value=\"newgate\""));
    WebResponse deleted = web.send("GET", "/timelapse.html?delete&id=credit", kAdminToken);
    EXPECT_EQ(deleted.header("Location"), "/timelapse.html");
    EXPECT_FALSE(timelapse::getTimelapse(*db, "credit"));
    EXPECT_TRUE(timelapse::getTimelapse(*db, "newgate"));
}

TEST_F(TimelapseApi, EveryActionRefusesRequestersWithoutLogin) {
    // A real picture exists, so a refused image request cannot pass for a missing file.
    picture("Site", "Yard", "hi", kRun, "jpeg");
    const struct {
        const char* method;
        std::string target;
    } cases[] = {
        {"GET", "/api/v1/?timelapseSnapshotManifest&name=Site"},
        {"GET", image("Site", "Yard", "hi", kRun)},
        {"POST", "/api/v1/?timelapseSnapshotDelete&name=Site"},
        {"GET", "/api/v1/?timelapseArchiveList&name=Site"},
        {"GET", "/api/v1/?timelapseExportList&name=Site"},
        {"GET", "/api/v1/?timelapseArchiveJobStatus&name=Site&job=1"},
        {"GET", "/api/v1/?timelapseExportJobStatus&name=Site&job=1"},
        {"GET", "/api/v1/?timelapseArchiveDownload&name=Site&job=1"},
        {"GET", "/api/v1/?timelapseExportDownload&name=Site&job=1&camera=Yard"},
        {"POST", "/api/v1/?timelapseArchiveCreate&name=Site"},
        {"POST", "/api/v1/?timelapseExportCreate&name=Site"},
        {"POST", "/api/v1/?timelapseArchiveDelete&name=Site&job=1"},
        {"POST", "/api/v1/?timelapseExportDelete&name=Site&job=1"},
        // Other spellings of the same actions.
        {"POST", "/api/v1/?%74imelapseArchiveCreate&name=Site"},
        {"POST", "/api/v1/?timelapseArchiveList&timelapseArchiveCreate&name=Site"},
    };
    for (const auto& c : cases) {
        for (const char* token : {"", kUserToken}) {
            SCOPED_TRACE(c.target + " " + token);
            // Each action gets an anonymous request and a non-admin one; every one answers a 401
            // JSON error and streams no file.
            WebResponse r = call(c.method, c.target, R"({"scope":"timelapse"})", token);
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.contentType, "application/json");
            EXPECT_EQ(r.body, R"({"error":"authentication required"})");
            EXPECT_EQ(r.file, nullptr);
        }
    }
    // The picture is still on disk after every refused delete.
    EXPECT_TRUE(fs::exists(volume / "timelapse/Site/Yard/hi/2024/03/09" / (std::string(kRun) + ".jpg")));
}

TEST_F(TimelapseApi, ExportCreateWithoutFfmpegQueuesNothing) {
    WebResponse r = call("POST", "/api/v1/?timelapseExportCreate&name=Site",
                         R"({"scope":"timelapse","options":{"targetDurationSeconds":5}})");
    // Without ffmpeg the export is refused with 503 and a hint to use a snapshot archive instead.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(errorOf(r),
              "server export requires ffmpeg on this host; create a Snapshot archive for manual encode scripts");
    // The body is read first.
    EXPECT_EQ(errorOf(call("POST", "/api/v1/?timelapseExportCreate&name=Site", "{")), "invalid JSON body");
    // No export job row was written.
    EXPECT_TRUE(columnOf(*db, "SELECT jobId FROM timelapseExportJob;").empty());
    EXPECT_EQ(call("GET", "/api/v1/?timelapseExportList&name=Site").body, R"({"jobs":[]})");
    WebResponse missing = call("GET", "/api/v1/?timelapseExportDownload&name=Site&job=1");
    EXPECT_EQ(missing.status, 400);
    // Without a camera the download is refused with 400 before any job is looked up.
    EXPECT_EQ(errorOf(missing), "timelapse name, job, and camera required");
    WebResponse unknown = call("GET", "/api/v1/?timelapseExportJobStatus&name=Site&job=1");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(errorOf(unknown), "export job not found");
}

TEST_F(TimelapseApi, ArchiveCreateQueuesAJobAndRefusesBadRequests) {
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string error;
    };
    // The refusals in the order checked: missing name, empty body, bad JSON, a wrong option type,
    // unknown timelapse, a day scope without a day, and an unknown resolution.
    const Case cases[] = {
        {"/api/v1/?timelapseArchiveCreate", R"({"scope":"timelapse"})", 400, "timelapse name required"},
        {"/api/v1/?timelapseArchiveCreate&name=Site", "", 400, "invalid request body"},
        {"/api/v1/?timelapseArchiveCreate&name=Site", "{", 400, "invalid JSON body"},
        {"/api/v1/?timelapseArchiveCreate&name=Site", R"({"scope":"day","options":{"flatten":"yes"}})", 400,
         "invalid JSON body"},
        {"/api/v1/?timelapseArchiveCreate&name=Nope", R"({"scope":"timelapse"})", 404, "timelapse \"Nope\" not found"},
        {"/api/v1/?timelapseArchiveCreate&name=Site", R"({"scope":"day"})", 400, "day scope requires day"},
        {"/api/v1/?timelapseArchiveCreate&name=Site",
         R"({"scope":"day","day":"2024-03-09","options":{"resolution":"4k"}})", 400,
         "invalid archive resolution \"4k\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        WebResponse r = call("POST", c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(errorOf(r), c.error);
    }
    // None of the refused requests queued a job.
    EXPECT_TRUE(columnOf(*db, "SELECT jobId FROM timelapseArchiveJob;").empty());

    WebResponse created =
        call("POST", "/api/v1/?timelapseArchiveCreate&name=Site",
             R"({"scope":"camera","folderName":"Yard","day":"2024-03-09","options":{"removeSources":false}})");
    ASSERT_EQ(created.status, 202) << created.body;
    auto job = nlohmann::json::parse(created.body);
    EXPECT_EQ(job["status"], "pending");
    // The bucket label joins the day and the folder: "2024-03-09" + "_" + "Yard".
    EXPECT_EQ(job["bucketLabel"], "2024-03-09_Yard");
    EXPECT_EQ(job["options"]["removeSources"], false);
    // The resolution defaults to "both"; no output path is given while the job is pending.
    EXPECT_EQ(job["options"]["resolution"], "both");
    EXPECT_FALSE(job.contains("outputPath"));

    WebResponse list = call("GET", "/api/v1/?timelapseArchiveList&name=Site");
    ASSERT_EQ(list.status, 200);
    auto jobs = nlohmann::json::parse(list.body)["jobs"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["jobId"], job["jobId"]);
    // The list is filtered by timelapse, so "Other" sees no jobs.
    EXPECT_EQ(call("GET", "/api/v1/?timelapseArchiveList&name=Other").body, R"({"jobs":[]})");
    EXPECT_FALSE(jobs[0].contains("progress"));  // pending
    {
        // While the worker runs it, the list carries how far it has come.
        ASSERT_TRUE(db->exec("UPDATE timelapseArchiveJob SET status = 'running';"));
        timelapse::TimelapseJobProgressScope running(job["jobId"].get<std::string>());
        running.report(0.42);
        jobs = nlohmann::json::parse(call("GET", "/api/v1/?timelapseArchiveList&name=Site").body)["jobs"];
        EXPECT_EQ(jobs[0]["progress"], 42);
    }
    // Once the scope ends, the running job carries no progress.
    EXPECT_FALSE(nlohmann::json::parse(call("GET", "/api/v1/?timelapseArchiveList&name=Site").body)["jobs"][0].contains(
        "progress"));
    // Set back to pending so the download below is refused as not ready.
    ASSERT_TRUE(db->exec("UPDATE timelapseArchiveJob SET status = 'pending';"));

    const std::string id = job["jobId"];
    EXPECT_EQ(call("GET", "/api/v1/?timelapseArchiveJobStatus&name=Site&job=" + id).status, 200);
    // A job read through another timelapse's name is not found.
    WebResponse foreign = call("GET", "/api/v1/?timelapseArchiveJobStatus&name=Other&job=" + id);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(errorOf(foreign), "archive job not found");
    WebResponse early = call("GET", "/api/v1/?timelapseArchiveDownload&name=Site&job=" + id);
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(errorOf(early), "archive not ready for download");

    // Deleting through the wrong timelapse is refused with 400 and both names; the right one gives
    // 200, and a second delete finds nothing and gives 404.
    WebResponse otherDelete = call("POST", "/api/v1/?timelapseArchiveDelete&name=Other&job=" + id);
    EXPECT_EQ(otherDelete.status, 400);
    EXPECT_EQ(errorOf(otherDelete), "archive job \"" + id + "\" does not belong to timelapse \"Other\"");
    WebResponse deleted = call("POST", "/api/v1/?timelapseArchiveDelete&name=Site&job=" + id);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
    EXPECT_EQ(call("POST", "/api/v1/?timelapseArchiveDelete&name=Site&job=" + id).status, 404);
}

TEST_F(TimelapseApi, ArchiveDownloadStreamsTheZipAndResumesFromARange) {
    picture("Site", "Yard", "hi", kRun, "jpeg bytes of the yard");
    WebResponse created = call("POST", "/api/v1/?timelapseArchiveCreate&name=Site",
                               R"({"scope":"timelapse","options":{"removeSources":false}})");
    ASSERT_EQ(created.status, 202) << created.body;
    const std::string id = nlohmann::json::parse(created.body)["jobId"];
    // Runs the archive job here, synchronously, instead of waiting for the worker.
    auto claimed = timelapse::getTimelapseArchiveJob(*db, id);
    ASSERT_TRUE(claimed);
    timelapse::TimelapseArchiveDeps deps{*db, tnx};
    timelapse::runTimelapseArchiveJob(deps, *claimed);
    auto done = timelapse::getTimelapseArchiveJob(*db, id);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->Status, "completed") << done->ErrorMessage;
    const std::string zip = testing::readFile(done->OutputPath);
    // The zip is over 100 bytes, so the range cases below that start at offset 100 or end at 19
    // stay inside it.
    ASSERT_GT(zip.size(), 100u);

    WebResponse whole = call("GET", "/api/v1/?timelapseArchiveDownload&name=Site&job=" + id);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.contentType, "application/zip");
    EXPECT_EQ(whole.header("Content-Disposition"),
              "attachment; filename=" + fs::path(done->OutputPath).filename().string());
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    ASSERT_NE(whole.file, nullptr);
    // The whole zip is streamed from its file, and ranges are advertised.
    EXPECT_EQ(whole.file->readAll(), zip);

    const std::string size = std::to_string(zip.size());
    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        std::string body;
    };
    const Case cases[] = {
        {"bytes=10-19", 206, "bytes 10-19/" + size, zip.substr(10, 10)},
        {"bytes=100-", 206, "bytes 100-" + std::to_string(zip.size() - 1) + "/" + size, zip.substr(100)},
        {"bytes=-5", 206, "bytes " + std::to_string(zip.size() - 5) + "-" + std::to_string(zip.size() - 1) + "/" + size,
         zip.substr(zip.size() - 5)},
        {"bytes=0-99999999", 206, "bytes 0-" + std::to_string(zip.size() - 1) + "/" + size, zip},
        {"bytes=" + size + "-", 416, "bytes */" + size, ""},
        {"bytes=5-2", 200, "", zip},
        {"bytes=0-1,5-6", 200, "", zip},
        {"items=0-1", 200, "", zip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        WebRequest r = web.request("GET", "/api/v1/?timelapseArchiveDownload&name=Site&job=" + id, kAdminToken,
                                   "127.0.0.1", {{"Range", c.range}});
        WebResponse res = web.router->handle(r);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.header("Content-Range"), c.contentRange);
        // Partial answers may stream from a file or come in the body; the check covers both.
        EXPECT_EQ(res.file ? res.file->readAll() : res.body, c.body);
    }

    // With the file removed, the completed job's download answers 404.
    fs::remove(done->OutputPath);
    WebResponse gone = call("GET", "/api/v1/?timelapseArchiveDownload&name=Site&job=" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(errorOf(gone), "archive file not found");
}

TEST_F(TimelapseApi, TheManifest) {
    picture("Site", "Yard", "low", kRun, "jpeg");
    WebResponse r = call("GET", "/api/v1/?timelapseSnapshotManifest&name=Site");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["timelapseId"], "Site");
    // Snapshots are nested by year, month, day and camera; with only a "low" picture on disk, its
    // preview resolution is "low".
    EXPECT_EQ(j["years"][0]["months"][0]["days"][0]["cameras"][0]["snapshots"][0]["previewResolution"], "low");

    const struct {
        std::string target;
        int status;
        std::string error;
    } cases[] = {
        {"/api/v1/?timelapseSnapshotManifest", 400, "timelapse name required"},
        {"/api/v1/?timelapseSnapshotManifest&name=ghost", 404, "timelapse not found"},
        {"/api/v1/?timelapseSnapshotManifest&name=..", 404, "timelapse not found"},
        {"/api/v1/?timelapseSnapshotManifest&name=..%2FOther", 404, "timelapse not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        WebResponse e = call("GET", c.target);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(errorOf(e), c.error);
    }
    // When the storages cannot be loaded, the manifest answers 500 and the failure is logged.
    tnx.storagesError = Error("empty response from NX storages API");
    testing::LogCapture logs;
    WebResponse down = call("GET", "/api/v1/?timelapseSnapshotManifest&name=Site");
    EXPECT_EQ(down.status, 500);
    EXPECT_EQ(errorOf(down), "failed to resolve timelapse");
    EXPECT_TRUE(logs.contains("Failed to resolve timelapse gallery context"));
}

TEST_F(TimelapseApi, PicturesAreStreamedFromTheirFileWithCachingHeaders) {
    // 300,000 bytes, so the picture is streamed from its file and not copied into the body.
    const std::string bytes(300'000, 'j');
    picture("Site", "Yard", "hi", kRun, bytes);
    WebResponse r = call("GET", image("Site", "Yard", "hi", kRun));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "image/jpeg");
    EXPECT_TRUE(r.body.empty()) << "the answer reads the file as it is sent";
    ASSERT_NE(r.file, nullptr);
    EXPECT_EQ(r.file->size(), bytes.size());
    EXPECT_EQ(r.file->readAll(), bytes);
    // Pictures may be cached privately for a day (86,400 seconds); the ETag and Last-Modified let
    // the browser revalidate.
    EXPECT_EQ(r.header("Cache-Control"), "private, max-age=86400");
    const std::string etag = r.header("ETag");
    EXPECT_FALSE(etag.empty());
    EXPECT_FALSE(r.header("Last-Modified").empty());

    WebRequest again = web.request("GET", image("Site", "Yard", "hi", kRun), kAdminToken, "127.0.0.1",
                                   {{"If-None-Match", etag}});
    WebResponse cached = web.router->handle(again);
    // A matching If-None-Match gets 304 and no file is opened.
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.file, nullptr);
}

TEST_F(TimelapseApi, PictureRequestsOutsideTheTreeTouchNothing) {
    picture("Site", "Yard", "hi", kRun, "site");
    picture("Other", "Yard", "hi", kRun, "other");
    writeFile(files / "secret.jpg", "secret");
    // "Borrowed" is a directory link into the other timelapse, and the 03/08 picture is a file
    // link to a file outside the volume; both must be refused although they resolve to real files.
    fs::create_directory_symlink(volume / "timelapse/Other/Yard", volume / "timelapse/Site/Borrowed");
    fs::create_directories(volume / "timelapse/Site/Yard/hi/2024/03/08");
    fs::create_symlink(files / "secret.jpg", volume / "timelapse/Site/Yard/hi/2024/03/08/2024_03_08_07_05_00.jpg");

    const struct {
        std::string target;
        int status;
        std::string error;
    } cases[] = {
        {"/api/v1/?timelapseSnapshotImage&name=Site&folder=Yard&resolution=hi", 400,
         "name, folder, resolution, and run are required"},
        {image("Site", "Yard", "full", kRun), 400, "invalid snapshot path"},
        {image("Site", "..", "hi", kRun), 400, "invalid snapshot path"},
        {image("Site", "..%2FOther%2FYard", "hi", kRun), 400, "invalid snapshot path"},
        {image("Site", "%2Fetc", "hi", kRun), 400, "invalid snapshot path"},
        {image("..%2FOther", "Yard", "hi", kRun), 400, "invalid snapshot path"},
        {image("Site", "Yard", "hi", "..%2F..%2F..%2Fsecret"), 400, "invalid snapshot path"},
        {image("Site", "Yard", "hi", "2024_02_30_07_05_00"), 400, "invalid snapshot path"},
        {image("Site", "Borrowed", "hi", kRun), 400, "invalid snapshot path"},
        {image("Site", "Yard", "hi", "2024_03_08_07_05_00"), 400, "invalid snapshot path"},
        {image("Site", "Yard%252F..", "hi", kRun), 404, "snapshot not found"},
        {image("Site", "Yard", "hi", "2024_03_10_07_05_00"), 404, "snapshot not found"},
        {image("ghost", "Yard", "hi", kRun), 404, "timelapse not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        WebResponse r = call("GET", c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(errorOf(r), c.error);
        EXPECT_EQ(r.file, nullptr);
    }
    // The valid picture is still served afterwards, and it holds Site's bytes, not Other's.
    EXPECT_EQ(call("GET", image("Site", "Yard", "hi", kRun)).file->readAll(), "site");
}

TEST_F(TimelapseApi, DeletionByScope) {
    // The hi and low files of one Yard run, one Front_Door run, and a picture of the other
    // timelapse in the same folder name.
    picture("Site", "Yard", "hi", kRun, "a");
    picture("Site", "Yard", "low", kRun, "a");
    picture("Site", "Front_Door", "hi", kRun, "b");
    picture("Other", "Yard", "hi", kRun, "other");
    const std::string target = "/api/v1/?timelapseSnapshotDelete&name=Site";
    const struct {
        std::string target;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"/api/v1/?timelapseSnapshotDelete", R"({"scope":"timelapse"})", 400, R"({"error":"timelapse name required"})"},
        {target, "", 400, R"({"error":"invalid request body"})"},
        {target, "{scope", 400, R"({"error":"invalid JSON body"})"},
        {"/api/v1/?timelapseSnapshotDelete&name=ghost", R"({"scope":"timelapse"})", 404,
         R"({"error":"timelapse not found"})"},
        {target, R"({"scope":"selected","selected":[{"folderName":"../Other/Yard","runTimestamp":"2024_03_09_07_05_00"}]})",
         400, R"({"error":"invalid path segment \"../Other/Yard\""})"},
        {target, R"({"scope":"month","year":"2024","month":"3"})", 400, R"({"error":"invalid month \"3\""})"},
        {target, R"({"scope":"all"})", 400, R"({"error":"invalid delete scope \"all\""})"},
        {target, R"({"scope":"camera","folderName":"Front_Door","day":"2024-03-09"})", 200, R"({"deletedCount":1})"},
        {target, R"({"scope":"day","day":"2024-03-09"})", 200, R"({"deletedCount":1})"},
        {target, R"({"scope":"day","day":"2024-03-09"})", 200, R"({"deletedCount":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse r = call("POST", c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    // Emptied folders are removed, while the other timelapse's picture stays.
    EXPECT_FALSE(fs::exists(volume / "timelapse/Site/Yard"));
    EXPECT_FALSE(fs::exists(volume / "timelapse/Site/Front_Door"));
    EXPECT_TRUE(fs::exists(volume / "timelapse/Other/Yard/hi/2024/03/09" / (std::string(kRun) + ".jpg")));

    // A page of another site cannot make the operator's browser delete.
    picture("Site", "Yard", "hi", kRun, "a");
    WebRequest crossSite = web.request("POST", target, kAdminToken, "127.0.0.1", {{"Sec-Fetch-Site", "cross-site"}});
    crossSite.body = R"({"scope":"timelapse"})";
    EXPECT_EQ(web.router->handle(crossSite).status, 403);
    EXPECT_TRUE(fs::exists(volume / "timelapse/Site/Yard"));
}

// A schedule whose target is a timelapse runs one capture and records whether it worked.
TEST_F(TimelapsePages, AScheduleTargetCaptures) {
    // The timelapse target is added to the fixture's targets before any timelapse exists; the
    // catalog below still lists the timelapses saved afterwards.
    targets.add(timelapseScheduleTarget(module()));
    saveTimelapse("Site");
    saveTimelapse("Broken");
    std::vector<std::string> fired;
    // Replaces the capture after module() was taken; the module's lambda calls this member, so the
    // new behaviour applies.
    capture = [&](std::string_view id) -> Status {
        fired.emplace_back(id);
        if (id == "Broken") return Error("camera \"{c1}\" produced no snapshots");
        return okStatus();
    };
    std::vector<std::string> catalog;
    for (const auto& t : targets.Catalog()) catalog.push_back(t.TargetType + ":" + t.TargetId);
    // The catalog holds the fixture's rule groups and timers, then both timelapses, each as
    // "type:id".
    EXPECT_EQ(catalog, (std::vector<std::string>{"rulegroup:night", "rulegroup:porch", "timer:porch", "timer:stairs",
                                                 "timelapse:Broken", "timelapse:Site"}));
    EXPECT_EQ(targets.ResolveType("Site"), "timelapse");
    // The name is matched by exact case: "Site" is a timelapse, "site" resolves to a rule group.
    EXPECT_EQ(targets.ResolveType("site"), "rulegroup");

    struct Case {
        const char* schedule;
        const char* timelapse;
        bool success;
        const char* log;
    };
    // A successful capture is logged at INFO and a failed one at ERROR with its error, each with
    // the timelapse and schedule ids.
    const Case cases[] = {
        {"morning", "Site", true, "level=INFO msg=\"Timelapse capture completed from schedule\" timelapseId=Site scheduleId=morning"},
        {"evening", "Broken", false,
         "level=ERROR msg=\"Timelapse capture failed from schedule\" timelapseId=Broken scheduleId=evening err="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedule);
        automation::saveSchedule(*db, schedule(c.schedule, "0 18 * * *", 0, {target("timelapse", c.timelapse)}));
        testing::LogCapture logs;
        // Applies the schedule at once, so the capture and the recorded action are checked without
        // waiting for the cron time.
        service->applyScheduleNow(c.schedule);
        EXPECT_EQ(fired.back(), c.timelapse);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        auto action = recent.getRecentActions(1).at(0);
        // The recent action holds the schedule id in TimerId and the target as "timelapse:<id>" in
        // RuleGroup, and Success follows the capture result.
        EXPECT_EQ(action.TimerId + "|" + action.Action + "|" + action.RuleGroup,
                  std::string(c.schedule) + "|Apply Targets|timelapse:" + c.timelapse);
        EXPECT_EQ(action.Success, c.success);
    }
}

}  // namespace
}  // namespace rivo::web
