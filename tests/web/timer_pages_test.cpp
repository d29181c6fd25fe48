/*
 * Tests the timer web pages: the list view, the new and edit forms, delete links, the POST that
 * saves timers, and the status page. Each test calls handleTimersGet, handleTimersPost or
 * handleTimerStatusGet directly over a fresh database. The TimerPages fixture seeds three rule
 * groups and wires TimerDeps (the database plus the recording nx fake) into TimerPageDeps with a
 * timerRuntime and a RecentActions log. Tests can therefore stage stored timers, queued runtime
 * events and logged actions before rendering. Assertions search the rendered HTML for substrings,
 * sometimes narrowed to one timer's card, and compare the stored timers' text forms and the calls
 * nx recorded.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "automation/profile_store.h"
#include "automation/timer_records.h"
#include "automation/timer_repo.h"
#include "storage/storage_fixture.h"
#include "support/fake_settings.h"
#include "support/log_capture.h"
#include "support/recording_nx.h"
#include "web/pages/timer_pages.h"

namespace rivo::web {
namespace {

using testing::columnOf;

using testing::makeTimer;
using testing::timerLink;

// The text form of every stored timer.
std::vector<std::string> storedTimers(storage::Database& db) {
    std::vector<std::string> out;
    // The result keeps the order getTimers returns, and tests compare whole vectors, so that order
    // is part of every check made with it.
    for (const auto& t : automation::getTimers(db)) out.push_back(testing::describeTimer(t));
    return out;
}

// The markup of one timer's card on the list view, up to the next card.
std::string card(const std::string& body, const std::string& timerId) {
    // The pattern includes the tail of the class attribute, so the id only matches where it opens
    // a card, not where it appears in a link. A missing card gives an empty string, which callers
    // assert against.
    auto from = body.find("timer-entry\" id=\"" + timerId + "\"");
    if (from == std::string::npos) return {};
    // Searching from one past the start skips this card's own marker, so the slice stops at the
    // next card; the last card runs to the end of the body.
    auto to = body.find("timer-entry\"", from + 1);
    return body.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

void expectAll(const std::string& body, std::initializer_list<std::string> texts) {
    // EXPECT rather than ASSERT reports every missing text, and streaming the text into the
    // message names which one failed.
    for (const auto& text : texts) EXPECT_TRUE(has(body, text)) << text;
}

// Rule groups "Arm" and "Disarm" have members, "Hollow" has none (not offered to timers).
class TimerPages : public testing::FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        for (const char* group : {"Arm", "Disarm", "Hollow"}) {
            automation::Profile p;
            p.ProfileId = group;
            // Only Arm and Disarm get an activated rule. Hollow is saved with no rules, which lets
            // the form tests check that a group without members is not offered.
            if (std::string(group) != "Hollow") {
                nx::EventRulesJson member;
                member.ID = std::string("rule-") + group;
                member.RivoActivated = true;
                p.Rules.push_back(member);
            }
            automation::saveProfile(*db, p);
        }
        // timers must be filled before deps, because TimerPageDeps keeps a reference to *timers.
        // The optionals let both wait until FreshDatabase::SetUp has opened db.
        timers.emplace(automation::TimerDeps{*db, nx});
        deps.emplace(TimerPageDeps{*timers, runtime, recent});
    }

    // Passing isAuthUser as false renders the visitor page instead of the data.
    WebResponse get(const std::string& target, bool isAuthUser = true) {
        WebRequest r = makeRequest("GET", target);
        WebResponse response;
        RequestContext c{r, response, {}, isAuthUser};
        // The path alone picks the handler: the status page goes to its own handler, and any other
        // target goes to handleTimersGet, which picks its view from the query.
        if (r.path == "/timer-status.html")
            handleTimerStatusGet(*deps, *templates, c);
        else
            handleTimersGet(*deps, *templates, c);
        return response;
    }

    // Every post targets /timers.html as a logged-in user. The content type defaults to form
    // encoding, so the rejection cases can pass others.
    WebResponse post(const std::string& body, const std::string& contentType = "application/x-www-form-urlencoded") {
        WebRequest r = makeRequest("POST", "/timers.html");
        r.body = body;
        r.contentType = contentType;
        WebResponse response;
        RequestContext c{r, response, {}, true};
        handleTimersPost(*deps, *templates, c);
        return response;
    }

    // Recent-action logging is switched on so the status page has entries to show under Recent
    // Actions.
    testing::FakeSettings settings{{"recentActionsLogging", "true"}};
    automation::RecentActions recent{settings};
    automation::timerRuntime runtime;
    testing::RecordingNx nx;
    std::optional<automation::TimerDeps> timers;
    std::optional<TimerPageDeps> deps;
    std::shared_ptr<const Templates> templates = Templates::embedded();
};

// makeTimer takes name, hours, minutes, seconds, retrigger and links; for example Porch's 1, 2, 3
// renders as 1h 2m 3s.
TEST_F(TimerPages, ListShowsEachTimerWithItsStateAndActions) {
    automation::saveTimer(
        *db, makeTimer("Porch", 1, 2, 3, true, {timerLink("Arm", true, false), timerLink("Disarm", false, true)}));
    automation::saveTimer(*db, makeTimer("Gate", 0, 0, 30, false, {}));
    automation::saveTimer(*db, makeTimer("Stuck", 0, 5, 0, false, {timerLink("Arm", true, true)}));
    // A name with quote and tag characters checks escaping; its card is looked up by the escaped
    // id further down.
    automation::saveTimer(*db, makeTimer("x\"><b>bold</b>", 0, 0, 1, false, {}));
    // Queued events for Porch and Stuck make those cards show Running, while Gate has none and
    // shows Stopped.
    runtime.addEvent({10, "Disarm_stop", "Porch", true});
    runtime.addEvent({10, "Arm_stop", "Stuck", false});

    WebResponse page = get("/timers.html");
    ASSERT_EQ(page.status, 200);
    expectAll(page.body, {"href=\"/timers.html?new\"", "href=\"/timer-status.html\""});

    struct Case {
        const char* timer;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Porch runs with retrigger on, so it offers Retrigger but no Start. Gate is stopped, so it
    // offers Start and a create link. Stuck runs without retrigger, so it offers neither.
    const Case cases[] = {
        {"Porch",
         {"Running", "1h 2m 3s", "href=\"/timers.html?edit&amp;name=Porch\"", ">Retrigger</a>",
          "href=\"/api/v1/?timers&amp;enable&amp;id=Porch\"", "href=\"/profiles.html#Arm\"",
          "href=\"/profiles.html#Disarm\"", "checked"},
         {"Stopped", ">Start</a>", "Create Trigger"}},
        {"Gate",
         {"Stopped", "0h 0m 30s", ">Start</a>", "href=\"/api/v1/?timers&amp;create&amp;id=Gate\"",
          "href=\"/api/v1/?timers&amp;enable&amp;id=Gate\"", "No rule groups linked."},
         {"Running", "Retrigger</a>", "checked"}},
        // Running without retrigger: neither a retrigger nor a start link.
        {"Stuck", {"Running", "0h 5m 0s"}, {"Stopped", "Retrigger</a>", ">Start</a>", "Create Trigger"}},
        {"x&quot;&gt;&lt;b&gt;bold&lt;/b&gt;", {"Stopped"}, {"<b>bold</b>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timer);
        // Checking inside one card keeps a text on a neighbouring card from satisfying or breaking
        // another timer's case.
        const std::string markup = card(page.body, c.timer);
        ASSERT_FALSE(markup.empty()) << page.body;
        for (const auto& text : c.present) EXPECT_TRUE(has(markup, text)) << text << "\n" << markup;
        for (const auto& text : c.absent) EXPECT_FALSE(has(markup, text)) << text << "\n" << markup;
    }

    // A visitor gets the login prompt and no timer data at all.
    WebResponse visitor = get("/timers.html", false);
    EXPECT_TRUE(has(visitor.body, "Please Login"));
    EXPECT_TRUE(has(visitor.body, "href=\"./login.html\""));
    EXPECT_FALSE(has(visitor.body, "Porch"));
}

TEST_F(TimerPages, NewFormOffersTheGroupsWithMembersUnmarked) {
    // The error arrives percent-encoded in the query and must appear decoded after the Error
    // label.
    WebResponse page = get("/timers.html?new&error=Timer%20name%20cannot%20contain%20spaces");
    ASSERT_EQ(page.status, 200);
    // A new form starts with the name New_Timer, an empty old name and retrigger checked.
    expectAll(page.body, {"New Timer", "name=\"timer_name\" value=\"New_Timer\"", "name=\"timer_name_old\" value=\"\"",
                          "name=\"retrigger\" value=\"true\" checked"});
    for (const char* field : {"hr", "min", "sec"})
        EXPECT_TRUE(has(page.body, std::string("name=\"") + field + "\" min=\"0\"")) << field;
    expectAll(page.body, {"name=\"timer_start\" value=\"Arm\" aria-label=\"Start\">",
                          "name=\"timer_stop\" value=\"Disarm\" aria-label=\"Stop\">"});
    // Hollow has no members, so it must not appear; the offered groups start unchecked on a new
    // form.
    EXPECT_FALSE(has(page.body, "Hollow"));
    EXPECT_FALSE(has(page.body, "aria-label=\"Start\" checked")) << "no group is marked";
    EXPECT_FALSE(has(page.body, "aria-label=\"Stop\" checked")) << "no group is marked";
    EXPECT_TRUE(has(page.body, "<strong>Error:</strong> Timer name cannot contain spaces"));
    // A new form has no delete action.
    EXPECT_FALSE(has(page.body, "Delete Timer"));
}

TEST_F(TimerPages, EditFormCarriesTheStoredMarks) {
    // Ghost was never saved as a group, so its stored link must not produce a checkbox.
    automation::saveTimer(
        *db, makeTimer("Porch", 2, 30, 15, false, {timerLink("Disarm", true, true), timerLink("Ghost", true, false)}));
    WebResponse page = get("/timers.html?edit&name=Porch");
    ASSERT_EQ(page.status, 200);
    expectAll(page.body,
              {"Edit Timer", "name=\"timer_name_old\" value=\"Porch\"", "name=\"hr\" min=\"0\" max=\"23\" value=\"2\"",
               "name=\"min\" min=\"0\" max=\"59\" value=\"30\"", "name=\"retrigger\" value=\"true\">",
               "name=\"timer_start\" value=\"Arm\" aria-label=\"Start\">",
               "name=\"timer_start\" value=\"Disarm\" aria-label=\"Start\" checked>",
               "name=\"timer_stop\" value=\"Disarm\" aria-label=\"Stop\" checked>"});
    EXPECT_FALSE(has(page.body, "Ghost")) << "a link to a group without members is not offered";
    // The delete link on the edit form is relative and carries the timer's id.
    EXPECT_TRUE(has(page.body, "href=\"timers.html?delete&amp;id=Porch\""));

    // A timer named like a view key is still opened for editing: only keys choose views.
    automation::saveTimer(*db, makeTimer("new", 0, 0, 1, false, {}));
    EXPECT_TRUE(has(get("/timers.html?edit&name=new").body, "name=\"timer_name_old\" value=\"new\""));

    // A missing name, an empty name and an unknown name all redirect to the list instead of
    // showing a form.
    for (const char* target : {"/timers.html?edit", "/timers.html?edit&name=", "/timers.html?edit&name=Unknown"}) {
        SCOPED_TRACE(target);
        WebResponse answer = get(target);
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("Location"), "/timers.html");
    }
}

TEST_F(TimerPages, DeleteRemovesTheNamedTimerOnly) {
    automation::saveTimer(*db, makeTimer("Porch", 0, 0, 5, false, {timerLink("Arm", true, false)}));
    // A timer named like the delete key must survive the deletes below, because only the id
    // parameter selects what is removed.
    automation::saveTimer(*db, makeTimer("delete", 0, 0, 5, false, {}));
    testing::LogCapture logs;
    // Without an id the handler only logs and redirects; nx is not called.
    WebResponse none = get("/timers.html?delete");
    EXPECT_EQ(none.status, 302);
    EXPECT_EQ(none.header("Location"), "/timers.html");
    EXPECT_TRUE(logs.contains("msg=\"No timer ID provided for deletion\""));
    EXPECT_TRUE(nx.calls.empty());

    WebResponse done = get("/timers.html?delete&id=Porch");
    EXPECT_EQ(done.status, 302);
    EXPECT_EQ(done.header("Location"), "/timers.html");
    EXPECT_TRUE(logs.contains("msg=\"Deleted timer\" timerId=Porch"));
    // nx removes the timer's event before the timer itself.
    EXPECT_EQ(nx.calls, (std::vector<std::string>{"delete-event timer Porch", "delete Porch"}));
    // The stored text form is name, h:m:s, once or retrigger, then the linked groups with their
    // start and stop marks.
    EXPECT_EQ(storedTimers(*db), std::vector<std::string>{"delete 0:0:5 once []"});
}

TEST_F(TimerPages, PostSavesWhatTheFormSays) {
    struct Case {
        const char* body;
        std::vector<std::string> stored;
    };
    // Repeated checkbox values merge per group and sort by group name. In the first case, Disarm
    // stop plus Arm start and stop become "Arm start stop,Disarm stop,". An empty name falls back
    // to New_Timer. In the last case, "7.5" and " 3" both parse as 0, while "07" parses as 7.
    const Case cases[] = {
        {"timer_name=Porch&timer_name_old=&hr=1&min=2&sec=3&retrigger=true&timer_stop=Disarm&timer_start=Arm&"
         "timer_stop=Arm",
         {"Porch 1:2:3 retrigger [Arm start stop,Disarm stop,]"}},
        // Fields that are not numbers, negative or beyond the integer range count as 0.
        {"timer_name=&hr=abc&min=-5&sec=99999999999&timer_start=Arm&timer_start=Arm",
         {"New_Timer 0:0:0 once [Arm start,]"}},
        {"hr=7.5&min=07&sec=%203", {"New_Timer 0:7:0 once []"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse answer = post(c.body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(has(answer.body, "href=\"/timers.html?new\"")) << "the list view answers";
        EXPECT_EQ(storedTimers(*db), c.stored);
        // Rows are deleted between cases so each case's stored list holds only its own timer.
        for (const auto& t : automation::getTimers(*db)) automation::deleteTimerRows(*db, t.TimerId);
    }
    // Each save makes one handler call, and the angle brackets are empty because no old name was
    // posted.
    EXPECT_EQ(nx.calls, (std::vector<std::string>{"handler timer Porch <>", "handler timer New_Timer <>",
                                                  "handler timer New_Timer <>"}));
}

TEST_F(TimerPages, PostRenamesAndReplaces) {
    automation::saveTimer(*db, makeTimer("Porch", 0, 0, 5, false, {timerLink("Arm", true, false)}));
    automation::saveTimer(*db, makeTimer("Taken", 0, 0, 9, true, {timerLink("Disarm", true, true)}));
    // Posting the same old and new name saves in place and makes no rename call.
    EXPECT_EQ(post("timer_name=Porch&timer_name_old=Porch&sec=6&timer_start=Arm").status, 200);
    // Renaming onto the existing Taken replaces it: only Taken remains, with the posted seconds
    // and links, and its earlier retrigger flag is gone.
    EXPECT_EQ(post("timer_name=Taken&timer_name_old=Porch&sec=7&timer_stop=Arm").status, 200);
    EXPECT_EQ(storedTimers(*db), std::vector<std::string>{"Taken 0:0:7 once [Arm stop,]"});
    // The handler call carries the old name in brackets and is followed by the rename.
    EXPECT_EQ(nx.calls, (std::vector<std::string>{"handler timer Porch <>", "handler timer Taken <Porch>",
                                                  "rename Porch Taken timers"}));
}

TEST_F(TimerPages, BadPostsChangeNothing) {
    automation::saveTimer(*db, makeTimer("Porch", 0, 0, 5, false, {}));
    struct Case {
        const char* body;
        const char* contentType;
        int status;
        const char* location;
    };
    // Name errors with old name Porch go back to Porch's edit form; the other validation failures
    // here go back to the new form. A bad percent escape or a content type other than form
    // encoding gives 400 with no Location.
    const Case cases[] = {
        {"timer_name=Bad%20name&timer_name_old=", "application/x-www-form-urlencoded", 302,
         "/timers.html?new&error=Timer%20name%20cannot%20contain%20spaces"},
        {"timer_name=Bad%20name&timer_name_old=Bad%20name", "application/x-www-form-urlencoded", 302,
         "/timers.html?new&error=Timer%20name%20cannot%20contain%20spaces"},
        {"timer_name=Porch%23&timer_name_old=Porch", "application/x-www-form-urlencoded", 302,
         "/timers.html?edit&name=Porch&error=Timer%20name%20can%20only%20contain%20letters%2C%20numbers%2C%"
         "20underscores%2C%20and%20hyphens"},
        {"timer_name=Ok&timer_name_old=Porch&timer_start=Arm&timer_stop=My%20Group",
         "application/x-www-form-urlencoded", 302,
         "/timers.html?new&error=Rule%20group%20name%20cannot%20contain%20spaces"},
        {"timer_name=Ok&timer_start=%3Cscript%3E", "application/x-www-form-urlencoded", 302,
         "/timers.html?new&error=Rule%20group%20name%20can%20only%20contain%20letters%2C%20numbers%2C%"
         "20underscores%2C%20and%20hyphens"},
        {"timer_name=Ok&hr=%ZZ", "application/x-www-form-urlencoded", 400, ""},
        {"timer_name=Ok", "text/plain", 400, ""},
        {"{\"timer_name\":\"Ok\"}", "application/json", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse answer = post(c.body, c.contentType);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Location"), c.location);
        // Every rejected post leaves Porch exactly as stored.
        EXPECT_EQ(storedTimers(*db), std::vector<std::string>{"Porch 0:0:5 once []"});
    }
    // No rejected post reaches nx.
    EXPECT_TRUE(nx.calls.empty());
}

TEST_F(TimerPages, StatusPageShowsTheQueueAndTheNewestActions) {
    // With nothing queued or logged, the page reports zero events and leaves out the Recent
    // Actions section.
    WebResponse empty = get("/timer-status.html");
    ASSERT_EQ(empty.status, 200);
    EXPECT_TRUE(has(empty.body, "Queued Events: 0"));
    EXPECT_TRUE(has(empty.body, "No timer events in queue"));
    EXPECT_FALSE(has(empty.body, "Recent Actions"));

    runtime.addEvent({0, "Arm", "Porch", true});
    runtime.addEvent({42, "Disarm_stop", "Porch", false});
    // The limit is raised so all 25 actions are kept and the page's own cut can be checked. Even
    // numbers succeed, so both Yes and No rows appear.
    recent.setMaxRecentActions(1000);
    for (int i = 1; i <= 25; ++i)
        recent.logRecentAction("Porch", "Apply Rule Group", "G" + std::to_string(i), i % 2 == 0);

    WebResponse page = get("/timer-status.html");
    ASSERT_EQ(page.status, 200);
    expectAll(page.body, {"<meta http-equiv=\"refresh\" content=\"5\">", "Queued Events: 2", "href=\"/timers.html\"",
                          "href=\"/logging-config.html\""});
    // The event queued with 0 shows Ready!, and the one with 42 shows as 42s.
    auto ready = page.body.find("Ready!");
    auto counting = page.body.find("42s");
    ASSERT_NE(ready, std::string::npos);
    ASSERT_NE(counting, std::string::npos);
    EXPECT_LT(ready, counting) << "oldest first";
    // The page keeps the 20 newest actions, G25 down to G6 (25 - 6 + 1 = 20), so G5 is left out.
    expectAll(page.body, {"<code>Disarm_stop</code>", "Ready to execute", "Counting down", "<td>Yes</td>",
                          "<td>No</td>", "Recent Actions", "<td>G25</td>", "<td>G6</td>"});
    EXPECT_FALSE(has(page.body, "<td>G5</td>")) << "20 actions at most";

    // A visitor gets neither the queue nor the refresh meta tag.
    WebResponse visitor = get("/timer-status.html", false);
    EXPECT_TRUE(has(visitor.body, "Please Login"));
    EXPECT_FALSE(has(visitor.body, "Disarm_stop"));
    EXPECT_FALSE(has(visitor.body, "http-equiv"));
}

}  // namespace
}  // namespace rivo::web
