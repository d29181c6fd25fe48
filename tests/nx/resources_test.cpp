/*
 * Tests the NX client's resource calls against the simulator. They check which API generation each
 * call uses for a server version, the sorting of servers and cameras, and what each call returns
 * when the server fails. They also cover device images, the administrator check, listing and
 * enabling users, local storages and their free space, and refreshing the stored server identity.
 * SimClient connects the client to the simulator and logs every request as "METHOD path status".
 * seen() returns that log and clears it, so tests call it to start counting from a known point.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "nx/nx_client.h"
#include "nx/nx_storage.h"
#include "nx/server_hwid.h"
#include "sim_client.h"
#include "support/log_capture.h"
#include "support/nx_client_stub.h"

namespace rivo::nx {
namespace {

using nlohmann::json;
using testing::NxSim;

constexpr const char* kEntrance = "{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}";
constexpr const char* kBackDoor = "{3f5b7d9f-1b2d-4f4b-8c6e-8a0c2e4a6c8e}";  // offline
constexpr const char* kManager = "{6d2e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f}";
constexpr const char* kGuard = "{0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e}";  // disabled
constexpr const char* kOwner = "{99cbc715-539b-4bfe-856f-799b45b69b1e}";
constexpr const char* kMainStorage = "{6c8e0a2c-4e5a-4c7e-9f9b-1d3f5b7d9f1b}";
constexpr const char* kSpareStorage = "{7d9f1b3d-5f6b-4d8f-8a0c-2e4a6c8e0a2c}";

// Percent-encodes only the outer braces of an id, which matches escapePathSegment for ids made of
// hex digits and hyphens. The id must be at least two characters long.
std::string esc(const std::string& id) { return "%7B" + id.substr(1, id.size() - 2) + "%7D"; }

// Every call picks its API generation from the stored version; the simulator serves only
// the generations that version has, so a wrong path fails there.
TEST(NxEndpoints, FollowTheServerVersion) {
    struct Case {
        const char* version;
        const char* gen;
        const char* storages;
    };
    // 6.0 uses v2 everywhere. 6.1 keeps v2 except for storages, which already go to v4. 6.2 onward
    // uses v4. A two-part version such as 6.2 is read the same as a full one.
    const Case cases[] = {
        {"6.0.6.41000", "v2", "v2"}, {"6.1.0.42000", "v2", "v4"}, {"6.2", "v4", "v4"},
        {"6.3.1.43000", "v4", "v4"}, {"6.4", "v4", "v4"},
    };
    SimClient nx;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        nx.sim.setVersion(c.version);
        nx.settings.createSetting("NxVersion", c.version);
        // Clearing the token makes the first call of each round fail with 401, so the expected log
        // starts with that call, a login, and a retry.
        nx.settings.createSetting("BearerToken", "");
        // Drains the request log so the comparison below sees only this round's requests.
        nx.seen();
        const std::string g = std::string("/rest/") + c.gen;
        const std::string adminQuery =
            "/users?permissions=GlobalAdminPermission&_with=id,name,permissions,"
            "isHttpDigestEnabled";

        EXPECT_TRUE(nx.api.isNxAdmin(NxSim::kAdminUser));
        // The simulator's fixture yields four servers, five cameras, eight users and two local
        // storages.
        EXPECT_EQ(nx.api.refreshServers().size(), 4u);
        EXPECT_EQ(nx.api.getCameraPasswordsJson().size(), 5u);
        EXPECT_FALSE(nx.api.getThumnail(kEntrance).empty());
        EXPECT_TRUE(nx.api.deviceImage(kEntrance, "forcedPrimary", ""));
        auto users = nx.api.listNxUsers();
        ASSERT_TRUE(users) << users.error().message();
        EXPECT_EQ(users->size(), 8u);
        EXPECT_TRUE(nx.api.setNxUserEnabled(kManager, true));
        auto storages = getLocalNxStorages(nx.api);
        ASSERT_TRUE(storages) << storages.error().message();
        EXPECT_EQ(storages->size(), 2u);
        // The login left its token in settings, and the session lookup puts that token in the
        // request path.
        std::string token = nx.settings.getSetting("BearerToken");
        EXPECT_EQ(nx.api.getSessionDetails(token).Username, NxSim::kAdminUser);

        const std::string image =
            "/image?ignoreExternalArchive=true&rotation=-1&roundMethod=after&"
            "aspectRatio=source&tolerant=true&streamSelectionMode=";
        // The thumbnail asks for the secondary stream at size 320x-1, while deviceImage with an
        // empty size sends no size parameter at all.
        EXPECT_EQ(nx.seen(),
                  (std::vector<std::string>{
                      "GET " + g + adminQuery + " 401",
                      "POST " + g + "/login/sessions 200",
                      "GET " + g + adminQuery + " 200",
                      "GET " + g +
                          "/servers?_format=JSON&_with=name,id,endpoints,osInfo,status&_orderBy=osInfo."
                          "variantVersion 200",
                      "GET " + g +
                          "/devices?_pretty=true&_with=name,mac,vendor,model,credentials.user,credentials."
                          "password,id,status&_orderBy=vendor&_orderBy=name 200",
                      "GET " + g + "/devices/" + esc(kEntrance) + image + "forcedSecondary&size=320x-1 200",
                      "GET " + g + "/devices/" + esc(kEntrance) + image + "forcedPrimary 200",
                      "GET " + g + "/users?_keepDefault=true&_with=id,name,type,isOwner,isEnabled,fullName,email 200",
                      "PATCH " + g + "/users/" + esc(kManager) + " 200",
                      "GET /rest/" + std::string(c.storages) + "/servers/this/storages 200",
                      "GET " + g + "/login/sessions/" + token + " 200",
                  }));
    }
}

TEST(NxResources, ServersAndCamerasAreSorted) {
    SimClient nx("6.2");
    nx.logIn();
    std::vector<std::string> names;
    for (const auto& s : nx.api.refreshServers()) names.push_back(s.Name);
    // debian, then "Ubuntu 20.04" and "ubuntu 22.04" as one variant, then Windows.
    EXPECT_EQ(names, (std::vector<std::string>{"Archive Server", "Yard Server", "Main NVR", "Lobby Server"}));

    // Vendors compare ignoring case, so the lowercase spelling groups with the capitalised one,
    // and the group then orders by name.
    auto cameras = nx.api.getCameraPasswordsJson();
    names.clear();
    for (const auto& c : cameras) names.push_back(c.Vendor + "/" + c.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"axis/Back Door", "Axis/Entrance", "Axis/Lobby", "Hanwha/Parking Lot",
                                               "Hikvision/Warehouse"}));
    // The credentials come back decoded, with the quote and angle brackets of the password intact.
    ASSERT_EQ(cameras.size(), 5u);
    EXPECT_EQ(cameras[3].Credentials.User, "admin");
    EXPECT_EQ(cameras[3].Credentials.Password, "p\"arking<1>");
    EXPECT_EQ(cameras[3].Mac, "00-1A-2B-3C-4D-02");
    EXPECT_EQ(cameras[3].Status, "Recording");
}

TEST(NxResources, ListsAreEmptyWhenTheServerFails) {
    SimClient nx("6.2");
    nx.logIn();
    // Each fault kind replaces the previous one and applies to every v4 endpoint for all the calls
    // of the round. The login happened before, so only the resource calls see the fault.
    for (json fault : {json{{"type", "garbage"}}, json{{"type", "empty"}}, json{{"type", "status"}, {"status", 500}},
                       json{{"type", "drop"}}}) {
        SCOPED_TRACE(fault.dump());
        nx.sim.clearFaults();
        fault["endpoint"] = "rest/v4/*";
        fault["times"] = 0;
        nx.sim.injectFault(fault);
        EXPECT_TRUE(nx.api.refreshServers().empty());
        EXPECT_TRUE(nx.api.getCameraPasswordsJson().empty());
        // The thumbnail body is passed back unchecked. A garbage answer returns byte for byte,
        // while the other faults give an empty string.
        EXPECT_EQ(nx.api.getThumnail(kEntrance), fault["type"] == "garbage" ? "\x01\xff<html>not json{{" : "");
        EXPECT_FALSE(nx.api.isNxAdmin(NxSim::kAdminUser));
        EXPECT_EQ(nx.api.getSessionDetails("vms-abc").Username, "");
        auto users = nx.api.listNxUsers();
        ASSERT_FALSE(users);
        // Only an answer that is not JSON is reported as a parse error. An empty body, a 500 and a
        // dropped connection all read as an empty response.
        if (fault["type"] == "garbage") {
            EXPECT_EQ(users.error().message(), "list users: JSON parse error 101 at byte 1");
        } else {
            EXPECT_EQ(users.error().message(), "list users: empty response");
        }
        auto storages = getLocalNxStorages(nx.api);
        ASSERT_FALSE(storages);
        if (fault["type"] == "garbage") {
            EXPECT_EQ(storages.error().message(), "parse storages JSON: JSON parse error 101 at byte 1");
        } else {
            EXPECT_EQ(storages.error().message(), "empty response from NX storages API");
        }
        // The lookup by id reads the same storage list and reports that list's error unchanged.
        auto byId = getNxStorageById(nx.api, kMainStorage);
        ASSERT_FALSE(byId);
        EXPECT_EQ(byId.error().message(), storages.error().message());
    }
}

TEST(NxResources, DeviceImages) {
    SimClient nx("6.2");
    nx.logIn();
    // Checks the leading two bytes of the image, the same ones the full image below starts with.
    std::string thumb = nx.api.getThumnail(kEntrance);
    ASSERT_GE(thumb.size(), 2u);
    EXPECT_EQ(thumb.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(nx.api.getThumnail(kBackDoor), "");  // offline: the server has no picture

    auto full = nx.api.deviceImage(kEntrance, "forcedPrimary", "");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->substr(0, 2), "\xff\xd8");
    auto small = nx.api.deviceImage(kEntrance, "forcedSecondary", "320x-1");
    ASSERT_TRUE(small);
    EXPECT_LT(small->size(), full->size());
    auto seen = nx.seen();
    // There are four requests: the two thumbnails and the two images. The image without a size
    // carries no size parameter.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].find("size="), std::string::npos);
    EXPECT_NE(seen[3].find("streamSelectionMode=forcedSecondary&size=320x-1 200"), std::string::npos);

    // An empty image is an error naming the camera, whereas getThumnail just returns an empty
    // string.
    auto offline = nx.api.deviceImage(kBackDoor, "forcedPrimary", "");
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message(), std::string("empty device image for camera \"") + kBackDoor + "\"");
    nx.sim.injectFault(json{{"endpoint", "rest/v4/devices/*/image"}, {"type", "empty"}, {"times", 1}});
    // One injected empty answer shows that the camera id is quoted with escaping in that message.
    auto empty = nx.api.deviceImage("cam\"1", "forcedPrimary", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty device image for camera \"cam\\\"1\"");
}

