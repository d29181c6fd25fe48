/*
 * Tests the schedule pages by calling their handler functions directly, without a router. The
 * fixture builds page dependencies over the schedule service. The get and post helpers wrap a
 * request in a RequestContext and call the GET, status or POST handler. Results are checked three
 * ways: the response status, Location header and body; the schedule and scheduleTarget rows read
 * back with SQL; and the orchestrator calls drained through takeCalls. Within one test, rows saved
 * by earlier cases stay visible to later ones, and the case tables rely on this.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/schedule.h"
#include "automation/schedule_fixture.h"
#include "automation/schedule_orchestrator.h"
#include "automation/schedule_store.h"
#include "web/pages/schedule_pages.h"

namespace rivo::web {
namespace {

using testing::columnOf;

// The schedule pages against the embedded templates, over a real database.
class SchedulePages : public testing::ScheduleFixture {
protected:
    // The base SetUp has to run first, because the page dependencies are built from the service it
    // prepares.
    void SetUp() override {
        ScheduleFixture::SetUp();
        pageDeps = std::make_unique<SchedulePageDeps>(SchedulePageDeps{*service});
    }

    // Picks the handler by path prefix: any target starting with /schedule-status.html goes to the
    // status handler. Everything else, including the ?new, ?edit and ?delete queries, goes to the
    // schedule page handler. loggedIn false stands for an anonymous visitor, and the third context
    // member is left empty.
    WebResponse get(const std::string& target, bool loggedIn = true) {
        WebRequest r = makeRequest("GET", target);
        WebResponse response;
        RequestContext c{r, response, {}, loggedIn};
        if (target.starts_with("/schedule-status.html"))
            handleScheduleStatusGet(*pageDeps, *templates, c);
        else
            handleScheduleGet(*pageDeps, *templates, c);
        return response;
    }

    // Always posts to /schedule.html as a logged-in user. The content type can be changed so a
    // test can show that a body not declared as a form is refused with 400.
    WebResponse post(const std::string& body, const std::string& contentType = "application/x-www-form-urlencoded") {
        WebRequest r = makeRequest("POST", "/schedule.html");
        r.contentType = contentType;
        r.body = body;
        WebResponse response;
        RequestContext c{r, response, {}, true};
        handleSchedulePost(*pageDeps, *templates, c);
        return response;
    }

    // Each schedule row is flattened to "id cron skip" and ordered by id, so expectations are
    // plain strings such as "bare 0 9 * * * 0".
    std::vector<std::string> stored() {
        return columnOf(*db,
                        "SELECT scheduleId || ' ' || cronString || ' ' || skip FROM schedule ORDER BY scheduleId;");
    }
    // Each target is flattened to "scheduleId type:targetId" in insertion order, so the order in
    // which the targets were saved is checked as well.
    std::vector<std::string> storedTargets() {
        return columnOf(*db,
                        "SELECT scheduleId || ' ' || targetType || ':' || targetId FROM scheduleTarget ORDER BY ID;");
    }

    // One template set, used for every request the fixture's helpers make.
    std::shared_ptr<const Templates> templates = Templates::embedded();
    std::unique_ptr<SchedulePageDeps> pageDeps;
};

// Plain substring search. The tests below match exact HTML fragments, so spacing and attribute
// order in the templates matter.
bool has(const WebResponse& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

// An empty message means the expression is accepted. That includes a date that never occurs (30
// February) and a TZ= prefix before the five fields. Six fields, an @ descriptor and the empty
// string are refused, and each message starts with the same prefix.
TEST(ValidateCronString, MessagesCarryThePrefix) {
    struct Case {
        const char* expression;
        const char* message;
    };
    const Case cases[] = {
        {"*/15 * * * *", ""},
        {"0 0 30 2 *", ""},
        {"TZ=Europe/Berlin 0 9 * * MON-FRI", ""},
        {"0 0 0 * * *", "Invalid cron string: expected exactly 5 fields, found 6: 0 0 0 * * *"},
        {"@daily", "Invalid cron string: parser does not accept descriptors: @daily"},
        {"", "Invalid cron string: empty spec string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(validateCronString(c.expression), c.message);
    }
}

