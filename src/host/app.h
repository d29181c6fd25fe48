#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "automation/recent_actions.h"
#include "automation/schedule.h"
#include "automation/schedule_targets.h"
#include "automation/timer_orchestrator.h"
#include "automation/timer_runtime.h"
#include "common/result.h"
#include "common/tasks.h"
#include "host/nx_connection.h"
#include "host/paths.h"
#include "roster/user_roster_apply.h"
#include "softtrigger/soft_trigger.h"
#include "storage/action_history.h"
#include "storage/db.h"
#include "timelapse/timelapse_background_worker.h"
#include "timelapse/timelapse_capture.h"
#include "timelapse/timelapse_export.h"
#include "timelapse/timelapse_nx.h"
#include "web/pages/timelapse_pages.h"
#include "web/pages/user_roster_pages.h"
#include "web/router.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace rivo::host {

class HttpServer;

// The application object: owns the long-lived parts of a serving process, hands each module
// only the narrow pieces it needs and lets each install its own pages, actions and schedule
// targets. It holds no business logic.
//
// Where things are added:
//   a page or an "/api/v1/" action: the module's install function in src/web/pages/, called
//       from `installModules`, fills in the rows of the route table (src/web/router.cpp);
//   a schedule target kind: an adapter (`scheduleTargetAdapter`) from the module that owns the
//       objects, added to `scheduleTargets_` in the constructor;
//   a background job: `tasks()` runs it, periodic ones with `startPeriodic` in `start`, so
//       that `stop` waits for it.
class App {
public:
    // `connect` makes the connection to the Nx server from the settings; tests give fakes.
    App(Paths paths, storage::Storage storage, const ConnectNx& connect = connectNxServer);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The start-up after storage: log level, recent actions, the debug setting's move, the Nx
    // server's identity, the scheduler and timer tick, the periodic jobs, then the port checks
    // and the HTTP server. A port that is not valid or not available is logged and returned
    // as an error; the caller ends the process.
    [[nodiscard]] Status start();
    // The graceful shutdown, in order: stop signal, HTTP server (30 s at most), background
    // tasks, database. Returns false when requests outlasted the HTTP limit: they still run on
    // the App and the database, so the database is left open and the caller must end the
    // process without destroying the App.
    bool stop();

    const Paths& paths() const { return paths_; }
    storage::DbHandle& db() { return *storage_.db; }
    storage::SettingsStore& settings() { return *storage_.settings; }
    ShutdownSignal& shutdown() { return shutdown_; }
    TaskGroup& tasks() { return tasks_; }
    nx::NxClient& nx() { return nx_->client(); }
    automation::RecentActions& recentActions() { return recentActions_; }
    storage::ActionHistory& history() { return history_; }
    const web::Router& router() const { return *router_; }

    // The capture entry: runs one capture of the timelapse and returns when it has finished.
    // Schedules fire it; it is replaceable so that tests can watch the firing.
    std::function<Status(std::string_view timelapseId)>& captureTimelapse() { return captureTimelapse_; }
    // The worker of the timelapse archive and export jobs.
    timelapse::TimelapseBackgroundWorker& timelapseJobs() { return *timelapseJobs_; }

    // Refreshes the Nx server's id and version in the settings, then keeps the program's web
    // page in the Nx client in place.
    void refreshServerIdentity();
    // One upkeep of the program's web page in the Nx client; runs one at a time, so that two
    // overlapping refreshes cannot both create the page. Keeps the run's error for the status page.
    void ensureRivoWebPage();
    // "Rivo Web Page ensure failed: " and the error of the last upkeep; empty after a good one.
    std::string rivoWebPageEnsureWarning() const;
    // Replaces the process logger with one at the level of the "debug" setting.
    void setLogLevel();

    // The one entry point of every HTTP request.
    void requestHandler(const httplib::Request& req, httplib::Response& res);

private:
    void installModules();
    void startScheduler();
    // Runs `work` on the timer runtime over the database in use.
    void onTimerRuntime(const std::function<void(automation::TimerRuntimeDeps&)>& work);
    // Starts, retriggers or ignores the stored timer of that name on behalf of `origin`, and
    // records it; whether the timer exists.
    bool startTimer(std::string_view timerId, const storage::ActionOrigin& origin);
    // What goes into the lasting history.
    storage::HistoryRecorder historyRecorder();
    // Writes the recorded actions, and every ten minutes applies the retention.
    void flushHistory(bool prune);
    // What the roster pages, action and schedule target work with.
    web::UserRosterModule userRosters();
    // What the timelapse pages, the gallery API and the schedule target work with.
    web::TimelapseModule timelapses();

    Paths paths_;
    storage::Storage storage_;
    std::unique_ptr<NxConnection> nx_;
    std::unique_ptr<roster::NxClientRosterNx> rosterNx_;
    std::unique_ptr<timelapse::NxClientTimelapseNx> timelapseNx_;
    timelapse::TimelapseCaptureLocks captureLocks_;
    std::function<Status(std::string_view timelapseId)> captureTimelapse_;
    std::unique_ptr<timelapse::TimelapseBackgroundWorker> timelapseJobs_;
    timelapse::ffmpegProbeState ffmpegProbe_;
    softtrigger::SoftTriggerModule softTriggers_;
    ShutdownSignal shutdown_;
    TaskGroup tasks_;
    automation::RecentActions recentActions_;
    storage::ActionHistory history_;
    automation::timerRuntime timerRuntime_;
    automation::ScheduleTargetModule scheduleTargets_;
    std::unique_ptr<automation::ScheduleService> schedules_;
    std::shared_ptr<const web::Templates> templates_;
    std::unique_ptr<web::Router> router_;
    std::unique_ptr<HttpServer> server_;
    std::mutex webPageEnsureRun_;
    mutable std::mutex webPageEnsureErrMutex_;  // guards rivoWebPageEnsureErr only, never held across a request
    std::string rivoWebPageEnsureErr;
};

// GET answers the memory statistics as JSON; any other method 405 "Method not allowed".
void memoryStatsHandler(const httplib::Request& req, httplib::Response& res);

}  // namespace rivo::host
