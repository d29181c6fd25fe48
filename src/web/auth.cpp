/*
 * Implements the login cookie and its checks against the Nx server. Every check reads the cookie,
 * rejects tokens without this server's hardware-id prefix, and only then consults the AuthCache or
 * asks the Nx server for the session and administrator status. Success is remembered in the cache,
 * while failure and logout make the cache forget the token and delete the cookie. The cache is
 * shared across requests under its mutex.
 */
#include "web/auth.h"

#include <ctime>

#include "common/log.h"
#include "common/text.h"
#include "storage/crypto.h"
#include "storage/setting_keys.h"

namespace rivo::web {
namespace {

// Whether the token was issued by the Nx server the program serves now.
bool tokenOfThisServer(AuthDeps& deps, std::string_view token) {
    std::string prefix =
        "vms-" + storage::sanitizeHardwareID(deps.settings.getSetting(storage::keys::kHardwareId), false) + "-";
    return token.starts_with(prefix);
}

// Only the characters a cookie value may hold, so a token can never add attributes.
bool isCookieValue(std::string_view v) {
    // Rejects controls, space, DEL, bytes above 0x7e, quote, comma, semicolon and backslash, so a
    // token like "a; Domain=x" fails.
    for (unsigned char c : v)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
    return true;
}

void deleteCookie(WebResponse& response) {
    response.setCookie(rivoCookieName, deletedCookie(Clock::system().wallNow()));
}

}  // namespace

AuthCache::AuthCache(std::chrono::milliseconds lifetime, const Clock& clock) : lifetime_(lifetime), clock_(clock) {}

std::optional<std::string> AuthCache::user(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    // Expiry is strict: at exactly `until` the entry counts as stale and is erased here.
    if (clock_.steadyNow() < it->second.until) return it->second.user;
    entries_.erase(it);
    return std::nullopt;
}

void AuthCache::remember(const std::string& token, std::string user) {
    // A zero or negative lifetime stores nothing, so user() never finds a token.
    if (lifetime_.count() <= 0) return;
    std::lock_guard lock(mutex_);
    auto now = clock_.steadyNow();
    // When full, expired entries go first; if all 256 are still live, the whole map is dropped and
    // then holds only the new token.
    if (entries_.size() >= kMaxEntries) {
        std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
        if (entries_.size() >= kMaxEntries) entries_.clear();
    }
    entries_[token] = Entry{now + lifetime_, std::move(user)};
}

void AuthCache::forget(const std::string& token) {
    std::lock_guard lock(mutex_);
    entries_.erase(token);
}

std::string loginCookie(std::string_view token, std::chrono::system_clock::time_point now) {
    return std::string(rivoCookieName) + "=" + std::string(token) +
           "; Path=/; Expires=" + httpDate(now + std::chrono::hours(24)) + "; HttpOnly; SameSite=Lax";
}

std::string deletedCookie(std::chrono::system_clock::time_point now) {
    return std::string(rivoCookieName) + "=; Expires=" + httpDate(now - std::chrono::hours(1));
}

bool checkAuthentication(AuthDeps& deps, WebResponse& response, const WebRequest& request, std::string* user) {
    auto token = request.cookie(rivoCookieName);
    if (!token) {
        log::debug("Error getting session cookie", {{"err", "http: named cookie not present"}});
        return false;
    }
    // The prefix test comes before the cache, so a token cached before the hardware id changed is
    // no longer honoured.
    bool valid = tokenOfThisServer(deps, *token);
    if (valid) {
        if (auto known = deps.cache.user(*token)) {
            if (user) *user = std::move(*known);
            return true;
        }
    }
    nx::Session session;
    if (valid) {
        // A cache miss costs two Nx requests: the session lookup, then the administrator check.
        session = deps.nx.SessionDetails(*token);
        valid = !session.Username.empty() && deps.nx.IsAdmin(session.Username);
    }
    if (valid) {
        if (user) *user = session.Username;
        deps.cache.remember(*token, std::move(session.Username));
        return true;
    }
    log::debug("Cookie is invalid");
    deps.cache.forget(*token);
    deleteCookie(response);
    return false;
}

bool loginPageAuthentication(AuthDeps& deps, WebResponse& response, const WebRequest& request, bool routerFlag) {
    bool flag = routerFlag;
    if (auto token = request.cookie(rivoCookieName)) {
        // A token of another server (the Nx server's id changed) opens no page, so the login
        // page must not take it either, or the operator could not log in again.
        nx::Session session = tokenOfThisServer(deps, *token) ? deps.nx.SessionDetails(*token) : nx::Session{};
        // A foreign token yields an empty session and lands in the else branch without any Nx
        // request.
        if (!session.Username.empty()) {
            flag = deps.nx.IsAdmin(session.Username);
            if (!flag) {
                log::info("User is not an NxAdmin");
                deleteCookie(response);
            }
        } else {
            log::info("Session token is invalid or user not found");
            flag = false;
        }
        // Any failed check drops the token from the cache, so it cannot pass checkAuthentication
        // from there.
        if (!flag) deps.cache.forget(*token);
    }
    log::info(flag ? "User is authenticated" : "User is not authenticated");
    return flag;
}

void handleLoginPost(AuthDeps& deps, WebResponse& response, const WebRequest& request) {
    auto form = parseForm(request);
    if (!form) {
        log::debug("Failed to parse login form");
        return;
    }
    auto field = [&](std::string_view key) {
        auto it = form->find(key);
        // A missing field becomes an empty string and is still passed to `login`.
        return it == form->end() ? std::string{} : it->second;
    };
    std::string token = deps.login(field("username"), field("password"));
    // An empty token or one with cookie-breaking characters deletes the cookie instead of setting
    // it.
    if (!token.empty() && isCookieValue(token))
        response.setCookie(rivoCookieName, loginCookie(token, Clock::system().wallNow()));
    else
        deleteCookie(response);
    response.redirect("/login.html");
}

void handleLogoutGet(AuthDeps& deps, WebResponse& response, const WebRequest& request) {
    // Forgetting the token stops the cache from vouching for it for the rest of its lifetime.
    if (auto token = request.cookie(rivoCookieName)) deps.cache.forget(*token);
    deleteCookie(response);
    response.redirect("/index.html");
}

}  // namespace rivo::web
