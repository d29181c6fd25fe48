// The App assembled as the program assembles it, against the simulated Nx server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <filesystem>

#include "automation/profile_store.h"
#include "automation/schedule_store.h"
#include "automation/timer_repo.h"
#include "host/app.h"
#include "storage/db.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"
#include "timelapse/timelapse_capture.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::testing {
namespace {

struct AppOnServer {
    NxSim sim{NxSimOptions{"6.4", {}}};
    TempDir dir;
    std::unique_ptr<host::App> app;

    AppOnServer() {
        const host::Paths paths = host::pathsFor(dir / "rivo");
        if (!host::createFolders(paths)) throw std::runtime_error("folders");
        writeFile(paths.configFile, "{\"NxPort\": \"" + std::to_string(sim.port()) + "\", \"Username\": \"" +
                                        NxSim::kAdminUser + "\", \"Password\": \"" + NxSim::kAdminPassword + "\"}");
        auto storage = storage::initSQLite({paths.dbFile, paths.configFile});
        if (!storage) throw std::runtime_error(storage.error().message());
        app = std::make_unique<host::App>(paths, std::move(*storage));
    }

    // A request as the HTTP server hands it over, made by a program on this host (with the login
    // cookie `token` when given).
    httplib::Response send(const std::string& method, const std::string& target, const std::string& body = "",
                           const std::string& token = "") {
        httplib::Request req;
        req.method = method;
        req.target = target;
        req.path = target.substr(0, target.find('?'));
        req.body = body;
        req.remote_addr = "127.0.0.1";
        req.local_port = 8123;
        req.headers.emplace("Host", "127.0.0.1:8123");
        if (!token.empty()) req.headers.emplace("Cookie", "rivo-runtime-guid=" + token);
        httplib::Response res;
        app->requestHandler(req, res);
        return res;
    }

