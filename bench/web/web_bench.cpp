// Usage: rivo_web_bench [views]   (default 200 per case)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nx/nx_client.h"
#include "nx/transport.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"
#include "web/router.h"

using namespace rivo;

namespace {

// The default fixture with its cameras replaced by `count` online ones.
std::filesystem::path fixtureWithCameras(const testing::TempDir& dir, int count) {
    // RIVO_SOURCE_DIR points into the source tree, so the fixture is read from there at run time.
    // nlohmann's parse throws if the stream holds no valid JSON.
    std::ifstream in(std::string(RIVO_SOURCE_DIR) + "/tools/nxsim/fixtures/default.json");
    nlohmann::json fixture = nlohmann::json::parse(in);
    nlohmann::json devices = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        char id[64];
        // The index is zero-padded to twelve digits, so i = 7 gives
        // "{00000000-0000-4000-8000-000000000007}" and each camera gets a distinct ID.
        std::snprintf(id, sizeof id, "{00000000-0000-4000-8000-%012d}", i);
        devices.push_back({{"id", id},
                           {"name", "Camera " + std::to_string(i)},
                           {"mac", "00:00:00:00:00:00"},
                           {"vendor", i % 2 ? "Axis" : "Hanwha"},
                           {"model", "M1"},
                           {"status", "Online"},
                           {"physicalId", std::to_string(i)},
                           {"url", "rtsp://127.0.0.1/" + std::to_string(i)},
                           {"credentials", {{"user", "root"}, {"password", "pw" + std::to_string(i)}}}});
    }
    // The whole device list of the fixture is replaced, so the simulator serves exactly `count`
    // cameras.
    fixture["devices"] = devices;
    auto path = dir / "fixture.json";
    // The temporary stream is flushed and closed at the end of this statement, before the
    // simulator reads the path.
    std::ofstream(path) << fixture.dump();
    return path;
}

// Median wall time of one view, and the simulator requests made per view.
struct Outcome {
    double medianMs;
    double nxPerView;
};

// One untimed view runs first and `clearRequests` then empties the simulator's log. The request
// count therefore covers only the timed views. The median is ms[size / 2] after sorting: for 200
// views it is index 100, the upper of the two middle values.
Outcome measure(testing::NxSim& sim, web::Router& router, const std::string& token, const std::string& target,
                int views) {
    web::WebRequest request = web::makeRequest("GET", target);
    request.cookieHeader = std::string(web::rivoCookieName) + "=" + token;
    request.remoteAddr = "127.0.0.1";
    router.handle(request);  // warm the connection pool
    sim.clearRequests();
    std::vector<double> ms;
    for (int i = 0; i < views; ++i) {
        auto start = std::chrono::steady_clock::now();
        web::WebResponse answer = router.handle(request);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // A view counts as logged in only if its body carries the logout link; any other page,
        // even with status 200, stops the bench.
        if (answer.status != 200 || answer.body.find("/login.html?logout") == std::string::npos) {
            std::fprintf(stderr, "view of %s failed: status %d or not logged in\n", target.c_str(), answer.status);
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
    double nx = static_cast<double>(sim.requests().size()) / views;
    return {ms[ms.size() / 2], nx};
}

}  // namespace

int main(int argc, char** argv) {
    int views = argc > 1 ? std::atoi(argv[1]) : 200;
    testing::TempDir dir;
    // Fifty online cameras give the passwords page a list of fifty devices to render.
    testing::NxSim sim({.version = "6.2", .fixture = fixtureWithCameras(dir, 50)});
    // The client reaches the simulator's port with its admin account, and the stored HardwareID
    // matches the simulator's server ID.
    testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                   {"Username", testing::NxSim::kAdminUser},
                                   {"Password", testing::NxSim::kAdminPassword},
                                   {"HardwareID", sim.serverIdBare()},
                                   {"NxVersion", "6.2"},
                                   {"nxstatus", "Connected"}};
    nx::Transport transport;
    nx::httpNxClient client(settings, transport);
    // One bearer token is fetched once and sent as the cookie on every view of both cache
    // settings.
    std::string token = client.api().refreshBearerToken(testing::NxSim::kAdminUser, testing::NxSim::kAdminPassword);
    if (token.empty()) {
        std::fprintf(stderr, "login at the simulator failed\n");
        return 1;
    }
    std::printf("%-18s %-6s %12s %14s\n", "page", "cache", "median ms", "Nx req/view");
    // A lifetime of 5,000 ms is reported as cache "on" and 0 ms as "off". A new Router is built
    // for each lifetime.
    for (auto lifetime : {std::chrono::milliseconds(5000), std::chrono::milliseconds(0)}) {
        web::Router router(web::WebDeps{
            .settings = settings,
            .nx = client,
            .login = [&](std::string_view u, std::string_view p) { return client.api().refreshBearerToken(u, p); },
            .nxServerUrl = [&] { return client.api().getNxServerURL(); },
            .backupDir = dir / "backup",
            .templates = web::Templates::embedded(),
            .authCacheLifetime = lifetime,
        });
        for (const char* target : {"/passwords.html", "/index.html"}) {
            Outcome o = measure(sim, router, token, target, views);
            std::printf("%-18s %-6s %12.3f %14.2f\n", target, lifetime.count() ? "on" : "off", o.medianMs, o.nxPerView);
        }
    }
    return 0;
}
