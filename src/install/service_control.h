#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "install/first_install.h"
#include "install/service_manager.h"

// Installing, removing, starting and stopping the program's service, the same steps on every
// platform over its service manager.
namespace rivo::install {

using Sleep = std::function<void(std::chrono::milliseconds)>;

struct ServiceControl {
    ServiceManager& manager;
    Sleep sleep;
    // The installed executable's file name in the install folder ("rivo.exe", "rivo").
    std::string executableName;
};

struct InstallRequest {
    std::string name;
    std::filesystem::path sourceExecutable;
    std::string port;
    std::filesystem::path installDirectory;
    FirstInstallCreds creds;
};

// Stops and replaces an existing service, copies the executable into the install folder, makes
// "etc" and "var", writes the first configuration, creates the service and sets its restarts.
// The service is not started.
[[nodiscard]] Status installService(ServiceControl& control, const InstallRequest& request);

// Sets the restarts after 30, 60 and 120 seconds, counted afresh after a day.
[[nodiscard]] Status configureServiceRecovery(ServiceControl& control, std::string_view name);

// Stops and deletes the service and removes the folder of its executable with everything in
// it (configuration, database and backups).
[[nodiscard]] Status uninstallService(ServiceControl& control, std::string_view name);

[[nodiscard]] Status startService(ServiceControl& control, std::string_view name);
[[nodiscard]] Status stopService(ServiceControl& control, std::string_view name);
bool serviceExists(ServiceControl& control, std::string_view name);

}  // namespace rivo::install
