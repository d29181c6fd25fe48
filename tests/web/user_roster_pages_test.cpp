/*
 * Tests the user roster pages and how they are wired in: the list, the new and edit forms,
 * deletes, and posts that create, replace, rename or delete rosters. It also covers their
 * installation behind the router with its access rules and their use as a schedule target.
 * UserRosterPages builds on ScheduleFixture and fills a FakeRosterNx with eight users of different
 * types and roles. It wraps that fake, the database and the settings in RosterDeps, whose
 * logRecentAction forwards into the fixture's recent actions, and UserRosterPageDeps feeds the GET
 * and POST handlers. Stored state is read back with one SQL query. The fake counts list calls and
 * records every enable write, so tests can check how often the server is asked and that saves
 * never write. formRows and card reduce rendered HTML to comparable rows and per-roster slices.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "automation/schedule_fixture.h"
#include "roster/user_roster.h"
#include "roster/user_roster_apply.h"
#include "support/log_capture.h"
#include "web/pages/user_roster_pages.h"
#include "web/web_fixture.h"

namespace rivo::web {
namespace {

using testing::columnOf;

// These ids are matched verbatim in stored rows, form rows and recorded writes; the braces are
// part of each id.
constexpr const char* kOwner = "{owner-0}";
constexpr const char* kOperator = "{op-1}";
constexpr const char* kGuard = "{guard-2}";
constexpr const char* kViewer = "{viewer-3}";
constexpr const char* kManager = "{manager-4}";
constexpr const char* kService = "{service-5}";
constexpr const char* kVisitor = "{visitor-6}";
constexpr const char* kHostile = "{hostile-7}";
// The name holds HTML-special characters so the list and form tests can check that it is shown
// only escaped.
constexpr const char* kHostileName = "<script>alert(1)</script>\"'&";

// Only these four fields are set; IsOwner and the rest keep their defaults.
nx::User user(std::string id, std::string name, std::string type, bool enabled) {
    nx::User u;
    u.ID = std::move(id);
    u.Name = std::move(name);
    u.Type = std::move(type);
    u.IsEnabled = enabled;
    return u;
}

// The Nx server as rosters see it, answering from its members and recording every write.
struct FakeRosterNx final : roster::RosterNx {
    // Each override takes this lock before touching the members.
    std::mutex mutex;
    std::vector<nx::User> users;
    std::set<std::string> admins;
    std::set<std::string> failing;  // user ids whose writes fail
    bool listFails = false;
    // These counters go up even when the call fails, so tests can assert how many times a page
    // asked.
    int lists = 0;
    int adminLists = 0;
    std::vector<std::string> writes;  // "<id> on|off"

    Status RefreshSession() override { return okStatus(); }
    Result<std::vector<nx::User>> ListUsers() override {
        std::lock_guard lock(mutex);
        ++lists;
        // With listFails set, the pages get an error instead of users, which drives the offline
        // branches.
        if (listFails) return Error::unavailable("list users: status 503");
        return users;
    }
    // Administrators are given by name, not id, and a std::set returns them sorted.
    Result<std::vector<std::string>> AdminNames() override {
        std::lock_guard lock(mutex);
        ++adminLists;
        return std::vector<std::string>(admins.begin(), admins.end());
    }
    Status SetUserEnabled(std::string_view id, bool enabled) override {
        std::lock_guard lock(mutex);
        // The write is recorded before the failure check, so a failed write still shows up in
        // writes.
        writes.push_back(std::string(id) + (enabled ? " on" : " off"));
        if (failing.count(std::string(id))) return Error::unavailable("set user: status 500");
        // A successful write also updates the listed user, so later lists see the new state.
        for (auto& u : users)
            if (u.ID == id) u.IsEnabled = enabled;
        return okStatus();
    }
};

roster::UserRosterMember member(std::string id, bool enabled) {
    roster::UserRosterMember m;
    m.UserID = std::move(id);
    m.Enabled = enabled;
    return m;
}

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// The markup of one roster's card on the list view, up to the next card.
std::string card(const std::string& body, const std::string& rosterId) {
    auto from = body.find("roster-entry\" id=\"" + rosterId + "\"");
    if (from == std::string::npos) return {};
    auto to = body.find("roster-entry\"", from + 1);
    return body.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The member rows of a form, in order: "<id> include|- enable|-".
std::vector<std::string> formRows(const std::string& body) {
    std::vector<std::string> rows;
    const std::string mark = "<tr data-user-id=\"";
    // Each search resumes one past the last marker, so every row is visited once, in page order.
    for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
        const auto idEnd = body.find('"', at + mark.size());
        const auto rowEnd = body.find("</tr>", at);
        const std::string row = body.substr(at, rowEnd - at);
        // "?" marks a row without that input. Otherwise only the input's own tag, up to its '>',
        // is searched for " checked", so a checked neighbour cannot leak in.
        auto checked = [&](const std::string& field) {
            auto input = row.find("name=\"" + field + "\"");
            if (input == std::string::npos) return std::string("?");
            return row.substr(input, row.find('>', input) - input).find(" checked") != std::string::npos
                       ? std::string(field == "member_include" ? "include" : "enable")
                       : std::string("-");
        };
        // For example, a row whose enable box is checked but whose include box is not yields "<id>
        // - enable".
        rows.push_back(body.substr(at + mark.size(), idEnd - at - mark.size()) + " " + checked("member_include") + " " +
                       checked("member_enable"));
    }
    return rows;
}

// The roster pages over a real database and a fake Nx server whose users are: the owner, a
// plain local user (enabled), a plain local user (disabled), an LDAP viewer (enabled), a local
// administrator, the account Rivo logs in with, a temporary user and a local user with a
// hostile name. The schedules of the fixture can target rosters.
class UserRosterPages : public testing::ScheduleFixture {
protected:
    void SetUp() override {
        ScheduleFixture::SetUp();
        // The Username setting matches the rivo-svc user only when case is ignored, and the form
        // tests expect that user to be left out as the account in use.
        settings.createSetting("Username", "Rivo-Svc");
        rosterNx.users = {
            [] {
                auto u = user(kOwner, "admin", "local", true);
                u.IsOwner = true;
                return u;
            }(),
            user(kOperator, "operator", "local", true),
            user(kGuard, "Guard", "local", false),
            user(kViewer, "ldap.viewer", "ldap", true),
            user(kManager, "manager", "local", true),
            user(kService, "rivo-svc", "local", true),
            user(kVisitor, "temp.visitor", "temporaryLocal", true),
            user(kHostile, kHostileName, "cloud", true),
        };
        // manager is the only administrator, which keeps that user off the forms and out of apply
        // writes.
        rosterNx.admins = {"manager"};
        // logRecentAction forwards into recent, so roster applies can be read back with
        // getRecentActions.
        rosters = std::make_unique<roster::RosterDeps>(roster::RosterDeps{
            *db, rosterNx, settings,
            [this](auto who, auto what, auto target, bool ok) { recent.logRecentAction(who, what, target, ok); }});
        // The page deps hold a reference into *rosters, so rosters must outlive them and be built
        // first.
        pageDeps = std::make_unique<UserRosterPageDeps>(UserRosterPageDeps{*rosters});
    }

    UserRosterModule module() {
        // logRecentAction is taken from rosters, so module can only be called after SetUp.
        return UserRosterModule{.db = *handle,
                                .nx = rosterNx,
                                .settings = settings,
                                .logRecentAction = rosters->logRecentAction,
                                .templates = templates};
    }

    // Passing loggedIn as false renders the visitor page.
    WebResponse get(const std::string& target, bool loggedIn = true) {
        WebRequest r = makeRequest("GET", target);
        WebResponse response;
        RequestContext c{r, response, {}, loggedIn};
        handleUserRosterGet(*pageDeps, *templates, c);
        return response;
    }

    WebResponse post(const std::string& body, const std::string& contentType = "application/x-www-form-urlencoded") {
        WebRequest r = makeRequest("POST", "/user-roster.html");
        r.contentType = contentType;
        r.body = body;
        WebResponse response;
        RequestContext c{r, response, {}, true};
        handleUserRosterPost(*pageDeps, *templates, c);
        return response;
    }

    void save(const std::string& name, std::vector<roster::UserRosterMember> members) {
        ASSERT_TRUE(roster::createUserRoster(*db, roster::UserRoster{name, std::move(members)}));
    }

    // Every stored member as "<roster> <user id> on|off".
    std::vector<std::string> stored() {
        // The LEFT JOIN keeps rosters without members, shown as "<roster> -" through ifnull. Rows
        // sort by roster and then user id in byte order, so "New_User_Roster" comes before "day"
        // and "crew {manager-4}" before "crew {op-1}".
        return columnOf(*db,
                        "SELECT s.rosterID || ' ' || ifnull(m.userID || ' ' || CASE m.enable WHEN 1 THEN 'on' ELSE "
                        "'off' END, '-') FROM userRosterState s LEFT JOIN userRosterMember m ON m.rosterID = "
                        "s.rosterID ORDER BY s.rosterID, m.userID;");
    }

    FakeRosterNx rosterNx;
    std::unique_ptr<roster::RosterDeps> rosters;
    std::unique_ptr<UserRosterPageDeps> pageDeps;
    std::shared_ptr<const Templates> templates = Templates::embedded();
};

TEST_F(UserRosterPages, ListShowsEachRosterWithItsMembersEscaped) {
    // {gone-9} is not among the fake's users, which exercises the display of unknown members.
    save("renewal", {member(kOperator, true), member(kGuard, false), member("{gone-9}", false)});
    save("Empty", {});
    save("odd", {member(kHostile, false)});

    WebResponse page = get("/user-roster.html");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "href=\"/user-roster.html?new\""));
    // Three rosters are shown, but the users are listed once.
    EXPECT_EQ(rosterNx.lists, 1) << "the Nx users are listed once for the whole page";

    struct Case {
        const char* roster;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"renewal",
         {"3 members", "href=\"/user-roster.html?edit&amp;name=renewal\"",
          "href=\"/api/v1/?userroster&amp;apply&amp;id=renewal\"",
          "Members and desired login enabled state. Use Apply to push to NX.", ">operator</td>", ">Guard</td>",
          // A user the Nx server no longer lists is shown by its id.
          "class=\"member-user\">{gone-9}</td>", "<code>local</code>"},
         {"No members"}},
        {"Empty", {"0 members", "No members"}, {"select eligible Users"}},
        {"odd",
         {"1 members", "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;", "<code>cloud</code>"},
         {"<script>alert(1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.roster);
        const std::string markup = card(page.body, c.roster);
        ASSERT_FALSE(markup.empty()) << page.body;
        for (const auto& text : c.present) EXPECT_TRUE(has(markup, text)) << text << "\n" << markup;
        for (const auto& text : c.absent) EXPECT_FALSE(has(markup, text)) << text << "\n" << markup;
    }
    // Wanted states as read-only switches: operator on, Guard off.
    const std::string renewal = card(page.body, "renewal");
    // The switches carry "disabled" and reflect the wanted state: operator is checked, Guard is
    // not.
    const auto operatorRow = renewal.find(">operator</td>");
    const auto guardRow = renewal.find(">Guard</td>");
    EXPECT_TRUE(has(renewal.substr(operatorRow, renewal.find("</tr>", operatorRow) - operatorRow), "disabled"));
    EXPECT_TRUE(has(renewal.substr(operatorRow, renewal.find("</tr>", operatorRow) - operatorRow), " checked"));
    EXPECT_FALSE(has(renewal.substr(guardRow, renewal.find("</tr>", guardRow) - guardRow), " checked"));
    // Names ignoring case.
    EXPECT_LT(page.body.find("id=\"Empty\""), page.body.find("id=\"odd\""));
    EXPECT_LT(page.body.find("id=\"odd\""), page.body.find("id=\"renewal\""));

    // The list survives an Nx server that does not answer: members by id.
    rosterNx.listFails = true;
    testing::LogCapture logs;
    WebResponse offline = get("/user-roster.html");
    EXPECT_TRUE(has(card(offline.body, "renewal"), "class=\"member-user\">{op-1}</td>"));
    EXPECT_TRUE(logs.contains("level=WARN msg=\"User Roster list: enrich display failed\""));

    // The count is taken before the visitor request to prove it asks nothing of the fake.
    const int before = rosterNx.lists;
    WebResponse visitor = get("/user-roster.html", false);
    EXPECT_TRUE(has(visitor.body, "Please Login"));
    EXPECT_TRUE(has(visitor.body, "href=\"./login.html\""));
    EXPECT_TRUE(has(visitor.body, "to manage User Rosters"));
    EXPECT_FALSE(has(visitor.body, "renewal"));
    EXPECT_EQ(rosterNx.lists, before) << "nothing is asked of the Nx server for a visitor";
}

// The view is chosen by the query keys; words inside a roster's name choose nothing.
TEST_F(UserRosterPages, ViewIsChosenByKeysNotByWordsInTheName) {
    // Each roster gets the same single member, so the final check shows that no request here
    // changed any of them.
    for (const char* name : {"renewal", "new", "edit", "delete_me"}) save(name, {member(kOperator, true)});
    struct Case {
        const char* target;
        int status;
        const char* location;
        const char* shows;
    };
    // Only the edit key opens a roster, and only by its name parameter. A bare name shows the
    // list, new with a name still shows the default name, and a malformed escape gives 400 with
    // "Invalid request URI".
    const Case cases[] = {
        {"/user-roster.html?edit&name=renewal", 200, "", "name=\"roster_name\" value=\"renewal\""},
        {"/user-roster.html?edit&name=new", 200, "", "name=\"roster_name\" value=\"new\""},
        {"/user-roster.html?edit&name=delete_me", 200, "", "name=\"roster_name\" value=\"delete_me\""},
        {"/user-roster.html?name=edit", 200, "", "id=\"new-roster\""},
        {"/user-roster.html?new&name=renewal", 200, "", "name=\"roster_name\" value=\"New_User_Roster\""},
        {"/user-roster.html?edit", 302, "/user-roster.html", ""},
        {"/user-roster.html?edit&name=missing", 302, "/user-roster.html", ""},
        {"/user-roster.html?edit&name=%ZZ", 400, "", "Invalid request URI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        WebResponse r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Location"), c.location);
        if (*c.shows) {
            EXPECT_TRUE(has(r.body, c.shows)) << r.body;
        }
    }
    EXPECT_EQ(stored(), (std::vector<std::string>{"delete_me {op-1} on", "edit {op-1} on", "new {op-1} on",
                                                  "renewal {op-1} on"}));
}

TEST_F(UserRosterPages, DeleteByIdOrNameRemovesTheRosterAndItsScheduleTargets) {
    // The schedule targets roster a and also a timer, so the deletes can be shown to remove only
    // the roster target.
    for (const char* name : {"a", "b", "c"}) save(name, {member(kOperator, true)});
    automation::saveSchedule(
        *db, schedule("nightly", "0 0 * * *", 0, {target("userroster", "a"), target("timer", "porch")}));
    struct Case {
        const char* target;
        int status;
        std::vector<std::string> left;
    };
    // With both id and name given, the unknown id zzz decides, so c stays. With neither, the
    // answer is 400 and nothing changes.
    const Case cases[] = {
        {"/user-roster.html?delete&id=a", 302, {"b {op-1} on", "c {op-1} on"}},
        {"/user-roster.html?delete&name=b", 302, {"c {op-1} on"}},
        // With both, the id decides.
        {"/user-roster.html?delete&id=zzz&name=c", 302, {"c {op-1} on"}},
        {"/user-roster.html?delete", 400, {"c {op-1} on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        WebResponse r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Location"), "/user-roster.html");
        EXPECT_EQ(stored(), c.left);
    }
    // Deleting roster a took its schedule target, and the timer target stayed.
    EXPECT_EQ(columnOf(*db, "SELECT targetType || ':' || targetId FROM scheduleTarget;"),
              std::vector<std::string>{"timer:porch"});
}

TEST_F(UserRosterPages, NewFormOffersEligibleUsersAtTheirCurrentState) {
    // The error carries markup characters, so it must be shown only escaped.
    WebResponse page = get("/user-roster.html?new&error=%3Cb%3Eoops%3C%2Fb%3E");
    ASSERT_EQ(page.status, 200);
    // adminLists is 1 after one form, even though several users are checked against the
    // administrators.
    EXPECT_EQ(rosterNx.adminLists, 1) << "the administrators are asked for once per form, not once per user";
    for (const char* text : {"New User Roster", "name=\"roster_name\" value=\"New_User_Roster\"",
                             "name=\"roster_name_old\" value=\"New_User_Roster\"", "pattern=\"[A-Za-z0-9_\\-]+\"",
                             "placeholder=\"User Roster name (no spaces)\"", "action=\"user-roster.html\"",
                             "&lt;b&gt;oops&lt;/b&gt;", ">Reset<", ">Cancel<"})
        EXPECT_TRUE(has(page.body, text)) << text;
    EXPECT_FALSE(has(page.body, "<b>oops</b>"));
    EXPECT_FALSE(has(page.body, "Delete User Roster"));
    // Neither the owner, the administrator, Rivo's own account nor the temporary user; the
    // others by name ignoring case, none included, "Desired Enabled" as the user is now.
    EXPECT_EQ(formRows(page.body),
              (std::vector<std::string>{std::string(kHostile) + " - enable", std::string(kGuard) + " - -",
                                        std::string(kViewer) + " - enable", std::string(kOperator) + " - enable"}));
    // The row for the hostile name sorts first and is shown escaped.
    EXPECT_TRUE(has(page.body, "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;"));
    EXPECT_FALSE(has(page.body, "<script>alert(1)"));

    // With the list failing, the form offers no rows, shows the empty-roster text and logs a
    // warning.
    rosterNx.listFails = true;
    testing::LogCapture logs;
    WebResponse offline = get("/user-roster.html?new");
    EXPECT_TRUE(formRows(offline.body).empty());
    EXPECT_TRUE(has(offline.body, "No members — select eligible Users below"));
    EXPECT_TRUE(logs.contains("level=WARN msg=\"User Roster picker: list eligible failed\""));

    WebResponse visitor = get("/user-roster.html?new", false);
    EXPECT_TRUE(has(visitor.body, "Please Login"));
    EXPECT_FALSE(has(visitor.body, "roster-form"));
}

// Opening the edit form prunes members the Nx server no longer lists; a member who became an
// administrator gets no row, so saving the form as it is drops them.
TEST_F(UserRosterPages, EditFormPrunesVanishedMembersAndLeavesOutProtectedOnes) {
    // {gone-9} is no longer listed, and manager is now an administrator; both are stored members
    // at first.
    save("crew", {member(kOperator, false), member(kManager, false), member("{gone-9}", true), member(kViewer, true)});

    // Opening the form prunes {gone-9} from storage, but it keeps manager stored.
    WebResponse page = get("/user-roster.html?edit&name=crew");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "Edit User Roster"));
    EXPECT_TRUE(has(page.body, "name=\"roster_name_old\" value=\"crew\""));
    EXPECT_TRUE(has(page.body, "href=\"user-roster.html?delete&amp;id=crew\""));
    EXPECT_TRUE(has(page.body, "Delete this User Roster?"));
    // Members first with their wanted states; then the others at their current states.
    EXPECT_EQ(formRows(page.body), (std::vector<std::string>{
                                       std::string(kViewer) + " include enable",
                                       std::string(kOperator) + " include -",
                                       std::string(kHostile) + " - enable",
                                       std::string(kGuard) + " - -",
                                   }));
    // Rows list members first with their wanted states, then the other eligible users at their
    // current states; manager gets no row.
    EXPECT_EQ(stored(), (std::vector<std::string>{"crew {manager-4} off", "crew {op-1} off", "crew {viewer-3} on"}));

    // The browser posts what the form shows.
    WebResponse saved = post(std::string("roster_name=crew&roster_name_old=crew&member_include=") + kViewer +
                             "&member_enable=" + kViewer + "&member_include=" + kOperator);
    // Saving what the form shows drops manager from the roster.
    EXPECT_EQ(saved.status, 302);
    EXPECT_EQ(saved.header("Location"), "/user-roster.html");
    EXPECT_EQ(stored(), (std::vector<std::string>{"crew {op-1} off", "crew {viewer-3} on"}));

    // Without the Nx server the stored roster is shown as it is, and nothing is pruned.
    rosterNx.listFails = true;
    // With the list failing, the stored roster is shown unchanged, and a warning names the roster.
    testing::LogCapture logs;
    WebResponse offline = get("/user-roster.html?edit&name=crew");
    EXPECT_EQ(offline.status, 200);
    EXPECT_TRUE(has(offline.body, "name=\"roster_name\" value=\"crew\""));
    EXPECT_TRUE(logs.contains("level=WARN msg=\"User Roster edit: prepare failed\" rosterID=crew"));
    EXPECT_EQ(stored(), (std::vector<std::string>{"crew {op-1} off", "crew {viewer-3} on"}));
}

TEST_F(UserRosterPages, RejectedPostsReturnToTheFormWithTheReason) {
    save("day", {member(kOperator, true)});
    save("night", {member(kGuard, true)});
    struct Case {
        std::string body;
        int status;
        const char* location;
    };
    // An old name that is absent or the default goes back to the new form, and a real old name
    // goes back to its edit form. An empty new name gives "roster id required" for a new roster
    // and a rename error for an existing one. An unknown old name goes back to its own edit form,
    // escaped into the query.
    const Case cases[] = {
        {"roster_name=night+shift&roster_name_old=New_User_Roster", 302,
         "/user-roster.html?new&error=User%20Roster%20name%20cannot%20contain%20spaces"},
        {"roster_name=night+shift", 302,
         "/user-roster.html?new&error=User%20Roster%20name%20cannot%20contain%20spaces"},
        {"roster_name=day%23&roster_name_old=day", 302,
         "/user-roster.html?edit&name=day&error=User%20Roster%20name%20can%20only%20contain%20letters%2C%20numbers%2C%"
         "20underscores%2C%20and%20hyphens"},
        {"roster_name=&roster_name_old=New_User_Roster", 302, "/user-roster.html?new&error=roster%20id%20required"},
        {"roster_name=&roster_name_old=day", 302,
         "/user-roster.html?edit&name=day&error=roster%20rename%20requires%20old%20and%20new%20ids"},
        // A rename of a roster that is gone goes back to the form of the old name.
        {"roster_name=dawn&roster_name_old=we%26rd", 302,
         "/user-roster.html?edit&name=we%26rd&error=user%20roster%20%22we%26rd%22%20not%20found"},
        {"roster_name=day&member_include=%ZZ", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse r = post(c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Location"), c.location);
        // Every rejected case leaves both rosters as they were.
        EXPECT_EQ(stored(), (std::vector<std::string>{"day {op-1} on", "night {guard-2} on"}));
    }
    // A body that is not form-encoded gives 400 and saves nothing.
    EXPECT_EQ(post("roster_name=day", "text/plain").status, 400);
    EXPECT_EQ(stored(), (std::vector<std::string>{"day {op-1} on", "night {guard-2} on"}));
}

TEST_F(UserRosterPages, SavedPostsCreateRenameOrDelete) {
    // A roster that someone saved under the new form's default name is left alone by new posts.
    save("New_User_Roster", {member(kGuard, true)});
    // Roster day is also the id of a timer target, so the rename below must move only the roster's
    // target.
    save("day", {member(kOperator, true)});
    automation::saveSchedule(
        *db, schedule("morning", "0 6 * * *", 0, {target("userroster", "day"), target("timer", "day")}));
    struct Case {
        std::string body;
        std::vector<std::string> stored;
    };
    // In the first case, the "+" blanks around {op-1} are trimmed. The enable mark on {viewer-3}
    // alone adds nothing, and Guard included without enable is stored off. The existing
    // New_User_Roster is never touched by these posts.
    const Case cases[] = {
        // A new roster: "Desired Enabled" without "Include" makes no member; blanks around ids go.
        {std::string("roster_name=night&roster_name_old=New_User_Roster&member_include=+") + kOperator +
             "+&member_enable=" + kOperator + "&member_include=" + kGuard + "&member_enable=" + kViewer,
         {"New_User_Roster {guard-2} on", "day {op-1} on", "night {guard-2} off", "night {op-1} on"}},
        // Saved again under its own name: replaced.
        {std::string("roster_name=night&roster_name_old=night&member_include=") + kViewer,
         {"New_User_Roster {guard-2} on", "day {op-1} on", "night {viewer-3} off"}},
        // Renamed: the posted members under the new name, the schedule target moved.
        {std::string("roster_name=dusk&roster_name_old=day&member_include=") + kGuard + "&member_enable=" + kGuard,
         {"New_User_Roster {guard-2} on", "dusk {guard-2} on", "night {viewer-3} off"}},
        // Renamed onto another roster: that roster's members are replaced.
        {"roster_name=night&roster_name_old=dusk", {"New_User_Roster {guard-2} on", "night -"}},
        {"delete=night&roster_name=ignored", {"New_User_Roster {guard-2} on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case builds on the state the previous one left.
        WebResponse r = post(c.body);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), "/user-roster.html");
        EXPECT_EQ(stored(), c.stored);
        // Only the rename case has three rosters with dusk second; there the moved target keeps
        // its row order ahead of the timer target.
        if (c.stored.size() == 3 && c.stored[1].starts_with("dusk")) {
            EXPECT_EQ(columnOf(*db, "SELECT targetType || ':' || targetId FROM scheduleTarget ORDER BY ID;"),
                      (std::vector<std::string>{"userroster:dusk", "timer:day"}));
        }
    }
    // The delete took the roster's schedule target with it, and only that one.
    EXPECT_EQ(columnOf(*db, "SELECT targetType || ':' || targetId FROM scheduleTarget ORDER BY ID;"),
              std::vector<std::string>{"timer:day"});
    // writes stays empty, because saving only changes storage.
    EXPECT_TRUE(rosterNx.writes.empty()) << "saving never touches the Nx users";
}

// The page, its form and the apply action as the program installs them behind the router.
TEST_F(UserRosterPages, InstalledBehindTheRouterWithItsAccessRule) {
    // The pages are installed with the same ApiActions object that installApi then receives.
    Fixture web;
    ApiActions api;
    installUserRosterPages(*web.router, api, module());
    installApi(*web.router, api);
    save("crew", {member(kOperator, false), member(kGuard, true)});

    struct Case {
        const char* method;
        const char* target;
        const char* token;
        int status;
        const char* location;
    };
    // Without a token, the apply API gives 401, the page's delete and post redirect to login, and
    // the list shows the visitor page. A user token gets the list without members. Admin API calls
    // without apply, or apply without an id, redirect to the page.
    const Case cases[] = {
        {"GET", "/api/v1/?userroster&apply&id=crew", "", 401, ""},
        {"GET", "/user-roster.html?delete&name=crew", "", 302, "/login.html"},
        {"POST", "/user-roster.html", "", 302, "/login.html"},
        {"GET", "/user-roster.html", "", 200, ""},
        {"GET", "/user-roster.html", kUserToken, 200, ""},
        {"GET", "/api/v1/?userroster&id=crew", kAdminToken, 302, "/user-roster.html"},
        {"GET", "/api/v1/?userroster&apply", kAdminToken, 302, "/user-roster.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        WebRequest r = web.request(c.method, c.target, c.token);
        // The unauthenticated post asks to delete crew; it must not do so.
        if (std::string(c.method) == "POST") {
            r.contentType = "application/x-www-form-urlencoded";
            r.body = "delete=crew";
        }
        WebResponse res = web.router->handle(r);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.header("Location"), c.location);
        // No response in these cases may show a member id.
        EXPECT_FALSE(has(res.body, "{op-1}")) << "members are shown to operators only";
    }
    // None of the refused or incomplete requests wrote to the users or changed the roster.
    EXPECT_TRUE(rosterNx.writes.empty());
    EXPECT_EQ(stored(), (std::vector<std::string>{"crew {guard-2} on", "crew {op-1} off"}));

    WebResponse list = web.send("GET", "/user-roster.html", kAdminToken);
    EXPECT_TRUE(has(card(list.body, "crew"), "2 members"));

    // Apply writes each stored member's wanted state, here in user-id order: {guard-2} on, then
    // {op-1} off.
    WebResponse applied = web.send("GET", "/api/v1/?userroster&apply&id=crew", kAdminToken);
    EXPECT_EQ(applied.status, 302);
    EXPECT_EQ(applied.header("Location"), "/user-roster.html");
    EXPECT_EQ(rosterNx.writes, (std::vector<std::string>{"{guard-2} on", "{op-1} off"}));
    // The apply is logged with the roster id in both the TimerId and RuleGroup fields.
    auto entry = recent.getRecentActions(1).at(0);
    EXPECT_EQ(entry.TimerId + "|" + entry.Action + "|" + entry.RuleGroup, "crew|Apply User Roster|crew");
    EXPECT_TRUE(entry.Success);
}

// A schedule whose target is a roster applies it when it runs and records both the roster's
// outcome and its own.
TEST_F(UserRosterPages, AScheduleTargetAppliesTheRoster) {
    // The roster adapter is added after the fixture's own targets, which is why it is the last one
    // below.
    targets.add(userRosterScheduleTarget(module()));
    save("crew", {member(kOperator, false), member(kManager, false), member(kGuard, true)});
    save("Apes", {});

    EXPECT_EQ(targets.adapters().back().targetType, "userroster");
    std::vector<std::string> catalog;
    for (const auto& t : targets.Catalog()) catalog.push_back(t.TargetType + ":" + t.TargetId);
    // The catalog sorts by type and then id in byte order, so Apes comes before crew.
    EXPECT_EQ(catalog, (std::vector<std::string>{"rulegroup:night", "rulegroup:porch", "timer:porch", "timer:stairs",
                                                 "userroster:Apes", "userroster:crew"}));
    EXPECT_EQ(targets.ResolveType("crew"), "userroster");
    EXPECT_EQ(targets.ResolveType("porch"), "timer");
    // CREW matches no roster exactly, and it resolves to rulegroup instead.
    EXPECT_EQ(targets.ResolveType("CREW"), "rulegroup");

    struct Case {
        const char* schedule;
        const char* roster;
        std::set<std::string> failing;
        std::vector<std::string> writes;
        bool success;
    };
    // manager is a member set off, but it gets no write. In shaky, the failing Guard write is
    // still attempted, the {op-1} write still follows, and both log entries report failure. A
    // missing roster writes nothing and fails.
    const Case cases[] = {
        // The administrator is never disabled.
        {"shift", "crew", {}, {"{guard-2} on", "{op-1} off"}, true},
        {"shaky", "crew", {kGuard}, {"{guard-2} on", "{op-1} off"}, false},
        {"stale", "gone", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedule);
        // Writes and failures are reset so each case sees only its own.
        rosterNx.writes.clear();
        rosterNx.failing = c.failing;
        automation::saveSchedule(*db, schedule(c.schedule, "0 18 * * *", 0, {target("userroster", c.roster)}));
        testing::LogCapture logs;
        // applyScheduleNow runs the named schedule at once, through the roster adapter.
        service->applyScheduleNow(c.schedule);
        EXPECT_EQ(rosterNx.writes, c.writes);
        EXPECT_TRUE(logs.contains(std::string("level=DEBUG msg=\"Applied user roster from schedule\" rosterId=") +
                                  c.roster + " scheduleId=" + c.schedule))
            << logs.all();
        // The schedule's own entry comes first, followed by the entry the roster apply logged.
        auto actions = recent.getRecentActions(2);
        ASSERT_EQ(actions.size(), 2u);
        EXPECT_EQ(actions[0].TimerId + "|" + actions[0].Action + "|" + actions[0].RuleGroup,
                  std::string(c.schedule) + "|Apply Targets|userroster:" + c.roster);
        EXPECT_EQ(actions[0].Success, c.success);
        // Even a missing roster logs its own failed apply entry.
        EXPECT_EQ(actions[1].TimerId + "|" + actions[1].Action + "|" + actions[1].RuleGroup,
                  std::string(c.roster) + "|Apply User Roster|" + c.roster);
        EXPECT_EQ(actions[1].Success, c.success);
    }
}

}  // namespace
}  // namespace rivo::web
