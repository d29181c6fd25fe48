/*
 * Assembles the whole service around one storage and one Nx connection and drives its life. The
 * constructor wires the Nx adapters, the history, the timelapse job worker, the schedule targets
 * and service, and the web router with its page modules. start launches the background work and
 * then the HTTP server, and stop winds them down in a fixed order. Shared collaborators such as
 * the settings, recent actions, timer runtime and history recorder go to each module through
 * dependency structs, so modules reach each other only through App. Every HTTP request enters
 * through requestHandler, which converts it to the router's types and back and streams file
 * bodies.
 */
#include "host/app.h"

#include <httplib.h>

#include "automation/profile_orchestrator.h"
#include "common/defaults.h"
#include "common/log.h"
#include "host/http_server.h"
#include "host/memory_stats.h"
#include "host/run_server.h"
#include "nx/rivo_web_page.h"
#include "nx/server_hwid.h"
#include "softtrigger/soft_trigger_status_ui.h"
#include "storage/config.h"
#include "storage/setting_keys.h"
#include "timelapse/timelapse_archive.h"
#include "timelapse/timelapse_archive_repo.h"
#include "timelapse/timelapse_export.h"
#include "timelapse/timelapse_export_repo.h"
#include "web/handlers.h"
#include "web/pages/history_pages.h"
#include "web/pages/nx_pages.h"
#include "web/pages/rule_group_pages.h"
#include "web/pages/schedule_pages.h"
#include "web/pages/status_pages.h"
#include "web/pages/timelapse_pages.h"
#include "web/pages/timer_pages.h"
#include "web/pages/user_roster_pages.h"

