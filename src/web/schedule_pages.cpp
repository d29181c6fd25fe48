/*
 * Serves the schedule pages. The GET handler lets showView pick the new, edit, delete or list
 * view, and the POST handler either deletes the named schedule or validates and saves the posted
 * one. Every save and delete goes to the database and is followed by loadSchedulesFromDatabase, so
 * the in-memory schedules match the database before the redirect to the list. Stored schedules and
 * target catalogs are read only for logged-in operators.
 */
#include "web/schedule_pages.h"

#include <charconv>

#include "automation/cron.h"
#include "automation/schedule_orchestrator.h"
#include "automation/schedule_store.h"
#include "web/page_views.h"

namespace rivo::web {
namespace {

constexpr std::string_view kPage = "schedule.html";
constexpr std::string_view kListLocation = "/schedule.html";
// How many recent actions the schedule status page lists.
constexpr std::size_t kStatusRecentActions = 20;

// Every view of the schedule page shows the query value "error" as its message.
HtmlOut scheduleOut(const RequestContext& c, std::string content) {
    HtmlOut out = pageOut(c, std::move(content));
    out.ErrorMessage = c.request.queryValue("error");
    return out;
}

void listView(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = scheduleOut(c, "Schedule");
    // A visitor without a login gets the page with no schedules.
    if (c.isAuthUser) out.Schedules = deps.schedules.getSchedules();
    templates.renderPage(c.response, kPage, formPageExtras(), out);
}

// The form opens with the name "New_Schedule" and a daily midnight cron string. The target catalog
// is loaded only for operators.
void newView(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = scheduleOut(c, "New Schedule");
    automation::Schedule s;
    s.ScheduleId = "New_Schedule";
    s.CronString = "0 0 * * *";
    if (c.isAuthUser) {
        automation::enrichScheduleForDisplay(s, deps.schedules.now(), deps.schedules.localZone());
        s.Targets = automation::ScheduleTargetModule{}.Catalog(deps.schedules.deps());
    }
    s.EventOnly = true;
    out.Schedules.push_back(std::move(s));
    templates.renderPage(c.response, kPage, formPageExtras(), out);
}

void editView(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    const std::string name = c.request.queryValue("name");
    // With no name, or when the returned schedule has an empty ScheduleId, the request goes back
    // to the list.
    automation::Schedule s = name.empty() ? automation::Schedule{} : deps.schedules.getSchedule(name);
    if (s.ScheduleId.empty()) {
        c.response.redirect(std::string(kListLocation));
        return;
    }
    HtmlOut out = scheduleOut(c, "Edit Schedule");
    if (c.isAuthUser) {
        // MergeCatalog combines the schedule's stored targets with the current catalog before the
        // form shows them.
        s.Targets = automation::ScheduleTargetModule{}.MergeCatalog(deps.schedules.deps(), s.Targets);
        s.EventOnly = automation::scheduleIsEventOnly(s);
        out.Schedules.push_back(std::move(s));
    }
    templates.renderPage(c.response, kPage, formPageExtras(), out);
}

// An empty id deletes nothing, but the request is still redirected to the list.
void deleteAndReload(SchedulePageDeps& deps, RequestContext& c, std::string_view id) {
    if (!id.empty()) {
        automation::deleteSchedule(deps.schedules.deps(), id);
        deps.schedules.loadSchedulesFromDatabase();
    }
    c.response.redirect(std::string(kListLocation));
}

// A decimal integer, or 0 for anything else; a count of occurrences is never below 0.
int parseSkip(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value < 0 ? 0 : value;
}

}  // namespace

std::string validateCronString(std::string_view expression) {
    auto parsed = automation::parseCron(expression);
    // An empty result means the expression parsed.
    return parsed ? std::string() : "Invalid cron string: " + parsed.error().message();
}

// The delete view takes the schedule from the query key "id", while the edit view uses "name".
void handleScheduleGet(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    showView(c.request, {.newView = [&] { newView(deps, templates, c); },
                         .editView = [&] { editView(deps, templates, c); },
                         .deleteView = [&] { deleteAndReload(deps, c, c.request.queryValue("id")); },
                         .listView = [&] { listView(deps, templates, c); }});
}

void handleSchedulePost(SchedulePageDeps& deps, const Templates&, RequestContext& c) {
    auto form = parseForm(c.request);
    // A body that does not parse as a form is answered with 400, and nothing is saved.
    if (!form) {
        c.response.status = 400;
        return;
    }
    // A "delete" field wins over every other field in the same post.
    if (auto del = form->find("delete"); del != form->end()) {
        deleteAndReload(deps, c, del->second);
        return;
    }
    const automation::ScheduleTargetModule targets;
    automation::Schedule s;
    std::string oldName;
    // A repeated field keeps its last value, except "schedule_include", where each value adds one
    // resolved target. Unknown fields are ignored.
    for (const auto& [key, value] : *form) {
        if (key == "skip")
            s.Skip = parseSkip(value);
        else if (key == "cron_string")
            s.CronString = value;
        else if (key == "schedule_name")
            s.ScheduleId = value;
        else if (key == "schedule_include")
            s.Targets.push_back(targets.Resolve(deps.schedules.deps(), value));
        else if (key == "schedule_name_old")
            oldName = value;
    }
    s.EventOnly = automation::scheduleIsEventOnly(s);

    // Checks run in order and stop at the first problem: name present, name without spaces, cron
    // string present, cron string parses.
    std::string problem = s.ScheduleId.empty() ? std::string("Schedule name is required")
                                               : validateNoSpaces(s.ScheduleId, "Schedule name");
    if (problem.empty() && s.CronString.empty()) problem = "Cron string is required";
    if (problem.empty()) problem = validateCronString(s.CronString);
    if (!problem.empty()) {
        // The validation redirect returns to the form the post came from: "new" for a new
        // schedule, or "edit&name=" with the escaped old name.
        const std::string context = oldName.empty() ? std::string("new") : "edit&name=" + queryEscape(oldName);
        handleValidationError(c.response, problem, context, "schedule");
        return;
    }
    // The old name is passed only on a rename. Old "a" saved as "b" passes "a"; an unchanged name
    // or a new schedule passes an empty name.
    automation::createSchedule(deps.schedules.deps(), s, oldName != s.ScheduleId ? std::string_view(oldName) : "");
    deps.schedules.loadSchedulesFromDatabase();
    c.response.redirect(std::string(kListLocation));
}

void handleScheduleStatusGet(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = pageOut(c, "Schedule Status");
    if (c.isAuthUser) {
        // Operators also get the latest 20 recent actions for the partial.
        out.Schedules = deps.schedules.getSchedules();
        out.RecentActions = deps.schedules.deps().recentActions.getRecentActions(kStatusRecentActions);
    }
    templates.renderPage(c.response, "schedule-status.html", {"partials/recent-actions.html"}, out);
}

}  // namespace rivo::web
