#include "host/run_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "automation/cron.h"
#include "common/defaults.h"
#include "common/log.h"
#include "host/app.h"
#include "host/cli.h"
#include "host/http_server.h"
#include "host/memory_stats.h"
#include "install/first_install.h"
#include "install/host_io.h"
#include "install/platform.h"
#include "install/service_control.h"
#include "nx/transport.h"
#include "storage/config.h"

namespace rivo::host {
namespace {

[[noreturn]] void exitNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this one receives them),
// logs it and cancels the stop signal. Ends when the stop signal is cancelled otherwise.
std::thread startSignalWatcher(ShutdownSignal& shutdown) {
    return std::thread([&shutdown] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        const timespec tick{0, 200 * 1000 * 1000};
        while (!shutdown.cancelled()) {
            int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) {
                log::info("Received shutdown signal", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
                shutdown.cancel();
            }
        }
    });
}

void blockShutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

bool isValidPortSetting(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isPortAvailable(const std::string& port) {
    int number = std::stoi(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(number));
    bool ok =
        number <= 65535 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

int runServer(const Paths& paths, const std::function<void(ShutdownSignal*)>& onSignal) {
    applyMemoryTuning();

    blockShutdownSignals();
    // Two slow first uses, prepared beside the database's opening instead of on the way to
    // the port: the TLS library, which the stored password's decryption and the first Nx
    // request need soonest, then the host's time zone (a walk over the zone folder), which
    // the scheduler needs after the first Nx requests.
    auto prepared = std::async(std::launch::async, [] {
        nx::prepareTls();
        (void)automation::hostTimeZone();
    });
    auto storage = storage::initSQLite({paths.dbFile, paths.configFile});
    if (!storage) {
        log::error("Failed to initialize database", {{"err", storage.error()}});
        exitNow(1);
    }
    auto app = std::make_unique<App>(paths, std::move(*storage));
    std::thread signalWatcher = startSignalWatcher(app->shutdown());
    if (onSignal) onSignal(&app->shutdown());
    if (!app->start()) exitNow(1);

    app->shutdown().wait();
    const bool requestsEnded = app->stop();
    signalWatcher.join();
    if (onSignal) onSignal(nullptr);
    // A request still running uses the App, the database and the server: end the process
    // here, so that nothing is destroyed under it.
    if (!requestsEnded) exitNow(0);
    return 0;
}

namespace {

// The Linux package's seeding, with the package tool's environment.
int seedDebConfig(const Options& options, const Paths& paths) {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    const std::filesystem::path configPath =
        options.configFile.empty() ? paths.configFile : std::filesystem::path(options.configFile);
    // The package's scripts hand the credentials over in the environment, which unlike a
    // command line no other user of the machine can read.
    auto value = [&](const char* option, const std::string& given, const char* variable) {
        return options.given.count(option) ? given : env(variable);
    };
    const install::FirstInstallCreds creds{value("nx-user", options.nxUser, "RIVO_NX_USER"),
                                           value("nx-password", options.nxPassword, "RIVO_NX_PASSWORD"),
                                           value("nx-port", options.nxPort, "RIVO_NX_PORT")};
    auto seeded = install::seedLinuxDebInstall(std::cout, env("DEBIAN_FRONTEND"),
                                               install::linuxDebUpgradeFromEnv(env("RIVO_DEB_UPGRADE")), configPath,
                                               options.port, creds);
    if (!seeded) {
        log::error("Failed to seed install config", {{"err", seeded.error()}});
        return 1;
    }
    return 0;
}

// Installs the service from this executable into the install folder; the recipe for the Nx
// client's web page is printed whatever the outcome.
int installCommand(const Options& options, const Paths& paths, install::ServiceControl& control) {
    const std::string port = installPort(options);
    const std::filesystem::path folder = installDirectory(options);
    const bool explicitCreds =
        options.given.count("nx-port") || options.given.count("nx-user") || options.given.count("nx-password");
    const install::InstallConsole console{STDIN_FILENO, install::stdinIsTTY(), &std::cout};
    const auto creds = install::firstInstallNxCreds(folder / "etc" / "config.json", options.nxUser, options.nxPassword,
                                                    options.nxPort, explicitCreds, console);
    // The running executable as the system reports it: the name it was started by may be a
    // bare name found on the search path.
    const Status installed = install::installService(control, {serviceName, paths.executablePath, port, folder, creds});
    std::cerr << install::nxClientWebPageRecipe(port) << '\n';
    if (!installed) {
        log::error("Failed to install service", {{"err", installed.error()}});
        return 1;
    }
    log::info("Service installed successfully.");
    return 0;
}

int runCommand(Command command, const Options& options, const Paths& paths, install::ServicePlatform& platform) {
    install::ServiceControl control{platform.serviceManager(),
                                    [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
                                    platform.executableName()};
    auto serviceStep = [&](Status st, const char* failure, const char* success) {
        if (!st) {
            log::error(failure, {{"err", st.error()}});
            return false;
        }
        if (success) log::info(success);
        return true;
    };
    switch (command) {
        case Command::Help:
            for (const auto& line : helpLines(platform.isAdmin(), install::serviceExists(control, serviceName)))
                std::cerr << line << '\n';
            return 0;
        case Command::Version: log::info("Version", {{"version", rivoVersion}, {"buildDate", buildDate}}); return 0;
        case Command::DebSeedConfig: return seedDebConfig(options, paths);
        case Command::Install: return installCommand(options, paths, control);
        case Command::Uninstall:
            return serviceStep(install::uninstallService(control, serviceName), "Failed to uninstall service",
                               "Service uninstalled successfully.")
                       ? 0
                       : 1;
        case Command::Start:
            return serviceStep(install::startService(control, serviceName), "Failed to start service",
                               "Service started successfully.")
                       ? 0
                       : 1;
        case Command::Stop:
            return serviceStep(install::stopService(control, serviceName), "Failed to stop service",
                               "Service stopped successfully.")
                       ? 0
                       : 1;
        case Command::Restart: {
            bool stopped = serviceStep(install::stopService(control, serviceName), "Failed to stop service", nullptr);
            control.sleep(std::chrono::seconds(15));
            bool started = serviceStep(install::startService(control, serviceName), "Failed to start service", nullptr);
            if (stopped && started) log::info("Service restarted successfully.");
            return stopped && started ? 0 : 1;
        }
        case Command::Serve: break;
    }
    return -1;
}

// A stop from the service manager reaches the server's shutdown signal, also when it comes
// before the server made its signal or after the signal is gone.
class StopRelay {
public:
    void attach(ShutdownSignal* signal) {
        std::lock_guard lock(mutex_);
        signal_ = signal;
        if (signal_ && requested_) signal_->cancel();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        if (signal_) signal_->cancel();
    }

private:
    std::mutex mutex_;
    ShutdownSignal* signal_ = nullptr;
    bool requested_ = false;
};

int runAsService(const Paths& paths, install::ServicePlatform& platform) {
    StopRelay relay;
    const Status ran = platform.runService(
        serviceName,
        {[&] { return runServer(paths, [&](ShutdownSignal* s) { relay.attach(s); }); }, [&] { relay.stop(); }});
    if (!ran) {
        std::cerr << "Service failed: " << ran.error().message() << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
    const Paths paths = discoverPaths();
    if (!createFolders(paths)) return 1;

    auto platform = install::makeServicePlatform();
    auto asService = platform->isWindowsService();
    if (!asService) {
        std::cerr << "Failed to determine if running as service: " << asService.error().message() << '\n';
        return 1;
    }
    if (*asService) return runAsService(paths, *platform);

    Options options;
    if (argc > 1) {
        auto parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (!parsed) {
            std::cerr << parsed.error().message() << "\nUsage of " << argv[0] << ":\n" << optionDefaults();
            return 2;
        }
        options = std::move(*parsed);
    }
    Command command = selectCommand(options);
    if (command != Command::Serve) return runCommand(command, options, paths, *platform);
    return runServer(paths);
}

}  // namespace rivo::host
