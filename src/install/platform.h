#pragma once

#include <memory>
#include <string>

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
};

std::unique_ptr<ServicePlatform> makeServicePlatform();

// The install folder when none is given: "C:\Program Files\Rivo" on Windows, "/opt/rivo" on Linux.
const char* defaultInstallDirectory();

}  // namespace rivo::install