// Every rejection redirects with 302 back to the form, with the message percent-encoded in the
// error parameter. A post that carries schedule_name_old returns to the edit view of that old
// name, escaped again (a&b becomes a%26b); otherwise it returns to the new view. Name checks run
// before the cron check, and nothing is stored or sent to the orchestrator. A non-form content
// type, or a bad percent escape, answers 400 instead of redirecting.
TEST_F(SchedulePages, RejectedFormsReturnToTheFormAndSaveNothing) {
    struct Case {
        const char* body;
        const char* location;
    };
    const Case cases[] = {
        {"schedule_name=night+shift&cron_string=0+0+*+*+*",
         "/schedule.html?new&error=Schedule%20name%20cannot%20contain%20spaces"},
        {"schedule_name=night%23&cron_string=0+0+*+*+*",
         "/schedule.html?new&error=Schedule%20name%20can%20only%20contain%20letters%2C%20numbers%2C%20underscores%2C"
         "%20and%20hyphens"},
        {"schedule_name=&cron_string=0+0+*+*+*", "/schedule.html?new&error=Schedule%20name%20is%20required"},
        {"schedule_name=night&cron_string=", "/schedule.html?new&error=Cron%20string%20is%20required"},
        {"schedule_name=night&cron_string=%40daily",
         "/schedule.html?new&error=Invalid%20cron%20string%3A%20parser%20does%20not%20accept%20descriptors%3A%20%"
         "40daily"},
        {"schedule_name=night&cron_string=0+0+*+*",
         "/schedule.html?new&error=Invalid%20cron%20string%3A%20expected%20exactly%205%20fields%2C%20found%204%3A%200%"
         "200"
         "%20%2A%20%2A"},
        {"schedule_name=night&cron_string=0+0+*+*+7&schedule_name_old=night",
         "/schedule.html?edit&name=night&error=Invalid%20cron%20string%3A%20end%20of%20range%20%287%29%20above%"
         "20maximum"
         "%20%286%29%3A%207"},
        {"schedule_name=day&cron_string=1-2-3+*+*+*+*&schedule_name_old=a%26b",
         "/schedule.html?edit&name=a%26b&error=Invalid%20cron%20string%3A%20too%20many%20hyphens%3A%201-2-3"},
        {"schedule_name=night&cron_string=*%2F0+*+*+*+*",
         "/schedule.html?new&error=Invalid%20cron%20string%3A%20step%20of%20range%20should%20be%20a%20positive%20number"
         "%3A%20%2A%2F0"},
        {"schedule_name=night&cron_string=1%2F2%2F3+*+*+*+*",
         "/schedule.html?new&error=Invalid%20cron%20string%3A%20too%20many%20slashes%3A%201%2F2%2F3"},
        {"schedule_name=night&cron_string=TZ%3DMars%2FOlympus+0+0+*+*+*",
         "/schedule.html?new&error=Invalid%20cron%20string%3A%20provided%20bad%20location%20Mars%2FOlympus%3A%20unknown"
         "%20time%20zone%20Mars%2FOlympus"},
    };
    // The store is checked after each case, so a case that wrongly saved a row cannot be hidden by
    // a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse r = post(c.body);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_TRUE(stored().empty());
    }
    EXPECT_TRUE(takeCalls().empty());

    WebResponse unparsable = post("schedule_name=night&cron_string=0+0+*+*+*", "text/plain");
    EXPECT_EQ(unparsable.status, 400);
    EXPECT_EQ(post("schedule_name=night&cron_string=%ZZ").status, 400);
    EXPECT_TRUE(stored().empty());
}

