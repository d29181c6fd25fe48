#include <unistd.h>

#include "install/platform.h"
#include "install/systemd_service_manager.h"

namespace rivo::install {
namespace {

// On Linux the program runs in the foreground or as a systemd service, which stops it with
// SIGTERM like any other process.
class LinuxServicePlatform final : public ServicePlatform {
public:
    Result<bool> isWindowsService() override { return false; }
    bool isAdmin() override { return ::geteuid() == 0; }
    ServiceManager& serviceManager() override { return systemd_; }
    std::string executableName() const override { return "rivo"; }
    Status runService(std::string_view, ServiceBody) override {
        return Error("the Windows service control manager does not exist on this system");
    }

private:
    SystemdServiceManager systemd_;
};

}  // namespace

std::unique_ptr<ServicePlatform> makeServicePlatform() { return std::make_unique<LinuxServicePlatform>(); }

const char* defaultInstallDirectory() { return "/opt/rivo"; }

}  // namespace rivo::install
