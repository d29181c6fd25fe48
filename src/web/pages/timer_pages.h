#pragma once

#include "automation/recent_actions.h"
#include "automation/timer_orchestrator.h"
#include "automation/timer_runtime.h"
#include "softtrigger/soft_trigger.h"
#include "storage/db.h"
#include "web/handlers.h"
#include "web/html.h"
#include "web/router.h"

// The timer pages: "/timers.html" with its list, new, edit and delete views and the form
// post that saves a timer, and "/timer-status.html" with the queued events.
namespace rivo::web {

struct TimerPageDeps {
    automation::TimerDeps& timers;
    const automation::timerRuntime& runtime;
    const automation::RecentActions& recentActions;
};

// The view is chosen by the first query key present: "new", "edit", "delete"; otherwise the
// list. Values never choose a view.
void handleTimersGet(TimerPageDeps& deps, const Templates& templates, RequestContext& c);

// Saves the posted timer and answers with the list view; an unparsable form gets 400 and an
// invalid name a redirect back to the form.
void handleTimersPost(TimerPageDeps& deps, const Templates& templates, RequestContext& c);

// The queued events of the runtime, oldest first, and the 20 newest recent actions.
void handleTimerStatusGet(TimerPageDeps& deps, const Templates& templates, RequestContext& c);

// What the timer pages and actions work with; each request takes the database in use.
struct TimerModule {
    const storage::DbHandle& db;
    nx::NxClient& nx;
    automation::timerRuntime& runtime;
    const automation::RecentActions& recentActions;
    softtrigger::SoftTriggerModule& softTriggers;
    // Starts, retriggers or ignores a stored timer.
    automation::StartTimer startTimer;
    std::shared_ptr<const Templates> templates;
    storage::HistoryRecorder history = {};
};

// Installs the timer pages and the "/api/v1/" actions of timers: starting one, queueing a
// timer event, creating its soft trigger.
void installTimerPages(Router& router, ApiActions& api, TimerModule module);

}  // namespace rivo::web
