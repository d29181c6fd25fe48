/*
 * Drives the local Service Control Manager. connect opens the manager handle once, and every other
 * method needs it. Each method opens the named service with full access for that one call. The
 * Service wrapper closes the service handle on every return path. Failures come back as the
 * system's error text.
 */
#include "install/windows/windows_service_manager.h"

#include <memory>
#include <vector>

#include "install/windows/wide.h"

namespace rivo::install {

namespace {

using windows::lastErrorText;
using windows::narrow;
using windows::widen;

// A service handle, closed when it goes.
struct Service {
    SC_HANDLE handle = nullptr;
    ~Service() {
        if (handle) ::CloseServiceHandle(handle);
    }
};

// Any state besides these four, such as paused, becomes Other.
ServiceState stateOf(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return ServiceState::Stopped;
        case SERVICE_START_PENDING: return ServiceState::StartPending;
        case SERVICE_STOP_PENDING: return ServiceState::StopPending;
        case SERVICE_RUNNING: return ServiceState::Running;
        default: return ServiceState::Other;
    }
}

}  // namespace

std::string windowsServiceCommandLine(std::string_view executable) {
    // Only a path with a blank is quoted: C:\Program Files\Rivo\rivo.exe gets surrounding quotes,
    // so the manager does not read C:\Program as the program; a path without blanks is passed as
    // it is.
    if (executable.find(' ') == std::string_view::npos) return std::string(executable);
    return "\"" + std::string(executable) + "\"";
}

WindowsServiceManager::~WindowsServiceManager() {
    if (manager_) ::CloseServiceHandle(manager_);
}

Status WindowsServiceManager::connect() {
    // Repeat calls keep the first handle and open nothing new.
    if (manager_) return okStatus();
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager_) return Error(lastErrorText());
    return okStatus();
}

// Returns from the enclosing method if not connected or if the service cannot be opened; otherwise
// it leaves var in scope for the rest of the method.
#define RIVO_OPEN_SERVICE(var, name)                                                          \
    if (!manager_) return Error("not connected to the service manager");                     \
    Service var{::OpenServiceW(manager_, widen(name).c_str(), SERVICE_ALL_ACCESS)};          \
    if (!var.handle) return Error(lastErrorText())

Status WindowsServiceManager::open(std::string_view name) {
    RIVO_OPEN_SERVICE(service, name);
    return okStatus();
}

Result<ServiceState> WindowsServiceManager::query(std::string_view name) {
    RIVO_OPEN_SERVICE(service, name);
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.handle, &status)) return Error(lastErrorText());
    return stateOf(status.dwCurrentState);
}

Result<ServiceState> WindowsServiceManager::sendStop(std::string_view name) {
    RIVO_OPEN_SERVICE(service, name);
    SERVICE_STATUS status{};
    if (!::ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) return Error(lastErrorText());
    return stateOf(status.dwCurrentState);
}

Result<std::string> WindowsServiceManager::executable(std::string_view name) {
    RIVO_OPEN_SERVICE(service, name);
    DWORD needed = 0;
    ::QueryServiceConfigW(service.handle, nullptr, 0, &needed);
    if (needed == 0) return Error(lastErrorText());
    std::vector<unsigned char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.handle, config, needed, &needed)) return Error(lastErrorText());
    // The configuration's text pointers point into buffer, so the path is converted before buffer
    // is released.
    return config->lpBinaryPathName ? narrow(config->lpBinaryPathName) : std::string();
}

Status WindowsServiceManager::remove(std::string_view name) {
    RIVO_OPEN_SERVICE(service, name);
    if (!::DeleteService(service.handle)) return Error(lastErrorText());
    return okStatus();
}

Status WindowsServiceManager::create(const ServiceDefinition& d) {
    if (!manager_) return Error("not connected to the service manager");
    const std::wstring name = widen(d.name), display = widen(d.displayName);
    const std::wstring command = widen(windowsServiceCommandLine(d.executable));
    // No account: LocalSystem.
    const std::wstring account = widen(d.account);
    // The start type follows autoStart, and startup errors of the service are ignored by the
    // manager. The handle is kept only so the wrapper closes it.
    Service service{::CreateServiceW(manager_, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, d.autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                     SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr,
                                     account.empty() ? nullptr : account.c_str(), nullptr)};
    if (!service.handle) return Error(lastErrorText());
    return okStatus();
}

Status WindowsServiceManager::setRecovery(std::string_view name, const ServiceRecovery& recovery) {
    RIVO_OPEN_SERVICE(service, name);
    std::vector<SC_ACTION> actions;
    // One restart per listed delay, in order: delays {5, 30} restart after 5000 ms on the first
    // failure and after 30000 ms on the second, and the last action repeats for later failures.
    for (int seconds : recovery.restartDelaysSeconds)
        actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(seconds) * 1000});
    SERVICE_FAILURE_ACTIONSW failure{};
    // After this many seconds without a failure, the failure count starts again at the first
    // action.
    failure.dwResetPeriod = static_cast<DWORD>(recovery.resetSeconds);
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    if (!::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return Error(lastErrorText());
    return okStatus();
}

Status WindowsServiceManager::start(std::string_view name) {
    RIVO_OPEN_SERVICE(service, name);
    // The service is started with no arguments.
    if (!::StartServiceW(service.handle, 0, nullptr)) return Error(lastErrorText());
    return okStatus();
}

}  // namespace rivo::install
