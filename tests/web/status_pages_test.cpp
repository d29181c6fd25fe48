// The status, logging settings and lists pages behind the router, over a real database file
// and the real Nx client talking to the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "nx/nx_client.h"
#include "nx/server_hwid.h"
#include "nx/transport.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "storage/settings_store.h"
#include "storage/storage_fixture.h"
#include "support/fake_settings.h"
#include "support/log_capture.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"
#include "web/fake_nx.h"
#include "web/pages/status_pages.h"
#include "web/router.h"

namespace rivo::web {
namespace {

using testing::NxSim;

// Key material given to the settings store when the world is built.
constexpr const char* kKeyMaterial = "2f6c1d8e-4b3a-4c5d-9e8f-0a1b2c3d4e";
// A password typed in one test, then searched for in the page and in the captured log.
constexpr const char* kNewPassword = "Fresh-Nx-Secret-77";
// The exact refusal text expected whenever migrate is requested without a logged-in operator on a
// connected server.
constexpr const char* kMigrateRefused = "Soft Trigger migrate requires an authenticated operator with NX connected";

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// The whole tag that contains `marker`; empty when there is none.
std::string tagWith(const std::string& body, const std::string& marker) {
    // Searches backwards from the marker for the nearest '<' and forwards for the next '>'. For a
    // marker inside an attribute, such as name="debug", this returns the whole start tag around
    // it.
    auto at = body.find(marker);
    if (at == std::string::npos) return {};
    auto open = body.rfind('<', at);
    return body.substr(open, body.find('>', at) - open + 1);
}

// Where `text` first appears; npos when it does not.
std::size_t at(const std::string& body, const std::string& text) { return body.find(text); }

// The text of the element that begins with `open`, up to the next "</div>".
std::string lineAfter(const std::string& body, const std::string& open) {
    // Returns the text from the end of `open` up to the next closing div, or empty when `open` is
    // absent. An empty result therefore also means the alert was not rendered at all.
    auto from = body.find(open);
    if (from == std::string::npos) return {};
    from += open.size();
    return body.substr(from, body.find("</div>", from) - from);
}
// The result lines are found by their id together with the bold label, so text elsewhere on the
// page cannot match.
std::string successLine(const std::string& body) {
    return lineAfter(body, "id=\"status-success\"><strong>Success:</strong> ");
}
std::string errorLine(const std::string& body) {
    return lineAfter(body, "id=\"status-error\"><strong>Error:</strong> ");
}
// The notes beside the result lines, in page order.
std::vector<std::string> notes(const std::string& body) {
    std::vector<std::string> out;
    const std::string marker = "status-note\" role=\"status\">";
    // Each search restarts one character past the last match, so notes standing next to each other
    // are all collected in page order.
    for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
        auto from = at + marker.size();
        out.push_back(body.substr(from, body.find("</div>", from) - from));
    }
    return out;
}

// "a=1&b=2" with every value escaped.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    // Only values are escaped, while the fixed field names are written as given. The separator is
    // added only before the second and later pairs, so there is no leading '&'.
    for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + name + "=" + queryEscape(value);
    return out;
}

// What a test changes about the status module before it is installed.
struct Options {
    // When false, the migrate callback stays empty, and the page reports migrate as not available.
    bool migrateAvailable = true;
};

// Rivo's web interface over a fresh database file, with the real Nx client pointed at a simulator
// that holds the Nx account "admin" / "Sim-Admin-1". Nothing is connected until `connect`.
struct World {
    // The steps run in order. The database file gets its schema before the settings store is built
    // over it, and the settings are seeded before the Nx client is built from them. The router
    // exists before the status pages are installed into it.
    explicit World(Options options = {}) {
        auto opened = storage::Database::open(dir / "vavozaz.db");
        // A failed open throws with the database's message, instead of going on with no handle.
        if (!opened) throw std::runtime_error(opened.error().message());
        storage::createSchema(**opened);
        db = std::make_shared<storage::DbHandle>(*opened);
        settings = std::make_unique<storage::SqliteSettingsStore>(db, kKeyMaterial);
        // Every Nx request of this world goes to the simulator's port.
        settings->createSetting("NxPort", port());
        settings->createSetting("Username", NxSim::kAdminUser);
        settings->createSetting("Password", "");
        // The Rivo port 8080 matches the local port and Host header that request() puts on every
        // request.
        settings->createSetting("Port", "8080");
        settings->createSetting("debug", "false");
        client = std::make_unique<nx::httpNxClient>(*settings, transport);
        // login and nxServerUrl are closures over this world's client, so the router reaches the
        // same simulator as the status pages.
        router = std::make_unique<Router>(WebDeps{
            .settings = *settings,
            .nx = *client,
            .login = [this](std::string_view u, std::string_view p) { return client->api().refreshBearerToken(u, p); },
            .nxServerUrl = [this] { return client->api().getNxServerURL(); },
            .backupDir = backupDir(),
            .templates = Templates::embedded(),
            .authCacheLifetime = std::chrono::milliseconds(0),
        });
        // Starts from the bare module and wires each callback to a counter or a recording vector.
        // This lets a test tell which side effects a submission caused, and how often.
        StatusModule module = bareModule();
        module.afterRestore = [this] { ++restoreReloads; };
        module.refreshServerIdentity = [this] {
            ++identityRefreshes;
            // The counting wrapper still performs the real refresh, so a submission that triggers
            // it updates nxstatus and HardwareID.
            nx::refreshServerIdentity(*client, *settings);
        };
        // Records the "debug" setting at the moment the level is applied, so a test can see that
        // the level followed the stored value.
        module.setLogLevel = [this] { levels.push_back(settings->getSetting("debug")); };
        module.setMaxRecentActions = [this](int limit) { limits.push_back(limit); };
        // These read the world's fields each time they are called, so a test may set
        // webPageWarning or advice after the world is built.
        module.webPageEnsureWarning = [this] { return webPageWarning; };
        module.softTriggerStatus = [this] { return advice; };
        if (options.migrateAvailable) {
            // Records the hardware id it was given and returns whatever migrateReport holds at
            // that moment.
            module.softTriggerMigrate = [this](std::string_view hardwareId) {
                migrations.emplace_back(hardwareId);
                return migrateReport;
            };
        }
        installStatusPages(*router, std::move(module));
        // The first contact, as at start-up: without a password the program stays "Not Connected".
        nx::refreshServerIdentity(*client, *settings);
    }