// Saves accumulate within the test: "bare" is posted twice and the second post replaces the first
// row instead of adding one. Each save still produces one handler call. A rename passes the old
// name in brackets to the handler, and deleting removes the rows, the targets and the cron entries
// together.
TEST_F(SchedulePages, SavedFormsStoreResolvedTargetsAndReload) {
    struct Case {
        const char* body;
        const char* row;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        // Without targets: event only. A skip that is not a number, or below 0, is 0.
        {"schedule_name=bare&cron_string=*%2F15+*+*+*+*&skip=abc", "bare */15 * * * * 0", {}},
        {"schedule_name=bare&cron_string=0+9+*+*+*&skip=-3", "bare 0 9 * * * 0", {}},
        // "porch" is a timer and a rule group: it resolves to the timer.
        {"schedule_name=full&cron_string=0+0+30+2+*&skip=7&schedule_include=night&schedule_include=porch",
         "full 0 0 30 2 * 7",
         {"full rulegroup:night", "full timer:porch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse r = post(c.body);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), "/schedule.html");
        auto rows = stored();
        EXPECT_NE(std::find(rows.begin(), rows.end(), c.row), rows.end());
    }
    // The second "bare" post overwrote the first, taking its cron 0 9 * * *. Its skip of -3 was
    // stored as 0.
    EXPECT_EQ(stored(), (std::vector<std::string>{"bare 0 9 * * * 0", "full 0 0 30 2 * 7"}));
    EXPECT_EQ(storedTargets(), (std::vector<std::string>{"full rulegroup:night", "full timer:porch"}));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"handler schedule bare []", "handler schedule bare []",
                                                     "handler schedule full []"}));
    // Two cron entries for two schedules: the overwrite of "bare" replaced its entry rather than
    // adding a third.
    EXPECT_EQ(service->cron().entries().size(), 2u);

    // A rename moves the generic-event rule; the old name is gone.
    EXPECT_EQ(post("schedule_name=renamed&schedule_name_old=bare&cron_string=0+9+*+*+*").status, 302);
    EXPECT_EQ(stored(), (std::vector<std::string>{"full 0 0 30 2 * 7", "renamed 0 9 * * * 0"}));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"handler schedule renamed [bare]"}));

    // The list shows the 30th of February as never running, and the targets with their pages.
    WebResponse list = get("/schedule.html");
    EXPECT_EQ(list.status, 200);
    EXPECT_TRUE(has(list, "<dd class=\"col-sm-9 next-run\">0001-01-01 00:00:00</dd>"));
    EXPECT_TRUE(has(list, "<a href=\"./profiles.html#night\">night</a>"));
    EXPECT_TRUE(has(list, "<a href=\"./timers.html#porch\">porch</a>"));
    // The generic-event rule name is built from the schedule name, so after the rename it carries
    // "renamed".
    EXPECT_TRUE(has(list, "<code>_rivo_generic_event_renamed</code>"));
    // The query separators inside href are HTML-escaped as &amp; by the template.
    EXPECT_TRUE(has(list, "href=\"/api/v1/?schedule&amp;enable&amp;id=full\">Apply Now</a>"));

    // Deleting through the form and through the link.
    EXPECT_EQ(post("delete=full").header("Location"), "/schedule.html");
    // The GET delete link redirects to the list just as the form delete does.
    WebResponse del = get("/schedule.html?delete&id=renamed");
    EXPECT_EQ(del.status, 302);
    EXPECT_EQ(del.header("Location"), "/schedule.html");
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(storedTargets().empty());
    // One rules deletion per schedule, in the order the two deletions were made.
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"delete rules schedule full", "delete rules schedule renamed"}));
    EXPECT_TRUE(service->cron().entries().empty());
}

// A stored target of a kind no module serves (here "timelapse") stays of that kind when the
// schedule is saved again, even though its id names a rule group.
TEST_F(SchedulePages, ATargetOfAnUnservedKindKeepsItsKindOnSave) {
    // The targets are written through the store directly, since a form post resolves submitted ids
    // to kinds by itself.
    automation::saveSchedule(*db, schedule("odd", "0 9 * * *", 0, {target("timelapse", "night"), target("timer", "porch")}));
    WebResponse edit = get("/schedule.html?edit&name=odd");
    EXPECT_TRUE(has(edit, "name=\"schedule_include\" value=\"night\" aria-label=\"Include\" checked>"));
    EXPECT_EQ(post("schedule_name=odd&schedule_name_old=odd&cron_string=0+9+*+*+*&schedule_include=night&"
                   "schedule_include=porch")
                  .status,
              302);
    // The stored kind of "night" survives the save, although a form post would otherwise resolve
    // it to a rule group. "porch" stays a timer.
    EXPECT_EQ(storedTargets(), (std::vector<std::string>{"odd timelapse:night", "odd timer:porch"}));
}

