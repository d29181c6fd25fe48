/*
 * Checks the web router: which named handler each method and target reaches, which status
 * anonymous and logged-in requesters get, and that the login, cross-site, loopback-callback and
 * host-name checks run before any handler. Most tests build a Fixture and replace a handler
 * through install with a lambda that only records being reached, so the outcome shows whether the
 * router let the request through. Percent escapes are decoded before matching, so many cases spell
 * the same path or key in escaped form. chooseView and apiGetAction let a test compare the
 * router's access decision with the handler's own reading of the query.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "web/handlers.h"
#include "web/views.h"
#include "web/web_fixture.h"

namespace rivo::web {
namespace {

// A bare "showThumbnails" key reaches the passwords page while "showThumbnails=1" falls through to
// the static handler, so query keys must match exactly. "/%68istory.html" is decoded to the
// history page, while a trailing slash or a "/css/../" prefix does not match and falls through. A
// POST under a leading directory still reaches timers, and PUT or HEAD find no route.
TEST(Router, TablesPickTheHandlerOfTheFirstMatchingRow) {
    struct Case {
        const char* method;
        const char* target;
        const char* handler;  // "" for no route (501/405)
    };
    const Case cases[] = {
        {"GET", "/api/v1/?timelapseSnapshotImage&id=x", "handleTimelapseSnapshotImageGetFast"},
        {"GET", "/api/v1/?thumbnail=abc", "handleAPIV1Get"},
        {"GET", "/api/v1/x?eventrules&enable&id=g", "handleAPIV1Get"},
        {"GET", "/servers.html", "handleServersGet"},
        {"GET", "/passwords.html", "handlePasswordsGet"},
        {"GET", "/passwords.html?showThumbnails", "handlePasswordsGet"},
        {"GET", "/passwords.html?showThumbnails=1", "handleStaticHTMLGet"},
        {"GET", "/profiles.html?edit&name=a", "handleProfilesGet"},
        {"GET", "/timers.html", "handleTimersGet"},
        {"GET", "/user-roster.html?delete=x", "handleUserRosterGet"},
        {"GET", "/schedule.html?new", "handleScheduleGet"},
        {"GET", "/timer-status.html", "handleTimerStatusGet"},
        {"GET", "/logging-config.html", "handleLoggingConfig"},
        {"GET", "/schedule-status.html", "handleScheduleStatusGet"},
        {"GET", "/status.html", "handleStatusGet"},
        {"GET", "/status.html?x", "handleStaticHTMLGet"},
        {"GET", "/login.html", "handleLoginGet"},
        {"GET", "/login.html?login", "handleLoginGet"},
        {"GET", "/login.html?logout", "handleLogoutGet"},
        {"GET", "/lists.html", "handleListsGet"},
        {"GET", "/timelapse.html?edit", "handleTimelapseGet"},
        {"GET", "/timelapse-gallery.html?id=a", "handleTimelapseGalleryGet"},
        {"GET", "/", "handleIndexGet"},
        {"GET", "/index.html?x", "handleIndexGet"},
        {"GET", "/history.html", "handleHistoryGet"},
        {"GET", "/history.html?csv&source=page", "handleHistoryGet"},
        {"GET", "/%68istory.html?csv", "handleHistoryGet"},
        {"GET", "/history.html/", "handleStaticHTMLGet"},
        {"GET", "/about.html", "handleStaticHTMLGet"},
        {"GET", "/css/../status.html", "handleStaticHTMLGet"},
        {"GET", "/css/rivo.css", "handleStaticFileGet"},
        {"GET", "/%2e%2e/etc/passwd", "handleStaticFileGet"},
        {"GET", "/memory-stats.json", "handleStaticFileGet"},
        {"POST", "/profiles.html?delete", "handleProfilesPost"},
        {"POST", "/x/timers.html", "handleTimersPost"},
        {"POST", "/user-roster.html", "handleUserRosterPost"},
        {"POST", "/schedule.html", "handleSchedulePost"},
        {"POST", "/timelapse.html", "handleTimelapsePost"},
        {"POST", "/status.html", "handleStatusPost"},
        {"POST", "/logging-config.html", "handleLoggingConfig"},
        {"POST", "/login.html?login", "handleLoginPost"},
        {"POST", "/api/v1/?timelapseSnapshotDelete", "handleTimelapseSnapshotDeletePost"},
        {"POST", "/api/v1/?timelapseArchiveCreate", "handleTimelapseArchiveCreatePost"},
        {"POST", "/api/v1/?timelapseArchiveDelete", "handleTimelapseArchiveDeletePost"},
        {"POST", "/api/v1/?timelapseExportCreate", "handleTimelapseExportCreatePost"},
        {"POST", "/api/v1/?timelapseExportDelete", "handleTimelapseExportDeletePost"},
        {"POST", "/api/v1/?callback", "handleAPIV1Post"},
        {"POST", "/index.html", "postHandlerDebug"},
        {"PUT", "/status.html", ""},
        {"HEAD", "/", ""},
    };
    // One fixture serves every case, since route() only picks a row.
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Route* r = f.router->route(makeRequest(c.method, c.target));
        EXPECT_EQ(r ? r->name : "", c.handler);
    }
}

// anonymous and anonymousLocation are what a requester without a token gets; operatorStatus is
// what the admin token gets. Login-required pages send anonymous users to /login.html, while the
// API answers 401. Asset paths with "..", escaped dots or a double slash give 404, but a query
// after an asset is ignored. A GET or POST callback is open only from a loopback address and only
// without other API keys. Unknown methods give 501, and HEAD, OPTIONS and PATCH give 405.
TEST(Router, StatusesForAnonymousAndLoggedInRequesters) {
    struct Case {
        const char* method;
        const char* target;
        const char* remote;
        int anonymous;
        const char* anonymousLocation;
        int operatorStatus;
    };
    const Case cases[] = {
        {"GET", "/", "127.0.0.1", 200, "", 200},
        {"GET", "/about.html", "127.0.0.1", 200, "", 200},
        {"GET", "/index.html?x", "127.0.0.1", 200, "", 200},
        {"GET", "/history.html", "127.0.0.1", 302, "/login.html", 500},
        {"GET", "/history.html?csv", "127.0.0.1", 302, "/login.html", 500},
        {"GET", "/%68istory.html?%63sv", "127.0.0.1", 302, "/login.html", 500},
        {"GET", "/history.html/", "127.0.0.1", 500, "", 500},
        {"GET", "/about.html?x=1", "127.0.0.1", 500, "", 500},
        {"GET", "/status.html?x", "127.0.0.1", 500, "", 500},
        {"GET", "/layout.html", "127.0.0.1", 500, "", 500},
        {"GET", "/partials/recent-actions.html", "127.0.0.1", 500, "", 500},
        {"GET", "/nothing.html", "127.0.0.1", 500, "", 500},
        {"GET", "/servers.html", "127.0.0.1", 200, "", 200},
        {"GET", "/passwords.html", "127.0.0.1", 200, "", 200},
        {"GET", "/profiles.html", "127.0.0.1", 500, "", 500},
        {"GET", "/profiles.html?delete&id=g", "127.0.0.1", 302, "/login.html", 500},
        {"GET", "/timelapse.html?delete=x", "127.0.0.1", 302, "/login.html", 500},
        {"GET", "/timer-status.html?delete", "127.0.0.1", 500, "", 500},
        {"GET", "/login.html", "127.0.0.1", 200, "", 200},
        {"GET", "/login.html?logout", "127.0.0.1", 302, "/index.html", 302},
        {"GET", "/css/rivo.css", "127.0.0.1", 200, "", 200},
        {"GET", "/css/nothing.css", "127.0.0.1", 404, "", 404},
        {"GET", "/css/../css/rivo.css", "127.0.0.1", 404, "", 404},
        {"GET", "/css/%2e%2e/css/rivo.css", "127.0.0.1", 404, "", 404},
        {"GET", "/css//rivo.css", "127.0.0.1", 404, "", 404},
        {"GET", "/css/rivo.css?v=2", "127.0.0.1", 200, "", 200},
        {"GET", "/css/fonts/bootstrap-icons.woff2?dd67030699838ea613ee6dbda90effa6", "127.0.0.1", 200, "", 200},
        {"GET", "/css/nothing?.css", "127.0.0.1", 404, "", 404},
        {"GET", "/css/..%2fcss/rivo.css", "127.0.0.1", 404, "", 404},
        {"GET", "/api/v1/?thumbnail=c1", "127.0.0.1", 401, "", 200},
        {"GET", "/api/v1/", "127.0.0.1", 401, "", 200},
        {"GET", "/api/v1/?callback", "127.0.0.1", 200, "", 200},
        {"GET", "/api/v1/?callback", "10.0.0.7", 401, "", 200},
        {"GET", "/api/v1/?thumbnail=c1&callback", "127.0.0.1", 401, "", 200},
        {"GET", "/api/v1/?timelapseArchiveList", "10.0.0.7", 200, "", 200},
        {"GET", "/api/v1/?timelapseSnapshotImage", "10.0.0.7", 500, "", 500},
        {"POST", "/api/v1/?callback", "127.0.0.1", 200, "", 200},
        {"POST", "/api/v1/?callback", "::ffff:127.0.0.1", 200, "", 200},
        {"POST", "/api/v1/?callback", "10.0.0.7", 401, "", 200},
        {"POST", "/api/v1/?anything", "127.0.0.1", 401, "", 200},
        {"POST", "/api/v1/?timelapseExportDelete", "10.0.0.7", 500, "", 500},
        {"POST", "/profiles.html", "127.0.0.1", 302, "/login.html", 500},
        {"POST", "/timelapse.html", "127.0.0.1", 302, "/login.html", 500},
        {"POST", "/logging-config.html", "127.0.0.1", 302, "/login.html", 500},
        {"POST", "/status.html", "127.0.0.1", 500, "", 500},
        {"POST", "/index.html", "127.0.0.1", 200, "", 200},
        {"PUT", "/status.html", "127.0.0.1", 501, "", 501},
        {"DELETE", "/", "127.0.0.1", 501, "", 501},
        {"HEAD", "/", "127.0.0.1", 405, "", 405},
        {"OPTIONS", "/", "127.0.0.1", 405, "", 405},
        {"PATCH", "/status.html", "127.0.0.1", 405, "", 405},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + c.remote);
        WebResponse anon = f.send(c.method, c.target, "", c.remote);
        EXPECT_EQ(anon.status, c.anonymous);
        EXPECT_EQ(anon.header("Location"), c.anonymousLocation);
        WebResponse op = f.send(c.method, c.target, kAdminToken, c.remote);
        EXPECT_EQ(op.status, c.operatorStatus);
        // Error answers to anonymous requests carry no body.
        if (anon.status == 500 || anon.status == 401 || anon.status >= 404) {
            EXPECT_EQ(anon.body, "");
        }
    }
}

// Neither an anonymous request nor one with the non-admin user token reaches the handler; both are
// redirected. Installing an unknown handler name throws, so a misspelt route name fails at once.
TEST(Router, RefusedRequestsReachNoHandler) {
    Fixture f;
    bool reached = false;
    f.router->install("handleProfilesPost", [&](RequestContext&) { reached = true; });
    EXPECT_EQ(f.send("POST", "/profiles.html").status, 302);
    EXPECT_FALSE(reached);
    EXPECT_EQ(f.send("POST", "/profiles.html", kUserToken).status, 302);
    EXPECT_FALSE(reached);
    f.send("POST", "/profiles.html", kAdminToken);
    EXPECT_TRUE(reached);
    EXPECT_THROW(f.router->install("noSuchHandler", [](RequestContext&) {}), std::logic_error);
}

// Every spelling of a query that a page or the API could read as a delete view or a state
// changing action is judged by the access rule: without login it is refused, or the view or
// action that runs is a harmless one.
TEST(Router, NoSpellingReachesADeleteViewWithoutLogin) {
    // pages and handlers are parallel arrays, matched by index.
    const char* pages[] = {"/profiles.html", "/timers.html",    "/user-roster.html",
                           "/schedule.html", "/timelapse.html", "/timelapse-gallery.html"};
    const char* handlers[] = {"handleProfilesGet", "handleTimersGet",    "handleUserRosterGet",
                              "handleScheduleGet", "handleTimelapseGet", "handleTimelapseGalleryGet"};
    struct Case {
        const char* query;
        bool deletes;  // whether the page would run its delete view
    };
    // deletes records what chooseView decides. "%64elete" decodes to delete, but case differs in
    // "DELETE", "delete+" decodes to "delete " with a space, "%26" stays inside a value, and
    // "%2564elete" decodes only once. "#" is not a fragment: in "?id=X#&%64elete" it ends the id
    // value, while "%64elete#" is a different key. new and edit win over delete.
    const Case cases[] = {
        {"?delete&profile_name=X&id=X", true},
        {"?%64elete&profile_name=X&id=X", true},
        {"?%64%65%6c%65%74%65&id=X", true},
        {"?profile_name=X&%64elete", true},
        {"?%64elete=Delete&id=X", true},
        {"?delete&delete&id=X", true},
        {"?=&delete&id=X", true},
        {"?&&%64elete=&id=X", true},
        {"?x=%zz&%64elete&id=X", true},
        {"?DELETE&id=X", false},
        {"?Delete&id=X", false},
        {"?delete+&id=X", false},
        {"?%64elete+&id=X", false},
        {"?id=a%26%64elete", false},
        {"?id=X&%64elete#", false},
        {"?id=X#&%64elete", true},
        {"?%2564elete&id=X", false},
        {"?new&%64elete&id=X", false},
        {"?edit&name=X&%64elete", false},
    };
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        for (const auto& c : cases) {
            std::string target = std::string(pages[i]) + c.query;
            SCOPED_TRACE(target);
            // A fresh fixture per case keeps earlier installed lambdas out of the run.
            Fixture f;
            std::optional<View> reached;
            f.router->install(handlers[i], [&](RequestContext& ctx) { reached = chooseView(ctx.request); });
            // Guards the table itself: if chooseView's reading changes, the flag must change with
            // it.
            ASSERT_EQ(chooseView(makeRequest("GET", target)) == View::Delete, c.deletes);
            WebResponse anon = f.send("GET", target);
            // Either the handler ran a view other than delete, or the router stopped the request
            // with a login redirect.
            if (reached) {
                EXPECT_NE(*reached, View::Delete);
            } else {
                EXPECT_EQ(anon.status, 302);
                EXPECT_EQ(anon.header("Location"), "/login.html");
            }
            // Any spelling that reads as delete must be stopped before the handler.
            if (c.deletes) {
                EXPECT_FALSE(reached.has_value());
            }
            reached.reset();
            // With the admin token every target reaches the handler.
            f.send("GET", target, kAdminToken);
            EXPECT_TRUE(reached.has_value());
        }
    }
}

TEST(Router, NoSpellingReachesAnApiActionWithoutLogin) {
    // Mixes state-changing API actions with escaped keys, a leading callback, open keys such as
    // timelapseArchiveList or thumbnail, and a path with "x/../".
    const char* targets[] = {
        "/api/v1/?eventrules&enable&id=g",           "/api/v1/?%65ventrules&enable&id=g",
        "/api/v1/?callback&eventrules&enable&id=g",  "/api/v1/?timelapseArchiveList&eventrules&enable&id=g",
        "/api/v1/?callback&timers&enable&id=t",      "/api/v1/?callback&%74imer&counter=1&ruleId=g",
        "/api/v1/?callback&schedule&enable&id=s",    "/api/v1/?callback&userroster&apply&id=r",
        "/api/v1/x/../?callback&timers&create&id=t", "/api/v1/?thumbnail&eventrules&enable&id=g",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        Fixture f;
        std::string reached;
        f.router->install("handleAPIV1Get",
                          [&](RequestContext& ctx) { reached = std::string(apiGetAction(ctx.request)); });
        WebResponse anon = f.send("GET", target);
        // A request is either refused with 401 or reaches only an action that changes no state.
        if (reached.empty()) {
            EXPECT_EQ(anon.status, 401);
        } else {
            EXPECT_FALSE(apiGetActionChangesState(reached)) << reached;
        }
    }
}

// Requests that change state, sent by a browser from a page of another site (another port of
// the same host is another origin too), change nothing; the same requests from Rivo's own
// pages, typed addresses and scripts go through.
TEST(Router, StateChangingRequestsFromOtherSitesAreRefused) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const Headers crossSite = {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}};
    const Headers otherPort = {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:9999"}};
    const Headers rebindName = {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://rebind.localhost:9999"}};
    const Headers otherOriginOnly = {{"Origin", "http://127.0.0.1:9999"}};
    const Headers nullOrigin = {{"Origin", "null"}};
    const Headers sameOrigin = {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8080"}};
    const Headers typed = {{"Sec-Fetch-Site", "none"}};
    const Headers ownOriginOnly = {{"Origin", "http://127.0.0.1:8080"}};
    struct Case {
        const char* method;
        const char* target;
        const char* handler;
        Headers headers;
        bool reached;
    };
    // Refusal is triggered by a cross-site Sec-Fetch-Site, matched without regard to case, or by a
    // foreign or "null" Origin; a request with no such headers, as a script sends, goes through.
    // GET deletes, state-changing API actions and logout are refused the same way.
    const Case cases[] = {
        {"POST", "/profiles.html", "handleProfilesPost", crossSite, false},
        {"POST", "/profiles.html", "handleProfilesPost", otherPort, false},
        {"POST", "/profiles.html", "handleProfilesPost", rebindName, false},
        {"POST", "/profiles.html", "handleProfilesPost", otherOriginOnly, false},
        {"POST", "/profiles.html", "handleProfilesPost", nullOrigin, false},
        {"POST", "/profiles.html", "handleProfilesPost", {{"Sec-Fetch-Site", "CROSS-SITE"}}, false},
        {"POST", "/profiles.html", "handleProfilesPost", sameOrigin, true},
        {"POST", "/profiles.html", "handleProfilesPost", ownOriginOnly, true},
        {"POST", "/profiles.html", "handleProfilesPost", {}, true},
        {"POST", "/schedule.html", "handleSchedulePost", crossSite, false},
        {"POST", "/status.html", "handleStatusPost", crossSite, false},
        {"POST", "/logging-config.html", "handleLoggingConfig", otherPort, false},
        {"POST", "/login.html", "handleLoginPost", crossSite, false},
        {"POST", "/api/v1/?callback", "handleAPIV1Post", crossSite, false},
        {"POST", "/api/v1/?timelapseSnapshotDelete", "handleTimelapseSnapshotDeletePost", otherPort, false},
        {"POST", "/api/v1/?timelapseArchiveCreate", "handleTimelapseArchiveCreatePost", crossSite, false},
        {"POST", "/api/v1/?timelapseArchiveDelete", "handleTimelapseArchiveDeletePost", otherPort, false},
        {"POST", "/api/v1/?timelapseExportCreate", "handleTimelapseExportCreatePost", nullOrigin, false},
        {"POST", "/api/v1/?timelapseExportDelete", "handleTimelapseExportDeletePost", crossSite, false},
        {"POST", "/api/v1/?timelapseExportCreate", "handleTimelapseExportCreatePost", sameOrigin, true},
        {"GET", "/profiles.html?%64elete&profile_name=X", "handleProfilesGet", crossSite, false},
        {"GET", "/timers.html?delete&id=X", "handleTimersGet", otherPort, false},
        {"GET", "/schedule.html?delete&id=X", "handleScheduleGet", otherOriginOnly, false},
        {"GET", "/schedule.html?delete&id=X", "handleScheduleGet", typed, true},
        {"GET", "/schedule.html?delete&id=X", "handleScheduleGet", sameOrigin, true},
        {"GET", "/api/v1/?eventrules&enable&id=g", "handleAPIV1Get", crossSite, false},
        {"GET", "/api/v1/?timers&enable&id=t", "handleAPIV1Get", otherPort, false},
        {"GET", "/api/v1/?timer&counter=5&ruleId=g", "handleAPIV1Get", crossSite, false},
        {"GET", "/api/v1/?schedule&enable&id=s", "handleAPIV1Get", crossSite, false},
        {"GET", "/api/v1/?eventrules&enable&id=g", "handleAPIV1Get", sameOrigin, true},
        {"GET", "/login.html?logout", "handleLogoutGet", crossSite, false},
        {"GET", "/login.html?logout", "handleLogoutGet", sameOrigin, true},
        // Reads stay open to links from anywhere.
        {"GET", "/profiles.html?edit&name=X", "handleProfilesGet", crossSite, true},
        {"GET", "/api/v1/?thumbnail=c1", "handleAPIV1Get", crossSite, true},
        {"GET", "/status.html", "handleStatusGet", crossSite, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " +
                     (c.headers.empty() ? std::string("(no headers)") : c.headers.front().second));
        Fixture f;
        bool reached = false;
        f.router->install(c.handler, [&](RequestContext&) { reached = true; });
        // Every request carries the admin token and comes from loopback, so a refusal can only
        // come from the cross-site check.
        WebResponse answer = f.send(c.method, c.target, kAdminToken, "127.0.0.1", c.headers);
        EXPECT_EQ(reached, c.reached);
        if (!c.reached) {
            EXPECT_EQ(answer.status, 403);
            // A refused request sends nothing to Nx.
            EXPECT_EQ(f.nx.requests, 0);
        }
    }
}

// The Nx server calls back without login; a browser on this host, or a page whose host name
// was rebound to 127.0.0.1, must log in like everyone else.
TEST(Router, OnlyADirectLoopbackCallReachesTheCallbackWithoutLogin) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* remote;
        Headers headers;
        bool reached;
    };
    // Host names and header names compare without regard to case, and an IPv4-mapped loopback
    // address counts as loopback. A non-loopback remote, a host that is not a literal loopback,
    // another port or a missing port is refused, and so is any request carrying Origin or
    // Sec-Fetch-* headers, which only browsers send.
    const Case cases[] = {
        {"127.0.0.1", {{"Host", "127.0.0.1:8080"}}, true},
        {"127.0.0.1", {{"host", "LOCALHOST:8080"}}, true},
        {"::1", {{"Host", "[::1]:8080"}}, true},
        {"::ffff:127.0.0.1", {{"Host", "127.0.0.1:8080"}, {"Content-Type", "application/json"}}, true},
        {"10.0.0.7", {{"Host", "127.0.0.1:8080"}}, false},
        {"127.0.0.1", {{"Host", "rebind.localhost:8080"}}, false},
        {"127.0.0.1", {{"Host", "evil.example:8080"}}, false},
        {"127.0.0.1", {{"Host", "127.0.0.1:9999"}}, false},
        {"127.0.0.1", {{"Host", "127.0.0.1"}}, false},
        {"127.0.0.1", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, false},
        {"127.0.0.1", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false},
        {"127.0.0.1", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Mode", "no-cors"}}, false},
        {"127.0.0.1", {{"Host", "127.0.0.1:8080"}, {"sec-fetch-site", "same-origin"}}, false},
    };
    for (const auto& c : cases) {
        for (const char* method : {"POST", "GET"}) {
            // Every case has at least one header, so back() is always valid.
            SCOPED_TRACE(std::string(method) + " from " + c.remote + " " + c.headers.back().first + ": " +
                         c.headers.back().second);
            Fixture f;
            bool reached = false;
            f.router->install(std::string(method) == "POST" ? "handleAPIV1Post" : "handleAPIV1Get",
                              [&](RequestContext&) { reached = true; });
            WebRequest r = f.request(method, "/api/v1/?callback", "", c.remote);
            // Replacing the headers wholesale keeps any the fixture added out of the test.
            r.headers = c.headers;
            WebResponse answer = f.router->handle(r);
            EXPECT_EQ(reached, c.reached);
            if (!c.reached) {
                // The refusal is 401 or 403 depending on which check stops the request.
                EXPECT_TRUE(answer.status == 401 || answer.status == 403) << answer.status;
            }
        }
    }
}

// An anonymous POST to /status.html is accepted only when Host is a literal address or localhost,
// including a LAN address; names that could resolve elsewhere get 403, while the admin token
// always gets through.
TEST(Router, FirstInstallationFormIsNotTakenFromARebindableHostName) {
    struct Case {
        const char* host;
        bool reached;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true},         {"localhost:8080", true},         {"[::1]:8080", true},
        {"192.168.1.20:8080", true},      {"rebind.localhost:8080", false}, {"evil.example:8080", false},
        {"127.0.0.1.nip.io:8080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Fixture f;
        bool reached = false;
        f.router->install("handleStatusPost", [&](RequestContext&) { reached = true; });
        WebResponse anon = f.send("POST", "/status.html", "", "127.0.0.1", {{"Host", c.host}});
        EXPECT_EQ(reached, c.reached);
        if (!c.reached) {
            EXPECT_EQ(anon.status, 403);
        }
        reached = false;
        f.send("POST", "/status.html", kAdminToken, "127.0.0.1", {{"Host", c.host}});
        EXPECT_TRUE(reached);
    }
}

TEST(Router, ThumbnailAnswersThePictureOfTheNamedCamera) {
    Fixture f;
    // The thumbnail id is decoded to "{cam 1}" and the unrelated x=y is ignored.
    WebResponse r = f.send("GET", "/api/v1/?thumbnail=%7Bcam%201%7D&x=y", kAdminToken);
    EXPECT_EQ(r.status, 200);
    // The fake's body is passed through with the image/jpeg;base64 type.
    EXPECT_EQ(r.contentType, "image/jpeg;base64");
    EXPECT_EQ(r.body, "JPEGBYTES");
    EXPECT_EQ(f.nx.thumbnailIds, std::vector<std::string>{"{cam 1}"});
}

TEST(Router, AssetsCarryTheTypeOfTheirExtension) {
    struct Case {
        const char* target;
        const char* type;
    };
    // The content type follows the file extension; scripts and stylesheets add charset=utf-8.
    const Case cases[] = {
        {"/css/bootstrap.min.css", "text/css; charset=utf-8"},
        {"/css/bootstrap-icons.css", "text/css; charset=utf-8"},
        {"/css/rivo.css", "text/css; charset=utf-8"},
        {"/js/bootstrap.bundle.min.js", "text/javascript; charset=utf-8"},
        {"/js/rivo_script.js", "text/javascript; charset=utf-8"},
        {"/css/fonts/bootstrap-icons.woff", "font/woff"},
        {"/css/fonts/bootstrap-icons.woff2", "font/woff2"},
        {"/img/favicon.ico", "image/x-icon"},
        {"/img/Rivo_logo_white.svg", "image/svg+xml"},
        {"/img/Rivo_API_logo.png", "image/png"},
        {"/img/Rivo_Dynamite.png", "image/png"},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        WebResponse r = f.send("GET", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, c.type);
        EXPECT_FALSE(r.body.empty());
    }
    // The served stylesheets are the bundled Bootstrap copies, checked by their header text.
    EXPECT_NE(f.send("GET", "/css/bootstrap.min.css").body.find("Bootstrap  v5.3.2"), std::string::npos);
    EXPECT_NE(f.send("GET", "/css/bootstrap-icons.css").body.find("Bootstrap Icons v1.11.1"), std::string::npos);
}

// POST /index.html matches postHandlerDebug, which answers 200 with an empty body and logs the
// request. Plain headers appear in the log, but the Cookie and Authorization values do not, and
// the body is logged only as its length: 3 bytes for "a=1".
TEST(Router, PostWithoutRowIsLoggedWithoutSecrets) {
    Fixture f;
    testing::LogCapture logs;
    WebRequest r = makeRequest("POST", "/index.html");
    r.body = "a=1";
    r.headers = {{"Cookie", "rivo-runtime-guid=SECRET1"}, {"Authorization", "Bearer SECRET2"}, {"X-Test", "t"}};
    WebResponse answer = f.router->handle(r);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(logs.contains("POST handler debug"));
    EXPECT_TRUE(logs.contains("X-Test: t"));
    EXPECT_TRUE(logs.contains("bodyBytes=3"));
    EXPECT_FALSE(logs.contains("a=1"));
    EXPECT_FALSE(logs.contains("SECRET"));
    EXPECT_TRUE(logs.contains("msg=\"Request received\" uri=/index.html"));
}

}  // namespace
}  // namespace rivo::web