    // The pages' module over this world's database, Nx client and settings, with nothing else wired.
    StatusModule bareModule() {
        // Every callback is left empty. Callers fill in only the ones a test needs, as the
        // constructor and the tests that call handlers directly do.
        return {.db = *db,
                .nx = *client,
                .settings = *settings,
                .backupDir = backupDir(),
                .afterRestore = {},
                .refreshServerIdentity = {},
                .setLogLevel = {},
                .setMaxRecentActions = {},
                .templates = Templates::embedded(),
                .webPageEnsureWarning = {},
                .softTriggerStatus = {},
                .softTriggerMigrate = {}};
    }

    std::string port() const { return std::to_string(sim.port()); }
    std::filesystem::path backupDir() const { return dir / "backup"; }

    // Stores the simulator's administrator password and reaches the server: "Connected".
    void connect() {
        // Overwrites the empty Password seeded at construction, then refreshes the identity. The
        // throw stops any test whose later steps assume a live connection.
        settings->createSetting("Password", NxSim::kAdminPassword);
        nx::refreshServerIdentity(*client, *settings);
        if (setting("nxstatus") != "Connected") throw std::runtime_error("the simulator did not connect");
    }

    // A logged-in administrator's session token, as the login cookie holds it.
    std::string operatorToken() { return sim.login(); }

    std::string setting(std::string_view key) { return settings->getSetting(key); }

    // Builds a same-origin request with a loopback address, local port 8080 and a matching Host
    // header. Extra headers are appended after Host, which is how the cross-site test adds its
    // own. An empty token sends no cookie, as for a visitor without login. A POST always gets the
    // form content type, and a test may overwrite it afterwards.
    WebRequest request(const std::string& method, const std::string& target, const std::string& token, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
        WebRequest r = makeRequest(method, target);
        if (!token.empty()) r.cookieHeader = std::string(rivoCookieName) + "=" + token;
        r.remoteAddr = "127.0.0.1";
        r.localPort = 8080;
        r.headers = {{"Host", "127.0.0.1:8080"}};
        for (auto& h : headers) r.headers.push_back(std::move(h));
        if (method == "POST") r.contentType = "application/x-www-form-urlencoded";
        r.body = std::move(body);
        return r;
    }
    WebResponse get(const std::string& target, const std::string& token = "") {
        return router->handle(request("GET", target, token, ""));
    }
    WebResponse post(const std::string& body, const std::string& token = "",
                     const std::string& target = "/status.html") {
        return router->handle(request("POST", target, token, body));
    }

    // The settings a submission may change.
    std::map<std::string, std::string> accountAndPorts() {
        // A snapshot taken before and after a submission and compared whole, so any change shows.
        // BearerToken is included, so a dropped or replaced session shows up too.
        std::map<std::string, std::string> out;
        for (const char* key : {"Username", "Password", "NxPort", "Port", "debug", "BearerToken"})
            out[key] = setting(key);
        return out;
    }

    // Members are destroyed in reverse order. The router and client therefore go before the
    // settings and database handle, and the temporary directory holding the database file goes
    // last.
    testing::TempDir dir;
    NxSim sim;
    std::shared_ptr<storage::DbHandle> db;
    std::unique_ptr<storage::SqliteSettingsStore> settings;
    nx::Transport transport;
    std::unique_ptr<nx::httpNxClient> client;
    std::unique_ptr<Router> router;

    std::string webPageWarning;
    // Returned unchanged by the softTriggerStatus callback.
    SoftTriggerStatusView advice;
    // Returned unchanged by the migrate callback each time it runs.
    SoftTriggerMigrateReport migrateReport;
    std::vector<std::string> migrations;  // the server ids the migration ran for
    std::vector<std::string> levels;      // the "debug" setting each time the log level was applied
    std::vector<int> limits;              // each bound given to the recent actions log
    int identityRefreshes = 0;
    int restoreReloads = 0;  // times the program was told of a restored database
};

// A fresh installation: no password yet, so "Not Connected" and nobody can log in. A visitor
// enters the Nx account on the status page; from then on the form needs a login.
TEST(StatusPage, FirstInstallationTakesTheNxAccountWithoutLoginUntilConnected) {
    // Not Connected follows from the empty Password that World seeds.
    World w;
    ASSERT_EQ(w.setting("nxstatus"), "Not Connected");
    const std::string before = w.get("/status.html").body;
    EXPECT_TRUE(has(before, "id=\"nx-config\""));
    EXPECT_TRUE(has(before, "id=\"login-note\""));
    EXPECT_TRUE(has(before, "<span class=\"badge text-bg-danger\" id=\"nx-status\">Not Connected</span>"));
    EXPECT_FALSE(has(before, "id=\"advanced-settings\""));
    EXPECT_FALSE(has(before, "id=\"database-maintenance\""));

    // A visitor without login may submit the Nx account while not connected. The post stores the
    // password and then refreshes the identity, which connects and records the simulator's server
    // id.
    WebResponse entered = w.post(form({{"nxport", w.port()},
                                       {"nxadminuser", NxSim::kAdminUser},
                                       {"nxpassword", NxSim::kAdminPassword},
                                       {"submit", ""}}));
    EXPECT_EQ(entered.status, 200);
    EXPECT_EQ(successLine(entered.body), "NxAdmin is set");
    EXPECT_EQ(errorLine(entered.body), "");
    EXPECT_EQ(w.setting("Password"), NxSim::kAdminPassword);
    EXPECT_EQ(w.setting("nxstatus"), "Connected");
    EXPECT_EQ(w.setting("HardwareID"), w.sim.serverIdBare());
    EXPECT_TRUE(has(entered.body, "<span class=\"badge text-bg-success\" id=\"nx-status\">Connected</span>"));
    // The password is stored but never echoed back into the page.
    EXPECT_FALSE(has(entered.body, NxSim::kAdminPassword));
    // Exactly one refresh, from this post. The constructor's start-up refresh calls the client
    // directly and does not go through the counting callback.
    EXPECT_EQ(w.identityRefreshes, 1);

    // Connected: the visitor no longer sees the form, and a submission changes nothing.
    const std::string after = w.get("/status.html").body;
    EXPECT_FALSE(has(after, "id=\"nx-config\""));
    const auto stored = w.accountAndPorts();
    // A different port and a non-administrator account. Had the visitor's submission been
    // honoured, the snapshot would differ.
    WebResponse again = w.post(form(
        {{"nxport", "7002"}, {"nxadminuser", NxSim::kUser}, {"nxpassword", NxSim::kUserPassword}, {"submit", ""}}));
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(has(again.body, "id=\"nx-status\""));
    EXPECT_EQ(successLine(again.body), "");
    EXPECT_EQ(errorLine(again.body), "");
    EXPECT_EQ(w.accountAndPorts(), stored);

    // The administrator can now log in and sees the whole page.
    const std::string operatorPage = w.get("/status.html", w.operatorToken()).body;
    EXPECT_TRUE(has(operatorPage, "id=\"advanced-settings\""));
    EXPECT_TRUE(has(operatorPage, "id=\"database-maintenance\""));
    EXPECT_FALSE(has(operatorPage, "id=\"login-note\""));
}

