#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "nx/nx_client.h"
#include "storage/settings.h"
#include "web/http.h"

namespace rivo::web {

// rivoCookieName: the login cookie, holding the Nx session token issued at login.
inline constexpr std::string_view rivoCookieName = "rivo-runtime-guid";

// Remembers for a few seconds which tokens passed the session and administrator checks, and
// whose they are, so that a page view with its assets does not cost two Nx requests per
// request. Forgets a token on logout and whenever a check of it fails. A zero lifetime
// remembers nothing.
class AuthCache {
public:
    AuthCache(std::chrono::milliseconds lifetime, const Clock& clock);
    // The Nx user name of a remembered token.
    std::optional<std::string> user(const std::string& token);
    void remember(const std::string& token, std::string user);
    void forget(const std::string& token);

private:
    struct Entry {
        Clock::SteadyTime until;
        std::string user;
    };
    static constexpr std::size_t kMaxEntries = 256;
    std::chrono::milliseconds lifetime_;
    const Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// What the login code needs from the rest of the program.
struct AuthDeps {
    storage::SettingsStore& settings;
    nx::NxClient& nx;
    // A new Nx session token for these credentials; empty on any failure.
    std::function<std::string(std::string_view user, std::string_view password)> login;
    AuthCache& cache;
};

// The "Set-Cookie" values: the login cookie (path "/", 24 hours, HTTP-only, sent along by a
// browser from Rivo's own site and on links followed from another site only) and its deletion
// (empty value, an expiry one hour ago). `now` is the wall-clock time of the answer.
std::string loginCookie(std::string_view token, std::chrono::system_clock::time_point now);
std::string deletedCookie(std::chrono::system_clock::time_point now);

// Whether the request comes from a logged-in Nx administrator; `user`, when given, receives
// the administrator's Nx user name. A cookie of the wrong shape fails without asking the Nx
// server; a failed check deletes the cookie in `response`.
bool checkAuthentication(AuthDeps& deps, WebResponse& response, const WebRequest& request, std::string* user = nullptr);

// The login form: logs in at the Nx server, sets or deletes the cookie and redirects to
// "/login.html". A form that does not parse gets an empty 200.
void handleLoginPost(AuthDeps& deps, WebResponse& response, const WebRequest& request);
// Deletes the cookie and redirects to "/index.html"; the Nx session stays open.
void handleLogoutGet(AuthDeps& deps, WebResponse& response, const WebRequest& request);
// The login page's own check: the flag after asking the Nx server about the cookie's
// session (the router's flag when there is no cookie).
bool loginPageAuthentication(AuthDeps& deps, WebResponse& response, const WebRequest& request, bool routerFlag);

}  // namespace rivo::web
