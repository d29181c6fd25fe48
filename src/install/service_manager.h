#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// The operating system's service manager, as the installer uses it: the Windows Service Control
// Manager on the product's home, systemd on Linux, a fake in tests. The installer's steps are
// written once over this interface.
namespace rivo::install {

enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

// What an installed service is.
struct ServiceDefinition {
    std::string name;
    std::string displayName;
    std::string executable;        // absolute path; no arguments
    std::string workingDirectory;  // the install folder
    std::string account;           // the account it runs as; empty for the platform's choice
    bool autoStart = true;         // started at system start
};

// Restarts after a failure: after the first, second and later failures wait these seconds; the
// failure count starts again after `resetSeconds` without one.
struct ServiceRecovery {
    std::vector<int> restartDelaysSeconds{30, 60, 120};
    int resetSeconds = 86400;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Reaches the manager with the rights to change services; failing means no rights or no manager.
    [[nodiscard]] virtual Status connect() = 0;
    // Whether the service exists; fails when it does not.
    [[nodiscard]] virtual Status open(std::string_view name) = 0;
    [[nodiscard]] virtual Result<ServiceState> query(std::string_view name) = 0;
    // Asks the service to stop; the state the request reports.
    [[nodiscard]] virtual Result<ServiceState> sendStop(std::string_view name) = 0;
    // The executable the service is configured with.
    [[nodiscard]] virtual Result<std::string> executable(std::string_view name) = 0;
    [[nodiscard]] virtual Status remove(std::string_view name) = 0;
    [[nodiscard]] virtual Status create(const ServiceDefinition& definition) = 0;
    [[nodiscard]] virtual Status setRecovery(std::string_view name, const ServiceRecovery& recovery) = 0;
    // Starts it without arguments, without waiting for it to run.
    [[nodiscard]] virtual Status start(std::string_view name) = 0;
};

}  // namespace rivo::install