namespace rivo::host {
namespace {

// How long stop lets the HTTP server finish running requests before it gives up on them.
constexpr auto kShutdownLimit = std::chrono::seconds(30);
constexpr auto kMemoryMonitorPeriod = std::chrono::seconds(30);
constexpr auto kServerIdentityPeriod = std::chrono::seconds(60);
constexpr auto kHistoryFlushPeriod = std::chrono::seconds(1);
// History is flushed every second, and pruned on every 600th flush (10 minutes divided by 1
// second).
constexpr auto kHistoryPrunePeriod = std::chrono::minutes(10);

void logMemoryStats() {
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
}

}  // namespace

// The initializers depend on nx_ being connected first, because the roster and timelapse adapters
// take its client. The history receives a function, not a database, so it calls storage_.db->get()
// each time it needs one.
App::App(Paths paths, storage::Storage storage, const ConnectNx& connect)
    : paths_(std::move(paths)),
      storage_(std::move(storage)),
      nx_(connect(*storage_.settings)),
      rosterNx_(std::make_unique<roster::NxClientRosterNx>(nx_->client())),
      timelapseNx_(std::make_unique<timelapse::NxClientTimelapseNx>(nx_->client())),
      softTriggers_(*storage_.settings),
      recentActions_(*storage_.settings),
      history_([this] { return storage_.db->get(); }),
      templates_(web::Templates::embedded()) {
    // Plugging happens only after the members above exist, since it is handed the database handle
    // and the soft triggers.
    nx_->plug(storage_.db, softTriggers_, settings());
    nx::NxClient& client = nx_->client();
    const storage::DbHandle& db = *storage_.db;
    // Each capture looks up the current database at call time instead of keeping the one that is
    // open now.
    captureTimelapse_ = [this](std::string_view id) {
        auto current = storage_.db->current();
        return timelapse::runTimelapseCaptureRun(*current, *timelapseNx_, captureLocks_, id);
    };
    // Each job runner runs its job, then reads the stored job back. The history entry counts as a
    // success only when that record is found and has reached kJobCompleted, so a failed lookup is
    // recorded as a failure.
    timelapseJobs_ = std::make_unique<timelapse::TimelapseBackgroundWorker>(timelapse::TimelapseBackgroundWorkerDeps{
        .db = [this] { return storage_.db->get(); },
        .runArchive =
            [this](storage::Database& current, const timelapse::timelapseArchiveJob& job) {
                timelapse::TimelapseArchiveDeps deps{current, *timelapseNx_};
                timelapse::runTimelapseArchiveJob(deps, job);
                auto ended = timelapse::getTimelapseArchiveJob(current, job.JobId);
                storage::recordHistory(historyRecorder(), {std::string(storage::kHistorySystem), {}},
                                       storage::kItemArchive, "Archive", job.TimelapseId + " " + job.JobId,
                                       ended && ended->Status == timelapse::kJobCompleted);
            },
        .runExport =
            [this](storage::Database& current, const timelapse::timelapseExportJob& job) {
                timelapse::TimelapseExportDeps deps{current, *timelapseNx_};
                timelapse::runTimelapseExportJob(deps, job);
                auto ended = timelapse::getTimelapseExportJob(current, job.JobId);
                storage::recordHistory(historyRecorder(), {std::string(storage::kHistorySystem), {}},
                                       storage::kItemExport, "Export", job.TimelapseId + " " + job.JobId,
                                       ended && ended->Status == timelapse::kJobCompleted);
            },
    });

    // The schedule target kinds, in the order of the catalog and of type resolution.
    scheduleTargets_.add(automation::ruleGroupScheduleTarget(db, client, historyRecorder()));
    // Timer targets start through startTimer, so scheduled starts get the same history entry and
    // log context as every other start.
    scheduleTargets_.add(automation::timerScheduleTarget(
        db, [this](std::string_view id, const storage::ActionOrigin& origin) { return startTimer(id, origin); }));
    scheduleTargets_.add(web::timelapseScheduleTarget(timelapses()));
    scheduleTargets_.add(web::userRosterScheduleTarget(userRosters()));
    // All targets are registered before the service is built, and the service receives the
    // registry together with the task group.
    schedules_ = std::make_unique<automation::ScheduleService>(
        automation::ScheduleDeps{
            .db = db,
            .nx = client,
            .settings = settings(),
            .recentActions = recentActions_,
            .targets = scheduleTargets_,
            .history = historyRecorder(),
        },
        tasks_);

    // The router is built after schedules_, because installModules dereferences both router_ and
    // schedules_.
    router_ = std::make_unique<web::Router>(web::WebDeps{
        .settings = settings(),
        .nx = client,
        .login = [this](std::string_view user, std::string_view password) { return nx_->login(user, password); },
        .nxServerUrl = [this] { return nx_->serverUrl(); },
        .backupDir = paths_.backupDir,
        .templates = templates_,
    });
    installModules();
}

App::~App() = default;

void App::installModules() {
    web::Router& router = *router_;
    nx::NxClient& client = nx_->client();
    const storage::DbHandle& db = *storage_.db;
    // Each page module adds its API actions to this set. installApi at the end takes the collected
    // set by move, so it must stay the last call.
    web::ApiActions api;
    web::installNxPages(router, api, client, templates_);
    web::installRuleGroupPages(router, api,
                               {.db = db,
                                .nx = client,
                                .settings = settings(),
                                .softTriggers = softTriggers_,
                                .templates = templates_,
                                .history = historyRecorder()});
    web::installTimerPages(
        router, api,
        {.db = db,
         .nx = client,
         .runtime = timerRuntime_,
         .recentActions = recentActions_,
         .softTriggers = softTriggers_,
         .startTimer = [this](std::string_view id,
                              const storage::ActionOrigin& origin) { return startTimer(id, origin); },
         .templates = templates_,
         .history = historyRecorder()});
    web::installSchedulePages(router, api, {.schedules = *schedules_, .templates = templates_});
    web::installTimelapsePages(router, api, timelapses());
    web::installUserRosterPages(router, api, userRosters());
    web::installStatusPages(
        router, {.db = db,
                 .nx = client,
                 .settings = settings(),
                 .backupDir = paths_.backupDir,
                 .afterRestore = [this] { schedules_->loadSchedulesFromDatabase(); },
                 .refreshServerIdentity = [this] { refreshServerIdentity(); },
                 .setLogLevel = [this] { setLogLevel(); },
                 .setMaxRecentActions = [this](int limit) { recentActions_.setMaxRecentActions(limit); },
                 .templates = templates_,
                 .webPageEnsureWarning = [this] { return rivoWebPageEnsureWarning(); },
                 .softTriggerStatus =
                     [this] {
                         // Counts as connected only when the stored status equals nx::kConnected
                         // exactly.
                         const bool connected = settings().getSetting(storage::keys::kNxStatus) == nx::kConnected;
                         const softtrigger::SoftTriggerStatusAdvice advice = softTriggers_.StatusAdvice(
                             nx_->client(), settings().getSetting(storage::keys::kHardwareId), connected);
                         return web::SoftTriggerStatusView{advice.Warning, advice.RewriteCount, advice.OKCount,
                                                           advice.ForeignCount};
                     },
                 .softTriggerMigrate =
                     [this](std::string_view hardwareId) {
                         // The migration result is reshaped into the web report: the outcome,
                         // whether the binding advanced, the item count, and the success and error
                         // messages.
                         const softtrigger::SoftTriggerMigrateResult result =
                             softTriggers_.Migrate(nx_->client(), hardwareId);
                         auto [success, error] = softtrigger::formatSoftTriggerMigrateStatusMessages(result);
                         return web::SoftTriggerMigrateReport{result.Outcome, result.BindAdvanced, result.Items.size(),
                                                              std::move(success), std::move(error)};
                     }});
    web::installHistoryPages(
        router, {.db = db, .nx = client, .history = history_, .runtime = timerRuntime_, .templates = templates_});
    web::installApi(router, std::move(api));
}

// Builds fresh timer-runtime dependencies around the current database for every call; they live
// only for the duration of work.
void App::onTimerRuntime(const std::function<void(automation::TimerRuntimeDeps&)>& work) {
    auto current = storage_.db->current();
    automation::TimerRuntimeDeps deps{*current,       nx_->client(),     timerRuntime_,
                                      recentActions_, historyRecorder(), &tasks_};
    work(deps);
}

bool App::startTimer(std::string_view timerId, const storage::ActionOrigin& origin) {
    // The log context the timer runtime knows the starts by.
    const std::string_view context = origin.Source == storage::kHistoryButton     ? "callback"
                                     : origin.Source == storage::kHistorySchedule ? "schedule"
                                                                                  : "web";
    // Whatever enableTimerWithContext returns becomes both the history entry's success flag and
    // the result of this method.
    bool found = false;
    onTimerRuntime([&](automation::TimerRuntimeDeps& deps) {
        found = automation::enableTimerWithContext(deps, timerId, context);
    });
    storage::recordHistory(historyRecorder(), origin, storage::kItemTimer, storage::kStartTimerAction, timerId, found);
    return found;
}

// The setting is read at each record, so a change takes effect at once. Only the exact text
// "false" disables recording; any other value, empty included, records.
storage::HistoryRecorder App::historyRecorder() {
    return [this](storage::HistoryEntry e) {
        if (settings().getSetting(storage::keys::kHistoryLogging) == "false") return;
        history_.record(std::move(e));
    };
}

// Flushes pending entries. On a pruning call it then applies the retention settings, logging a
// failure, or the number of rows removed when there were any.
void App::flushHistory(bool prune) {
    (void)history_.flush();  // a failure is logged by the history, once
    if (!prune) return;
    const storage::HistoryRetention retention = storage::getHistoryRetention(settings());
    if (auto pruned = history_.prune(retention.maxAgeDays, retention.maxRows); !pruned)
        log::error("History retention failed", {{"err", pruned.error()}});
    else if (*pruned > 0)
        log::debug("History pruned", {{"rows", *pruned}});
}

web::UserRosterModule App::userRosters() {
    return {
        .db = *storage_.db,
        .nx = *rosterNx_,
        .settings = settings(),
        .logRecentAction = [this](std::string_view actor, std::string_view action, std::string_view target,
                                  bool success) { recentActions_.logRecentAction(actor, action, target, success); },
        .templates = templates_,
        .history = historyRecorder(),
    };
}

web::TimelapseModule App::timelapses() {
    return {
        .db = *storage_.db,
        .nx = *timelapseNx_,
        .capture =
            [this](std::string_view id) {
                // The entry may be replaced while the program runs; a cleared one is the default.
                return captureTimelapse_ ? captureTimelapse_(id)
                                         : timelapse::runTimelapseCaptureRun(*storage_.db->current(), *timelapseNx_,
                                                                             captureLocks_, id);
            },
        .templates = templates_,
        .signalJobs =
            [this] {
                // A signal is ignored while the worker does not exist.
                if (timelapseJobs_) timelapseJobs_->signal();
            },
        .ffmpegAvailable = [this] { return ffmpegProbe_.probeFfmpegAvailable(); },
        .history = historyRecorder(),
    };
}

void App::startScheduler() {
    schedules_->startScheduler();
    // The scheduler's stop is handed to the timer ticks as their shutdown hook.
    automation::startTimerTicks(tasks_, shutdown_,
                                {.tick = [this] { onTimerRuntime(automation::tickTimers); },
                                 .onShutdown = [this] { schedules_->stopScheduler(); }});
}

// The log level is set before anything else so later logging follows the setting. The start is
// recorded, settings are migrated, the server identity is refreshed and all background work is
// launched; only then are the port checks made and the server started.
Status App::start() {
    setLogLevel();
    recentActions_.initTimerLogging();
    storage::recordHistory(historyRecorder(), {std::string(storage::kHistorySystem), {}}, "rivo", "Start", rivoVersion,
                           true);
    storage::migrateDebugSetting(*storage_.db->current(), settings(), paths_.configFile);
    refreshServerIdentity();
    startScheduler();
    // Staging folders of captures that a killed process left behind.
    tasks_.start([this] {
        if (auto current = storage_.db->get())
            timelapse::cleanTimelapseCaptureStaging(*current, *timelapseNx_, captureLocks_);
    });
    timelapseJobs_->start(tasks_, shutdown_);
    tasks_.startPeriodic(shutdown_, kServerIdentityPeriod, [this] { refreshServerIdentity(); });
    // The counter lives inside the lambda. Because 0 % 600 is 0, the first flush prunes, then
    // every 600th flush after it, about every 10 minutes.
    tasks_.startPeriodic(shutdown_, kHistoryFlushPeriod, [this, flushes = std::int64_t{0}]() mutable {
        flushHistory(flushes++ % (kHistoryPrunePeriod / kHistoryFlushPeriod) == 0);
    });
    // Memory logging starts only if debug logging was on when start ran.
    if (log::enabled(log::Level::Debug)) tasks_.startPeriodic(shutdown_, kMemoryMonitorPeriod, logMemoryStats);

    const std::string port = settings().getSetting(storage::keys::kPort);
    if (!isValidPortSetting(port)) {
        log::error("Something's really wrong with the port number in config.json. Please check the settings.");
        return Error("port setting is not valid");
    }
    if (!isPortAvailable(port)) {
        log::error("Configured port is not available - application will not start", {{"port", port}});
        return Error("port is not available");
    }
    log::info("Port is available", {{"port", port}});
    log::info("Debug mode", {{"debug", settings().getSetting(storage::keys::kDebug)}});
    log::info("Rivo version", {{"version", rivoVersion}});
    log::info("Rivo build date", {{"buildDate", buildDate}});

    server_ = std::make_unique<HttpServer>(
        [this](const httplib::Request& req, httplib::Response& res) { requestHandler(req, res); });
    // In debug mode the server listens on all interfaces; otherwise it listens on loopback only.
    const std::string host = log::enabled(log::Level::Debug) ? "0.0.0.0" : "127.0.0.1";
    log::info("Server starting", {{"address", "http://" + host + ":" + port}});
    // The port text has already passed isValidPortSetting by the time stoi converts it.
    server_->start(host, std::stoi(port));
    return {};
}

// Returns true when everything ended and the database was closed. Returns false when requests were
// still running at the shutdown limit, in which case the database stays open.
bool App::stop() {
    log::info("Starting graceful shutdown...");
    // Cancelling comes first because it ends every startPeriodic task; tasks_.wait() below would
    // never return while those loops run.
    shutdown_.cancel();
    timelapseJobs_->stop();
    bool requestsEnded = true;
    if (server_) {
        log::info("Shutting down HTTP server...");
        if (auto st = server_->shutdown(kShutdownLimit); !st) {
            log::error("HTTP server shutdown error", {{"err", st.error()}});
            requestsEnded = false;
        } else {
            log::info("HTTP server shutdown completed");
        }
    }
    log::info("Waiting for goroutines to finish...");
    tasks_.wait();
    // What the last requests and tasks recorded.
    flushHistory(false);
    if (!requestsEnded) {
        // Committed data is already in the database file; the journal undoes whatever the
        // running requests leave half done, at the next start.
        log::warn("Requests still running: leaving the database open and ending the process");
        return false;
    }
    // When get() yields nothing, there is nothing to close.
    if (auto current = storage_.db->get()) {
        log::info("Closing database connection...");
        if (auto st = current->close(); !st)
            log::error("Database close error", {{"err", st.error()}});
        else
            log::info("Database connection closed");
    }
    log::info("Graceful shutdown completed");
    return true;
}

void App::refreshServerIdentity() {
    nx::refreshServerIdentity(nx_->client(), settings(), [this] { ensureRivoWebPage(); });
}

void App::ensureRivoWebPage() {
    // Only one ensure runs at a time. The error has its own mutex, so rivoWebPageEnsureWarning
    // never waits behind a running ensure, and a run that did not happen leaves the previous error
    // in place.
    std::lock_guard run(webPageEnsureRun_);
    nx::RivoWebPageEnsureRun result = nx::ensureRivoWebPage(nx_->client(), settings());
    if (!result.ran) return;
    std::lock_guard lock(webPageEnsureErrMutex_);
    rivoWebPageEnsureErr = std::move(result.error);
}

std::string App::rivoWebPageEnsureWarning() const {
    std::lock_guard lock(webPageEnsureErrMutex_);
    return nx::rivoWebPageEnsureWarning(rivoWebPageEnsureErr);
}

void App::setLogLevel() { log::setLevel(log::levelFromSetting(settings().getSetting(storage::keys::kDebug))); }

void App::requestHandler(const httplib::Request& req, httplib::Response& res) {
    // This path bypasses the router and all its handlers.
    if (req.path == "/memory-stats") {
        memoryStatsHandler(req, res);
        return;
    }
    web::WebRequest request = web::makeRequest(req.method, req.target);
    // Headers are copied one by one, so repeated names are kept.
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    request.cookieHeader = req.get_header_value("Cookie");
    request.contentType = req.get_header_value("Content-Type");
    request.body = req.body;
    request.remoteAddr = req.remote_addr;
    request.localPort = req.local_port;
    web::WebResponse answer = router_->handle(request);
    res.status = answer.status;
    for (auto& [name, value] : answer.headers) res.headers.emplace(std::move(name), std::move(value));
    if (answer.file) {
        // A range asked for has been answered by the handler (206 with its part, or the whole
        // file with 200): the server must send the body as it is, not cut it again. The request
        // is the server's own mutable object, handed to handlers as const; emptying its parsed
        // ranges is what turns its own range handling off for this answer.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Read while it is sent, in pieces; the file stays open until the answer is done.
        std::shared_ptr<const web::FileBody> file = std::move(answer.file);
        const std::size_t size = file->size();
        res.set_content_provider(size, answer.contentType,
                                 [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Each call reads at most 64 KiB from the requested offset. A
                                     // read of zero or an error returns false, as does a failed
                                     // sink write, and that ends the send.
                                     char buf[65536];
                                     const long long n = file->readAt(offset, buf, std::min(length, sizeof buf));
                                     if (n <= 0) return false;
                                     return sink.write(buf, static_cast<std::size_t>(n));
                                 });
        return;
    }
    // When the handler gives no content type, no header is set here.
    if (!answer.contentType.empty()) res.set_header("Content-Type", answer.contentType);
    res.body = std::move(answer.body);
}

void memoryStatsHandler(const httplib::Request& req, httplib::Response& res) {
    // Any method other than GET gets 405 with a plain-text body.
    if (req.method != "GET") {
        res.status = 405;
        res.set_content("Method not allowed", "text/plain; charset=utf-8");
        return;
    }
    res.status = 200;
    res.set_content(memoryStatsJson(collectMemoryStats()), "application/json");
}

}  // namespace rivo::host