// Without login, and not connected, only the Nx connection fields count.
TEST(StatusPage, AVisitorWhileNotConnectedSetsOnlyTheNxConnection) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* error;
    };
    // Each case gets a fresh World, so cases share no database, backup folder or recorded calls.
    const Case cases[] = {
        {"port and debug", {{"rivoport", "9090"}, {"debug", "true"}, {"submit", ""}}, ""},
        {"backup", {{"backup", ""}}, ""},
        {"purges", {{"purge_manual_backups", ""}, {"purge_full_backups", ""}}, ""},
        {"restore", {{"restore_action", ""}, {"restore", "vavozaz_backup_2026-01-01_00-00-00.db"}}, ""},
        {"migrate", {{"soft_trigger_migrate", ""}, {"nxpassword", "p"}}, kMigrateRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        auto fields = c.fields;
        // The administrator's user name is added to every case. The Password setting still stays
        // empty, even for the migrate case that sends "p", which is refused.
        fields.emplace_back("nxadminuser", NxSim::kAdminUser);
        WebResponse r = w.post(form(fields));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(w.setting("Port"), "8080");
        EXPECT_EQ(w.setting("debug"), "false");
        EXPECT_TRUE(w.levels.empty());
        EXPECT_TRUE(w.migrations.empty());
        std::error_code ec;
        // The folder may not exist at all, so either state passes. The error_code keeps both
        // filesystem calls from throwing.
        EXPECT_TRUE(!std::filesystem::exists(w.backupDir(), ec) || std::filesystem::is_empty(w.backupDir(), ec));
        EXPECT_EQ(w.setting("Password"), "");
        EXPECT_EQ(errorLine(r.body), c.error);
    }
}

