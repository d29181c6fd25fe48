#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "automation/schedule.h"
#include "web/handlers.h"
#include "web/html.h"
#include "web/router.h"

// The schedule pages: "/schedule.html" with its list, new, edit and delete views and the form
// post, and "/schedule-status.html".
namespace rivo::web {

struct SchedulePageDeps {
    automation::ScheduleService& schedules;
};

// Empty when `expression` is a valid five-field cron expression; else "Invalid cron string: "
// followed by the parser's message.
std::string validateCronString(std::string_view expression);

// The view is chosen by the query keys "new", "edit", "delete" in that order; otherwise the
// list. Every view shows the query value "error" as its message.
void handleScheduleGet(SchedulePageDeps& deps, const Templates& templates, RequestContext& c);

// Saves the posted schedule (or deletes the one named by "delete"), reloads the cron entries
// and redirects to the list; a rejected name or expression redirects back to the form.
void handleSchedulePost(SchedulePageDeps& deps, const Templates& templates, RequestContext& c);

// Every schedule with its times and the 20 newest recent actions; reloads every 5 seconds.
void handleScheduleStatusGet(SchedulePageDeps& deps, const Templates& templates, RequestContext& c);

// What the schedule pages and actions work with.
struct ScheduleModule {
    automation::ScheduleService& schedules;
    std::shared_ptr<const Templates> templates;
};

// Installs the schedule pages and the "/api/v1/" action "Apply Now".
void installSchedulePages(Router& router, ApiActions& api, ScheduleModule module);

}  // namespace rivo::web
