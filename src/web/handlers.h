#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "automation/records.h"
#include "automation/timer_orchestrator.h"
#include "nx/nx_client.h"
#include "storage/action_history.h"
#include "storage/system_status.h"
#include "web/html.h"
#include "web/http.h"
#include "web/router.h"

// Page and file handlers shared by the router's tables.
namespace rivo::web {

// Renders the page named by the request URI without its leading "/" ("/" is "index.html").
// Only page templates are pages; any other name answers 500 like a missing template.
void handleStaticHTMLGet(const Templates& templates, WebResponse& response, const WebRequest& request,
                         const storage::systemStatus& status, bool isAuthUser);

// Answers the embedded file "templates" + request URI (without its query) with the type of
// its extension; a name outside the embedded set answers 404 with an empty body.
void handleStaticFileGet(WebResponse& response, const WebRequest& request);

// What the "/api/v1/" actions reach. An action left unset answers like a request naming no
// action (an empty 200). Each action is told on whose behalf it runs: the operator on a page
// (source "page"), the Nx server's button callback ("button") or an API call ("api").
struct ApiActions {
    using Origin = storage::ActionOrigin;
    // A small picture of a camera; empty when there is none.
    std::function<std::string(std::string_view cameraId)> thumbnail;
    // Soft-trigger creation for a rule group or a timer; failures are logged by the action.
    std::function<void(std::string_view ruleGroup, const Origin&)> createRuleGroupTrigger;
    std::function<void(std::string_view timerId, const Origin&)> createTimerTrigger;
    std::function<void(std::string_view ruleGroup, const Origin&)> applyRuleGroup;
    // Starts (or retriggers) a timer.
    automation::StartTimer startTimer;
    std::function<void(const automation::timerRule& event, const Origin&)> queueTimerEvent;
    std::function<void(std::string_view rosterId, const Origin&)> applyUserRoster;
    std::function<void(std::string_view scheduleId, const Origin&)> applySchedule;
    // The timelapse reads (the picture manifest, single pictures, job lists and downloads), named by
    // `action`; they answer JSON and check the requester's login themselves.
    std::function<void(std::string_view action, RequestContext& context)> timelapseGet;
};

// The action a GET "/api/v1/" request names: the first of the action keys (thumbnail,
// eventrules, callback, timer, timers, userroster, schedule, then the timelapse actions)
// present in its query; empty when none is. The router judges access by the same answer.
std::string_view apiGetAction(const WebRequest& request);

// Whether that action changes state (a read of pictures, lists or files does not).
bool apiGetActionChangesState(std::string_view action);

// GET "/api/v1/": the first action key present decides (thumbnail, eventrules, callback, timer,
// timers, userroster, schedule); page actions redirect back to their page; a request naming no
// known action answers an empty 200. `user` is the logged-in operator who asked.
void handleAPIV1Get(const ApiActions& actions, WebResponse& response, const WebRequest& request,
                    std::string_view user = {});
// The same, with the timelapse actions handed to `timelapseGet` with the login flag.
void handleAPIV1Get(const ApiActions& actions, RequestContext& context);

// POST "/api/v1/": with "callback", the Nx server's soft-trigger callback, which applies a rule
// group ("eventRules") or starts a timer ("timers") named in its JSON body and always answers
// an empty 200; anything else is logged at Debug and answered the same way.
void handleAPIV1Post(const ApiActions& actions, WebResponse& response, const WebRequest& request);

// Installs the "/api/v1/" GET and POST handlers with the actions the modules filled in.
void installApi(Router& router, ApiActions actions);

}  // namespace rivo::web
