// The App assembled as the program assembles it, against the simulated Nx server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "automation/profile_store.h"
#include "automation/timer_repo.h"
#include "host/app.h"
#include "storage/db.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"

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

    // A request as the HTTP server hands it over, made by a program on this host.
    httplib::Response send(const std::string& method, const std::string& target, const std::string& body = "") {
        httplib::Request req;
        req.method = method;
        req.target = target;
        req.path = target.substr(0, target.find('?'));
        req.body = body;
        req.remote_addr = "127.0.0.1";
        req.local_port = 8123;
        req.headers.emplace("Host", "127.0.0.1:8123");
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

// The pages still waiting for their modules; each module's work takes its names off this list.
TEST(App, EveryRouteWithoutItsModuleIsListed) {
    AppOnServer s;
    EXPECT_EQ(s.app->router().missingPages(),
              (std::vector<std::string>{"handleTimelapseGet", "handleTimelapseGalleryGet", "handleTimelapsePost"}));
    EXPECT_EQ(s.send("GET", "/timelapse.html").status, 500);
}

}  // namespace
}  // namespace rivo::testing
