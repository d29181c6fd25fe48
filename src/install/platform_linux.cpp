#include <unistd.h>

#include "install/platform.h"

namespace rivo::install {
namespace {

// On Linux the program runs in the foreground or under the system's service manager; the
// Windows service commands have nothing to act on and say so.
class LinuxServicePlatform final : public ServicePlatform {
public:
    Result<bool> isWindowsService() override { return false; }
    bool isAdmin() override { return geteuid() == 0; }
    bool serviceExists(std::string_view) override { return false; }
    Status uninstallService(std::string_view name) override { return unsupported(name); }
    Status startService(std::string_view name) override { return unsupported(name); }
    Status stopService(std::string_view name) override { return unsupported(name); }

private:
    static Error unsupported(std::string_view name) {
        return Error("Windows service \"" + std::string(name) + "\" is not available on this platform");
    }
};

}  // namespace

std::unique_ptr<ServicePlatform> makeServicePlatform() { return std::make_unique<LinuxServicePlatform>(); }

}  // namespace rivo::install