// Once connected, nothing a visitor without login sends is stored, and the session token stays.
TEST(StatusPage, AVisitorWhileConnectedChangesNothing) {
    World w;
    w.connect();
    const auto stored = w.accountAndPorts();
    // The connection made a session token, so equality afterwards shows the token was kept, not
    // merely absent.
    ASSERT_FALSE(stored.at("BearerToken").empty());
    struct Case {
        std::string body;
        const char* error;
    };
    const Case cases[] = {
        {form({{"nxport", w.port()}, {"nxadminuser", "intruder"}, {"nxpassword", "x"}, {"submit", ""}}), ""},
        {form({{"rivoport", "9090"}, {"debug", "true"}, {"backup", ""}}), ""},
        {form({{"nxport", w.port()}, {"nxadminuser", "intruder"}, {"soft_trigger_migrate", ""}}), kMigrateRefused},
        {form({{"purge_full_backups", ""}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse r = w.post(c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(has(r.body, "System Status"));
        EXPECT_EQ(successLine(r.body), "");
        EXPECT_EQ(errorLine(r.body), c.error);
        EXPECT_EQ(w.accountAndPorts(), stored);
        EXPECT_TRUE(w.levels.empty());
        EXPECT_TRUE(w.migrations.empty());
    }
}

// An operator's submissions while connected, from the form as the page sends it.
TEST(StatusPage, OperatorSubmissions) {
    // Each case connects a fresh World and posts with the operator's cookie, with nxport set to
    // the simulator's port and placed first, as the page sends it. Afterwards, only the listed
    // settings are checked. The log level has been applied once with the resulting debug value,
    // and the identity has been refreshed once.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;  // besides nxport
        std::string success;
        std::string error;
        std::vector<std::string> notes;
        std::map<std::string, std::string> settings;  // expected afterwards
    };
    const std::string portNote = "The Rivo port was not saved: a port is a number from 1 to 65535.";
    // The short port cases send no user name, yet still report NxAdmin is set. A bad Rivo port
    // adds only a note; it does not turn the result into an error.
    const Case cases[] = {
        {"only the password field empty keeps the stored password",
         {{"nxadminuser", "admin"}, {"nxpassword", ""}, {"rivoport", "8080"}, {"submit", ""}},
         "NxAdmin is set",
         "",
         {},
         {{"Password", NxSim::kAdminPassword}, {"Username", "admin"}, {"debug", "false"}}},
        {"a user name that is not an administrator stays stored",
         {{"nxadminuser", NxSim::kUser}, {"nxpassword", NxSim::kUserPassword}, {"rivoport", "8080"}, {"submit", ""}},
         "",
         "Not an NxAdmin",
         {},
         {{"Username", NxSim::kUser}, {"Password", NxSim::kUserPassword}}},
        {"a wrong password stays stored and fails the check",
         {{"nxadminuser", "admin"}, {"nxpassword", "wrong"}, {"submit", ""}},
         "",
         "Not an NxAdmin",
         {},
         {{"Password", "wrong"}, {"nxstatus", "Not Connected"}}},
        {"debug on applies at once",
         {{"nxadminuser", "admin"}, {"rivoport", "8080"}, {"debug", "true"}, {"submit", ""}},
         "NxAdmin is set",
         "",
         {"Debug logging is on, from now on."},
         {{"debug", "true"}}},
        {"a new port waits for the next start",
         {{"nxadminuser", "admin"}, {"rivoport", "9090"}, {"submit", ""}},
         "NxAdmin is set",
         "",
         {"The Rivo port 9090 is saved; Rivo listens on it from its next start."},
         {{"Port", "9090"}, {"debug", "false"}}},
        {"a port that is not a number is not stored",
         {{"nxadminuser", "admin"}, {"rivoport", "80a"}, {"submit", ""}},
         "NxAdmin is set",
         "",
         {portNote},
         {{"Port", "8080"}}},
        {"port zero", {{"rivoport", "0"}}, "NxAdmin is set", "", {portNote}, {{"Port", "8080"}}},
        {"port above 65535", {{"rivoport", "65536"}}, "NxAdmin is set", "", {portNote}, {{"Port", "8080"}}},
        {"empty port", {{"rivoport", ""}}, "NxAdmin is set", "", {portNote}, {{"Port", "8080"}}},
        {"restore with no file chosen does nothing",
         {{"restore_action", ""}, {"restore", ""}},
         "NxAdmin is set",
         "",
         {},
         {{"debug", "false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.connect();
        const std::string token = w.operatorToken();
        auto fields = c.fields;
        // nxport goes first because the page's own form sends it first.
        fields.insert(fields.begin(), {"nxport", w.port()});
        WebResponse r = w.post(form(fields), token);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(successLine(r.body), c.success);
        EXPECT_EQ(errorLine(r.body), c.error);
        EXPECT_EQ(notes(r.body), c.notes);
        // The key is streamed into the failure message, so a mismatch names the setting.
        for (const auto& [key, value] : c.settings) EXPECT_EQ(w.setting(key), value) << key;
        // Applied once even when debug does not change. The port cases, for example, leave "false"
        // and still record exactly one entry.
        EXPECT_EQ(w.levels, std::vector<std::string>{w.setting("debug")});
        // One refresh per submission. With a wrong password the refresh still runs once and leaves
        // nxstatus at Not Connected.
        EXPECT_EQ(w.identityRefreshes, 1);
    }
}

// A hostile Nx port would turn the address of every Nx request, and the login with the stored
// password, towards another host.
TEST(StatusPage, TheNxPortIsOnlyEverAPortNumber) {
    // Each string either carries a host, path or fragment into the URL, or falls outside 1 to
    // 65535 by its sign, hex form, length or leading space. The connected operator and the visitor
    // on a fresh world are refused with the same note, and their stored ports stay.
    const char* hostile[] = {"443@evil.example", "7001/../x", "7001#", "-1", "0x1F", "70010", " 7001"};
    World w;
    w.connect();
    const std::string token = w.operatorToken();
    // A second world, left unconnected, so that the same strings are also tried through the form
    // open to visitors.
    World fresh;  // not connected: the form is open to a visitor
    for (const char* port : hostile) {
        SCOPED_TRACE(port);
        WebResponse r = w.post(form({{"nxport", port}, {"nxadminuser", "admin"}, {"submit", ""}}), token);
        EXPECT_EQ(w.setting("NxPort"), w.port());
        EXPECT_EQ(notes(r.body),
                  std::vector<std::string>{"The Nx port was not saved: a port is a number from 1 to 65535."});
        WebResponse visitor =
            fresh.post(form({{"nxport", port}, {"nxadminuser", "admin"}, {"nxpassword", "p"}, {"submit", ""}}));
        EXPECT_EQ(fresh.setting("NxPort"), fresh.port());
        EXPECT_EQ(notes(visitor.body),
                  std::vector<std::string>{"The Nx port was not saved: a port is a number from 1 to 65535."});
    }
    // An empty port stands for the default one.
    WebResponse r = w.post(form({{"nxport", ""}, {"nxadminuser", "admin"}, {"submit", ""}}), token);
    // The empty value is stored as it is, and no note is added.
    EXPECT_EQ(w.setting("NxPort"), "");
    EXPECT_TRUE(notes(r.body).empty());
}

// The Nx server moved to another port: a visitor without login may point Rivo at it, but the
// stored password follows only when the visitor types it again.
TEST(StatusPage, AVisitorChangesTheNxPortOnlyTogetherWithThePassword) {
    // The world is arranged by hand as a connection that was lost: the right password stored,
    // NxPort at a port where nothing listens, and status Not Connected. This leaves the form open
    // to a visitor.
    World w;
    const std::string simPort = w.port();
    w.settings->createSetting("Password", NxSim::kAdminPassword);
    w.settings->createSetting("NxPort", "9");  // nothing listens there
    w.settings->createSetting("nxstatus", "Not Connected");
    // An empty password field does not count as typing the password again, so the new port is
    // refused with a note.
    WebResponse refused = w.post(form({{"nxport", simPort}, {"nxadminuser", "admin"}, {"nxpassword", ""}}));
    EXPECT_EQ(w.setting("NxPort"), "9");
    EXPECT_EQ(w.setting("nxstatus"), "Not Connected");
    EXPECT_EQ(notes(refused.body), std::vector<std::string>{"The Nx port was not changed: without login, a new Nx "
                                                            "port needs the Nx password."});
    WebResponse taken =
        w.post(form({{"nxport", simPort}, {"nxadminuser", "admin"}, {"nxpassword", NxSim::kAdminPassword}}));
    // With the password typed, the port is taken and the refresh that follows connects.
    EXPECT_EQ(w.setting("NxPort"), simPort);
    EXPECT_EQ(successLine(taken.body), "NxAdmin is set");
    EXPECT_EQ(w.setting("nxstatus"), "Connected");
}

// Neither the page nor any log record holds the stored password, also right after it was entered.
TEST(StatusPage, ThePasswordNeverReachesThePageOrTheLog) {
    World w;
    w.connect();
    const std::string token = w.operatorToken();
    // The capture starts after connecting, so only the records of this submission are searched.
    testing::LogCapture logs;
    WebResponse r = w.post(
        form({{"nxport", w.port()}, {"nxadminuser", "admin"}, {"nxpassword", kNewPassword}, {"submit", ""}}), token);
    EXPECT_EQ(w.setting("Password"), kNewPassword);
    EXPECT_FALSE(has(r.body, kNewPassword));
    // The password field is rendered with an empty value rather than the stored one.
    EXPECT_TRUE(has(r.body, "name=\"nxpassword\" value=\"\""));
    EXPECT_FALSE(has(w.get("/status.html", token).body, kNewPassword));
    EXPECT_FALSE(logs.contains(kNewPassword));
    // The debug record lists the field names and a count of other fields, never their values.
    EXPECT_TRUE(
        logs.contains("msg=\"Status POST handler debug\" fields=nxport,nxadminuser,nxpassword,submit "
                      "otherFields=0"));
}

// A bad percent escape answers 400 before any setting is touched. The same kind of form declared
// as text/plain is still read as a form and stored here, unlike on the schedule page, which
// refuses that type.
TEST(StatusPage, AnUnreadableFormAnswers400AndAnyDeclaredTypeIsReadAsAForm) {
    World w;
    w.connect();
    const std::string token = w.operatorToken();
    const auto stored = w.accountAndPorts();
    WebResponse broken = w.post("nxport=%zz&debug=true", token);
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(w.accountAndPorts(), stored);

    WebRequest plain = w.request("POST", "/status.html", token,
                                 form({{"nxport", w.port()}, {"rivoport", "9191"}, {"nxadminuser", "admin"}}));
    plain.contentType = "text/plain";
    WebResponse taken = w.router->handle(plain);
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(w.setting("Port"), "9191");
}

// Cross-site headers on a post without login, while not connected, are refused with 403. No
// identity refresh runs, so the refusal comes before the handler does anything.
TEST(StatusPage, AFormFromAnotherSiteIsRefusedBeforeAnythingIsStored) {
    World w;
    const auto stored = w.accountAndPorts();
    const std::string body = form({{"nxport", w.port()}, {"nxadminuser", "admin"}, {"nxpassword", "x"}});
    WebResponse r = w.router->handle(w.request("POST", "/status.html", "", body,
                                               {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(w.accountAndPorts(), stored);
    EXPECT_EQ(w.identityRefreshes, 0);
}

TEST(StatusPage, SoftTriggerMigrateRunsOnlyForAConnectedOperator) {
    {
        World w;
        w.connect();
        const std::string token = w.operatorToken();
        // The log record below shows outcome success, bindAdvanced true and 2 items, matching the
        // first three values of this report.
        w.migrateReport = {"success", true, 2,
                           "Soft Trigger migrate success: rewrote 2 Soft Trigger(s); Soft Trigger "
                           "bind advanced.",
                           ""};
        testing::LogCapture logs;
        WebResponse r = w.post(form({{"soft_trigger_migrate", ""}}), token);
        // Migration ran once, for the simulator's server id in its bare form.
        EXPECT_EQ(w.migrations, std::vector<std::string>{w.sim.serverIdBare()});
        EXPECT_EQ(successLine(r.body), w.migrateReport.successMessage);
        EXPECT_TRUE(logs.contains("msg=\"Soft Trigger migrate finished\" outcome=success bindAdvanced=true items=2"));
        // No setting changes, although the form carried no debug switch.
        EXPECT_EQ(w.setting("debug"), "false");
        EXPECT_TRUE(w.levels.empty());
        // A form carrying only the migrate button causes no identity refresh.
        EXPECT_EQ(w.identityRefreshes, 0);
    }
    {
        // An operator logged in while connected whose submission meets a status that reads
        // "Not Connected" (the server went away meanwhile).
        World w;
        w.connect();
        const std::string token = w.operatorToken();
        bool seen = false;
        // Replaces the installed POST handler under its registered name. The test can then set the
        // request's status to Not Connected after the router has handled the request, and just
        // before the real handler reads it. The replacement migrate callback fails the test if it
        // is ever called.
        w.router->install("handleStatusPost", [&](RequestContext& c) {
            seen = true;
            c.status.NxStatus = "Not Connected";
            StatusModule module = w.bareModule();
            module.softTriggerMigrate = [&](std::string_view) {
                ADD_FAILURE() << "migrated while not connected";
                return SoftTriggerMigrateReport{};
            };
            handleStatusPost(module, c);
        });
        WebResponse r = w.post(form({{"soft_trigger_migrate", ""}}), token);
        EXPECT_TRUE(seen);
        EXPECT_EQ(errorLine(r.body), kMigrateRefused);
    }
    {
        // Without a migrate callback the page shows a fixed not-available error and no success
        // line.
        World w({.migrateAvailable = false});
        w.connect();
        WebResponse r = w.post(form({{"soft_trigger_migrate", ""}}), w.operatorToken());
        EXPECT_EQ(errorLine(r.body), "Soft Trigger migrate is not available in this build");
        EXPECT_EQ(successLine(r.body), "");
    }
}

// What each visitor sees on the status page.
TEST(StatusPage, ShowsEachVisitorWhatTheyMayUse) {
    World w;
    w.connect();
    // Markup in the warning must reach the page escaped.
    w.webPageWarning = "Rivo web page <b>missing</b>";
    // The advice text, then three counts that the migrate button carries as data-rewrite 3,
    // data-ok 1 and data-foreign 2.
    w.advice = {"bound to another server", 3, 1, 2};
    // The stored value is "debug", not "true", yet the switch is rendered checked. After it is set
    // to "false" below, the switch renders unchecked.
    w.settings->createSetting("debug", "debug");
    // One installation backup and one manual backup, for the grouped select list.
    for (const char* name : {"vavozaz_install_a.db", "vavozaz_backup_2026-01-02_03-04-05.db"})
        testing::writeFile(w.backupDir() / name, "x");

    // A visitor sees the web page warning and a login link, but neither the advice nor the Nx
    // form, since the server is connected.
    const std::string visitor = w.get("/status.html").body;
    EXPECT_TRUE(has(visitor, "id=\"webpage-warning\""));
    EXPECT_TRUE(has(visitor, "Rivo web page &lt;b&gt;missing&lt;/b&gt;"));
    EXPECT_FALSE(has(visitor, "Soft Trigger migrate recommended:"));
    EXPECT_FALSE(has(visitor, "id=\"nx-config\""));
    EXPECT_TRUE(has(visitor, "href=\"./login.html\""));
    EXPECT_TRUE(has(visitor, "Version: v0.8.4-beta-"));

    const std::string page = w.get("/status.html", w.operatorToken()).body;
    const std::string wanted[] = {
        "<strong>Soft Trigger migrate recommended:</strong> bound to another server",
        "name=\"submit\"",
        "href=\"/logging-config.html\"",
        "<option value=\"\">Select backup file...</option>",
    };
    for (const std::string& text : wanted) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(has(page, text));
    }
    struct Tag {
        const char* marker;
        std::vector<std::string> attributes;
    };
    const Tag tags[] = {
        {"name=\"soft_trigger_migrate\"",
         {"data-rivo-confirm=\"soft-trigger-migrate\"", "data-rewrite=\"3\"", "data-ok=\"1\"", "data-foreign=\"2\""}},
        {"name=\"nxport\"", {"value=\"" + w.port() + "\"", "placeholder=\"7001\""}},
        {"name=\"nxadminuser\"", {"value=\"admin\""}},
        {"name=\"nxpassword\"", {"type=\"password\"", "value=\"\""}},
        {"name=\"rivoport\"", {"value=\"8080\""}},
        {"name=\"debug\"", {"value=\"true\"", "role=\"switch\"", "checked"}},
        {"name=\"backup\"", {"data-rivo-confirm=\"backup\""}},
        {"name=\"restore\"", {"data-rivo-restore-file"}},
        {"name=\"restore_action\"", {"data-rivo-confirm=\"restore\""}},
        {"name=\"purge_manual_backups\"", {"data-rivo-confirm=\"manual-purge\""}},
        {"name=\"purge_full_backups\"", {"data-rivo-confirm=\"full-purge\""}},
    };
    // The trace prints the tag that was found, or the marker when none was found, so a failure
    // shows what was inspected.
    for (const auto& t : tags) {
        const std::string tag = tagWith(page, t.marker);
        SCOPED_TRACE(tag.empty() ? std::string(t.marker) : tag);
        for (const auto& attribute : t.attributes) EXPECT_TRUE(has(tag, attribute)) << attribute;
    }
    // The backups grouped, installation first, each group newest first.
    EXPECT_LT(at(page, "label=\"Installation\""), at(page, "value=\"vavozaz_install_a.db\""));
    EXPECT_LT(at(page, "value=\"vavozaz_install_a.db\""), at(page, "label=\"Manual\""));
    EXPECT_LT(at(page, "label=\"Manual\""), at(page, "value=\"vavozaz_backup_2026-01-02_03-04-05.db\""));
    EXPECT_NE(at(page, "value=\"vavozaz_backup_2026-01-02_03-04-05.db\""), std::string::npos);

    // Not connected: neither the web page warning nor the migrate button.
    w.settings->createSetting("nxstatus", "Not Connected");
    w.settings->createSetting("debug", "false");
    WebResponse response;
    const WebRequest request = makeRequest("GET", "/status.html");
    RequestContext c{request, response, storage::getSystemDb(*w.settings, w.backupDir()), true};
    StatusModule module = w.bareModule();
    module.webPageEnsureWarning = [&] { return w.webPageWarning; };
    module.softTriggerStatus = [&] { return w.advice; };
    handleStatusGet(module, c);
    EXPECT_FALSE(has(response.body, "id=\"webpage-warning\""));
    // The advice still shows while not connected; only the migrate button disappears.
    EXPECT_TRUE(has(response.body, "Soft Trigger migrate recommended:"));
    EXPECT_FALSE(has(response.body, "name=\"soft_trigger_migrate\""));
    EXPECT_FALSE(has(tagWith(response.body, "name=\"debug\""), "checked"));
    EXPECT_TRUE(has(response.body, "<span class=\"badge text-bg-danger\" id=\"nx-status\">Not Connected</span>"));
}

// The backup names in the folder, newest first, and the other files beside them.
std::vector<std::string> backups(World& w) { return storage::getSystemDb(*w.settings, w.backupDir()).BackupFiles; }

// Each case starts a connected World with debug on, the three pool files and a non-backup
// notes.txt in the backup folder, then posts as operator. A new backup, when expected, must be the
// newest name. The remaining names must equal the kept pool exactly. notes.txt is never touched,
// and no restore is reported.
TEST(StatusPage, DatabaseMaintenanceActions) {
    const std::vector<std::string> pool = {"vavozaz_install_2026-01-01.db", "vavozaz_backup_2026-01-02_00-00-00.db",
                                           "pre_restore_backup_2026-01-03_00-00-00.db"};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;  // "nxport" is the simulator's
        std::string success;
        std::string error;              // its beginning
        // For example, {"+new", "pool"} means one new backup plus every pool file, while {} means
        // the folder holds no backup names.
        std::vector<std::string> kept;  // of `pool`, by name order; a new backup adds "+new"
        std::string debug;              // the setting afterwards
    };
    // A post without a debug field turns debug off, since an unchecked switch sends nothing; cases
    // that send debug=true keep it. A failed account check is shown beside a backup that still
    // succeeds.
    const Case cases[] = {
        {"backup", {{"backup", ""}}, "Database backup created successfully", "", {"+new", "pool"}, "false"},
        {"backup with the debug switch off, and the account check",
         {{"nxport", ""}, {"nxadminuser", "admin"}, {"backup", ""}},
         "NxAdmin is set",
         "",
         {"+new", "pool"},
         "false"},
        {"backup when the account check fails",
         {{"nxport", ""}, {"nxadminuser", "admin"}, {"nxpassword", "wrong"}, {"backup", ""}, {"debug", "true"}},
         "Database backup created successfully",
         "Not an NxAdmin",
         {"+new", "pool"},
         "true"},
        {"manual purge",
         {{"purge_manual_backups", ""}, {"debug", "true"}},
         "Manual backups purged successfully (Installation backups kept)",
         "",
         {"vavozaz_install_2026-01-01.db"},
         "true"},
        {"full purge",
         {{"purge_full_backups", ""}},
         "All backup files purged successfully (including Installation)",
         "",
         {},
         "false"},
        {"restore of a name outside the pool",
         {{"restore_action", ""}, {"restore", "../vavozaz.db"}, {"debug", "true"}},
         "",
         "Failed to restore database: backup file not found: ",
         {"pool"},
         "true"},
        {"restore with no file chosen", {{"restore_action", ""}, {"restore", ""}}, "", "", {"pool"}, "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.connect();
        w.settings->createSetting("debug", "true");
        for (const auto& name : pool) testing::writeFile(w.backupDir() / name, "not a database");
        testing::writeFile(w.backupDir() / "notes.txt", "kept");
        auto fields = c.fields;
        // An empty nxport in a case marks the field. It is replaced by the simulator's port here,
        // since that port is only known once the world exists.
        for (auto& [key, value] : fields)
            if (key == "nxport") value = w.port();
        testing::LogCapture logs;
        WebResponse r = w.post(form(fields), w.operatorToken());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(successLine(r.body), c.success);
        // The error must begin with the expected text, and be empty exactly when none is expected.
        // This matters because the restore error ends in a path that differs from run to run.
        EXPECT_TRUE(errorLine(r.body).starts_with(c.error) && (c.error.empty() == errorLine(r.body).empty()))
            << errorLine(r.body);
        std::vector<std::string> want;
        for (const auto& k : c.kept) {
            if (k == "pool")
                want.insert(want.end(), pool.begin(), pool.end());
            else if (k != "+new")
                want.push_back(k);
        }
        std::vector<std::string> left = backups(w);
        // "+new" first means one backup was created and should be the newest. It is checked by
        // prefix and by the length of a timestamped name, then removed before the rest is
        // compared.
        const bool added = !c.kept.empty() && c.kept.front() == "+new";
        if (added) {
            ASSERT_FALSE(left.empty());
            EXPECT_TRUE(left.front().starts_with("vavozaz_backup_")) << left.front();
            EXPECT_EQ(left.front().size(), std::string("vavozaz_backup_2026-01-02_00-00-00.db").size());
            EXPECT_TRUE(has(r.body, "<option value=\"" + left.front() + "\">"));
            EXPECT_TRUE(logs.contains("msg=\"Database backup created successfully\""));
            left.erase(left.begin());
        }
        // Both lists are sorted, since the order of the remaining names is not what this compares.
        std::sort(left.begin(), left.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(left, want);
        EXPECT_TRUE(std::filesystem::exists(w.backupDir() / "notes.txt"));
        EXPECT_EQ(w.setting("debug"), c.debug);
        EXPECT_EQ(w.restoreReloads, 0) << "no restore took place";
    }
}

// Where the backup folder cannot be made, every action says why and nothing is reported done.
TEST(StatusPage, DatabaseMaintenanceFailuresShowTheirCause) {
    struct Case {
        const char* button;
        std::string error;
        const char* logged;
    };
    const Case cases[] = {
        {"backup",
         "Failed to create backup: failed to create backup directory: ", "msg=\"Failed to create backup\" err="},
        {"purge_full_backups",
         "Failed Full backup purge: failed to create backup directory: ", "msg=\"Failed Full backup purge\" err="},
        {"purge_manual_backups",
         "Failed Manual backup purge: failed to create backup directory: ", "msg=\"Failed Manual backup purge\" err="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        World w;
        w.connect();
        // A plain file at the folder's path makes creating the backup folder fail for every
        // action.
        testing::writeFile(w.backupDir(), "a file where the backup folder belongs");
        testing::LogCapture logs;
        WebResponse r = w.post(form({{c.button, ""}}), w.operatorToken());
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(errorLine(r.body).starts_with(c.error)) << errorLine(r.body);
        EXPECT_EQ(successLine(r.body), "");
        EXPECT_TRUE(logs.contains(c.logged));
    }
}

// A backup, a change, the restore: the database is back as it was, with the values of the
// submitted page written into it and the state before the restore kept as one more backup.
TEST(StatusPage, RestoreBringsTheBackupBack) {
    World w;
    w.connect();
    const std::string token = w.operatorToken();
    // The handle current at this moment. The check after the restore reads a fresh current()
    // instead of this handle.
    auto db = w.db->current();
    testing::execOrFail(*db, "INSERT INTO lists (listName, value) VALUES ('doors', 'east');");
    ASSERT_EQ(successLine(w.post(form({{"backup", ""}}), token).body), "Database backup created successfully");
    const std::vector<std::string> made = backups(w);
    ASSERT_EQ(made.size(), 1u);
    testing::execOrFail(*db, "INSERT INTO lists (listName, value) VALUES ('doors', 'west');");

    testing::LogCapture logs;
    // The submitted rivoport is written after the restore, so it lands in the restored database.
    WebResponse r = w.post(form({{"restore_action", ""}, {"restore", made.front()}, {"rivoport", "9191"}}), token);
    EXPECT_EQ(successLine(r.body), "Database restored successfully from " + made.front());
    EXPECT_EQ(errorLine(r.body), "");
    // The restore callback ran exactly once.
    EXPECT_EQ(w.restoreReloads, 1) << "the schedules in memory follow the restored database";
    EXPECT_TRUE(logs.contains("msg=\"Database restored successfully\" backupFile=" + made.front()));
    EXPECT_EQ(testing::columnOf(*w.db->current(), "SELECT value FROM lists ORDER BY value;"),
              std::vector<std::string>{"east"});
    EXPECT_EQ(w.setting("Port"), "9191");
    const std::vector<std::string> after = backups(w);
    ASSERT_EQ(after.size(), 2u);
    // Besides the first backup, exactly one pre_restore backup holds the state from just before
    // the restore.
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [](const std::string& n) { return n.starts_with("pre_restore_backup_"); }),
              1);
    // The operator is still logged in and connected.
    EXPECT_TRUE(has(w.get("/status.html", token).body, "id=\"database-maintenance\""));
}

TEST(LoggingConfig, ShowsTheStoredValuesToOperatorsOnly) {
    World w;
    w.connect();
    w.settings->createSetting("recentActionsLogging", "false");
    const std::string page = w.get("/logging-config.html", w.operatorToken()).body;
    EXPECT_TRUE(has(page, "<option value=\"false\" selected>Disabled</option>"));
    // With no stored limit, the field shows 20 and is bounded to 1 through 1000.
    const std::string limit = tagWith(page, "name=\"maxRecentActions\"");
    for (const char* attribute : {"type=\"number\"", "min=\"1\"", "max=\"1000\"", "value=\"20\""})
        EXPECT_TRUE(has(limit, attribute)) << attribute;
    EXPECT_TRUE(has(page, "href=\"/status.html\""));
    EXPECT_TRUE(has(page, "kept in memory only"));

    // Settings changed directly are shown on the next request.
    w.settings->createSetting("maxRecentActions", "35");
    w.settings->createSetting("recentActionsLogging", "true");
    const std::string again = w.get("/logging-config.html", w.operatorToken()).body;
    EXPECT_TRUE(has(again, "<option value=\"true\" selected>Enabled</option>"));
    EXPECT_TRUE(has(again, "id=\"current-max\">35</dd>"));

    const std::string visitor = w.get("/logging-config.html").body;
    EXPECT_TRUE(has(visitor, "Please Login"));
    EXPECT_FALSE(has(visitor, "name=\"maxRecentActions\""));
}

TEST(LoggingConfig, PostStoresTheSwitchAndAPositiveLimitOnly) {
    struct Case {
        const char* body;
        std::vector<int> limits;
        const char* logging;
    };
    // Each case first resets the switch to true and clears the recorded limits. Only a whole
    // number such as 7 or 1000 reaches setMaxRecentActions. Zero, negatives, letters, trailing
    // letters, a value too large for an int and an empty field cause no call. An empty switch
    // value keeps "true".
    const Case cases[] = {
        {"recentActionsLogging=false&maxRecentActions=7", {7}, "false"},
        {"recentActionsLogging=true&maxRecentActions=1000", {1000}, "true"},
        {"maxRecentActions=0", {}, "true"},
        {"maxRecentActions=abc", {}, "true"},
        {"maxRecentActions=-3", {}, "true"},
        {"maxRecentActions=5x", {}, "true"},
        {"maxRecentActions=99999999999", {}, "true"},
        {"recentActionsLogging=&maxRecentActions=", {}, "true"},
    };
    World w;
    w.connect();
    const std::string token = w.operatorToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        w.settings->createSetting("recentActionsLogging", "true");
        w.limits.clear();
        WebResponse r = w.post(c.body, token, "/logging-config.html");
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), "/status.html");
        EXPECT_EQ(w.limits, c.limits);
        EXPECT_EQ(w.setting("recentActionsLogging"), c.logging);
    }
    // A bad percent escape answers 400 instead of the redirect.
    EXPECT_EQ(w.post("maxRecentActions=%zz", token, "/logging-config.html").status, 400);

    w.limits.clear();
    // A visitor without login is sent to the login page, with no limit applied and the switch
    // unchanged.
    WebResponse visitor = w.post("recentActionsLogging=false&maxRecentActions=3", "", "/logging-config.html");
    EXPECT_EQ(visitor.header("Location"), "/login.html");
    EXPECT_TRUE(w.limits.empty());
    EXPECT_EQ(w.setting("recentActionsLogging"), "true");
}

TEST(LoggingConfig, HistorySwitchAndRetentionTakeOnlyTheirValues) {
    struct Case {
        const char* body;
        const char* logging;
        const char* days;
        const char* rows;
    };
    // Any switch value other than "true", such as "maybe", is stored as false, and an absent
    // switch field leaves it as it was. Retention values outside their accepted form become 0: -1,
    // 1e3 and 36501 all give 0, while %2B5, the text "+5", gives 5.
    const Case cases[] = {
        {"historyLogging=false&historyMaxAgeDays=30&historyMaxRows=1000", "false", "30", "1000"},
        {"historyLogging=maybe&historyMaxAgeDays=0&historyMaxRows=0", "false", "0", "0"},
        {"historyLogging=true&historyMaxAgeDays=-1&historyMaxRows=1e3", "true", "0", "0"},
        {"historyMaxAgeDays=36501&historyMaxRows=%2B5", "true", "0", "5"},
    };
    World w;
    w.connect();
    const std::string token = w.operatorToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(w.post(c.body, token, "/logging-config.html").status, 302);
        EXPECT_EQ(w.setting("historyLogging"), c.logging);
        EXPECT_EQ(w.setting("historyMaxAgeDays"), c.days);
        EXPECT_EQ(w.setting("historyMaxRows"), c.rows);
    }
    const std::string page = w.get("/logging-config.html", token).body;
    // The page sums up the values stored by the last case.
    EXPECT_TRUE(has(page, "id=\"current-history\">Enabled: 0 days, at most 5 rows<")) << page;
    EXPECT_EQ(w.post("historyLogging=false", "", "/logging-config.html").header("Location"), "/login.html");
    EXPECT_EQ(w.setting("historyLogging"), "true");
}

TEST(ListsPage, ShowsTheEntriesByListThenValueToOperators) {
    World w;
    w.connect();
    auto db = w.db->current();
    // Inserted out of order, with markup in one value, to check both the sort and the escaping.
    testing::execOrFail(*db,
                        "INSERT INTO lists (listName, value) VALUES ('doors', 'west'), ('cameras', 'yard'), "
                        "('doors', 'east'), ('cameras', '<b>gate</b>');");
    const std::string page = w.get("/lists.html", w.operatorToken()).body;
    EXPECT_TRUE(has(page, "Coming Soon"));
    EXPECT_TRUE(has(page, "<th>List</th><th>Entry</th>"));
    std::vector<std::string> rows;
    // Cuts each row between its opening "<tr><td>", which is 8 characters long, and the next
    // "</td></tr>". What remains reads "list</td><td>entry".
    for (auto at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1))
        rows.push_back(page.substr(at + 8, page.find("</td></tr>", at) - at - 8));
    // Ordered by list, then by value. "<b>gate</b>" sorts before "yard" because '<' comes before
    // 'y'.
    EXPECT_EQ(rows, (std::vector<std::string>{"cameras</td><td>&lt;b&gt;gate&lt;/b&gt;", "cameras</td><td>yard",
                                              "doors</td><td>east", "doors</td><td>west"}));
    EXPECT_TRUE(has(page, "class=\"table-footer\""));

    const std::string visitor = w.get("/lists.html").body;
    EXPECT_TRUE(has(visitor, "Coming Soon"));
    EXPECT_TRUE(has(visitor, "Please Login"));
    // A visitor sees the page frame but none of the entries.
    EXPECT_FALSE(has(visitor, "yard"));
}

// The lists are read from the database in use; a database without them is a fault that ends the
// process.
TEST(ListsPageDeathTest, AFailureToReadTheListsEndsTheProcess) {
    testing::TempDir dir;
    auto opened = storage::Database::open(dir / "vavozaz.db");
    ASSERT_TRUE(opened);
    storage::DbHandle db(*opened);  // no schema: there is no lists table
    testing::FakeNx nx;
    testing::FakeSettings settings;
    StatusModule module{.db = db,
                        .nx = nx,
                        .settings = settings,
                        .backupDir = dir / "backup",
                        .afterRestore = {},
                        .refreshServerIdentity = {},
                        .setLogLevel = {},
                        .setMaxRecentActions = {},
                        .templates = Templates::embedded(),
                        .webPageEnsureWarning = {},
                        .softTriggerStatus = {},
                        .softTriggerMigrate = {}};
    const WebRequest request = makeRequest("GET", "/lists.html");
    WebResponse response;
    // Logged in, so the handler goes on to read the database.
    RequestContext c{request, response, {}, true};
    // The process must exit with code 1, and its error output must match the given message.
    EXPECT_EXIT(handleListsGet(module, c), ::testing::ExitedWithCode(1), "Failed to read lists: read lists: ");
}

}  // namespace
}  // namespace rivo::web
