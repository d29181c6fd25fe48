#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/nxsim.h"

namespace rivo::testing {
namespace {

using json = nlohmann::json;

TEST(NxSimLogin, TokenShapeSessionLookupAndWrongPassword) {
    NxSim sim;
    const std::string token = sim.login();
    const std::string prefix = "vms-" + [&] {
        std::string s = sim.serverIdBare();
        s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
        return s;
    }() + "-";
    ASSERT_EQ(token.rfind(prefix, 0), 0u) << token;
    EXPECT_GT(token.size(), prefix.size());
    EXPECT_NE(sim.login(), token);

    auto session = sim.call("GET", "rest/v4/login/sessions/" + token, "", token).json();
    EXPECT_EQ(session.value("username", ""), "admin");
    EXPECT_EQ(session.value("token", ""), token);
    EXPECT_GT(session.value("expiresInS", 0), 0);

    auto wrong = sim.call("POST", "rest/v4/login/sessions", R"({"password":"nope","username":"admin"})");
    EXPECT_EQ(wrong.status, 401);
    auto disabled = sim.call("POST", "rest/v4/login/sessions", R"({"password":"Sim-User-2","username":"guard"})");
    EXPECT_EQ(disabled.status, 401);
    EXPECT_EQ(sim.call("POST", "rest/v4/login/sessions", "{not json").status, 400);
}

TEST(NxSimLogin, EveryOtherCallNeedsAValidBearerToken) {
    NxSim sim;
    EXPECT_EQ(sim.call("GET", "rest/v2/servers/this/info?_with=id,version").status, 401);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", "vms-bogus").status, 401);
    const std::string token = sim.login();
    auto info = sim.call("GET", "rest/v2/servers/this/info?_with=id,version", "", token);
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.json(), (json{{"id", sim.serverId()}, {"version", "6.2"}}));

    EXPECT_EQ(sim.expireTokens(), 1);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 401);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", sim.login()).status, 200);

    auto log = sim.requests();
    ASSERT_FALSE(log.empty());
    const json& first = log.front();
    EXPECT_EQ(first.value("path", ""), "/rest/v2/servers/this/info?_with=id,version");
    EXPECT_EQ(first.value("authScheme", ""), "none");
    EXPECT_TRUE(first["authorization"].is_null());
    EXPECT_EQ(first.value("status", 0), 401);
}

TEST(NxSimLogin, PlainUserSeesNoGlobalAdminAndCannotWrite) {
    NxSim sim;
    const std::string user = sim.login(NxSim::kUser, NxSim::kUserPassword);
    auto admins =
        sim.call("GET", "rest/v4/users?permissions=GlobalAdminPermission&_with=id,name,permissions,isHttpDigestEnabled",
                 "", user)
            .json();
    ASSERT_TRUE(admins.is_array());
    bool sawAdmin = false;
    for (const auto& u : admins) {
        EXPECT_NE(u.value("name", ""), NxSim::kUser);
        sawAdmin |= u.value("name", "") == NxSim::kAdminUser;
    }
    EXPECT_TRUE(sawAdmin);
    auto operatorId = [&] {
        for (const auto& u : sim.users())
            if (u.value("name", "") == NxSim::kUser) return u.value("id", "");
        return std::string();
    }();
    EXPECT_EQ(sim.call("PATCH", "rest/v4/users/" + operatorId, R"({"isEnabled":false})", user).status, 403);
    const std::string admin = sim.login();
    auto patched = sim.call("PATCH", "rest/v4/users/" + operatorId, R"({"isEnabled":false})", admin);
    EXPECT_EQ(patched.status, 200);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", user).status, 401);
}

