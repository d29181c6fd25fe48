/*
 * Installs, removes, starts and stops the service through the injected ServiceManager, with every
 * wait done through the injected sleep so tests can skip real time. Each public call first
 * connects to the manager and opens the named service. Install runs in this order: stop any
 * existing service, copy the executable and create folders and the config, delete the old service,
 * then create the new one and set its restarts. Uninstall reads the configured executable before
 * deleting the service, then deletes that executable's folder, but only after checks show it is an
 * installation folder.
 */
#include "install/service_control.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/log.h"

namespace rivo::install {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kDisplayName = "Rivo Server";

std::string errnoText(int errnum) { return std::generic_category().message(errnum); }

Error wrapped(std::string_view what, const Error& cause) { return Error(std::string(what) + ": " + cause.message()); }

// Queries up to `tries` times, `pause` apart, until the service is stopped. Whether it is.
bool waitStopped(ServiceControl& control, std::string_view name, int tries, milliseconds pause, bool logProgress) {
    // With the 30 tries 500 ms apart that install uses, it gives up after about 15 s of sleeping.
    // A failed query ends the wait at once.
    for (int i = 0; i < tries; ++i) {
        auto state = control.manager.query(name);
        if (!state) {
            if (logProgress) log::warn("Error querying service status", {{"err", state.error()}});
            return false;
        }
        if (*state == ServiceState::Stopped) {
            if (logProgress) log::info("Service stopped successfully");
            return true;
        }
        control.sleep(pause);
    }
    return false;
}

// A failed query counts as not stopped.
bool isStopped(ServiceControl& control, std::string_view name) {
    auto state = control.manager.query(name);
    return state && *state == ServiceState::Stopped;
}

Status makeFolder(const fs::path& path, std::string_view what) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // This also runs on a folder that already exists, so an existing folder is reset to 0755
    // (owner writes, everyone reads and enters).
    if (!ec) fs::permissions(path, fs::perms(0755), ec);
    if (ec) return Error(std::string(what) + ": " + ec.message());
    return okStatus();
}

// Copies the executable into place: the destination is created or truncated up to three
// times, two seconds apart, as the old one may still be in use.
Status copyExecutable(ServiceControl& control, const fs::path& source, const fs::path& destination) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return Error("failed to open source executable: " + errnoText(errno));
    std::ofstream out;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        out.open(destination, std::ios::binary | std::ios::trunc);
        if (out) break;
        const int err = errno;
        // Clearing the failbit lets the next open start from a clean stream state.
        out.clear();
        // There are three attempts with two sleeps between them, so at most about 4 s of waiting
        // before this error.
        if (attempt == 3) return Error("failed to create destination executable after retries: " + errnoText(err));
        log::warn("File appears to be in use, retrying...", {{"attempt", attempt}, {"err", errnoText(err)}});
        control.sleep(milliseconds(2000));
    }
    // Streams the whole source file; a failure on either side shows up in the checks after close.
    out << in.rdbuf();
    out.close();
    if (!out || in.bad()) return Error("failed to copy executable: " + errnoText(errno));
    std::error_code ec;
    fs::permissions(destination, fs::perms(0755), ec);
    if (ec) return Error("failed to copy executable: " + ec.message());
    return okStatus();
}

}  // namespace

Status configureServiceRecovery(ServiceControl& control, std::string_view name) {
    // This connects and opens by itself, so it also works when called apart from installService.
    if (Status ok = control.manager.connect(); !ok) return wrapped("failed to connect to service manager", ok.error());
    if (Status ok = control.manager.open(name); !ok)
        return wrapped("failed to open service for recovery configuration", ok.error());
    if (Status ok = control.manager.setRecovery(name, ServiceRecovery{}); !ok)
        return wrapped("failed to set recovery actions", ok.error());
    return okStatus();
}