    std::size_t eventsFrom(const std::string& source) {
        std::size_t n = 0;
        for (const auto& e : sim.events())
            if (e.value("type", "") == "generic" && e.value("source", "") == source) ++n;
        return n;
    }
};

TEST(App, RefreshingTheRulesEnsuresTheSoftTriggerHandler) {
    AppOnServer s;
    s.app->refreshServerIdentity();
    const std::string hardwareId = s.app->settings().getSetting("HardwareID");
    ASSERT_EQ(hardwareId, s.sim.serverIdBare());
    ASSERT_TRUE(s.app->nx().RefreshRules());
    std::size_t handlers = 0;
    for (const auto& rule : s.sim.rules())
        if (rule.dump().find("_rivo_event_trigger_" + hardwareId) != std::string::npos) ++handlers;
    EXPECT_EQ(handlers, 1u);
}

TEST(App, TheNxCallbackReachesTheTimerModule) {
    AppOnServer s;
    auto db = s.app->db().current();
    automation::saveProfile(*db, automation::Profile{"Arm", "Arm", 1, {}});
    automation::Timer porch;
    porch.TimerId = "Porch";
    porch.Sec = 30;
    porch.RulesGroups = {{"Arm", "Arm", true, false}};
    automation::saveTimer(*db, porch);
    auto res = s.send("POST", "/api/v1/?callback", R"({"module":"timers","name_action":"Porch"})");
    EXPECT_EQ(res.status, 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.eventsFrom("_rivo_generic_event_Porch") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.eventsFrom("_rivo_generic_event_Porch"), 1u);
}

// The simulator's pages named "Rivo".
std::size_t rivoPages(NxSim& sim) {
    std::size_t n = 0;
    for (const auto& p : sim.pages()) n += p.value("name", "") == "Rivo" ? 1 : 0;
    return n;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(App, TheIdentityRefreshKeepsTheWebPageAndTheStatusPageShowsItsFailure) {
    AppOnServer s;
    s.app->refreshServerIdentity();
    EXPECT_EQ(rivoPages(s.sim), 1u);
    EXPECT_EQ(s.app->rivoWebPageEnsureWarning(), "");
    EXPECT_EQ(count(s.send("GET", "/status.html").body, "Rivo Web Page ensure failed"), 0u);

    // The page list cannot be read: the status page says so, once, while the server is connected.
    s.sim.injectFault({{"endpoint", "rest/v4/webPages"}, {"type", "garbage"}});
    s.app->refreshServerIdentity();
    const std::string warning = s.app->rivoWebPageEnsureWarning();
    EXPECT_TRUE(warning.starts_with("Rivo Web Page ensure failed: list web pages: JSON parse error")) << warning;
    ASSERT_EQ(s.app->settings().getSetting("nxstatus"), "Connected");
    const std::string page = s.send("GET", "/status.html").body;
    EXPECT_EQ(count(page, "Rivo Web Page ensure failed: "), 1u);
    EXPECT_EQ(count(page, "id=\"webpage-warning\"><i class=\"bi bi-exclamation-triangle\"></i> " + warning + "</div>"),
              1u);

    // A run that cannot tell the local server's id leaves the warning as it was.
    s.sim.injectFault({{"endpoint", "rest/v2/servers/this/info"}, {"type", "empty"}, {"times", 2}});
    s.app->refreshServerIdentity();
    EXPECT_EQ(s.app->rivoWebPageEnsureWarning(), warning);

    // Once the list reads again, the next run clears it.
    s.sim.clearFaults();
    s.app->refreshServerIdentity();
    EXPECT_EQ(s.app->rivoWebPageEnsureWarning(), "");
    EXPECT_EQ(count(s.send("GET", "/status.html").body, "webpage-warning"), 0u);
    EXPECT_EQ(rivoPages(s.sim), 1u);
}

// Refreshes overlap (the periodic one and a status page save); each sees the page list before
// anything is created, but only one page is ever made.
TEST(App, OverlappingRefreshesMakeOneWebPage) {
    AppOnServer s;
    s.sim.injectFault(
        {{"endpoint", "rest/v4/webPages"}, {"method", "GET"}, {"type", "delay"}, {"delayMs", 300}, {"times", 0}});
    std::thread other([&] { s.app->refreshServerIdentity(); });
    s.app->refreshServerIdentity();
    other.join();
    EXPECT_EQ(rivoPages(s.sim), 1u);
    EXPECT_EQ(s.app->rivoWebPageEnsureWarning(), "");
}


// Every route of the router tables is served by its module.
TEST(App, EveryRouteHasItsModule) {
    AppOnServer s;
    EXPECT_EQ(s.app->router().missingPages(), std::vector<std::string>{});
}

// A schedule with a timelapse target captures every camera through the App's capture entry, and
// the gallery streams the pictures from their files.
TEST(App, AScheduleCapturesATimelapseWhosePicturesAreStreamed) {
    AppOnServer s;
    s.app->refreshServerIdentity();
    s.app->settings().createSetting("recentActionsLogging", "true");
    auto db = s.app->db().current();
    auto main = s.app->nx().StorageByID("{6c8e0a2c-4e5a-4c7e-9f9b-1d3f5b7d9f1b}");
    ASSERT_TRUE(main) << main.error().message();
    timelapse::Timelapse site;
    site.TimelapseId = "Site";
    site.StorageId = main->Id;
    site.StoragePath = main->Path;
    site.Cameras = {{"{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}", "Entrance"}, {"{5b7d9f1b-3d4f-4b6d-8e8a-0c2e4a6c8e0a}", "Lobby"}};
    ASSERT_TRUE(timelapse::createTimelapse(*db, site));
    automation::Schedule snap;
    snap.ScheduleId = "Snap";
    snap.CronString = "0 3 * * *";
    snap.Targets = {automation::newScheduleTarget("timelapse", "Site", true)};
    automation::saveSchedule(*db, snap);

    const std::string token = s.sim.login();
    EXPECT_EQ(s.send("GET", "/api/v1/?schedule&enable&id=Snap", "", token).status, 302);
    std::vector<std::filesystem::path> pictures;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(main->Path) / "timelapse/Site"))
        if (e.is_regular_file()) pictures.push_back(e.path());
    ASSERT_EQ(pictures.size(), 4u);
    auto action = s.app->recentActions().getRecentActions(1).at(0);
    EXPECT_EQ(action.TimerId + "|" + action.RuleGroup, "Snap|timelapse:Site");
    EXPECT_TRUE(action.Success);

    std::filesystem::path picture;
    for (const auto& p : pictures)
        if (p.string().find("/Entrance/hi/") != std::string::npos) picture = p;
    ASSERT_FALSE(picture.empty());
    const std::string run = picture.stem().string();
    auto res = s.send("GET", "/api/v1/?timelapseSnapshotImage&name=Site&folder=Entrance&resolution=hi&run=" + run, "",
                      token);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), "image/jpeg");
    EXPECT_TRUE(res.body.empty());
    ASSERT_EQ(res.content_length_, std::filesystem::file_size(picture));
    std::string streamed;
    httplib::DataSink sink;
    sink.write = [&](const char* data, std::size_t n) {
        streamed.append(data, n);
        return true;
    };
    while (streamed.size() < res.content_length_)
        ASSERT_TRUE(res.content_provider_(streamed.size(), res.content_length_ - streamed.size(), sink));
    EXPECT_EQ(streamed, readFile(picture));
    auto dims = timelapse::readJPEGDimensions(picture);
    ASSERT_TRUE(dims);
    EXPECT_EQ(*dims, (std::pair<int, int>{1920, 1080}));
    EXPECT_EQ(s.send("GET", "/api/v1/?timelapseSnapshotImage&name=Site&folder=Entrance&resolution=hi&run=" + run).status,
              401);
}

}  // namespace
}  // namespace rivo::testing