// Users as a roster sees them: enable and disable on both generations, deletion, the owner
// kept, users added and changed through the control interface, and a fault that hits only the
// administrator list.
TEST(NxSimUsers, EnableDeleteControlAndQueryFaults) {
    NxSim sim({.version = "6.2", .fixture = {}});
    const std::string admin = sim.login();
    auto userByName = [&](const std::string& name) {
        for (const auto& u : sim.users())
            if (u.value("name", "") == name) return u;
        return json();
    };
    const std::string guard = userByName("guard").value("id", "");
    const std::string owner = userByName("admin").value("id", "");
    for (const char* gen : {"v2", "v4"}) {
        SCOPED_TRACE(gen);
        const std::string base = std::string("rest/") + gen + "/users/";
        EXPECT_EQ(sim.call("PATCH", base + guard, R"({"isEnabled":true})", admin).status, 200);
        EXPECT_TRUE(userByName("guard").value("isEnabled", false));
        EXPECT_EQ(sim.call("PATCH", base + guard, R"({"isEnabled":false})", admin).status, 200);
        EXPECT_FALSE(userByName("guard").value("isEnabled", true));
        EXPECT_EQ(sim.call("PATCH", base + owner, R"({"isEnabled":false})", admin).status, 403);
        EXPECT_EQ(sim.call("DELETE", base + owner, "", admin).status, 403);
    }
    EXPECT_TRUE(userByName("admin").value("isEnabled", false));
    EXPECT_EQ(sim.call("DELETE", "rest/v4/users/" + guard, "", admin).status, 204);
    EXPECT_TRUE(userByName("guard").is_null());
    EXPECT_EQ(sim.call("DELETE", "rest/v4/users/" + guard, "", admin).status, 404);
    const std::string plain = sim.login(NxSim::kUser, NxSim::kUserPassword);
    EXPECT_EQ(sim.call("DELETE", "rest/v4/users/" + owner, "", plain).status, 403);

    auto [added, addedBody] =
        sim.control("POST", "users",
                    json::array({{{"name", "night.1"}, {"type", "ldap"}},
                                 {{"name", "night.2"}, {"id", "{0000000a-0000-4000-8000-00000000000b}"}}}));
    EXPECT_EQ(added, 200);
    ASSERT_EQ(addedBody.size(), 2u);
    EXPECT_EQ(addedBody[1].value("id", ""), "{0000000a-0000-4000-8000-00000000000b}");
    // A name taken, even within the same list, adds nothing.
    EXPECT_EQ(sim.control("POST", "users", json::array({{{"name", "night.3"}}, {{"name", "NIGHT.1"}}})).first, 409);
    EXPECT_TRUE(userByName("night.3").is_null());
    EXPECT_EQ(sim.control("POST", "users", json{{"type", "local"}}).first, 400);

    EXPECT_EQ(sim.control("PATCH", "users/night.1", json{{"type", "temporaryLocal"}, {"id", "x"}}).first, 200);
    auto listed = sim.call("GET", "rest/v4/users?_with=id,name,type", "", admin).json();
    bool seen = false;
    for (const auto& u : listed) {
        if (u.value("name", "") != "night.1") continue;
        seen = true;
        EXPECT_EQ(u.value("type", ""), "temporaryLocal");
        EXPECT_EQ(u.value("id", ""), addedBody[0].value("id", ""));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(sim.control("PATCH", "users/nobody", json{{"type", "local"}}).first, 404);

    sim.injectFault(json{{"endpoint", "rest/v4/users"}, {"query", "permissions=*"}, {"status", 503}, {"times", 0}});
    EXPECT_EQ(sim.call("GET", "rest/v4/users?permissions=GlobalAdminPermission", "", admin).status, 503);
    EXPECT_EQ(sim.call("GET", "rest/v4/users?_with=id,name", "", admin).status, 200);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", admin).status, 200);
}

struct Gate {
    const char* version;
    const char* method;
    const char* path;
    int expected;  // the status with an admin token (404 = endpoint absent in that version)
};

TEST(NxSimVersionGates, EndpointsExistFromTheirVersionOn) {
    const Gate gates[] = {
        {"5.1", "GET", "rest/v2/users", 200},
        {"5.1", "GET", "rest/v4/users", 404},
        {"5.1", "GET", "rest/v2/servers/this/storages", 200},
        {"5.1", "GET", "rest/v4/servers/this/storages", 404},
        {"5.1", "GET", "ec2/getEventRules", 200},
        {"5.1", "GET", "rest/v4/events/rules", 404},
        {"5.1", "POST", "jsonrpc", 404},
        {"5.1", "POST", "rest/v4/events/generic", 404},
        {"5.1", "POST", "api/createEvent", 200},
        {"5.1", "GET", "rest/v2/webPages", 200},
        {"5.1", "GET", "rest/v3/webPages", 404},
        {"6.0.5", "GET", "rest/v4/events/rules", 404},
        {"6.0.5", "GET", "rest/v4/servers/this/storages", 404},
        {"6.1", "GET", "rest/v4/events/rules", 200},
        {"6.1", "POST", "rest/v4/events/generic", 200},
        {"6.1", "GET", "rest/v4/servers/this/storages", 200},
        {"6.1", "GET", "rest/v3/webPages", 200},
        {"6.1", "GET", "rest/v4/webPages", 404},
        {"6.1", "GET", "rest/v4/devices", 404},
        {"6.1", "GET", "rest/v2/devices", 200},
        {"6.2", "GET", "rest/v4/devices", 200},
        {"6.2", "GET", "rest/v4/servers", 200},
        {"6.2", "GET", "rest/v4/webPages", 200},
        {"6.2", "GET", "rest/v2/users", 200},
        {"6.2", "GET", "ec2/getEventRules", 200},
        {"6.2", "POST", "api/createEvent", 200},
        {"6.3.0.1", "GET", "rest/v4/users", 200},
        {"6.4", "GET", "rest/v3/webPages", 200},
        {"6.2", "DELETE", "rest/v4/users", 405},
        {"6.2", "GET", "rest/v9/nothing", 404},
    };
    std::map<std::string, std::unique_ptr<NxSim>> sims;
    std::map<std::string, std::string> tokens;
    for (const auto& g : gates) {
        SCOPED_TRACE(std::string(g.version) + " " + g.method + " " + g.path);
        auto& sim = sims[g.version];
        if (!sim) {
            sim = std::make_unique<NxSim>(NxSimOptions{g.version, {}});
            tokens[g.version] = sim->login();
        }
        const std::string body =
            std::string(g.method) == "POST"
                ? (std::string(g.path) == "jsonrpc" ? "[]" : R"({"caption":"c","description":"d","source":"s"})")
                : "";
        EXPECT_EQ(sim->call(g.method, g.path, body, tokens[g.version]).status, g.expected);
    }
}

TEST(NxSimResources, DeviceImagesAreFreshJpegsOfTheAskedSize) {
    NxSim sim;
    const std::string token = sim.login();
    auto devices = sim.call("GET", "rest/v4/devices?_with=id,status", "", token).json();
    std::string online, offline;
    for (const auto& d : devices) {
        if (d.value("status", "") == "Online" && online.empty()) online = d.value("id", "");
        if (d.value("status", "") == "Offline" && offline.empty()) offline = d.value("id", "");
    }
    ASSERT_FALSE(online.empty());
    ASSERT_FALSE(offline.empty());
    auto image = [&](const std::string& id, const std::string& mode, const std::string& size) {
        std::string path =
            "rest/v4/devices/" + id +
            "/image?ignoreExternalArchive=true&rotation=-1&roundMethod=after&aspectRatio=source&tolerant=true"
            "&streamSelectionMode=" +
            mode;
        if (!size.empty()) path += "&size=" + size;
        return sim.call("GET", path, "", token);
    };
    auto dims = [](const std::string& jpeg) {
        for (size_t i = 2; i + 9 < jpeg.size();) {
            if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return std::pair<int, int>{0, 0};
            unsigned char marker = static_cast<unsigned char>(jpeg[i + 1]);
            int len = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
            if (marker == 0xC0 || marker == 0xC2) {
                int h = (static_cast<unsigned char>(jpeg[i + 5]) << 8) | static_cast<unsigned char>(jpeg[i + 6]);
                int w = (static_cast<unsigned char>(jpeg[i + 7]) << 8) | static_cast<unsigned char>(jpeg[i + 8]);
                return std::pair<int, int>{w, h};
            }
            i += 2 + len;
        }
        return std::pair<int, int>{0, 0};
    };
    auto primary = image(online, "forcedPrimary", "");
    ASSERT_EQ(primary.status, 200);
    EXPECT_EQ(dims(primary.body), (std::pair<int, int>{1920, 1080}));
    auto small1 = image(online, "forcedSecondary", "320x-1");
    auto small2 = image(online, "forcedSecondary", "320x-1");
    ASSERT_EQ(small1.status, 200);
    EXPECT_EQ(dims(small1.body), (std::pair<int, int>{320, 180}));
    EXPECT_NE(small1.body, small2.body);
    auto none = image(offline, "forcedSecondary", "320x-1");
    EXPECT_NE(none.status, 200);
}

TEST(NxSimResources, ControlAddsCamerasTakesThemOfflineAndChangesStorages) {
    NxSim sim;
    const std::string token = sim.login();
    auto [added, list] = sim.control("POST", "devices", nlohmann::json::array({{{"name", "Cam A"}}, {{"name", "Cam B"}}}));
    ASSERT_EQ(added, 200);
    ASSERT_EQ(list.size(), 2u);
    const std::string a = list[0].value("id", "");
    EXPECT_EQ(list[0].value("status", ""), "Online");
    const std::string imagePath = "rest/v4/devices/" + a + "/image?streamSelectionMode=forcedSecondary&size=320x-1";
    EXPECT_EQ(sim.call("GET", imagePath, "", token).status, 200);
    EXPECT_EQ(sim.control("POST", "devices", {{"id", a}, {"name", "again"}}).first, 409);
    EXPECT_EQ(sim.control("POST", "devices", {{"status", "Online"}}).first, 400);

    EXPECT_EQ(sim.control("PATCH", "devices/" + a, {{"status", "Offline"}}).first, 200);
    EXPECT_EQ(sim.call("GET", imagePath, "", token).status, 503);
    EXPECT_EQ(sim.control("PATCH", "devices/{00000000-0000-4000-8000-000000000000}", {{"status", "Online"}}).first, 404);

    const std::string main = "{6c8e0a2c-4e5a-4c7e-9f9b-1d3f5b7d9f1b}";
    const std::string fresh = "{11111111-2222-4333-8444-555555555555}";
    auto [patched, storage] = sim.control("PATCH", "storages/" + main, {{"id", fresh}, {"space", 1234}});
    ASSERT_EQ(patched, 200);
    EXPECT_EQ(storage["parameters"]["space"], 1234);
    auto storages = sim.call("GET", "rest/v4/servers/this/storages", "", token).json();
    bool found = false;
    for (const auto& st : storages) {
        EXPECT_NE(st.value("id", ""), main);
        if (st.value("id", "") == fresh) {
            found = true;
            EXPECT_EQ(st["parameters"]["space"], 1234);
        }
    }
    EXPECT_TRUE(found);
    auto [cleared, none] = sim.control("PATCH", "storages/" + fresh, {{"space", nullptr}});
    ASSERT_EQ(cleared, 200);
    EXPECT_FALSE(none["parameters"].contains("space"));
    EXPECT_EQ(sim.control("PATCH", "storages/" + main, {{"space", 1}}).first, 404);
}

TEST(NxSimFaults, StatusEmptyGarbageAndDropThenNormal) {
    NxSim sim;
    const std::string token = sim.login();
    sim.injectFault("rest/v4/users", 500, 1);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 500);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 200);
    sim.injectFault(json{{"endpoint", "rest/v4/users"}, {"type", "empty"}, {"times", 1}});
    auto empty = sim.call("GET", "rest/v4/users", "", token);
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.body.empty());
    sim.injectFault(json{{"endpoint", "rest/v4/*"}, {"type", "garbage"}, {"times", 1}});
    auto garbage = sim.call("GET", "rest/v4/devices", "", token);
    EXPECT_EQ(garbage.status, 200);
    EXPECT_TRUE(garbage.json().is_null());
    sim.injectFault(json{{"endpoint", "rest/v4/users"}, {"type", "drop"}, {"times", 1}});
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 0);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 200);
    EXPECT_GE(sim.connections(), 5u);
}

