/*
 * Serves the timer pages. A GET is dispatched by showView to the list, new, edit or delete view;
 * each view fills an HtmlOut and goes through render, which puts the timers under "Timers" and
 * draws timers.html. The form post rebuilds a Timer from the posted fields, checks the timer name
 * and every group name for spaces, saves through createTimer and then draws the list. Stored
 * timers and rule-group links are read only for a logged-in requester, whose list also gets each
 * timer's running state from the runtime. installTimerPages builds fresh dependencies from the
 * module for every request and wires the timer actions of the API.
 */
#include "web/pages/timer_pages.h"

#include <algorithm>
#include <charconv>

#include "automation/profile_store.h"
#include "automation/timer_repo.h"
#include "common/log.h"
#include "web/page_views.h"

namespace rivo::web {
namespace {

constexpr std::string_view kPage = "timers.html";
constexpr std::string_view kStatusPage = "timer-status.html";
constexpr std::string_view kListLocation = "/timers.html";
// Name the new form starts with; a post whose name field is empty or missing also falls back to
// it.
constexpr std::string_view kNewName = "New_Timer";
// How many recent actions the status page asks for.
constexpr std::size_t kStatusRecentActions = 20;

// Flattens one timer for the template: texts go through templateText, numbers become decimal
// strings, and each rule-group link becomes a row with its start and stop marks.
TemplateData timerData(const automation::Timer& t) {
    TemplateData d;
    put(d, "TimerId", templateText(t.TimerId));
    put(d, "Hr", std::to_string(t.Hr));
    put(d, "Min", std::to_string(t.Min));
    put(d, "Sec", std::to_string(t.Sec));
    put(d, "Retrigger", t.Retrigger);
    put(d, "IsRunning", t.IsRunning);
    put(d, "RulesGroups", templateList(t.RulesGroups, [](const automation::TimerRuleGroup& g) {
            TemplateData gd;
            put(gd, "ID", templateText(g.ID));
            put(gd, "RuleGroup", templateText(g.RuleGroup));
            put(gd, "Start", g.Start);
            put(gd, "Stop", g.Stop);
            return gd;
        }));
    return d;
}

TemplateData timerEventData(const automation::TimerEvent& e) {
    TemplateData d;
    put(d, "TimerId", templateText(e.TimerId));
    put(d, "RuleID", templateText(e.RuleID));
    put(d, "Counter", std::to_string(e.Counter));
    // Ready marks an event whose counter has reached zero; a counter of 3 shows as not ready.
    put(d, "Ready", e.Counter == 0);
    put(d, "Retrigger", e.Retrigger);
    return d;
}

// The list and the forms both go through here, so the form views pass a list of at most one timer
// and the template always sees "Timers".
void render(const Templates& templates, RequestContext& c, HtmlOut& out, const std::vector<automation::Timer>& timers) {
    out.set("Timers", templateList(timers, timerData));
    templates.renderPage(c.response, kPage, formPageExtras(), std::move(out));
}

void listView(TimerPageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = pageOut(c, "Timers");
    std::vector<automation::Timer> timers;
    // A requester who is not logged in gets the page with an empty list, and nothing is read from
    // the database or the runtime.
    if (c.isAuthUser) {
        timers = automation::getTimers(deps.timers.db);
        // IsRunning is taken from the runtime for each timer, not from the stored row.
        for (auto& t : timers) t.IsRunning = automation::timerIsRunning(deps.runtime, t.TimerId);
    }
    render(templates, c, out, timers);
}

// The groups a timer form offers (every group with members), each with the marks of the
// timer's stored link of the same name. Links to groups outside that list are dropped.
std::vector<automation::TimerRuleGroup> formGroups(TimerPageDeps& deps, const automation::Timer& stored) {
    std::vector<automation::TimerRuleGroup> groups = automation::getProfilesForTimers(deps.timers.db);
    for (auto& g : groups) {
        // The first stored link with a matching name wins, and its Start and Stop overwrite the
        // offered group's marks; a group the timer never linked keeps the marks the store
        // returned.
        for (const auto& link : stored.RulesGroups) {
            if (link.RuleGroup != g.RuleGroup) continue;
            g.Start = link.Start;
            g.Stop = link.Stop;
            break;
        }
    }
    return groups;
}

void formView(TimerPageDeps& deps, const Templates& templates, RequestContext& c, std::string content,
              automation::Timer t) {
    HtmlOut out = pageOut(c, std::move(content));
    // An error text passed back by a rejected post is shown on the form.
    out.ErrorMessage = c.request.queryValue("error");
    std::vector<automation::Timer> timers;
    // Without a login the form is drawn with no timer at all, and no groups are read.
    if (c.isAuthUser) {
        t.RulesGroups = formGroups(deps, t);
        timers.push_back(std::move(t));
    }
    render(templates, c, out, timers);
}

void newView(TimerPageDeps& deps, const Templates& templates, RequestContext& c) {
    automation::Timer t;
    t.TimerId = kNewName;
    // The new form starts with retrigger on and the default name; hours, minutes and seconds keep
    // the Timer defaults.
    t.Retrigger = true;
    formView(deps, templates, c, "New Timer", std::move(t));
}

void editView(TimerPageDeps& deps, const Templates& templates, RequestContext& c) {
    const std::string name = c.request.queryValue("name");
    // An empty name skips the lookup. Either that or a lookup that comes back with an empty id
    // sends the browser to the list.
    automation::Timer t = name.empty() ? automation::Timer{} : automation::getTimer(deps.timers.db, name);
    if (t.TimerId.empty()) {
        c.response.redirect(std::string(kListLocation));
        return;
    }
    formView(deps, templates, c, "Edit Timer", std::move(t));
}

void deleteView(TimerPageDeps& deps, RequestContext& c) {
    const std::string id = c.request.queryValue("id");
    // A delete without an id only logs; in both cases the browser goes back to the list.
    if (id.empty()) {
        log::debug("No timer ID provided for deletion");
    } else {
        automation::deleteTimer(deps.timers, id);
        log::debug("Deleted timer", {{"timerId", id}});
    }
    c.response.redirect(std::string(kListLocation));
}

// A duration field: a decimal integer; anything else, and a negative number, counts as 0.
int durationField(const Query& form, std::string_view key) {
    auto it = form.find(key);
    if (it == form.end()) return 0;
    const std::string& text = it->second;
    int value = 0;
    // Traced: "45" gives 45. "45s" stops early, so end falls short and the result is 0. "-5"
    // parses but is negative, so 0. "+5" is not accepted by from_chars, so 0. A number beyond int
    // reports result_out_of_range, so 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return 0;
    return value;
}

// The linked groups of a posted form: the groups named under "timer_start" in posted order,
// then those named only under "timer_stop"; a group named under both is one link with both
// marks.
std::vector<automation::TimerRuleGroup> postedGroups(const Query& form) {
    std::vector<automation::TimerRuleGroup> groups;
    // Sets one flag, Start or Stop as chosen by the member pointer, on the link of each value
    // posted under key. A name not seen yet is appended as a new link that uses the name as both
    // its ID and its RuleGroup.
    auto mark = [&](std::string_view key, bool automation::TimerRuleGroup::*flag) {
        auto [begin, end] = form.equal_range(key);
        for (auto it = begin; it != end; ++it) {
            auto g = std::find_if(groups.begin(), groups.end(),
                                  [&](const automation::TimerRuleGroup& l) { return l.RuleGroup == it->second; });
            if (g == groups.end())
                g = groups.insert(groups.end(), automation::TimerRuleGroup{it->second, it->second, false, false});
            (*g).*flag = true;
        }
    };
    mark("timer_start", &automation::TimerRuleGroup::Start);
    // Stop runs second, so stop-only groups land after all start groups. Example: timer_start=A,
    // timer_start=B, timer_stop=B, timer_stop=C yields A (start), B (start and stop), C (stop). A
    // name repeated under one key still makes one link.
    mark("timer_stop", &automation::TimerRuleGroup::Stop);
    return groups;
}

}  // namespace

void handleTimersGet(TimerPageDeps& deps, const Templates& templates, RequestContext& c) {
    showView(c.request, {.newView = [&] { newView(deps, templates, c); },
                         .editView = [&] { editView(deps, templates, c); },
                         .deleteView = [&] { deleteView(deps, c); },
                         .listView = [&] { listView(deps, templates, c); }});
}

void handleTimersPost(TimerPageDeps& deps, const Templates& templates, RequestContext& c) {
    auto form = parseForm(c.request);
    // An unparsable form gets a bare 400, and nothing is saved.
    if (!form) {
        c.response.status = 400;
        return;
    }
    automation::Timer t;
    // Takes the first value posted under key, or an empty string when the key is absent.
    auto first = [&](std::string_view key) {
        auto it = form->find(key);
        return it == form->end() ? std::string() : it->second;
    };
    t.TimerId = first("timer_name");
    if (t.TimerId.empty()) t.TimerId = kNewName;
    const std::string oldName = first("timer_name_old");
    t.Hr = durationField(*form, "hr");
    t.Min = durationField(*form, "min");
    t.Sec = durationField(*form, "sec");
    // Retrigger is a checkbox: its presence with any value, even an empty one, turns it on.
    t.Retrigger = form->find("retrigger") != form->end();
    t.RulesGroups = postedGroups(*form);

    if (std::string problem = validateNoSpaces(t.TimerId, "Timer name"); !problem.empty()) {
        // The new form carries no old name, so its errors lead back to the new form.
        std::string context =
            oldName.empty() || oldName == t.TimerId ? std::string("new") : "edit&name=" + queryEscape(oldName);
        handleValidationError(c.response, problem, context, "timers");
        return;
    }
    for (const auto& g : t.RulesGroups) {
        if (std::string problem = validateNoSpaces(g.RuleGroup, "Rule group name"); !problem.empty()) {
            // A bad group name always leads back to the new form, whichever form was posted.
            handleValidationError(c.response, problem, "new", "timers");
            return;
        }
    }
    // The old name is passed only when it differs from the posted name; an unchanged or absent old
    // name is passed as empty.
    automation::createTimer(deps.timers, t, oldName != t.TimerId ? std::string_view(oldName) : "");
    // The answer is the list drawn in this same response, not a redirect.
    listView(deps, templates, c);
}

void handleTimerStatusGet(TimerPageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = pageOut(c, "Timer Status");
    std::vector<automation::TimerEvent> events;
    std::vector<automation::RecentAction> recent;
    if (c.isAuthUser) {
        // Each queued rule of the runtime is copied into a TimerEvent with its timer, rule,
        // counter and retrigger flag. Without a login, both the events and the recent actions stay
        // empty.
        for (const auto& e : automation::queuedTimerRules(deps.runtime))
            events.push_back({e.TimerId, e.RuleID, e.Counter, e.Retrigger});
        recent = deps.recentActions.getRecentActions(kStatusRecentActions);
    }
    out.set("TimerEvents", templateList(events, timerEventData));
    out.set("TimerEventCount", std::to_string(events.size()));
    setRecentActions(out, recent);
    templates.renderPage(c.response, kStatusPage, {"partials/recent-actions.html"}, std::move(out));
}

void installTimerPages(Router& router, ApiActions& api, TimerModule module) {
    // Wraps a handler so that each request looks up the current database and builds TimerDeps and
    // TimerPageDeps on the stack. These live only for the one call, so a handler must not keep
    // references to them.
    auto page = [module](void (*handle)(TimerPageDeps&, const Templates&, RequestContext&)) {
        return [module, handle](RequestContext& c) {
            auto db = module.db.current();
            automation::TimerDeps timers{*db, module.nx};
            TimerPageDeps deps{timers, module.runtime, module.recentActions};
            handle(deps, *module.templates, c);
        };
    };
    router.install("handleTimersGet", page(handleTimersGet));
    router.install("handleTimersPost", page(handleTimersPost));
    router.install("handleTimerStatusGet", page(handleTimerStatusGet));

    api.startTimer = module.startTimer;
    // runtime is bound to the module's runtime object itself, while history is copied. The event
    // is queued and then recorded in the history as successful in every case.
    api.queueTimerEvent = [&runtime = module.runtime, history = module.history](const automation::timerRule& t,
                                                                                const storage::ActionOrigin& origin) {
        automation::addTimerEvent(runtime, t);
        storage::recordHistory(history, origin, storage::kItemTimer, "Queue Timer Event", t.RuleID, true);
    };
    api.createTimerTrigger = [module](std::string_view id, const storage::ActionOrigin& origin) {
        // The soft trigger is created with an empty second argument under the timer soft-trigger
        // module. A failure is logged and recorded in the history as unsuccessful; the action
        // itself returns nothing.
        const Status st = module.softTriggers.Create(module.nx, id, {}, automation::kTimerSoftTriggerModule);
        if (!st) log::error("Creating timer Soft Trigger", {{"err", st.error()}});
        storage::recordHistory(module.history, origin, storage::kItemSoftTrigger, storage::kCreateSoftTriggerAction, id,
                               st.ok());
    };
}

}  // namespace rivo::web
