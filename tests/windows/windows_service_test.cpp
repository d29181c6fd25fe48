// The Windows service manager against a real service control manager (wine's, in the check
// script): a service created, read back, given its restarts and removed, and the whole
// installation over it.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include "install/platform.h"
#include "install/service_control.h"
#include "install/windows/windows_service_manager.h"
#include "support/temp_dir.h"

namespace rivo::install {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps two test processes on one service manager from using the same
// service name.
std::string uniqueName() { return "rivo-test-" + std::to_string(::GetCurrentProcessId()); }

TEST(WindowsServiceManager, CreateReadBackRestartsAndRemove) {
    WindowsServiceManager manager;
    ASSERT_TRUE(manager.connect());
    const std::string name = uniqueName();
    // The service must not exist yet; a leftover service of this name would fail here.
    EXPECT_FALSE(manager.open(name));
    ServiceDefinition d{name, "Rivo Server", "C:\\Program Files\\Rivo\\rivo.exe", "C:\\Program Files\\Rivo", "", true};
    const Status created = manager.create(d);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_TRUE(manager.open(name));
    // The path is read back wrapped in double quotes, which a Windows service path containing
    // spaces needs.
    EXPECT_EQ(manager.executable(name).valueOr(""), "\"C:\\Program Files\\Rivo\\rivo.exe\"");
    // A freshly created service is not running. valueOr(Other) makes a failed query fail this
    // check instead of passing it.
    EXPECT_EQ(manager.query(name).valueOr(ServiceState::Other), ServiceState::Stopped);
    const Status recovery = manager.setRecovery(name, ServiceRecovery{});
    EXPECT_TRUE(recovery) << recovery.error().message();
    // ASSERT rather than EXPECT: if removal fails, the check that the service is gone would mean
    // nothing.
    ASSERT_TRUE(manager.remove(name));
    EXPECT_FALSE(manager.open(name));
}

TEST(WindowsServiceManager, InstallAndUninstallOverTheRealManager) {
    testing::TempDir dir;
    const fs::path source = dir / "build/rivo.exe";
    testing::writeFile(source, "MZ not really a program");
    auto platform = makeServicePlatform();
    EXPECT_EQ(platform->executableName(), "rivo.exe");
    EXPECT_EQ(std::string(defaultInstallDirectory()), "C:\\Program Files\\Rivo");
    // valueOr(true) makes a failed call count as running as a service, so the check passes only
    // when the call succeeds with false.
    EXPECT_FALSE(platform->isWindowsService().valueOr(true)) << "a test is no service";
    // The wait callback returns at once, so any pause the control makes between polls costs no
    // time in the test.
    ServiceControl control{platform->serviceManager(), [](std::chrono::milliseconds) {}, platform->executableName()};
    const std::string name = uniqueName() + "-install";
    const fs::path folder = dir / "Program Files/Rivo";
    // Installs the built program from source into folder, with port 8081 and admin/pw as the
    // credentials.
    const Status installed = installService(control, {name, source, "8081", folder, {"admin", "pw", ""}});
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_TRUE(serviceExists(control, name));
    EXPECT_EQ(testing::readFile(folder / "rivo.exe"), "MZ not really a program");
    EXPECT_EQ(testing::readFile(folder / "etc/config.json"),
              "{\"NxPort\":\"7001\",\"Password\":\"pw\",\"Port\":\"8081\",\"Username\":\"admin\"}\n");
    const Status removed = uninstallService(control, name);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(serviceExists(control, name));
    // Uninstalling deletes the installation folder as well as the service.
    EXPECT_FALSE(fs::exists(folder)) << "the installation goes with the service";
}

}  // namespace
}  // namespace rivo::install
