/*
 * Runs this program as a Windows service and answers whether it already is one or runs as an
 * administrator. runService publishes a RunningService through the global pointer and then blocks
 * in the dispatcher, which calls serviceMain. serviceMain registers controlHandler, runs the body
 * on its own thread and reports each state change. A stop or shutdown control only sets the event
 * that serviceMain polls. serviceMain then calls the body's stop and waits up to 30 seconds for
 * the thread to end.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/log.h"
#include "install/platform.h"
#include "install/windows/wide.h"
#include "install/windows/windows_service_manager.h"

namespace rivo::install {
namespace {

using windows::lastErrorText;
using windows::widen;

// The name of the parent process's executable, lower-cased; empty when it cannot be told.
std::wstring parentExecutable() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {};
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // The first pass finds this process's entry to learn the parent's id; the second pass looks up
    // the parent's executable by that id.
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    std::wstring name;
    entry.dwSize = sizeof entry;
    // If no parent was found, parent is 0, this loop does not run, and the name stays empty.
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && parent; more = ::Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == parent) name = entry.szExeFile;
    ::CloseHandle(snapshot);
    for (auto& c : name) c = static_cast<wchar_t>(::towlower(c));
    return name;
}

// The one service this process runs: the dispatcher's callbacks carry no context of their own.
struct RunningService {
    std::wstring name;
    ServicePlatform::ServiceBody body;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    SERVICE_STATUS status{};
    HANDLE stopEvent = nullptr;
};
// Set only while runService is blocked in the dispatcher; every callback below reads it and
// assumes it is set.
RunningService* running = nullptr;

// Fills the shared status, so a later INTERROGATE resends the last reported state. accepted is 0
// except while running, so no stop is offered while starting or stopping.
void report(DWORD state, DWORD accepted = 0) {
    running->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    running->status.dwCurrentState = state;
    running->status.dwControlsAccepted = accepted;
    running->status.dwWin32ExitCode = NO_ERROR;
    ::SetServiceStatus(running->statusHandle, &running->status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE: ::SetServiceStatus(running->statusHandle, &running->status); return NO_ERROR;
        case SERVICE_CONTROL_STOP:
        // Only signals the event; the stop work itself runs in serviceMain, which is polling it.
        case SERVICE_CONTROL_SHUTDOWN: ::SetEvent(running->stopEvent); return NO_ERROR;
        default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    running->statusHandle = ::RegisterServiceCtrlHandlerExW(running->name.c_str(), controlHandler, nullptr);
    if (!running->statusHandle) return;
    running->stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_START_PENDING);
    // The packaged_task gives a future whose readiness can be checked without blocking, so the
    // loop below notices a body that returns on its own.
    std::packaged_task<int()> task(running->body.run);
    std::future<int> ended = task.get_future();
    std::thread server(std::move(task));
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    // Until a stop or shutdown request, or the server ending by itself.
    while (::WaitForSingleObject(running->stopEvent, 500) == WAIT_TIMEOUT &&
           ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    }
    report(SERVICE_STOP_PENDING);
    log::info("Windows service stopping...");
    running->body.stop();
    if (ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        server.join();
        log::info("Windows service stopped gracefully");
    } else {
        // After 30 seconds the thread is left running, and SERVICE_STOPPED is still reported
        // below.
        server.detach();
        log::warn("Windows service shutdown timeout");
    }
    ::CloseHandle(running->stopEvent);
    report(SERVICE_STOPPED);
}

class WindowsServicePlatform final : public ServicePlatform {
public:
    Result<bool> isWindowsService() override {
        DWORD session = 0;
        if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return Error(lastErrorText());
        // Services run in session 0, started by services.exe.
        return session == 0 && parentExecutable() == L"services.exe";
    }

    bool isAdmin() override {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID administrators = nullptr;
        // Builds the well-known SID of the local Administrators group from its two
        // sub-authorities.
        if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                        0, &administrators))
            return false;
        BOOL member = FALSE;
        // A null token checks the caller's own token, so a group held only as deny-only, as in an
        // unelevated token, gives false.
        const bool ok = ::CheckTokenMembership(nullptr, administrators, &member) != 0;
        ::FreeSid(administrators);
        return ok && member;
    }

    ServiceManager& serviceManager() override { return manager_; }
    std::string executableName() const override { return "rivo.exe"; }

    Status runService(std::string_view name, ServiceBody body) override {
        RunningService service{widen(name), std::move(body)};
        running = &service;
        SERVICE_TABLE_ENTRYW table[] = {{service.name.data(), serviceMain}, {nullptr, nullptr}};
        // Blocks until the service has stopped, so the RunningService on this stack frame outlives
        // every callback.
        const bool ok = ::StartServiceCtrlDispatcherW(table) != 0;
        const DWORD err = ::GetLastError();
        // Cleared before service goes out of scope, so no dangling pointer stays published.
        running = nullptr;
        if (!ok) return Error(lastErrorText(err));
        return okStatus();
    }

private:
    WindowsServiceManager manager_;
};

}  // namespace

std::unique_ptr<ServicePlatform> makeServicePlatform() { return std::make_unique<WindowsServicePlatform>(); }

const char* defaultInstallDirectory() { return "C:\\Program Files\\Rivo"; }

}  // namespace rivo::install
