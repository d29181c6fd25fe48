/*
 * Builds a Router over fake settings, a fake Nx server, a temporary directory and a hand-stepped
 * clock, then installs the Nx resource pages and API on it, so tests can drive requests without a
 * network. The constructor gives the fake Nx two sessions, and only the admin one belongs to an
 * administrator. It also wires a login callback that records every attempt. Tests call send, which
 * builds a request through request and passes it to the router's handle. By default the request
 * comes from a loopback caller reaching port 8080, with a matching Host header.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_settings.h"
#include "support/temp_dir.h"
#include "web/fake_nx.h"
#include "web/pages/nx_pages.h"
#include "web/router.h"

namespace rivo::web {

using testing::FakeNx;
using testing::FakeSettings;

// The settings below report this value under HardwareID.
inline constexpr const char* kServerId = "5c1a8f3e-7d2b-4e6a-9b0c-1f2e3d4c5b6a";
// Session tokens the fake Nx knows: the constructor maps kAdminToken to user admin, who is in the
// admin list, and kUserToken to operator, who is not.
inline constexpr const char* kAdminToken = "vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-ADMINTOKEN";
inline constexpr const char* kUserToken = "vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-USERTOKEN";

// A router over fakes, with the Nx resource pages and a clock stepped by hand.
struct Fixture {
    FakeSettings settings{{"HardwareID", kServerId}, {"nxstatus", "Connected"}};
    FakeNx nx;
    testing::TempDir dir;
    ManualClock clock{ManualClock::WallTime{} + std::chrono::hours(1)};
    // Every user name and password passed to the login callback, in call order, so a test can
    // check whether a login was attempted and with what.
    std::vector<std::pair<std::string, std::string>> logins;
    std::unique_ptr<Router> router;

    // cacheLifetime becomes the router's authCacheLifetime; a test can pass a shorter one and step
    // the clock past it.
    explicit Fixture(std::chrono::milliseconds cacheLifetime = std::chrono::seconds(5)) {
        nx.sessions = {{kAdminToken, "admin"}, {kUserToken, "operator"}};
        nx.admins = {"admin"};
        router = std::make_unique<Router>(WebDeps{
            .settings = settings,
            .nx = nx,
            .login =
                [this](std::string_view u, std::string_view p) {
                    logins.emplace_back(u, p);
                    // Only admin with password good succeeds and gets the admin token; any other
                    // pair gets an empty string.
                    return u == "admin" && p == "good" ? std::string(kAdminToken) : std::string();
                },
            .nxServerUrl = [] { return std::string("https://127.0.0.1:7001/"); },
            .backupDir = dir / "backup",
            .templates = Templates::embedded(),
            .authCacheLifetime = cacheLifetime,
            .clock = &clock,
        });
        // The pages of the Nx server's resources, as the program installs them.
        ApiActions api;
        // Both installers take the same ApiActions object, so the pages and the API routes work on
        // one set of actions.
        installNxPages(*router, api, nx, Templates::embedded());
        installApi(*router, api);
    }

    // A request as a script on this host sends it to Rivo's port 8080, with `headers` added.
    WebRequest request(const std::string& method, const std::string& target, const std::string& token = "",
                       const std::string& remote = "127.0.0.1",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
        WebRequest r = makeRequest(method, target);
        // An empty token sends no cookie at all, as from a caller who has not logged in.
        if (!token.empty()) r.cookieHeader = std::string(rivoCookieName) + "=" + token;
        r.remoteAddr = remote;
        r.localPort = 8080;
        r.headers = {{"Host", "127.0.0.1:8080"}};
        for (auto& h : headers) {
            // A header given in `headers` replaces any existing header of exactly the same name,
            // so a test can override Host; the name comparison is case-sensitive.
            std::erase_if(r.headers, [&](const auto& old) { return old.first == h.first; });
            r.headers.push_back(std::move(h));
        }
        return r;
    }

    WebResponse send(const std::string& method, const std::string& target, const std::string& token = "",
                     const std::string& remote = "127.0.0.1",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        return router->handle(request(method, target, token, remote, std::move(headers)));
    }
};

}  // namespace rivo::web
