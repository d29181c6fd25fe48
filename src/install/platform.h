#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace rivo::install {

// Operating-system services that exist only on the Windows host: the service control
// manager and the administrator test. The core asks through this interface so it stays
// portable; this build carries the Linux implementation.
class ServicePlatform {
public:
    virtual ~ServicePlatform() = default;
    // Whether the process was started by the service control manager.
    [[nodiscard]] virtual Result<bool> isWindowsService() = 0;
    // Whether the process runs with administrator rights.
    virtual bool isAdmin() = 0;
    virtual bool serviceExists(std::string_view name) = 0;
    [[nodiscard]] virtual Status uninstallService(std::string_view name) = 0;
    [[nodiscard]] virtual Status startService(std::string_view name) = 0;
    [[nodiscard]] virtual Status stopService(std::string_view name) = 0;
};

std::unique_ptr<ServicePlatform> makeServicePlatform();

}  // namespace rivo::install