Status installService(ServiceControl& control, const InstallRequest& request) {
    ServiceManager& manager = control.manager;
    const std::string& name = request.name;
    if (Status ok = manager.connect(); !ok) return wrapped("failed to connect to service manager", ok.error());

    // Any failure of open is taken to mean that no service exists.
    const bool existed = manager.open(name).ok();
    if (existed) {
        log::info("Service exists, stopping for update...");
        if (!isStopped(control, name)) {
            log::info("Stopping existing service for update...");
            if (auto stopped = manager.sendStop(name); !stopped)
                return wrapped("failed to stop existing service", stopped.error());
            log::info("Waiting for service to stop...");
            waitStopped(control, name, 30, milliseconds(500), true);
            // This fresh query decides whether install goes on; the answer from waitStopped is not
            // used.
            if (!isStopped(control, name)) return Error("service failed to stop within timeout period");
        }
        // An extra second passes before the copy, while the stopped process may still hold the old
        // executable.
        control.sleep(milliseconds(1000));
    }

    const fs::path& folder = request.installDirectory;
    if (Status ok = makeFolder(folder, "failed to create install directory"); !ok) return ok;
    const fs::path installed = folder / control.executableName;
    if (Status ok = copyExecutable(control, request.sourceExecutable, installed); !ok) return ok;
    if (Status ok = makeFolder(folder / "etc", "failed to create etc directory"); !ok) return ok;
    if (Status ok = makeFolder(folder / "var", "failed to create var directory"); !ok) return ok;
    if (auto written = writeFirstInstallConfig(folder / "etc" / "config.json", request.port, request.creds); !written)
        return wrapped("failed to write config.json", written.error());
    std::error_code ec;
    // The service definition needs an absolute path, so a relative install folder is resolved
    // against the current directory here.
    const fs::path absolute = fs::absolute(installed, ec);
    if (ec) return Error("failed to get absolute path for service executable: " + ec.message());

    // The old service is deleted and created again rather than changed in place, so every setting
    // comes from the new definition.
    if (existed) {
        log::info("Service exists, performing clean reinstall...");
        if (Status ok = manager.open(name); !ok) return wrapped("failed to open existing service", ok.error());
        if (auto configured = manager.executable(name); !configured)
            return wrapped("failed to get service configuration", configured.error());
        if (!isStopped(control, name)) {
            log::info("Stopping existing service...");
            if (auto stopped = manager.sendStop(name); !stopped)
                return wrapped("failed to stop existing service", stopped.error());
            // Unlike the first stop, a service that is still running here does not halt the
            // install, and remove follows regardless.
            waitStopped(control, name, 30, milliseconds(500), true);
        }
        if (Status ok = manager.remove(name); !ok) return wrapped("failed to delete existing service", ok.error());
        log::info("Existing service removed, proceeding with fresh installation...");
    }

    ServiceDefinition definition;
    definition.name = name;
    definition.displayName = kDisplayName;
    // lexically_normal drops "." parts: "/opt/rivo/./rivo" becomes "/opt/rivo/rivo", with working
    // directory "/opt/rivo".
    definition.executable = absolute.lexically_normal().string();
    definition.workingDirectory = absolute.parent_path().lexically_normal().string();
    if (Status ok = manager.create(definition); !ok) return wrapped("failed to create service", ok.error());
    // A recovery failure is only logged, and the install still succeeds.
    if (Status ok = configureServiceRecovery(control, name); !ok) {
        log::warn("Failed to configure recovery actions", {{"err", ok.error()}});
        log::info("Service will work normally, but may not restart automatically on failure");
    }
    log::info("Service installation completed. The service will start automatically on system boot.");
    log::info("To start the service immediately, run: rivo -s");
    return okStatus();
}

Status uninstallService(ServiceControl& control, std::string_view name) {
    ServiceManager& manager = control.manager;
    if (Status ok = manager.connect(); !ok) return wrapped("failed to connect to service manager", ok.error());
    if (Status ok = manager.open(name); !ok)
        return wrapped("service " + std::string(name) + " does not exist", ok.error());
    if (!isStopped(control, name)) {
        if (auto stopped = manager.sendStop(name); !stopped) return wrapped("failed to stop service", stopped.error());
        // This waits 10 tries 300 ms apart, about 3 s, and the uninstall continues whether or not
        // the service has stopped.
        waitStopped(control, name, 10, milliseconds(300), false);
    }
    // The executable is read before remove, because removing the service deletes the definition it
    // is read from.
    auto configured = manager.executable(name);
    if (!configured) return wrapped("failed to get service configuration", configured.error());
    if (Status ok = manager.remove(name); !ok) return wrapped("failed to delete service", ok.error());

    std::string path = *configured;
    // One pair of surrounding quotes is stripped: "\"/opt/rivo/rivo\"" becomes /opt/rivo/rivo.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (path.empty()) return okStatus();
    // The folder goes with everything in it, but only when it is an installation of ours: a
    // service pointed at a shared folder must not take that folder with it.
    const fs::path folder = fs::path(path).parent_path();
    std::error_code ec;
    // For example, "/opt/rivo/rivo" with /opt/rivo/var present passes, and /opt/rivo is removed;
    // "/usr/bin/rivo" without /usr/bin/var is left alone.
    if (folder.empty() || folder == folder.root_path() || fs::path(path).filename() != control.executableName ||
        !fs::is_directory(folder / "var", ec)) {
        log::warn("Installed files left in place: not an installation folder", {{"folder", folder.string()}});
        return okStatus();
    }
    fs::remove_all(folder, ec);
    if (ec) return Error("failed to remove installed files: " + ec.message());
    return okStatus();
}

Status startService(ServiceControl& control, std::string_view name) {
    if (Status ok = control.manager.connect(); !ok) return wrapped("failed to connect to service manager", ok.error());
    if (Status ok = control.manager.open(name); !ok)
        return wrapped("service " + std::string(name) + " does not exist", ok.error());
    return control.manager.start(name);
}

Status stopService(ServiceControl& control, std::string_view name) {
    if (Status ok = control.manager.connect(); !ok) return wrapped("failed to connect to service manager", ok.error());
    if (Status ok = control.manager.open(name); !ok)
        return wrapped("service " + std::string(name) + " does not exist", ok.error());
    // The state returned by the stop request is checked first, so a service that stops at once
    // returns without any sleep.
    auto state = control.manager.sendStop(name);
    if (!state) return wrapped("failed to stop service", state.error());
    // This makes up to 10 checks 300 ms apart, and a failed query also ends in the timeout error.
    for (int i = 0; i < 10; ++i) {
        if (*state == ServiceState::Stopped) return okStatus();
        control.sleep(milliseconds(300));
        state = control.manager.query(name);
        if (!state) break;
    }
    return Error("service did not stop in time");
}

bool serviceExists(ServiceControl& control, std::string_view name) {
    // A failed connect, for example from missing rights, also counts as not existing.
    return control.manager.connect().ok() && control.manager.open(name).ok();
}

}  // namespace rivo::install
