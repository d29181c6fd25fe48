/*
 * Checks the version helpers. compareNxVersionParts compares dotted strings part by part.
 * isNxVersionAtLeast settles on major and minor before it looks at the part count, and logs one
 * line per call. The NxApi gates read the stored "NxVersion" to pick the REST path generation for
 * each resource. An empty stored version is treated as legacy, fails every at-least check, sets
 * "nxstatus" to Not Connected, and each gate logs it. The last test checks the server URL built
 * from "NxPort".
 */
#include <gtest/gtest.h>

#include "nx/nx.h"
#include "nx/version.h"
#include "support/fake_settings.h"
#include "support/log_capture.h"

namespace rivo::nx {
namespace {

using testing::FakeSettings;
using testing::LogCapture;

TEST(CompareNxVersionParts, ComparesEveryPosition) {
    struct Case {
        const char* current;
        const char* target;
        int want;
    };
    // Missing parts count as zero ("6.3.0" equals "6.3"), and parts compare as numbers ("6.10"
    // beats "6.9"). A sign is accepted ("+1" is 1, "-1" is below 0). A part that is not wholly a
    // number, like "x", "1a" or " 6", reads as zero, and so does one too large to hold. That is
    // why "6.1a" and " 6.1" rank below "6.1".
    const Case cases[] = {
        {"6.3", "6.3.0.1", -1}, {"6.3.0.1", "6.3", 1},
        {"6.3.0", "6.3", 0},    {"6.x", "6.0", 0},
        {"6.1", "6.3", -1},     {"6.4.0.40000", "6.3", 1},
        {"7.0", "6.9.9", 1},    {"6.10", "6.9", 1},
        {"", "0", 0},           {"6.+1", "6.1", 0},
        {"6.-1", "6.0", -1},    {"6.1a", "6.1", -1},
        {" 6.1", "6.1", -1},    {"6.99999999999999999999", "6.1", -1},
        {"6..3", "6.0.3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " vs " + c.target);
        EXPECT_EQ(compareNxVersionParts(c.current, c.target), c.want);
    }
}

TEST(IsNxVersionAtLeast, MajorMinorThenPartCount) {
    struct Case {
        const char* current;
        const char* target;
        bool want;
        const char* result;  // logged result
    };
    // A higher major, or a higher minor under an equal major, answers at once and logs "greater";
    // a lower one logs "less". When major is equal and minor is equal or absent, only the part
    // count decides. So "6.1.3" passes against "6.1", while "6" fails against "6.0" and "6.2"
    // fails against "6.2.1", both logged "false".
    const Case cases[] = {
        {"6.1.0.1", "6.1", true, "result=true"},    {"6.0.5", "6.1", false, "result=less"},
        {"7.0", "6.2", true, "result=greater"},     {"6", "6.0", false, "result=false"},
        {"6.1", "6.1", true, "result=true"},        {"6.1.3", "6.1", true, "result=true"},
        {"6.10.0", "6.1", true, "result=greater"},  {"6.0.9", "6.1", false, "result=less"},
        {"6", "6.1", false, "result=false"},        {"7", "6.2", true, "result=greater"},
        {"6.2", "6.2.1", false, "result=false"},    {"6.x", "6.0", true, "result=true"},
        {"5.1.9.999", "6.1", false, "result=less"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " vs " + c.target);
        LogCapture logs;
        EXPECT_EQ(isNxVersionAtLeast(c.current, c.target), c.want);
        // Exactly one log line is written per comparison.
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_TRUE(logs.contains("msg=\"NX version comparison\" current=" + std::string(c.current) +
                                  " target=" + c.target + " " + c.result))
            << logs.all();
    }
}

// The gates read "NxVersion" on every call and pick the API generation from it.
TEST(VersionGates, PickGenerationsFromStoredVersion) {
    struct Case {
        const char* version;
        bool legacy;
        bool atLeast62;
        bool greater63;
        bool legacySoftTrigger;
        const char* generation;  // login sessions, users, devices, servers
        const char* storages;
        const char* webPages;
        const char* build;
    };
    // By these rows, versions below 6.1 count as legacy, and so do an empty version and a bare
    // "6"; all their paths are on rest/v2. 6.1 moves storages to rest/v4 and web pages to rest/v3.
    // From 6.2 on, every path is rest/v4. The legacy soft-trigger create holds through 6.2. The
    // build is the last dotted part, so "6.3" gives "3".
    const Case cases[] = {
        {"", true, false, false, true, "rest/v2/", "rest/v2/servers/this/storages", "rest/v2/webPages", ""},
        {"5.1.5.39242", true, false, false, true, "rest/v2/", "rest/v2/servers/this/storages", "rest/v2/webPages",
         "39242"},
        {"6.0.1.40000", true, false, false, true, "rest/v2/", "rest/v2/servers/this/storages", "rest/v2/webPages",
         "40000"},
        {"6.1.0.41000", false, false, false, true, "rest/v2/", "rest/v4/servers/this/storages", "rest/v3/webPages",
         "41000"},
        {"6.2.0.42000", false, true, false, true, "rest/v4/", "rest/v4/servers/this/storages", "rest/v4/webPages",
         "42000"},
        {"6.3", false, true, false, false, "rest/v4/", "rest/v4/servers/this/storages", "rest/v4/webPages", "3"},
        {"6.3.0.1", false, true, true, false, "rest/v4/", "rest/v4/servers/this/storages", "rest/v4/webPages", "1"},
        {"6.4.1.43000", false, true, true, false, "rest/v4/", "rest/v4/servers/this/storages", "rest/v4/webPages",
         "43000"},
        {"6", true, false, false, true, "rest/v2/", "rest/v2/servers/this/storages", "rest/v2/webPages", "6"},
    };
    // One transport is shared, while each row gets fresh settings and a fresh NxApi.
    Transport transport;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("version ") + c.version);
        FakeSettings settings{{"NxVersion", c.version}, {"nxstatus", "Connected"}};
        NxApi api(settings, transport);
        EXPECT_EQ(api.isNxVersionLegacy(), c.legacy);
        EXPECT_EQ(api.isNxVersionAtLeast("6.2"), c.atLeast62);
        EXPECT_EQ(api.isNxVersionStrictlyGreaterThan("6.3"), c.greater63);
        EXPECT_EQ(api.shouldUseLegacyRivoSoftTriggerCreate(), c.legacySoftTrigger);
        std::string g = c.generation;
        EXPECT_EQ(api.getLoginSessionsEndpoint(), g + "login/sessions");
        EXPECT_EQ(api.getUsersApiEndpoint(), g + "users");
        EXPECT_EQ(api.getDevicesApiEndpoint(), g + "devices");
        EXPECT_EQ(api.getServersApiEndpoint(), g + "servers");
        EXPECT_EQ(api.getStoragesApiEndpoint(), c.storages);
        EXPECT_EQ(api.getWebPagesApiEndpoint(), c.webPages);
        EXPECT_EQ(api.getLocalServerBuild(), c.build);
        EXPECT_EQ(api.getNxServerVersion(), c.version);
        // Only an unknown version marks the server as not connected.
        EXPECT_EQ(settings.getSetting("nxstatus"), *c.version ? "Connected" : "Not Connected");
    }
}

TEST(VersionGates, UnknownVersionIsLoggedAtEachGate) {
    Transport transport;
    FakeSettings settings{{"nxstatus", "Connected"}};
    NxApi api(settings, transport);
    LogCapture logs;
    // No NxVersion is stored, so each gate logs its own message naming the assumption it falls
    // back on.
    EXPECT_FALSE(api.isNxVersionAtLeast("6.2"));
    EXPECT_FALSE(api.isNxVersionStrictlyGreaterThan("6.3"));
    EXPECT_TRUE(api.isNxVersionLegacy());
    EXPECT_EQ(settings.getSetting("nxstatus"), "Not Connected");
    EXPECT_TRUE(logs.contains("level=WARN msg=\"Could not determine NX server version\"")) << logs.all();
    EXPECT_TRUE(logs.contains("level=DEBUG msg=\"Could not determine NX server version, assuming legacy\""));
    EXPECT_TRUE(logs.contains(
        "level=DEBUG msg=\"Could not determine NX server version, assuming not greater than target\" target=6.3"));
    EXPECT_TRUE(logs.contains("level=DEBUG msg=\"NX version check\" isLegacy=true version=\"\""));
}

TEST(VersionGates, StrictComparisonIsLogged) {
    Transport transport;
    FakeSettings settings{{"NxVersion", "6.3.0.1"}};
    NxApi api(settings, transport);
    LogCapture logs;
    EXPECT_TRUE(api.isNxVersionStrictlyGreaterThan("6.3"));
    EXPECT_TRUE(logs.contains("msg=\"NX strict version comparison\" current=6.3.0.1 target=6.3 result=true"))
        << logs.all();
}

TEST(NxServerURL, UsesLoopbackAndConfiguredPort) {
    Transport transport;
    FakeSettings settings;
    NxApi api(settings, transport);
    // With no NxPort stored, the URL uses port 7001. The stored port is read on each call, as the
    // second URL shows.
    EXPECT_EQ(api.getNxServerURL(), "https://127.0.0.1:7001/");
    settings.createSetting("NxPort", "7443");
    EXPECT_EQ(api.getNxServerURL(), "https://127.0.0.1:7443/");
}

}  // namespace
}  // namespace rivo::nx