TEST(NxResources, AdministratorCheckMatchesNamesExactly) {
    SimClient nx("6.2");
    nx.logIn();
    struct Case {
        const char* name;
        bool admin;
        bool requested;
    };
    // A name must match exactly, including case and spaces. The disabled guard is not an
    // administrator. An empty name gives false without any request, and a name containing quotes
    // is sent but matches nothing.
    const Case cases[] = {
        {"admin", true, true},  {"manager", true, true}, {"ldap.admin", true, true},
        {"Admin", false, true}, {"admin ", false, true}, {"operator", false, true},
        {"guard", false, true}, {"", false, false},      {"admin\" or \"1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nx.seen();
        EXPECT_EQ(nx.api.isNxAdmin(c.name), c.admin);
        EXPECT_EQ(nx.seen().size(), c.requested ? 1u : 0u);
    }
}

TEST(NxResources, UsersListAndEnable) {
    SimClient nx("6.1");
    nx.logIn();
    auto users = nx.api.listNxUsers();
    ASSERT_TRUE(users) << users.error().message();
    ASSERT_EQ(users->size(), 8u);
    EXPECT_EQ((*users)[0].Name, "admin");
    EXPECT_TRUE((*users)[0].IsOwner);
    EXPECT_TRUE((*users)[0].IsEnabled);
    EXPECT_EQ((*users)[0].Email, "owner@example.com");
    EXPECT_EQ((*users)[6].Name, "guard");
    EXPECT_FALSE((*users)[6].IsEnabled);

    // Reads the enabled flag from the simulator's own user store, so the check does not depend on
    // the client's list.
    auto enabledOf = [&](const std::string& id) {
        for (const auto& u : nx.sim.users())
            if (u.value("id", "") == id) return u.value("isEnabled", false);
        ADD_FAILURE() << "no user " << id;
        return false;
    };
    // The id is trimmed before use, and the PATCH body carries only the isEnabled member.
    ASSERT_TRUE(nx.api.setNxUserEnabled(std::string(" \t") + kGuard + "\n", true));
    EXPECT_TRUE(enabledOf(kGuard));
    EXPECT_EQ(nx.seen().back(), "PATCH /rest/v2/users/" + esc(kGuard) + " 200");
    EXPECT_EQ(nx.sim.requests().back()["body"], R"({"isEnabled":true})");
    ASSERT_TRUE(nx.api.setNxUserEnabled(kGuard, false));
    EXPECT_FALSE(enabledOf(kGuard));
    nx.seen();

    // Ids that are blank after trimming are refused before any request, as the empty log below
    // confirms.
    for (const char* blank : {"", "   ", " \t\r\n"}) {
        SCOPED_TRACE(std::string("blank id [") + blank + "]");
        Status r = nx.api.setNxUserEnabled(blank, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "user id required");
    }
    EXPECT_TRUE(nx.seen().empty());

    // The simulator refuses the owner with 403 and an unknown id with 404. The error names the
    // status and the body, which is empty here.
    Status owner = nx.api.setNxUserEnabled(kOwner, false);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().message(), "set user enabled status=403 body=");
    Status unknown = nx.api.setNxUserEnabled("../servers", false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "set user enabled status=404 body=");
    // The id is escaped as a single path segment, so ../servers stays under /users.
    EXPECT_EQ(nx.seen().back(), "PATCH /rest/v2/users/%2E%2E%2Fservers 404");

    // Any 2xx answer is a success, and it leaves the connection state alone.
    nx.settings.createSetting("nxstatus", "Connected");
    nx.sim.injectFault("rest/v2/users/*", 204, 1, "PATCH");
    EXPECT_TRUE(nx.api.setNxUserEnabled(kManager, false));
    EXPECT_EQ(nx.settings.getSetting("nxstatus"), "Connected");
}