// "skip" lets the first matching requests through, so that exactly the N-th one fails; requests
// the fault does not match are not counted.
TEST(NxSimFaults, SkipLetsTheFirstMatchingRequestsThrough) {
    NxSim sim;
    const std::string token = sim.login();
    sim.injectFault(json{{"endpoint", "rest/v4/users"}, {"method", "GET"}, {"skip", 2}, {"status", 503}, {"times", 1}});
    EXPECT_EQ(sim.call("GET", "rest/v4/devices", "", token).status, 200);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 200);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 200);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 503);
    EXPECT_EQ(sim.call("GET", "rest/v4/users", "", token).status, 200);
    auto [status, listed] = sim.control("GET", "faults");
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(listed.empty()) << listed.dump();

    auto [bad, error] = sim.control("POST", "faults", json{{"endpoint", "rest/v4/users"}, {"skip", -1}});
    EXPECT_EQ(bad, 400) << error.dump();
}

TEST(NxSimConcurrency, ParallelClientsSeeConsistentAnswersAndState) {
    NxSim sim;
    const std::string token = sim.login();
    const std::string rule = "a1b2c3d4-1111-4aaa-8bbb-000000000001";
    constexpr int kThreads = 6, kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const bool enabled = (t + i) % 2 == 0;
                json rpc = {{"jsonrpc", "2.0"},
                            {"id", i},
                            {"method", "rest.v4.events.rules.update"},
                            {"params", {{"enabled", enabled}, {"id", rule}}}};
                const NxSimReply replies[] = {
                    sim.call("POST", "jsonrpc", json::array({rpc}).dump(), token),
                    sim.call("POST", "ec2/saveEventRule", json{{"id", rule}, {"disabled", !enabled}}.dump(), token),
                    sim.call("GET", "rest/v4/events/rules", "", token),
                    sim.call("POST", "rest/v4/events/generic", R"({"caption":"load","description":"x","source":"y"})",
                             token),
                    sim.call("GET", "rest/v4/devices?_orderBy=name", "", token),
                };
                for (const auto& r : replies)
                    if (r.status != 200) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sim.events().size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(sim.requests().size(), static_cast<size_t>(1 + kThreads * kRounds * 5));
    auto rules = sim.rules();
    for (const auto& r : rules) {
        if (r.value("id", "") != "{" + rule + "}") continue;
        EXPECT_EQ(r["legacy"].value("disabled", false), !r["modern"].value("enabled", true));
    }
}

}  // namespace
}  // namespace rivo::testing
