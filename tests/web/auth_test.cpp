/*
 * Tests the web layer's login handling through a router fixture backed by a fake Nx server that
 * counts its requests. Covered: cookies refused by shape alone, acceptance of administrator
 * sessions only, a cache that spares the server until it expires or the user logs out, the exact
 * login and deletion cookie text, the POSTed login form, the login page's states and logs, logout,
 * query and cookie parsing, and loopback detection.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"
#include "web/web_fixture.h"

namespace rivo::web {
namespace {

TEST(Auth, CookieOfTheWrongShapeFailsWithoutAskingTheNxServer) {
    // Accepted tokens look like "vms-", hexadecimal, a dash and a suffix. A wrong prefix case, a
    // non-hex middle, a missing suffix, markup or an empty value are refused without any Nx
    // request.
    const char* cookies[] = {
        "abc",
        "vms-other-ADMINTOKEN",
        "vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a",
        "VMS-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-ADMINTOKEN",
        "\"><script>alert(1)</script>",
        "",
    };
    for (const char* cookie : cookies) {
        SCOPED_TRACE(cookie);
        Fixture f;
        WebRequest r = makeRequest("GET", "/about.html");
        r.cookieHeader = std::string("rivo-runtime-guid=") + cookie;
        WebResponse answer = f.router->handle(r);
        EXPECT_EQ(f.nx.requests, 0);
        // The page is still served, with a login link, and the bad cookie is deleted.
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find("/login.html?login"), std::string::npos);
        EXPECT_TRUE(answer.header("Set-Cookie").starts_with("rivo-runtime-guid=; Expires="));
    }
}

TEST(Auth, OnlyALiveSessionOfAnAdministratorLogsIn) {
    struct Case {
        const char* token;
        bool loggedIn;
    };
    // A live token of a non-administrator, an unknown suffix and a path-like suffix all fail the
    // check, get their cookie deleted and log "Cookie is invalid".
    const Case cases[] = {
        {kAdminToken, true},
        {kUserToken, false},
        {"vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-UNKNOWN", false},
        {"vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-../../users", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        Fixture f;
        testing::LogCapture logs;
        WebResponse answer = f.send("GET", "/index.html", c.token);
        EXPECT_EQ(answer.body.find("/login.html?logout") != std::string::npos, c.loggedIn);
        EXPECT_EQ(answer.header("Set-Cookie").empty(), c.loggedIn);
        EXPECT_EQ(logs.contains("Cookie is invalid"), !c.loggedIn);
    }
}

// With no cookie at all, only a log line is written and the Nx server is not asked.
TEST(Auth, NoCookieIsLoggedAndNotChecked) {
    Fixture f;
    testing::LogCapture logs;
    f.send("GET", "/index.html");
    EXPECT_TRUE(logs.contains("Error getting session cookie"));
    EXPECT_EQ(f.nx.requests, 0);
}

TEST(Auth, CacheSparesTheNxServerUntilItExpiresOrTheUserLogsOut) {
    Fixture f;
    // One session check costs two Nx requests; the next two pages are answered from the cache.
    f.send("GET", "/index.html", kAdminToken);
    EXPECT_EQ(f.nx.requests, 2);
    f.send("GET", "/css/rivo.css", kAdminToken);
    f.send("GET", "/about.html", kAdminToken);
    EXPECT_EQ(f.nx.requests, 2);

    // Five seconds is past the fixture's cache lifetime, so the check runs again and adds two more
    // requests.
    f.clock.advance(std::chrono::seconds(5));
    f.send("GET", "/index.html", kAdminToken);
    EXPECT_EQ(f.nx.requests, 4);

    f.send("GET", "/login.html?logout", kAdminToken);  // checks once more, then forgets
    int before = f.nx.requests;
    f.send("GET", "/index.html", kAdminToken);
    // Logout removed the token from the cache, so the next page checks again from scratch.
    EXPECT_EQ(f.nx.requests, before + 2);
}

TEST(Auth, CacheForgetsATokenWhoseCheckFails) {
    Fixture f;
    f.send("GET", "/index.html", kAdminToken);
    f.nx.admins.clear();  // the user lost the administrator right
    // The login page asks the Nx server itself, finds no administrator and forgets the token.
    WebResponse login = f.send("GET", "/login.html", kAdminToken);
    EXPECT_TRUE(login.header("Set-Cookie").starts_with("rivo-runtime-guid=; Expires="));
    WebResponse page = f.send("GET", "/index.html", kAdminToken);
    EXPECT_EQ(page.body.find("/login.html?logout"), std::string::npos);
}

TEST(Auth, WithoutCacheEveryRequestAsksTheNxServer) {
    // A zero lifetime disables caching: each of the two pages costs two requests, four in all.
    Fixture f(std::chrono::milliseconds(0));
    f.send("GET", "/index.html", kAdminToken);
    f.send("GET", "/index.html", kAdminToken);
    EXPECT_EQ(f.nx.requests, 4);
}

TEST(Auth, LoginCookieIsHttpOnlySameSiteLaxForADayOnTheWholeSite) {
    auto t = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
    // The login cookie expires 24 hours after `t`, 15 Nov 22:13:20, and covers Path=/.
    EXPECT_EQ(loginCookie("vms-a-b", t),
              "rivo-runtime-guid=vms-a-b; Path=/; Expires=Wed, 15 Nov 2023 22:13:20 GMT; HttpOnly; SameSite=Lax");
    // The deletion cookie's Expires is one hour before `t`, 21:13:20 instead of 22:13:20, so the
    // browser drops it at once.
    EXPECT_EQ(deletedCookie(t), "rivo-runtime-guid=; Expires=Tue, 14 Nov 2023 21:13:20 GMT");
}

TEST(Auth, LoginFormSetsTheCookieAndRedirects) {
    struct Case {
        const char* contentType;
        std::string body;
        int status;
        const char* location;
        bool cookieSet;
        int loginCalls;
    };
    // A charset parameter and the field order do not matter. A bad password or an empty form still
    // redirect after one login attempt, but delete the cookie. A bad percent escape, a body over
    // kMaxFormBytes or a non-form content type get 200 without any login attempt.
    const Case cases[] = {
        {"application/x-www-form-urlencoded", "username=admin&password=good", 302, "/login.html", true, 1},
        {"application/x-www-form-urlencoded; charset=UTF-8", "password=good&username=admin", 302, "/login.html", true,
         1},
        {"application/x-www-form-urlencoded", "username=admin&password=bad", 302, "/login.html", false, 1},
        {"application/x-www-form-urlencoded", "", 302, "/login.html", false, 1},
        {"application/x-www-form-urlencoded", "username=%zz&password=good", 200, "", false, 0},
        {"application/x-www-form-urlencoded", "username=admin&password=" + std::string(kMaxFormBytes, 'x'), 200, "",
         false, 0},
        {"text/plain", "username=admin&password=good", 200, "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60) + " as " + c.contentType);
        Fixture f;
        WebRequest r = makeRequest("POST", "/login.html");
        r.contentType = c.contentType;
        r.body = c.body;
        WebResponse answer = f.router->handle(r);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Location"), c.location);
        // No answer to the POST carries a body, redirect or not.
        EXPECT_EQ(answer.body, "");
        std::string cookie = answer.header("Set-Cookie");
        if (c.cookieSet) {
            EXPECT_TRUE(std::regex_match(cookie, std::regex("rivo-runtime-guid=vms-[0-9a-f]+-ADMINTOKEN; Path=/; "
                                                            "Expires=[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                            "\\d\\d:\\d\\d:\\d\\d GMT; HttpOnly; SameSite=Lax")))
                << cookie;
        } else if (c.status == 302) {
            EXPECT_TRUE(cookie.starts_with("rivo-runtime-guid=; Expires=")) << cookie;
        }
        EXPECT_EQ(f.logins.size(), static_cast<std::size_t>(c.loginCalls));
    }
}

TEST(Auth, LoginPageShowsTheFormOrTheLoggedInCard) {
    Fixture f;
    testing::LogCapture logs;
    WebResponse anon = f.send("GET", "/login.html?login");
    EXPECT_NE(anon.body.find("name=\"username\""), std::string::npos);
    EXPECT_NE(anon.body.find("name=\"password\""), std::string::npos);
    EXPECT_NE(anon.body.find("https://127.0.0.1:7001/"), std::string::npos);
    EXPECT_TRUE(logs.contains("User is not authenticated"));

    WebResponse admin = f.send("GET", "/login.html", kAdminToken);
    EXPECT_NE(admin.body.find("Logged In"), std::string::npos);
    EXPECT_EQ(admin.body.find("name=\"password\""), std::string::npos);
    EXPECT_TRUE(logs.contains("User is authenticated"));

    WebResponse user = f.send("GET", "/login.html", kUserToken);
    EXPECT_NE(user.body.find("name=\"password\""), std::string::npos);
    EXPECT_TRUE(logs.contains("User is not an NxAdmin"));

    f.send("GET", "/login.html", "vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-GONE");
    EXPECT_TRUE(logs.contains("Session token is invalid or user not found"));
}

// After the Nx server's id changed, a token of the former server opens no page; the login page
// shows its form for it too, so the operator can log in again.
TEST(Auth, LoginPageOffersTheFormForATokenOfAnotherServer) {
    Fixture f;
    // Setting a different HardwareID is enough to make kAdminToken refused without any Nx request.
    f.settings.createSetting("HardwareID", "0d9b7c1e-2f3a-4b5c-8d6e-7f8091a2b3c4");
    WebResponse page = f.send("GET", "/login.html", kAdminToken);
    EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
    EXPECT_EQ(page.body.find("Logged In"), std::string::npos);
    EXPECT_TRUE(page.header("Set-Cookie").starts_with("rivo-runtime-guid=; Expires="));
    EXPECT_EQ(f.nx.requests, 0);
}

// Logout always redirects home with a deletion cookie.
TEST(Auth, LogoutDeletesTheCookieAndGoesHome) {
    Fixture f;
    WebResponse answer = f.send("GET", "/login.html?logout", kAdminToken);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("Location"), "/index.html");
    EXPECT_TRUE(answer.header("Set-Cookie").starts_with("rivo-runtime-guid=; Expires="));
}

TEST(Http, RequestParsing) {
    // The path is percent-decoded while `target` stays raw. The first "x" wins, "+" becomes a
    // space in keys and values, and a key whose value has a bad escape is dropped.
    WebRequest r = makeRequest("GET", "/a%20b/c?x=1&y=%3Cz%3E&flag&bad=%zz&x=2&+k=v+w");
    EXPECT_EQ(r.path, "/a b/c");
    EXPECT_EQ(r.target, "/a%20b/c?x=1&y=%3Cz%3E&flag&bad=%zz&x=2&+k=v+w");
    EXPECT_EQ(r.queryValue("x"), "1");
    EXPECT_EQ(r.queryValue("y"), "<z>");
    EXPECT_TRUE(r.hasQueryKey("flag"));
    EXPECT_FALSE(r.hasQueryKey("bad"));
    EXPECT_EQ(r.queryValue(" k"), "v w");

    // Among repeated cookies the first is used, with its surrounding quotes stripped.
    r.cookieHeader = "a=1; rivo-runtime-guid=\"tok\"; rivo-runtime-guid=second";
    EXPECT_EQ(r.cookie("rivo-runtime-guid"), "tok");
    EXPECT_EQ(r.cookie("a"), "1");
    EXPECT_FALSE(r.cookie("b").has_value());
    // Spaces become %20 rather than "+", and "é" is escaped as its two UTF-8 bytes.
    EXPECT_EQ(queryEscape("{a b}&/é"), "%7Ba%20b%7D%26%2F%C3%A9");
}

TEST(Http, LoopbackAddresses) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {{"127.0.0.1", true},        {"127.1.2.3", true},        {"::1", true},
                          {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},        {"", false},
                          {"1127.0.0.1", false},      {"::ffff:10.0.0.1", false}, {"128.0.0.1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isLoopbackAddress(c.address), c.loopback);
    }
}

}  // namespace
}  // namespace rivo::web