TEST(NxStorages, LocalOnlyExactIdAndFreeSpace) {
    SimClient nx("6.4");
    nx.logIn();
    auto storages = getLocalNxStorages(nx.api);
    ASSERT_TRUE(storages) << storages.error().message();
    ASSERT_EQ(storages->size(), 2u);  // the "smb" and "cloud" storages are not local
    EXPECT_EQ((*storages)[0].Id, kMainStorage);
    EXPECT_EQ((*storages)[1].Id, kSpareStorage);
    // The main storage has a server figure and the spare one does not. The spare's free space must
    // therefore come from its path, which the simulator makes a real directory.
    ASSERT_TRUE((*storages)[0].Space.has_value());
    EXPECT_FALSE((*storages)[1].Space.has_value());
    EXPECT_TRUE(std::filesystem::is_directory((*storages)[1].Path)) << (*storages)[1].Path;

    httpNxClient client(nx.settings, nx.transport);
    auto spare = client.StorageByID(kSpareStorage);
    ASSERT_TRUE(spare) << spare.error().message();
    EXPECT_EQ(spare->Path, (*storages)[1].Path);
    auto free = client.StorageFreeSpace(*spare);
    ASSERT_TRUE(free) << free.error().message();
    EXPECT_GT(*free, 0);
    // With a server figure present, StorageFreeSpace returns it unchanged.
    EXPECT_EQ(*client.StorageFreeSpace((*storages)[0]), *(*storages)[0].Space);

    // StorageByID matches the id exactly. Without braces, in uppercase, unknown or empty, it fails
    // with a not-found error.
    const std::string bare = std::string(kSpareStorage).substr(1, 36);
    for (const std::string& id : {bare, std::string("{7D9F1B3D-5F6B-4D8F-8A0C-2E4A6C8E0A2C}"),
                                  std::string("{8e0a2c4e-6a7c-4e9a-9b1d-3f5b7d9f1b3d}"), std::string("")}) {
        SCOPED_TRACE(id);
        auto missing = client.StorageByID(id);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "storage \"" + id + "\" not found among local storages");
        EXPECT_TRUE(missing.error().isNotFound());
    }

    NxStorage gone = *spare;
    // A path below the spare that does not exist has no server figure to fall back on and fails as
    // resolveTimelapseStorageFreeSpace does.
    gone.Path = (std::filesystem::path(gone.Path) / "no" / "such" / "dir").string();
    auto failed = client.StorageFreeSpace(gone);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "storage \"" + gone.Id + "\" missing parameters.space and cannot stat path \"" +
                                            gone.Path + "\": No such file or directory");
}

