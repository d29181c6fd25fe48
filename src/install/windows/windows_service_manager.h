#pragma once

#include <windows.h>

#include "install/service_manager.h"

// The Windows Service Control Manager of the local machine.
namespace rivo::install {

class WindowsServiceManager final : public ServiceManager {
public:
    WindowsServiceManager() = default;
    ~WindowsServiceManager() override;
    WindowsServiceManager(const WindowsServiceManager&) = delete;
    WindowsServiceManager& operator=(const WindowsServiceManager&) = delete;

    Status connect() override;
    Status open(std::string_view name) override;
    Result<ServiceState> query(std::string_view name) override;
    Result<ServiceState> sendStop(std::string_view name) override;
    Result<std::string> executable(std::string_view name) override;
    Status remove(std::string_view name) override;
    Status create(const ServiceDefinition& definition) override;
    Status setRecovery(std::string_view name, const ServiceRecovery& recovery) override;
    Status start(std::string_view name) override;

private:
    SC_HANDLE manager_ = nullptr;
};

// The executable path as a service's command line holds it: in double quotes when it has a blank.
std::string windowsServiceCommandLine(std::string_view executable);

}  // namespace rivo::install
