#include "host/run_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "common/defaults.h"
#include "common/log.h"
#include "host/app.h"
#include "host/cli.h"
#include "host/http_server.h"
#include "host/memory_stats.h"
#include "install/platform.h"
#include "storage/config.h"
#include "storage/setting_keys.h"

namespace rivo::host {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(30);
constexpr auto kMemoryMonitorPeriod = std::chrono::seconds(30);
constexpr auto kServerIdentityPeriod = std::chrono::seconds(60);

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

void startMemoryMonitoring(App& app) {
    app.tasks().startPeriodic(app.shutdown(), kMemoryMonitorPeriod, [] {
        constexpr std::uint64_t MiB = 1048576;
        MemoryStats s = collectMemoryStats();
        log::debug("Memory Stats", {{"allocMB", s.alloc / MiB},
                                    {"heapInuseMB", s.heapInuse / MiB},
                                    {"heapSysMB", s.heapSys / MiB},
                                    {"numGC", s.numGC},
                                    {"gcCPUFraction", s.gcCPUFraction},
                                    {"nextGCMB", s.nextGC / MiB},
                                    {"memoryLimitMB", s.memoryLimit / MiB},
                                    {"gcPercent", s.gcPercent},
                                    {"goroutines", s.numGoroutine}});
    });
}

// The graceful shutdown. Returns false when requests outlasted the HTTP shutdown limit: they
// still run on the App and the database, so the database is left open and the caller must
// end the process without destroying the App.
bool cleanupResources(App& app, HttpServer* server) {
    log::info("Starting graceful shutdown...");
    app.shutdown().cancel();
    bool requestsEnded = true;
    if (server) {
        log::info("Shutting down HTTP server...");
        if (auto st = server->shutdown(kShutdownLimit); !st) {
            log::error("HTTP server shutdown error", {{"err", st.error()}});
            requestsEnded = false;
        } else {
            log::info("HTTP server shutdown completed");
        }
    }
    log::info("Waiting for goroutines to finish...");
    app.tasks().wait();
    if (!requestsEnded) {
        // Committed data is already in the database file; the journal undoes whatever the
        // running requests leave half done, at the next start.
        log::warn("Requests still running: leaving the database open and ending the process");
        return false;
    }
    if (auto db = app.db().get()) {
        log::info("Closing database connection...");
        if (auto st = db->close(); !st)
            log::error("Database close error", {{"err", st.error()}});
        else
            log::info("Database connection closed");
    }
    log::info("Graceful shutdown completed");
    return true;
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

int runServer(const Paths& paths) {
    applyMemoryTuning();

    blockShutdownSignals();
    auto storage = storage::initSQLite({paths.dbFile, paths.configFile});
    if (!storage) {
        log::error("Failed to initialize database", {{"err", storage.error()}});
        exitNow(1);
    }
    auto app = std::make_unique<App>(paths, std::move(*storage));
    std::thread signalWatcher = startSignalWatcher(app->shutdown());

    app->setLogLevel();
    app->recentActions().initTimerLogging();
    storage::migrateDebugSetting(*app->db().get(), app->settings(), paths.configFile);
    app->refreshServerIdentity();
    app->startScheduler();
    App* appPtr = app.get();
    app->tasks().startPeriodic(app->shutdown(), kServerIdentityPeriod, [appPtr] { appPtr->refreshServerIdentity(); });
    if (log::enabled(log::Level::Debug)) startMemoryMonitoring(*app);

    std::string port = app->settings().getSetting(storage::keys::kPort);
    if (!isValidPortSetting(port)) {
        log::error("Something's really wrong with the port number in config.json. Please check the settings.");
        exitNow(1);
    }
    if (!isPortAvailable(port)) {
        log::error("Configured port is not available - application will not start", {{"port", port}});
        exitNow(1);
    }
    log::info("Port is available", {{"port", port}});
    log::info("Debug mode", {{"debug", app->settings().getSetting(storage::keys::kDebug)}});
    log::info("Rivo version", {{"version", rivoVersion}});
    log::info("Rivo build date", {{"buildDate", buildDate}});

    HttpServer server(
        [appPtr](const httplib::Request& req, httplib::Response& res) { appPtr->requestHandler(req, res); });
    std::string host = log::enabled(log::Level::Debug) ? "0.0.0.0" : "127.0.0.1";
    log::info("Server starting", {{"address", "http://" + host + ":" + port}});
    server.start(host, std::stoi(port));

    app->shutdown().wait();
    const bool requestsEnded = cleanupResources(*app, &server);
    signalWatcher.join();
    // A request still running uses the App, the database and the server: end the process
    // here, so that nothing is destroyed under it.
    if (!requestsEnded) exitNow(0);
    return 0;
}

namespace {

int runCommand(Command command, install::ServicePlatform& platform) {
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
            for (const auto& line : helpLines(platform.isAdmin(), platform.serviceExists(serviceName)))
                std::cerr << line << '\n';
            return 0;
        case Command::Version: log::info("Version", {{"version", rivoVersion}, {"buildDate", buildDate}}); return 0;
        case Command::DebSeedConfig:
            log::error("Failed to seed install config",
                       {{"err", "first-install seeding is not available in this build"}});
            return 1;
        case Command::Install:
            log::error("Failed to install service",
                       {{"err", "Windows service installation is not available on this platform"}});
            return 1;
        case Command::Uninstall:
            return serviceStep(platform.uninstallService(serviceName), "Failed to uninstall service",
                               "Service uninstalled successfully.")
                       ? 0
                       : 1;
        case Command::Start:
            return serviceStep(platform.startService(serviceName), "Failed to start service",
                               "Service started successfully.")
                       ? 0
                       : 1;
        case Command::Stop:
            return serviceStep(platform.stopService(serviceName), "Failed to stop service",
                               "Service stopped successfully.")
                       ? 0
                       : 1;
        case Command::Restart: {
            bool stopped = serviceStep(platform.stopService(serviceName), "Failed to stop service", nullptr);
            std::this_thread::sleep_for(std::chrono::seconds(15));
            bool started = serviceStep(platform.startService(serviceName), "Failed to start service", nullptr);
            if (stopped && started) log::info("Service restarted successfully.");
            return stopped && started ? 0 : 1;
        }
        case Command::Serve: break;
    }
    return -1;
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
    if (command != Command::Serve) return runCommand(command, *platform);
    return runServer(paths);
}

}  // namespace rivo::host
