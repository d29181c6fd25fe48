#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "install/service_manager.h"

namespace rivo::install {

// What the host's operating system offers for running the program as a service: whether it
// was started by the Windows service control manager, whether it has administrator rights,
// the service manager, and where and under which name an installation puts the executable.
// The core asks through this interface so it stays portable.
class ServicePlatform {
public:
    virtual ~ServicePlatform() = default;
    // Whether the process was started by the Windows service control manager.
    [[nodiscard]] virtual Result<bool> isWindowsService() = 0;
    // Whether the process runs with administrator rights.
    virtual bool isAdmin() = 0;
    virtual ServiceManager& serviceManager() = 0;
    // The installed executable's file name ("rivo.exe", "rivo").
    virtual std::string executableName() const = 0;

    // Runs `run` as the service `name` until it returns or the service manager asks it to stop,
    // which calls `stop` and waits up to 30 seconds for `run` to end. Only for a process started
    // by the service control manager.
    struct ServiceBody {
        std::function<int()> run;
        std::function<void()> stop;
    };
    [[nodiscard]] virtual Status runService(std::string_view name, ServiceBody body) = 0;
};

std::unique_ptr<ServicePlatform> makeServicePlatform();

// The install folder when none is given: "C:\Program Files\Rivo" on Windows, "/opt/rivo" on Linux.
const char* defaultInstallDirectory();

}  // namespace rivo::install
