/*
 * Drives NxApi's request path against a running simulator and checks, request by request, what the
 * server received, what the caller got back, what was written to the "nxstatus" and "BearerToken"
 * settings, and what was logged. Most tests build a SimClient, optionally inject faults or expire
 * tokens in the simulator, call getNxAPI, setNxAPI or nxAPIRequest, then read the simulator's log
 * through seen() or requests(). Because seen() moves a cursor forward, tests call it just before
 * an action to discard earlier traffic. The paths covered are the 401 login-and-repeat cycle,
 * status handling per kind of answer, timeouts and dead or server-closed connections, direct token
 * refresh, and session lookups for a visitor's token.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "nx/nx.h"
#include "sim_client.h"
#include "support/log_capture.h"

namespace rivo::nx {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::NxSim;

// Any authenticated GET will do here. It carries a query string, so fault targets cut it at '?',
// and the simulator logs it with a leading slash.
constexpr const char* kInfo = "rest/v2/servers/this/info?_with=id,version";

// With no token stored, the first request is refused, the program logs in with its
// account, stores the token and repeats the request, which then succeeds.
TEST(NxApiRequest, LogsInOn401AndRepeatsOnce) {
    // Version 6.2 selects the rest/v4 login path, as the expected log below shows.
    SimClient nx("6.2");
    LogCapture logs;
    // SimClient stores no BearerToken, so this single call must run the whole refuse, login and
    // repeat cycle.
    NxResponse r = nx.api.getNxAPI(kInfo);
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.body.has_value());
    EXPECT_EQ(json::parse(*r.body).value("id", ""), nx.sim.serverId());

    // requests() without a cursor returns the whole log, so exactly three entries means nothing
    // else was sent.
    json log = nx.sim.requests();
    ASSERT_EQ(log.size(), 3u) << log.dump(1);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], std::string("/") + kInfo);
    // Sent as "Bearer " with nothing after the blank; HTTP drops the trailing blank on receipt.
    EXPECT_EQ(log[0]["authorization"], "Bearer");
    // The refused first attempt comes back with an empty body.
    EXPECT_EQ(log[0]["status"], 401);
    EXPECT_EQ(log[0]["body"], "");
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["path"], "/rest/v4/login/sessions");
    // The login carries no Authorization header; the account goes as a JSON body.
    EXPECT_EQ(log[1]["authorization"], nullptr);
    EXPECT_EQ(log[1]["contentType"], "application/json");
    EXPECT_EQ(log[1]["body"], R"({"password":"Sim-Admin-1","username":"admin"})");
    EXPECT_EQ(log[1]["status"], 200);
    std::string token = nx.settings.getSetting("BearerToken");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(log[2]["path"], std::string("/") + kInfo);
    EXPECT_EQ(log[2]["authorization"], "Bearer " + token);
    EXPECT_EQ(log[2]["status"], 200);
    // A successful repeat marks the server as Connected.
    EXPECT_EQ(nx.settings.getSetting("nxstatus"), "Connected");

    // Only the two fixed DEBUG messages are logged; neither the new token nor the admin password
    // may appear anywhere in the captured output.
    EXPECT_TRUE(logs.contains("level=DEBUG msg=\"Bearer token expired, refreshing...\""));
    EXPECT_TRUE(logs.contains("level=DEBUG msg=\"Bearer token refreshed successfully.\""));
    EXPECT_EQ(logs.all().find(token), std::string::npos);
    EXPECT_EQ(logs.all().find(NxSim::kAdminPassword), std::string::npos);

    // An expired token takes the same road and the new token replaces the old one.
    nx.sim.expireTokens();
    // Discards the first cycle's entries, so the comparison below covers only the renewal.
    nx.seen();
    EXPECT_EQ(nx.api.getNxAPI(kInfo).status, 200);
    EXPECT_EQ(nx.seen(),
              (std::vector<std::string>{"GET /" + std::string(kInfo) + " 401", "POST /rest/v4/login/sessions 200",
                                        "GET /" + std::string(kInfo) + " 200"}));
    // The refresh stored a new token in place of the expired one.
    EXPECT_NE(nx.settings.getSetting("BearerToken"), token);
}

// A server that refuses every token although each login succeeds: one login, one
// repeat, then the 401 comes back like any failed request.
TEST(NxApiRequest, PersistentUnauthorizedEndsAfterOneRepeat) {
    // Version 6.1 takes the rest/v2 login path, unlike 6.2 above.
    SimClient nx("6.1");
    // Starting from Connected shows that the repeated 401 is what flips the status.
    nx.settings.createSetting("nxstatus", "Connected");
    // A count of 0 keeps the fault for every request, since both GETs get 401, while the login
    // endpoint is untouched and succeeds.
    nx.sim.injectFault("rest/v2/users", 401, 0);
    LogCapture logs;
    NxResponse r = nx.api.getNxAPI("rest/v2/users");
    // The final 401 reaches the caller without a body, and no second login is tried.
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(r.body.has_value());
    EXPECT_EQ(nx.seen(), (std::vector<std::string>{"GET /rest/v2/users 401", "POST /rest/v2/login/sessions 200",
                                                   "GET /rest/v2/users 401"}));
    EXPECT_EQ(nx.settings.getSetting("nxstatus"), "Not Connected");
    EXPECT_TRUE(
        logs.contains("level=ERROR msg=\"Unexpected status code\" statusCode=401 statusText=Unauthorized method=GET"))
        << logs.all();
}

// Which answers change "nxstatus", and what the caller gets back.
TEST(NxApiRequest, ConnectionStatusFollowsTheAnswer) {
    // Each case runs twice, once from each starting "nxstatus", so the two expected columns show
    // which answers set the status and which leave it as it was.
    struct Case {
        const char* name;
        bool token;        // a live token is stored
        bool credentials;  // "Username"/"Password" are set
        json fault;        // null: the simulator answers normally
        const char* method;
        const char* endpoint;
        int status;
        std::optional<std::string> body;  // "*" = any present body
        const char* fromConnected;        // "nxstatus" afterwards, starting as "Connected"
        const char* fromNotConnected;     // ... starting as "Not Connected"
        std::vector<std::string> seen;
        const char* logLine;
    };
    // A path with a braced id, used by the PATCH and DELETE cases.
    const std::string users = "rest/v4/users/{0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e}";
    // By these rows, only a 200 on a request that carried a token sets Connected. A 200 without a
    // token sets Not Connected. 204 and 202 leave the status as it was, though 204 logs an error.
    // A 401 without credentials, a 500 and a 404 set Not Connected. A dropped connection, a bad
    // URL and a bad method return status 0 and leave the status unchanged. The last two send
    // nothing at all.
    const Case cases[] = {
        {"200 with a token",
         true,
         true,
         nullptr,
         "GET",
         kInfo,
         200,
         "*",
         "Connected",
         "Connected",
         {"GET /rest/v2/servers/this/info?_with=id,version 200"},
         nullptr},
        {"200 to a request without a token",
         false,
         true,
         {{"type", "empty"}, {"times", 1}},
         "GET",
         kInfo,
         200,
         "",
         "Not Connected",
         "Not Connected",
         {"GET /rest/v2/servers/this/info?_with=id,version 200"},
         nullptr},
        {"garbage with 200 is still an answer",
         true,
         true,
         {{"type", "garbage"}, {"times", 1}},
         "GET",
         kInfo,
         200,
         "*",
         "Connected",
         "Connected",
         {"GET /rest/v2/servers/this/info?_with=id,version 200"},
         nullptr},
        {"204 keeps the state",
         true,
         true,
         {{"type", "status"}, {"status", 204}, {"times", 1}},
         "PATCH",
         users.c_str(),
         204,
         std::nullopt,
         "Connected",
         "Not Connected",
         {"PATCH /" + users + " 204"},
         "level=ERROR msg=\"Unexpected status code\" statusCode=204 statusText=\"No Content\" method=PATCH"},
        {"202 keeps the state",
         true,
         true,
         {{"type", "status"}, {"status", 202}, {"times", 1}},
         "DELETE",
         users.c_str(),
         202,
         std::nullopt,
         "Connected",
         "Not Connected",
         {"DELETE /" + users + " 202"},
         nullptr},
        {"401 without credentials",
         false,
         false,
         nullptr,
         "GET",
         kInfo,
         401,
         std::nullopt,
         "Not Connected",
         "Not Connected",
         {"GET /rest/v2/servers/this/info?_with=id,version 401"},
         "level=DEBUG msg=\"Failed to refresh token.\""},
        {"500",
         true,
         true,
         {{"type", "status"}, {"status", 500}, {"times", 1}},
         "GET",
         kInfo,
         500,
         std::nullopt,
         "Not Connected",
         "Not Connected",
         {"GET /rest/v2/servers/this/info?_with=id,version 500"},
         "statusCode=500 statusText=\"Internal Server Error\" method=GET"},
        {"404",
         true,
         true,
         nullptr,
         "GET",
         "rest/v4/nothing/here",
         404,
         std::nullopt,
         "Not Connected",
         "Not Connected",
         {"GET /rest/v4/nothing/here 404"},
         "statusCode=404 statusText=\"Not Found\""},
        {"connection dropped",
         true,
         true,
         {{"type", "drop"}, {"times", 0}},
         "GET",
         kInfo,
         0,
         std::nullopt,
         "Connected",
         "Not Connected",
         {"GET /rest/v2/servers/this/info?_with=id,version 0"},
         "level=DEBUG msg=\"Request failed\""},
        {"bad URL",
         true,
         true,
         nullptr,
         "GET",
         "rest/v2/a b",
         0,
         std::nullopt,
         "Connected",
         "Not Connected",
         {},
         "level=ERROR msg=\"Failed to create request\""},
        {"bad method",
         true,
         true,
         nullptr,
         "GE T",
         kInfo,
         0,
         std::nullopt,
         "Connected",
         "Not Connected",
         {},
         "level=ERROR msg=\"Failed to create request\""},
    };
    // One simulator serves every case. The token from one direct login is put into or left out of
    // settings per case.
    SimClient nx("6.2");
    const std::string token = nx.sim.login();
    for (const auto& c : cases) {
        for (const char* start : {"Connected", "Not Connected"}) {
            SCOPED_TRACE(std::string(c.name) + ", starting " + start);
            // Removes the previous case's fault, so every case starts from a normally answering
            // simulator.
            nx.sim.clearFaults();
            if (!c.fault.is_null()) {
                json fault = c.fault;
                // Faults match on the path alone: "rest/v2/servers/this/info?_with=id,version"
                // becomes "rest/v2/servers/this/info". An endpoint without '?' makes find return
                // npos, and substr then keeps the whole string.
                fault["endpoint"] = std::string(c.endpoint).substr(0, std::string(c.endpoint).find('?'));
                nx.sim.injectFault(fault);
            }
            // The case flags become empty or filled settings. With Username empty, the 401 case
            // expects no login request.
            nx.settings.createSetting("BearerToken", c.token ? token : "");
            nx.settings.createSetting("Username", c.credentials ? NxSim::kAdminUser : "");
            nx.settings.createSetting("nxstatus", start);
            // Drops entries from earlier cases, so only this request's traffic is compared.
            nx.seen();
            LogCapture logs;
            // Every case sends the same body; only the method and the endpoint vary.
            NxResponse r = nx.api.nxAPIRequest(c.endpoint, c.method, R"({"isEnabled":true})");
            EXPECT_EQ(r.status, c.status);
            // ASSERT rather than EXPECT, because the next lines dereference the body.
            ASSERT_EQ(r.body.has_value(), c.body.has_value());
            if (c.body && *c.body != "*") {
                EXPECT_EQ(*r.body, *c.body);
            }
            EXPECT_EQ(nx.settings.getSetting("nxstatus"),
                      std::string(start) == "Connected" ? c.fromConnected : c.fromNotConnected);
            // The simulator records a request it drops while the client already has its answer:
            // what it saw may arrive a moment later.
            auto seen = withoutRetry(nx.seen());
            // Polls up to 100 times at 10 ms, about one second, for entries that arrive after the
            // call has returned. withoutRetry folds the drop case's repeat only when both entries
            // come in one batch.
            for (int i = 0; i < 100 && seen.size() < c.seen.size(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (auto& more : withoutRetry(nx.seen())) seen.push_back(std::move(more));
            }
            EXPECT_EQ(seen, c.seen);
            if (c.logLine) {
                EXPECT_TRUE(logs.contains(c.logLine)) << logs.all();
            }
        }
    }
}

TEST(NxApiRequest, BodyIsSentWithContentTypeExceptForGet) {
    SimClient nx("6.2");
    nx.logIn();
    // The "empty" fault with count 0 answers every request to this path alike, so only what was
    // sent matters here.
    nx.sim.injectFault(json{{"endpoint", "rest/v4/anything"}, {"type", "empty"}, {"times", 0}});
    nx.api.getNxAPI("rest/v4/anything");
    nx.api.setNxAPI("rest/v4/anything", R"({"a":"ü"})", "POST");
    nx.api.setNxAPI("rest/v4/anything", "", "DELETE");
    json all = nx.sim.requests();
    // requests() returns the whole log, which can also hold logIn's login, so only the last three
    // entries are compared.
    ASSERT_GE(all.size(), 3u);
    json log(all.end() - 3, all.end());
    // GET carries neither a body nor a content type. POST and DELETE are labeled JSON even when
    // DELETE's body is empty, and the non-ASCII character arrives unchanged.
    EXPECT_EQ(log[0]["contentType"], "");
    EXPECT_EQ(log[0]["body"], "");
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["contentType"], "application/json");
    EXPECT_EQ(log[1]["body"], R"({"a":"ü"})");
    EXPECT_EQ(log[2]["method"], "DELETE");
    EXPECT_EQ(log[2]["contentType"], "application/json");
}

// A server that accepts the connection but answers too late cannot hold the caller past
// the request limit.
TEST(NxApiRequest, SlowAnswerEndsAtTheRequestLimit) {
    // The 300 ms request limit is far below the injected 4000 ms delay, while the 1000 ms connect
    // limit lets the connection itself succeed.
    SimClient nx("6.2", TransportOptions{.connectTimeout = std::chrono::milliseconds(1000),
                                         .requestTimeout = std::chrono::milliseconds(300)});
    nx.logIn();
    nx.settings.createSetting("nxstatus", "Connected");
    nx.sim.injectFault(
        json{{"endpoint", "rest/v2/servers/this/info"}, {"type", "delay"}, {"delayMs", 4000}, {"times", 1}});
    LogCapture logs;
    auto started = std::chrono::steady_clock::now();
    NxResponse r = nx.api.getNxAPI(kInfo);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.body.has_value());
    // 3000 ms leaves room above the 300 ms limit yet stays below the 4000 ms delay, so passing
    // shows the limit cut the wait short.
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    // A timeout counts like a dropped connection: status 0, and "nxstatus" stays as it was.
    EXPECT_EQ(nx.settings.getSetting("nxstatus"), "Connected");
    EXPECT_TRUE(logs.contains("level=DEBUG msg=\"Request failed\"")) << logs.all();
    EXPECT_TRUE(logs.contains("Timeout")) << logs.all();
}

TEST(NxApiRequest, ServerDownGivesStatusZeroAndKeepsState) {
    // The simulator is created and destroyed inside a block, so its port is known but nothing
    // listens there any more.
    int port = 0;
    {
        NxSim gone;
        port = gone.port();
    }
    testing::FakeSettings settings{{"NxPort", std::to_string(port)},
                                   {"Username", NxSim::kAdminUser},
                                   {"Password", NxSim::kAdminPassword},
                                   {"NxVersion", "6.2"},
                                   {"nxstatus", "Connected"}};
    Transport transport;
    NxApi api(settings, transport);
    NxResponse r = api.getNxAPI(kInfo);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.body.has_value());
    // A refused connection leaves the stored status untouched.
    EXPECT_EQ(settings.getSetting("nxstatus"), "Connected");
    // refreshBearerToken reports failure as an empty string, while refreshSession returns a Status
    // carrying a fixed message.
    EXPECT_EQ(api.refreshBearerToken(NxSim::kAdminUser, NxSim::kAdminPassword), "");
    Status refreshed = api.refreshSession();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), "bearer refresh failed");
}

// Connections kept in the pool outlive a server that goes away; the next request and the
// pool's own shutdown then write to closed sockets, which must not end the process.
TEST(NxApiRequest, PooledConnectionsToAServerThatWentAwayAreHarmless) {
    // The simulator and the transport are both held by unique_ptr, so each can be destroyed at a
    // chosen point: the server first, then the transport with its pooled connection.
    auto sim = std::make_unique<NxSim>();
    testing::FakeSettings settings{{"NxPort", std::to_string(sim->port())},
                                   {"Username", NxSim::kAdminUser},
                                   {"Password", NxSim::kAdminPassword},
                                   {"NxVersion", "6.2"}};
    auto transport = std::make_unique<Transport>();
    NxApi api(settings, *transport);
    // This first request leaves a kept-alive connection in the transport's pool.
    ASSERT_EQ(api.getNxAPI(kInfo).status, 200);
    sim.reset();
    // The pooled connection's server is gone. The call gives status 0, leaves the status
    // Connected, and the process keeps running.
    EXPECT_EQ(api.getNxAPI(kInfo).status, 0);
    EXPECT_EQ(settings.getSetting("nxstatus"), "Connected");
    // Destroying the transport shuts down the pool over the dead socket; reaching the test's end
    // is the check.
    transport.reset();
}

// The server closes a kept connection that stayed idle past its keep-alive time (over TLS with a
// close alert first); the next request goes on a new connection instead of failing in the old.
TEST(NxApiRequest, AKeptConnectionTheServerClosedIsNotUsedAgain) {
    // keepAliveSeconds 1 makes the server close a connection after about one idle second.
    NxSim sim({.version = "6.2", .fixture = {}, .keepAliveSeconds = 1});
    testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                   {"Username", NxSim::kAdminUser},
                                   {"Password", NxSim::kAdminPassword},
                                   {"NxVersion", "6.2"}};
    Transport transport;
    NxApi api(settings, transport);
    ASSERT_EQ(api.getNxAPI(kInfo).status, 200);
    // Later counts are taken relative to this value, since the first GET's login and request have
    // already opened connections.
    const long opened = transport.connectionsOpened();
    ASSERT_EQ(api.getNxAPI(kInfo).status, 200);
    EXPECT_EQ(transport.connectionsOpened(), opened) << "a connection in use is kept";
    // Each round sleeps 2.5 s, past the 1 s keep-alive, so the server has closed the pooled
    // connection. The PATCH must not fail with 0 on it, and each round opens exactly one new
    // connection, giving opened + 2 after two rounds.
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        NxResponse r = api.setNxAPI("rest/v2/servers/this/info", R"({"name":"x"})", "PATCH");
        EXPECT_NE(r.status, 0) << "round " << round;
        EXPECT_EQ(api.getNxAPI(kInfo).status, 200) << "round " << round;
    }
    EXPECT_EQ(transport.connectionsOpened(), opened + 2);
}

// Version 6.0 puts the login on rest/v2, which is where the faults below are aimed.
TEST(RefreshBearerToken, ReturnsTheTokenOrEmpty) {
    SimClient nx("6.0");
    struct Case {
        const char* user;
        const char* password;
        json fault;
        bool token;
        std::size_t requests;
        const char* logLine;
    };
    // By these rows, user names match without regard to case ("ADMIN" succeeds). An empty user or
    // password sends nothing. A name with quotes and a newline is sent and refused with 401. A 200
    // with garbage or an empty body fails to parse. A drop counts as one request once withoutRetry
    // folds its repeat.
    const Case cases[] = {
        {NxSim::kAdminUser, NxSim::kAdminPassword, nullptr, true, 1, nullptr},
        {"ADMIN", NxSim::kAdminPassword, nullptr, true, 1, nullptr},
        {NxSim::kAdminUser, "wrong", nullptr, false, 1, "msg=\"Failed to refresh token\" statusCode=401"},
        {"", NxSim::kAdminPassword, nullptr, false, 0, nullptr},
        {NxSim::kAdminUser, "", nullptr, false, 0, nullptr},
        {"a\"dmin\n", "p\"w", nullptr, false, 1, "statusCode=401"},
        {NxSim::kAdminUser,
         NxSim::kAdminPassword,
         {{"type", "garbage"}},
         false,
         1,
         "msg=\"Failed to unmarshal response\""},
        {NxSim::kAdminUser,
         NxSim::kAdminPassword,
         {{"type", "empty"}},
         false,
         1,
         "msg=\"Failed to unmarshal response\""},
        {NxSim::kAdminUser, NxSim::kAdminPassword, {{"type", "drop"}}, false, 1, "msg=\"Request failed\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + " " + c.fault.dump());
        nx.sim.clearFaults();
        if (!c.fault.is_null()) {
            json fault = c.fault;
            fault["endpoint"] = "rest/v2/login/sessions";
            // A count of 0 makes the fault hit the drop's repeat as well.
            fault["times"] = 0;
            nx.sim.injectFault(fault);
        }
        nx.seen();
        LogCapture logs;
        std::string token = nx.api.refreshBearerToken(c.user, c.password);
        EXPECT_EQ(!token.empty(), c.token);
        EXPECT_EQ(withoutRetry(nx.seen()).size(), c.requests);
        if (c.logLine) {
            EXPECT_TRUE(logs.contains(c.logLine)) << logs.all();
        }
        // In no case, whether the login succeeded or failed, may the admin password reach the log.
        EXPECT_EQ(logs.all().find(NxSim::kAdminPassword), std::string::npos);
    }
    // No case wrote BearerToken, success included: refreshBearerToken only returns the token.
    EXPECT_EQ(nx.settings.writes("BearerToken").size(), 0u);
    nx.sim.clearFaults();

    nx.settings.createSetting("Password", "wrong");
    // refreshSession reads the credentials from settings, so a wrong stored password makes it
    // fail.
    EXPECT_EQ(nx.api.refreshSession().error().message(), "bearer refresh failed");
    nx.settings.createSetting("Password", NxSim::kAdminPassword);
    ASSERT_TRUE(nx.api.refreshSession());
    std::string stored = nx.settings.getSetting("BearerToken");
    // rfind from position 0 is a prefix test: the stored token starts with "vms-".
    EXPECT_EQ(stored.rfind("vms-", 0), 0u);
    nx.seen();
    EXPECT_EQ(nx.api.getNxAPI(kInfo).status, 200);
    // The stored token is used at once: a single GET, with no 401 or login before it.
    EXPECT_EQ(nx.seen().size(), 1u);
}

TEST(SessionDetails, LooksUpAVisitorsTokenWithoutDisturbingTheConnection) {
    SimClient nx("6.3");
    nx.logIn();
    std::string visitor = nx.visitorToken();
    nx.settings.createSetting("nxstatus", "Connected");

    // The visitor's token goes into the path, while the program's own token authorizes the
    // request. A 200 fills Username, Token and ExpiresInS.
    Session s = nx.api.getSessionDetails(visitor);
    EXPECT_EQ(s.Username, NxSim::kUser);
    EXPECT_EQ(s.Token, visitor);
    EXPECT_GT(s.ExpiresInS, 0);
    EXPECT_EQ(nx.seen(), std::vector<std::string>{"GET /rest/v4/login/sessions/" + visitor + " 200"});

    // Made-up cookies: the server rejects the looked-up token, not the program's own one.
    const std::string madeUp = "vms-" + nx.sim.serverIdBare() + "-made-up";
    // A made-up token, one full of path characters, and an empty one. Each yields an empty
    // Username and leaves the status Connected.
    for (const std::string& cookie : {madeUp, std::string("vms-x/../../users?a=1"), std::string("")}) {
        SCOPED_TRACE(cookie);
        nx.settings.createSetting("nxstatus", "Connected");
        Session unknown = nx.api.getSessionDetails(cookie);
        EXPECT_EQ(unknown.Username, "");
        EXPECT_EQ(nx.settings.getSetting("nxstatus"), "Connected");
    }
    auto seen = nx.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "GET /rest/v4/login/sessions/" + madeUp + " 404");
    // Slashes, dots, '?' and '=' are percent-encoded, so the token stays a single path segment.
    EXPECT_EQ(seen[1], "GET /rest/v4/login/sessions/vms-x%2F%2E%2E%2F%2E%2E%2Fusers%3Fa%3D1 404");

    // While the server counts as unreachable no lookup is sent.
    nx.settings.createSetting("nxstatus", "Not Connected");
    EXPECT_EQ(nx.api.getSessionDetails(visitor).Username, "");
    EXPECT_TRUE(nx.seen().empty());

    // A server error is still a connection problem.
    nx.settings.createSetting("nxstatus", "Connected");
    // Fails the next GET to any session lookup path, once.
    nx.sim.injectFault("rest/v4/login/sessions/*", 500, 1, "GET");
    EXPECT_EQ(nx.api.getSessionDetails(visitor).Username, "");
    EXPECT_EQ(nx.settings.getSetting("nxstatus"), "Not Connected");
}

TEST(SessionDetails, ProgramTokenExpiredStillRenewsBeforeTheLookup) {
    SimClient nx("6.2");
    nx.logIn();
    std::string visitor = nx.visitorToken();
    nx.settings.createSetting("nxstatus", "Connected");
    // Invalidates both sessions, so the first lookup is refused because of the program's own
    // token.
    nx.sim.expireTokens();
    // The visitor's token expired too; the program renews its own and asks again.
    EXPECT_EQ(nx.api.getSessionDetails(visitor).Username, "");
    EXPECT_EQ(nx.seen(), (std::vector<std::string>{"GET /rest/v4/login/sessions/" + visitor + " 401",
                                                   "POST /rest/v4/login/sessions 200",
                                                   "GET /rest/v4/login/sessions/" + visitor + " 404"}));
    // The 404 after the renewal still leaves the status Connected.
    EXPECT_EQ(nx.settings.getSetting("nxstatus"), "Connected");
}

}  // namespace
}  // namespace rivo::nx