// A single stored schedule, viewed in every way. ?new shows defaults and the error from the query.
// ?edit&name= shows the stored values with their targets checked. A missing or unknown name
// redirects to the list. A visitor without login gets the login prompt. The status page follows
// the recent-action log and the live rows.
TEST_F(SchedulePages, ViewsAreChosenByKeysAndShowTheirData) {
    automation::saveSchedule(*db, schedule("newsletter", "*/15 * * * *", 2, {target("timer", "stairs")}));

    // The error text comes from the query and is shown decoded, which is how a redirect from a
    // rejected post displays its message.
    WebResponse fresh = get("/schedule.html?new&error=Cron%20string%20is%20required");
    EXPECT_TRUE(has(fresh, "value=\"New_Schedule\""));
    EXPECT_TRUE(has(fresh, "value=\"0 0 * * *\""));
    EXPECT_TRUE(has(fresh, "<strong>Error:</strong> Cron string is required"));
    EXPECT_TRUE(has(fresh, "id=\"event-only-notice\""));
    EXPECT_TRUE(has(fresh, "id=\"cron-help\""));
    EXPECT_TRUE(has(fresh, "name=\"schedule_include\" value=\"night\" aria-label=\"Include\">"));
    // A new form has nothing stored, so it offers no delete button.
    EXPECT_FALSE(has(fresh, "Delete Schedule"));

    // A value that names a view does not choose it.
    WebResponse edit = get("/schedule.html?edit&name=newsletter");
    EXPECT_EQ(edit.status, 200);
    // The old name travels in a hidden field, so the post can tell a rename from a new schedule.
    EXPECT_TRUE(has(edit, "name=\"schedule_name_old\" value=\"newsletter\""));
    EXPECT_TRUE(has(edit, "name=\"schedule_include\" value=\"stairs\" aria-label=\"Include\" checked>"));
    EXPECT_TRUE(has(edit, "name=\"schedule_include\" value=\"porch\" aria-label=\"Include\">"));
    EXPECT_LT(edit.body.find("value=\"stairs\""), edit.body.find("value=\"night\""));  // stored targets first
    EXPECT_FALSE(has(edit, "id=\"event-only-notice\""));
    EXPECT_TRUE(has(edit, "href=\"schedule.html?delete&amp;id=newsletter\""));

    // With the name unknown or missing, the edit view redirects to the list instead of showing an
    // empty form.
    for (const char* target : {"/schedule.html?edit&name=unknown", "/schedule.html?edit"}) {
        SCOPED_TRACE(target);
        WebResponse r = get(target);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), "/schedule.html");
    }

    WebResponse anonymous = get("/schedule.html?edit&name=newsletter", false);
    EXPECT_TRUE(has(anonymous, "Please Login"));
    // The visitor sees no target checkboxes at all, not even unchecked ones.
    EXPECT_FALSE(has(anonymous, "schedule_include"));

    // This entry in the recent-action log appears on the status page as a table row with its
    // target.
    recent.logRecentAction("newsletter", "Apply Targets", "timer:stairs", true);
    WebResponse status = get("/schedule-status.html");
    EXPECT_TRUE(has(status, "Active Schedules: 1"));
    EXPECT_TRUE(has(status, "<meta http-equiv=\"refresh\" content=\"5\">"));
    // The badge value 2 is the skip stored for "newsletter".
    EXPECT_TRUE(has(status, "<span class=\"badge text-bg-warning\">2</span>"));
    EXPECT_TRUE(has(status, "<td>timer:stairs</td>"));
    // The rows are removed without going through any page, and the next status request reports no
    // schedules.
    automation::deleteScheduleRows(*db, "newsletter");
    EXPECT_TRUE(has(get("/schedule-status.html"), "No active schedules"));
    EXPECT_TRUE(has(get("/schedule-status.html", false), "Please Login"));
}

}  // namespace
}  // namespace rivo::web
