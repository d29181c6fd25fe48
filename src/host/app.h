#pragma once

#include <memory>

#include "automation/profile_orchestrator.h"
#include "automation/recent_actions.h"
#include "automation/schedule.h"
#include "automation/timer_orchestrator.h"
#include "automation/timer_runtime.h"
#include "common/tasks.h"
#include "host/paths.h"
#include "nx/nx_client.h"
#include "nx/transport.h"
#include "softtrigger/soft_trigger.h"
#include "storage/db.h"
#include "web/router.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace rivo::host {

// The application object: owns the long-lived parts of a serving process and hands each
// subsystem only the narrow pieces it needs. It holds no business logic.
class App {
public:
    App(Paths paths, storage::Storage storage);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Paths& paths() const { return paths_; }
    storage::DbHandle& db() { return *storage_.db; }
    storage::SettingsStore& settings() { return *storage_.settings; }
    ShutdownSignal& shutdown() { return shutdown_; }
    TaskGroup& tasks() { return tasks_; }
    nx::NxClient& nx() { return nx_; }

    // Refreshes the Nx server's id and version in the settings.
    void refreshServerIdentity();

    automation::RecentActions& recentActions() { return recentActions_; }

    // The database in use; the handle may swap it, so callers hold the pointer for one task.
    std::shared_ptr<storage::Database> database() const;

    // Starts the cron scheduler with every stored schedule and the one-second timer tick; both
    // end with the shutdown signal.
    void startScheduler();

    // Replaces the process logger with one at the level of the "debug" setting.
    void setLogLevel();

    // The one entry point of every HTTP request.
    void requestHandler(const httplib::Request& req, httplib::Response& res);

private:
    // Installs the page and action handlers of the automation into the router.
    void installHandlers();
    automation::ProfileDeps profileDeps(storage::Database& db);
    automation::TimerDeps timerDeps(storage::Database& db);
    automation::TimerRuntimeDeps timerRuntimeDeps(storage::Database& db);
    // Starts, retriggers or ignores the stored timer of that name ("web", "callback", "schedule").
    void startTimer(std::string_view timerId, std::string_view context);

    Paths paths_;
    storage::Storage storage_;
    nx::Transport transport_;
    nx::httpNxClient nx_;
    softtrigger::SoftTriggerModule softTriggers_;
    ShutdownSignal shutdown_;
    TaskGroup tasks_;
    automation::RecentActions recentActions_;
    automation::timerRuntime timerRuntime_;
    std::unique_ptr<automation::ScheduleService> schedules_;
    std::shared_ptr<const web::Templates> templates_;
    std::unique_ptr<web::Router> router_;
};

// GET answers the memory statistics as JSON; any other method 405 "Method not allowed".
void memoryStatsHandler(const httplib::Request& req, httplib::Response& res);

}  // namespace rivo::host