// A client that answers `LocalServer` with a set record and nothing else.
class IdentityOnlyClient : public testing::NxClientStub {
public:
    // The record LocalServer returns; each case sets it before the run.
    local server;
    local LocalServer() override { return server; }
};

TEST(RefreshServerIdentity, StoresIdWithoutBracesAndKeepsOldValuesOnEmptyAnswers) {
    struct Case {
        local server;
        const char* hardwareId;
        const char* version;
    };
    // Brace characters are stripped from both ends before storing, so {{}5c1a}} gives 5c1a and
    // {a}b{c} gives a}b{c. An id that strips to nothing, such as {}, or an empty version leaves
    // the old setting in place.
    const Case cases[] = {
        {{"{5c1a-8f3e}", "6.2.0.42000"}, "5c1a-8f3e", "6.2.0.42000"},
        {{"{{}5c1a}}", ""}, "5c1a", "old-version"},
        {{"5c1a", "6.4"}, "5c1a", "6.4"},
        {{"{}", "6.3"}, "old-id", "6.3"},
        {{"", ""}, "old-id", "old-version"},
        {{"{a}b{c}", ""}, "a}b{c", "old-version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server.ID + " " + c.server.Version);
        testing::FakeSettings settings{{"HardwareID", "old-id"}, {"NxVersion", "old-version"}};
        IdentityOnlyClient client;
        client.server = c.server;
        int ensured = 0;
        // The callback runs exactly once on every run, whether or not anything was stored.
        refreshServerIdentity(client, settings, [&] { ++ensured; });
        EXPECT_EQ(settings.getSetting("HardwareID"), c.hardwareId);
        EXPECT_EQ(settings.getSetting("NxVersion"), c.version);
        EXPECT_EQ(ensured, 1);
    }
}

TEST(RefreshServerIdentity, ReadsTheSimulatedServer) {
    SimClient nx("6.3.1.43210");
    nx.settings.createSetting("NxVersion", "");
    httpNxClient client(nx.settings, nx.transport);
    refreshServerIdentity(client, nx.settings);
    // HardwareID is stored without braces while LocalServer keeps them. The build is the last
    // dotted part of the version, 43210 here.
    EXPECT_EQ(nx.settings.getSetting("HardwareID"), nx.sim.serverIdBare());
    EXPECT_EQ(nx.settings.getSetting("NxVersion"), "6.3.1.43210");
    EXPECT_EQ(client.ServerVersion(), "6.3.1.43210");
    EXPECT_EQ(client.ServerBuild(), "43210");
    EXPECT_EQ(client.LocalServer().ID, nx.sim.serverId());
}

}  // namespace
}  // namespace rivo::nx
