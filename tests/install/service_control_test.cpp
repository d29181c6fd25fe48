#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "install/fake_service_manager.h"
#include "install/service_control.h"
#include "support/temp_dir.h"

namespace rivo::install {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::readFile;
using testing::writeFile;

// What the system answers to writing a file where a folder is.
#ifdef _WIN32
constexpr int kFolderErrno = EACCES;
#else
constexpr int kFolderErrno = EISDIR;
#endif

// The steps over a fake manager, with the pauses they would make recorded instead.
struct Rig {
    Rig() { writeFile(source, "#!binary of rivo\n"); }

    InstallRequest request(FirstInstallCreds creds = {}) {
        return {"rivo", source, "8081", folder, std::move(creds)};
    }
    std::vector<std::string> without(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : manager.calls)
            if (c.rfind(prefix, 0) != 0) out.push_back(c);
        return out;
    }

    testing::TempDir dir;
    fs::path source = dir / "build" / "rivo";
    fs::path folder = dir / "opt" / "rivo";
    FakeServiceManager manager;
    std::vector<milliseconds> pauses;
    ServiceControl control{manager, [this](milliseconds p) { pauses.push_back(p); }, "rivo"};
};

class ServiceControlTest : public ::testing::Test, protected Rig {};

TEST_F(ServiceControlTest, AFirstInstallCopiesWritesTheConfigurationCreatesAndSetsRestarts) {
    ASSERT_TRUE(installService(control, request({"admin", "pw", ""})));
    const std::string exe = (folder / "rivo").string();
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"connect", "open rivo", "create rivo " + exe, "connect",
                                                       "open rivo", "recovery rivo"}));
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(readFile(folder / "rivo"), "#!binary of rivo\n");
#ifndef _WIN32  // Windows keeps no permission bits
    EXPECT_EQ(fs::status(folder / "rivo").permissions(), fs::perms(0755));
#endif
    EXPECT_TRUE(fs::is_directory(folder / "var"));
    EXPECT_EQ(readFile(folder / "etc/config.json"),
              "{\"NxPort\":\"7001\",\"Password\":\"pw\",\"Port\":\"8081\",\"Username\":\"admin\"}\n");
    const ServiceDefinition& d = manager.services["rivo"];
    EXPECT_EQ(d.displayName, "Rivo Server");
    EXPECT_EQ(d.workingDirectory, folder.string());
    EXPECT_TRUE(d.autoStart);
    EXPECT_EQ(manager.recoveries["rivo"].restartDelaysSeconds, (std::vector<int>{30, 60, 120}));
    EXPECT_EQ(manager.recoveries["rivo"].resetSeconds, 86400);
}

TEST_F(ServiceControlTest, AReinstallStopsTheRunningServiceReplacesItAndKeepsTheConfiguration) {
    manager.services["rivo"] = {"rivo", "Rivo Server", "/old/rivo", "/old", "", true};
    writeFile(folder / "etc/config.json", "{\"Port\":\"9000\"}\n");
    manager.states = {ServiceState::Running, ServiceState::StopPending, ServiceState::StopPending,
                      ServiceState::Stopped};
    ASSERT_TRUE(installService(control, request({"admin", "pw", ""})));
    EXPECT_EQ(readFile(folder / "etc/config.json"), "{\"Port\":\"9000\"}\n");
    const auto calls = without("query");
    EXPECT_EQ(calls, (std::vector<std::string>{"connect", "open rivo", "stop rivo", "open rivo", "config rivo",
                                               "delete rivo", "create rivo " + (folder / "rivo").string(), "connect",
                                               "open rivo", "recovery rivo"}));
    // A wait of half a second while it stops, then one second before the copy.
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
}

TEST_F(ServiceControlTest, FailuresAndTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"no rights",
         [](Rig& t) { t.manager.failing["connect"] = "Access is denied."; },
         "failed to connect to service manager: Access is denied."},
        {"a service that never stops",
         [](Rig& t) {
             t.manager.services["rivo"] = {};
             t.manager.states = {ServiceState::Running};
         },
         "service failed to stop within timeout period"},
        {"the executable cannot be replaced",
         [](Rig& t) { fs::create_directories(t.folder / "rivo"); },
         "failed to create destination executable after retries: " + std::generic_category().message(kFolderErrno)},
        {"the source is missing", [](Rig& t) { fs::remove(t.source); },
         "failed to open source executable: No such file or directory"},
        {"creating fails",
         [](Rig& t) { t.manager.failing["create"] = "The specified service already exists."; },
         "failed to create service: The specified service already exists."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        c.arrange(t);
        const Status st = installService(t.control, t.request());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
    }
    // Three attempts two seconds apart at a busy executable.
    Rig t;
    fs::create_directories(t.folder / "rivo");
    ASSERT_FALSE(installService(t.control, t.request()));
    EXPECT_EQ(t.pauses, (std::vector<milliseconds>{milliseconds(2000), milliseconds(2000)}));
}

TEST_F(ServiceControlTest, RestartsThatCannotBeSetLeaveTheInstallationStanding) {
    manager.failing["recovery"] = "The handle is invalid.";
    EXPECT_TRUE(installService(control, request()));
    EXPECT_TRUE(manager.services.count("rivo"));
}

TEST_F(ServiceControlTest, UninstallRemovesAnInstallationFolderButNoOtherFolder) {
    ASSERT_TRUE(installService(control, request()));
    writeFile(folder / "var/vavozaz.db", "data");
    manager.states = {ServiceState::Running, ServiceState::Stopped};
    ASSERT_TRUE(uninstallService(control, "rivo"));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(manager.services.count("rivo"));

    // A service whose executable lies in a folder that is not an installation of ours.
    writeFile(dir / "usr/bin/rivo", "x");
    manager.services["rivo"] = {"rivo", "Rivo Server", "\"" + (dir / "usr/bin/rivo").string() + "\"", "", "", true};
    ASSERT_TRUE(uninstallService(control, "rivo"));
    EXPECT_TRUE(fs::exists(dir / "usr/bin/rivo"));

    const Status missing = uninstallService(control, "rivo");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "service rivo does not exist: The specified service does not exist as an installed service.");
}

TEST_F(ServiceControlTest, StartStopAndExists) {
    EXPECT_FALSE(serviceExists(control, "rivo"));
    const Status start = startService(control, "rivo");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message().rfind("service rivo does not exist: ", 0), 0u);
    manager.services["rivo"] = {};
    EXPECT_TRUE(serviceExists(control, "rivo"));
    EXPECT_TRUE(startService(control, "rivo"));

    manager.states = {ServiceState::StopPending, ServiceState::Stopped};
    EXPECT_TRUE(stopService(control, "rivo"));
    manager.states = {ServiceState::Running};
    pauses.clear();
    const Status stuck = stopService(control, "rivo");
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().message(), "service did not stop in time");
    EXPECT_EQ(pauses.size(), 10u);
}

}  // namespace
}  // namespace rivo::install
