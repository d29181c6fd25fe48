/*
 * Serves the schedule pages: a list, new, edit and delete view chosen by `showView`, the form post
 * that saves or deletes a schedule, and a status page with recent actions. It also registers an
 * API action that runs a schedule at once. Each route builds a `SchedulePageDeps` around the
 * module's schedule service for that request. Every save or delete first writes through
 * `automation::` store calls, then calls `loadSchedulesFromDatabase` so the running schedules
 * match the database, and finally redirects to the list. Visitors who are not operators get the
 * views with no schedule data.
 */
#include "web/pages/schedule_pages.h"

#include <charconv>
#include <map>

#include "automation/cron.h"
#include "automation/schedule_orchestrator.h"
#include "automation/schedule_store.h"
#include "common/log.h"
#include "web/page_views.h"

namespace rivo::web {
namespace {

constexpr std::string_view kPage = "schedule.html";
constexpr std::string_view kListLocation = "/schedule.html";
constexpr std::size_t kStatusRecentActions = 20;

// Where a schedule target's own page shows it.
std::string targetLink(const automation::ScheduleTarget& t) {
    // Maps each target type to its page anchor; for example, type "timer" with id "T1" links to
    // "/timers.html#T1". An unknown type gives an empty link.
    static const std::map<std::string_view, std::string_view> pages = {{"rulegroup", "/profiles.html#"},
                                                                       {"timer", "/timers.html#"},
                                                                       {"timelapse", "/timelapse.html#"},
                                                                       {"userroster", "/user-roster.html#"}};
    auto it = pages.find(t.TargetType);
    return it == pages.end() ? std::string() : std::string(it->second) + t.TargetId;
}

TemplateData scheduleData(const automation::Schedule& s) {
    TemplateData d;
    put(d, "ScheduleId", templateText(s.ScheduleId));
    put(d, "CronString", templateText(s.CronString));
    put(d, "NextRun", templateText(s.NextRun));
    put(d, "ScheduledTime", templateText(s.ScheduledTime));
    put(d, "Skip", std::to_string(s.Skip));
    // Skipping tells the template whether any occurrences remain to be skipped, so it need not
    // compare the count itself.
    put(d, "Skipping", s.Skip > 0);
    put(d, "EventOnly", s.EventOnly);
    put(d, "Targets", templateList(s.Targets, [](const automation::ScheduleTarget& t) {
            TemplateData td;
            put(td, "TargetType", templateText(t.TargetType));
            put(td, "TargetId", templateText(t.TargetId));
            put(td, "Include", t.Include);
            put(td, "Link", templateText(targetLink(t)));
            return td;
        }));
    return d;
}

void setSchedules(HtmlOut& out, const std::vector<automation::Schedule>& schedules) {
    out.set("Schedules", templateList(schedules, scheduleData));
    out.set("ScheduleCount", std::to_string(schedules.size()));
}

void render(const Templates& templates, RequestContext& c, HtmlOut& out,
            const std::vector<automation::Schedule>& schedules) {
    setSchedules(out, schedules);
    templates.renderPage(c.response, kPage, formPageExtras(), std::move(out));
}

// Every view of the schedule page shows the query value "error" as its message.
HtmlOut scheduleOut(const RequestContext& c, std::string content) {
    HtmlOut out = pageOut(c, std::move(content));
    out.ErrorMessage = c.request.queryValue("error");
    return out;
}

void listView(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = scheduleOut(c, "Schedule");
    // Non-operators see the page with an empty list.
    render(templates, c, out, c.isAuthUser ? deps.schedules.getSchedules() : std::vector<automation::Schedule>{});
}

void newView(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = scheduleOut(c, "New Schedule");
    automation::Schedule s;
    s.ScheduleId = "New_Schedule";
    s.CronString = "0 0 * * *";
    if (c.isAuthUser) {
        // Only operators get the next-run fields and the full target catalog. The form is marked
        // event-only for everyone.
        automation::enrichScheduleForDisplay(s, deps.schedules.now(), deps.schedules.localZone());
        s.Targets = deps.schedules.deps().targets.Catalog();
    }
    s.EventOnly = true;
    render(templates, c, out, {s});
}

void editView(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    const std::string name = c.request.queryValue("name");
    // An empty name, or a schedule that comes back with an empty id, sends the visitor back to the
    // list.
    automation::Schedule s = name.empty() ? automation::Schedule{} : deps.schedules.getSchedule(name);
    if (s.ScheduleId.empty()) {
        c.response.redirect(std::string(kListLocation));
        return;
    }
    HtmlOut out = scheduleOut(c, "Edit Schedule");
    std::vector<automation::Schedule> shown;
    if (c.isAuthUser) {
        // Merges the stored targets into the catalog so the form shows every target, with the
        // schedule's own choices. Non-operators get the page with no schedule in it.
        s.Targets = deps.schedules.deps().targets.MergeCatalog(s.Targets);
        s.EventOnly = automation::scheduleIsEventOnly(s);
        shown.push_back(std::move(s));
    }
    render(templates, c, out, shown);
}

void deleteAndReload(SchedulePageDeps& deps, RequestContext& c, std::string_view id) {
    // An empty id deletes nothing but still redirects.
    if (!id.empty()) {
        automation::deleteSchedule(deps.schedules.deps(), id);
        deps.schedules.loadSchedulesFromDatabase();
    }
    c.response.redirect(std::string(kListLocation));
}

// A decimal integer, or 0 for anything else; a count of occurrences is never below 0.
int parseSkip(std::string_view text) {
    int value = 0;
    // Examples: "3" gives 3, "-2" gives 0, "3x" gives 0 because of the trailing character, and ""
    // or a value out of int range gives 0 through the error code.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value < 0 ? 0 : value;
}

}  // namespace

// Returns an empty string when the expression parses, otherwise the parser's message after a fixed
// prefix.
std::string validateCronString(std::string_view expression) {
    auto parsed = automation::parseCron(expression);
    return parsed ? std::string() : "Invalid cron string: " + parsed.error().message();
}

void handleScheduleGet(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    showView(c.request, {.newView = [&] { newView(deps, templates, c); },
                         .editView = [&] { editView(deps, templates, c); },
                         .deleteView = [&] { deleteAndReload(deps, c, c.request.queryValue("id")); },
                         .listView = [&] { listView(deps, templates, c); }});
}

void handleSchedulePost(SchedulePageDeps& deps, const Templates&, RequestContext& c) {
    auto form = parseForm(c.request);
    if (!form) {
        c.response.status = 400;
        return;
    }
    // A "delete" key wins over every other field, and nothing is validated before the delete.
    if (auto del = form->find("delete"); del != form->end()) {
        deleteAndReload(deps, c, del->second);
        return;
    }
    const automation::ScheduleTargetModule& targets = deps.schedules.deps().targets;
    automation::Schedule s;
    std::string oldName;
    // The old name is read in its own pass, before any target is resolved, because the unserved
    // targets come from the stored schedule under that name. If the key repeats, the last value
    // wins.
    for (const auto& [key, value] : *form)
        if (key == "schedule_name_old") oldName = value;
    // A stored target of a kind this program does not serve keeps its kind: resolving its id
    // again would turn it into another kind of target.
    std::vector<automation::ScheduleTarget> unserved;
    // Only targets whose type has no adapter are kept aside; a new schedule has none.
    if (!oldName.empty())
        for (auto& t : deps.schedules.getSchedule(oldName).Targets)
            if (!targets.adapterFor(t.TargetType)) unserved.push_back(std::move(t));
    // Returns a copy of the stored unserved target when its id matches; otherwise it lets the
    // catalog resolve the id.
    auto resolve = [&](const std::string& id) {
        for (const auto& t : unserved)
            if (t.TargetId == id) return t;
        return targets.Resolve(id);
    };
    for (const auto& [key, value] : *form) {
        // Each "schedule_include" value appends one target in form order, so a repeated id is
        // appended again.
        if (key == "skip")
            s.Skip = parseSkip(value);
        else if (key == "cron_string")
            s.CronString = value;
        else if (key == "schedule_name")
            s.ScheduleId = value;
        else if (key == "schedule_include")
            s.Targets.push_back(resolve(value));
    }
    // Event-only is worked out from the posted targets and is never taken from the form.
    s.EventOnly = automation::scheduleIsEventOnly(s);

    // The checks run in order (name present, name without spaces, cron present, cron parses), and
    // only the first problem is reported.
    std::string problem = s.ScheduleId.empty() ? std::string("Schedule name is required")
                                               : validateNoSpaces(s.ScheduleId, "Schedule name");
    if (problem.empty() && s.CronString.empty()) problem = "Cron string is required";
    if (problem.empty()) problem = validateCronString(s.CronString);
    if (!problem.empty()) {
        // A new form carries no old name, so its errors return to the new view; an edit returns to
        // the edit view under its escaped old name.
        const std::string context = oldName.empty() ? std::string("new") : "edit&name=" + queryEscape(oldName);
        handleValidationError(c.response, problem, context, "schedule");
        return;
    }
    // The old name is passed only when it differs from the new one, which makes the save a rename.
    // When there is no old name, the passed name is empty.
    automation::createSchedule(deps.schedules.deps(), s, oldName != s.ScheduleId ? std::string_view(oldName) : "");
    // Reloads the schedules so the running ones follow the saved row before the redirect.
    deps.schedules.loadSchedulesFromDatabase();
    c.response.redirect(std::string(kListLocation));
}

void handleScheduleStatusGet(SchedulePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = pageOut(c, "Schedule Status");
    std::vector<automation::Schedule> schedules;
    std::vector<automation::RecentAction> recent;
    if (c.isAuthUser) {
        schedules = deps.schedules.getSchedules();
        // At most `kStatusRecentActions` (20) recent actions are fetched, and only for operators.
        recent = deps.schedules.deps().recentActions.getRecentActions(kStatusRecentActions);
    }
    setSchedules(out, schedules);
    setRecentActions(out, recent);
    templates.renderPage(c.response, "schedule-status.html", {"partials/recent-actions.html"}, std::move(out));
}

void installSchedulePages(Router& router, ApiActions& api, ScheduleModule module) {
    auto page = [module](void (*handle)(SchedulePageDeps&, const Templates&, RequestContext&)) {
        // The module is copied into each route, and the deps are rebuilt on every request.
        return [module, handle](RequestContext& c) {
            SchedulePageDeps deps{module.schedules};
            handle(deps, *module.templates, c);
        };
    };
    router.install("handleScheduleGet", page(handleScheduleGet));
    router.install("handleSchedulePost", page(handleSchedulePost));
    router.install("handleScheduleStatusGet", page(handleScheduleStatusGet));

    api.applySchedule = [&schedules = module.schedules](std::string_view id, const storage::ActionOrigin& origin) {
        // An id that resolves to no schedule returns quietly, with nothing logged and nothing run.
        if (schedules.getSchedule(id).ScheduleId.empty()) return;
        log::info("Manually executing schedule", {{"scheduleId", id}});
        schedules.applyScheduleNow(id, origin);
    };
}

}  // namespace rivo::web
