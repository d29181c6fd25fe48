#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "web/web_fixture.h"

namespace rivo::web {
namespace {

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
        {"GET", "/", "handleStaticHTMLGet"},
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
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const Route* r = f.router->route(makeRequest(c.method, c.target));
        EXPECT_EQ(r ? r->name : "", c.handler);
    }
}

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
        {"GET", "/api/v1/?timelapseSnapshotImage", "10.0.0.7", 200, "", 200},
        {"POST", "/api/v1/?callback", "127.0.0.1", 200, "", 200},
        {"POST", "/api/v1/?callback", "::ffff:127.0.0.1", 200, "", 200},
        {"POST", "/api/v1/?callback", "10.0.0.7", 401, "", 200},
        {"POST", "/api/v1/?anything", "127.0.0.1", 401, "", 200},
        {"POST", "/api/v1/?timelapseExportDelete", "10.0.0.7", 200, "", 200},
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
        if (anon.status == 500 || anon.status == 401 || anon.status >= 404) {
            EXPECT_EQ(anon.body, "");
        }
    }
}

TEST(Router, RefusedRequestsReachNoHandler) {
    Fixture f;
    bool reached = false;
    ASSERT_TRUE(f.router->setHandler("handleProfilesPost", [&](RequestContext&) { reached = true; }));
    EXPECT_EQ(f.send("POST", "/profiles.html").status, 302);
    EXPECT_FALSE(reached);
    EXPECT_EQ(f.send("POST", "/profiles.html", kUserToken).status, 302);
    EXPECT_FALSE(reached);
    f.send("POST", "/profiles.html", kAdminToken);
    EXPECT_TRUE(reached);
    EXPECT_FALSE(f.router->setHandler("noSuchHandler", [](RequestContext&) {}));
}

TEST(Router, ThumbnailAnswersThePictureOfTheNamedCamera) {
    Fixture f;
    WebResponse r = f.send("GET", "/api/v1/?thumbnail=%7Bcam%201%7D&x=y", kAdminToken);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "image/jpeg;base64");
    EXPECT_EQ(r.body, "JPEGBYTES");
    EXPECT_EQ(f.nx.thumbnailIds, std::vector<std::string>{"{cam 1}"});
}

TEST(Router, AssetsCarryTheTypeOfTheirExtension) {
    struct Case {
        const char* target;
        const char* type;
    };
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
    EXPECT_NE(f.send("GET", "/css/bootstrap.min.css").body.find("Bootstrap  v5.3.2"), std::string::npos);
    EXPECT_NE(f.send("GET", "/css/bootstrap-icons.css").body.find("Bootstrap Icons v1.11.1"), std::string::npos);
}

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
    EXPECT_FALSE(logs.contains("SECRET"));
    EXPECT_TRUE(logs.contains("msg=\"Request received\" uri=/index.html"));
}

}  // namespace
}  // namespace rivo::web
