/*
 * Drives the rule-group pages handlers, handleProfilesGet and handleProfilesPost, against a fresh
 * database seeded with three mirrored event rules, a fake settings store and a recording Nx fake.
 * Each test goes through the fixture's get and post helpers, then checks the rendered HTML, the
 * profile and profileState tables, and the calls and refresh counts the fake recorded. The
 * rulePrefix setting is copied into the request on every get, so changing it between calls changes
 * which rules the forms list. The last test drives the API handlers through ApiActions callbacks
 * that only record what they were asked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "automation/profile_enable.h"
#include "automation/profile_store.h"
#include "nx/rule_mirror.h"
#include "storage/storage_fixture.h"
#include "support/fake_settings.h"
#include "support/recording_nx.h"
#include "web/handlers.h"
#include "web/pages/rule_group_pages.h"

namespace rivo::web {
namespace {

using testing::columnOf;

// Fixes the event and action types so the seeded rules differ only in id, comment and enabled
// state.
nx::UnifiedEventRule mirrored(std::string id, std::string comment, bool enabled) {
    nx::UnifiedEventRule u;
    u.ID = std::move(id);
    u.Comment = std::move(comment);
    u.Enabled = enabled;
    u.EventType = "cameraMotionEvent";
    u.ActionType = "showPopupAction";
    return u;
}

// SetUp order matters: profiles refers to db and nx, and deps refers to profiles and settings, so
// both are emplaced only after the base SetUp has opened the database; the optional fields allow
// that late construction.
class ProfilePages : public testing::FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        profiles.emplace(automation::ProfileDeps{*db, nx});
        deps.emplace(ProfilePageDeps{*profiles, settings});
        // Rule 1 is seeded with a braced upper-case id, yet the pages show it as kRule1, so the
        // mirror stores the lower-case unbraced form. Rule 2's comment holds a percent sign and
        // rule 3's an apostrophe, so filtering and escaping both see awkward text.
        nx::createDbRulesFromUnified(*db,
                                     {mirrored("{AAAAAAAA-0000-4000-8000-000000000001}", "Door motion", true),
                                      mirrored("aaaaaaaa-0000-4000-8000-000000000002", "door 100% alarm", false),
                                      mirrored("aaaaaaaa-0000-4000-8000-000000000003", "Gate it's open", true)},
                                     "");
    }

    // Copies rulePrefix into c.status.RuleFilter as the router would, so a test changes the filter
    // only through settings. isAuthUser false renders the page as a visitor sees it.
    WebResponse get(const std::string& target, bool isAuthUser = true) {
        WebRequest r = makeRequest("GET", target);
        WebResponse response;
        RequestContext c{r, response, {}, isAuthUser};
        c.status.RuleFilter = settings.getSetting("rulePrefix");
        handleProfilesGet(*deps, *templates, c);
        return response;
    }

    // Always posts as a logged-in user to /profiles.html; the content type can be overridden to
    // check that non-form bodies are refused.
    WebResponse post(const std::string& body, const std::string& contentType = "application/x-www-form-urlencoded") {
        WebRequest r = makeRequest("POST", "/profiles.html");
        r.body = body;
        r.contentType = contentType;
        WebResponse response;
        RequestContext c{r, response, {}, true};
        handleProfilesPost(*deps, *templates, c);
        return response;
    }

    // "id include state" per stored member row of a group.
    std::vector<std::string> stored(storage::Sql sql) { return columnOf(*db, sql); }

    testing::FakeSettings settings;
    testing::RecordingNx nx;
    // Alias of the fake's record of Nx calls, such as "rename Old New eventRules" or "delete
    // newsletter".
    std::vector<std::string>& calls = nx.calls;
    std::optional<automation::ProfileDeps> profiles;
    std::optional<ProfilePageDeps> deps;
    // Pages render from the embedded templates, so no template files are needed on disk.
    std::shared_ptr<const Templates> templates = Templates::embedded();
};

const std::string kRule1 = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kRule2 = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string kRule3 = "aaaaaaaa-0000-4000-8000-000000000003";

// The filter "door" keeps "Door motion" and "door 100% alarm" but drops "Gate it's open", so
// matching ignores case.
TEST_F(ProfilePages, NewViewOffersTheFilteredMirrorWithNxStates) {
    settings.createSetting("rulePrefix", "door");
    WebResponse page = get("/profiles.html?new");
    EXPECT_EQ(page.status, 200);
    // The new form pre-fills the group name New_Rule.
    EXPECT_NE(page.body.find("value=\"New_Rule\""), std::string::npos);
    EXPECT_NE(page.body.find("door 100% alarm"), std::string::npos);
    EXPECT_NE(page.body.find("Door motion"), std::string::npos);
    EXPECT_EQ(page.body.find("Gate it"), std::string::npos);
    // In the new form no rule starts ticked under Include.
    EXPECT_EQ(page.body.find("name=\"rule_include\" value=\"" + kRule1 + "\" aria-label=\"Include\" checked"),
              std::string::npos);
    // The state column starts at the rule's state in Nx: rule 1 on, rule 2 off.
    EXPECT_NE(page.body.find("name=\"rule_enable\" value=\"" + kRule1 + "\" aria-label=\"State\" checked"),
              std::string::npos);
    // The ">" straight after aria-label means no checked attribute, so rule 2 is shown off as it
    // is in Nx.
    EXPECT_NE(page.body.find("name=\"rule_enable\" value=\"" + kRule2 + "\" aria-label=\"State\">"), std::string::npos);
    // Rendering the form reads Nx state once.
    EXPECT_EQ(nx.refreshes, 1);

    // A visitor gets the login prompt and none of the rule comments.
    WebResponse visitor = get("/profiles.html?new", false);
    EXPECT_NE(visitor.body.find("Please Login"), std::string::npos);
    EXPECT_EQ(visitor.body.find("Door motion"), std::string::npos);
}

TEST_F(ProfilePages, SaveStoresMembersWithTheirStatesOnly) {
    // Rule 1 is included and on; rule 2 included and off; rule 3 only ticked under State;
    // an id the mirror does not hold and the braced upper-case form of rule 1 change nothing.
    WebResponse answer = post("profile_name=Night_Arm&profile_name_old=&rule_include=" + kRule1 +
                              "&rule_enable=%7BAAAAAAAA-0000-4000-8000-000000000001%7D&rule_include=" + kRule2 +
                              "&rule_enable=" + kRule3 + "&rule_include=ffffffff-0000-4000-8000-00000000000f");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("Night_Arm"), std::string::npos);
    // Columns are rule id, activate (included) and enable (state); rule 3 is absent because it was
    // not included, and the unknown id yields no row.
    EXPECT_EQ(stored("SELECT ruleID || ' ' || activate || ' ' || enable FROM profile WHERE profileID = 'Night_Arm' "
                     "ORDER BY ruleID;"),
              (std::vector<std::string>{kRule1 + " 1 1", kRule2 + " 1 0"}));
    // Saving a new group issues no Nx call.
    EXPECT_TRUE(calls.empty());

    // The edit form shows the members ticked with their stored states and the rest unticked.
    WebResponse edit = get("/profiles.html?edit&name=Night_Arm");
    EXPECT_NE(edit.body.find("name=\"rule_include\" value=\"" + kRule1 + "\" aria-label=\"Include\" checked"),
              std::string::npos);
    EXPECT_NE(edit.body.find("name=\"rule_include\" value=\"" + kRule2 + "\" aria-label=\"Include\" checked"),
              std::string::npos);
    // Rule 2 is a member but stored off, so its State box stays unticked.
    EXPECT_NE(edit.body.find("name=\"rule_enable\" value=\"" + kRule2 + "\" aria-label=\"State\">"), std::string::npos);
    // Rule 3 is not a member, so its Include box is unticked.
    EXPECT_NE(edit.body.find("name=\"rule_include\" value=\"" + kRule3 + "\" aria-label=\"Include\">"),
              std::string::npos);
    // The hidden old name carries the current name so the next post is treated as an edit of this
    // group.
    EXPECT_NE(edit.body.find("name=\"profile_name_old\" value=\"Night_Arm\""), std::string::npos);
}

// Since the page with the filter set no longer lists rule 3, the browser cannot post it, and the
// save rewrites the group with rule 1 alone.
TEST_F(ProfilePages, AMemberHiddenByTheFilterIsDroppedByTheNextSave) {
    post("profile_name=G&rule_include=" + kRule1 + "&rule_include=" + kRule3);
    settings.createSetting("rulePrefix", "door");
    WebResponse edit = get("/profiles.html?edit&name=G");
    // With rulePrefix "door", rule 3 ("Gate it's open") is not in the edit form at all.
    EXPECT_EQ(edit.body.find(kRule3), std::string::npos);
    // The browser posts what the form shows.
    post("profile_name=G&profile_name_old=G&rule_include=" + kRule1);
    EXPECT_EQ(stored("SELECT ruleID FROM profile WHERE profileID = 'G';"), (std::vector<std::string>{kRule1}));
}

// The first post creates Old with no Nx call; the second renames it, which moves the profileState
// rows and issues one rename call and one refresh.
TEST_F(ProfilePages, RenameMovesTheGroupAndItsTriggers) {
    post("profile_name=Old&rule_include=" + kRule1);
    post("profile_name=New&profile_name_old=Old&rule_include=" + kRule1);
    EXPECT_EQ(stored("SELECT DISTINCT profileID FROM profileState;"), (std::vector<std::string>{"New"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"rename Old New eventRules"}));
    EXPECT_EQ(nx.refreshes, 1);
}

// Arm wants rules 1 and 2 on but Nx has rule 2 off, so one of two rules holds; Disarm wants rule 2
// off, which it already is.
TEST_F(ProfilePages, TheListShowsWhetherEachGroupHoldsAfterOneNxRead) {
    // Rule 1 is on and rule 2 off in the mirror.
    post("profile_name=Arm&rule_include=" + kRule1 + "&rule_enable=" + kRule1 + "&rule_include=" + kRule2 +
         "&rule_enable=" + kRule2);
    post("profile_name=Disarm&rule_include=" + kRule2);
    // The list reads Nx once for every group together, not once per group.
    const int before = nx.refreshes;
    WebResponse list = get("/profiles.html");
    EXPECT_EQ(nx.refreshes, before + 1);
    // The title names the comment of each rule whose state differs.
    EXPECT_NE(list.body.find("data-effect=\"partly\" title=\"Differ: door 100% alarm\">partly (1 of 2)<"),
              std::string::npos)
        << list.body;
    EXPECT_NE(list.body.find("data-effect=\"in-effect\">in effect<"), std::string::npos);
    // A visitor's list shows no effect column.
    EXPECT_EQ(get("/profiles.html", false).body.find("data-effect"), std::string::npos);
}

// Any rule_filter field makes the post save only the filter: profile_name and rule_include are
// ignored. The value is URL-decoded to "it's_%" and escaped as "it&apos;s_%" in the page.
TEST_F(ProfilePages, FilterPostStoresTheFilterAndNothingElse) {
    WebResponse answer = post("rule_filter=it%27s_%25&profile_name=Ignored&rule_include=" + kRule1);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(settings.getSetting("rulePrefix"), "it's_%");
    EXPECT_NE(answer.body.find("it&apos;s_%"), std::string::npos);
    EXPECT_TRUE(stored("SELECT profileID FROM profileState;").empty());
    // An empty filter is stored as an empty setting, which clears it.
    post("rule_filter=");
    EXPECT_EQ(settings.getSetting("rulePrefix"), "");
}

TEST_F(ProfilePages, BadNamesAndFormsChangeNothing) {
    struct Case {
        std::string body;
        int status;
        std::string location;
    };
    // "a+b" decodes to "a b" and fails the space rule; "x;y" with an old name sends the error back
    // to that group's edit view; an empty name on a new group is "required"; the bad escape "%zz"
    // answers 400 with no redirect.
    const Case cases[] = {
        {"profile_name=a+b", 302, "/profiles.html?new&error=Rule%20group%20name%20cannot%20contain%20spaces"},
        {"profile_name=x%3By&profile_name_old=Old", 302,
         "/profiles.html?edit&name=Old&error=Rule%20group%20name%20can%20only%20contain%20letters%2C%20numbers%2C%"
         "20underscores%2C%20and%20hyphens"},
        {"profile_name=&profile_name_old=", 302, "/profiles.html?new&error=Rule%20group%20name%20is%20required"},
        {"profile_name=G&rule_include=%zz", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse answer = post(c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Location"), c.location);
    }
    // A JSON body is refused with 400 even when the name is valid.
    EXPECT_EQ(post("profile_name=G", "application/json").status, 400);
    // None of the bad posts stored a group.
    EXPECT_TRUE(stored("SELECT profileID FROM profileState;").empty());
}

// The name "newsletter" begins with "new" only as a value; the view is chosen by the bare key
// "edit".
TEST_F(ProfilePages, ViewsAreChosenByKeysNotByValues) {
    post("profile_name=newsletter&rule_include=" + kRule1);
    WebResponse edit = get("/profiles.html?edit&name=newsletter");
    EXPECT_EQ(edit.status, 200);
    EXPECT_NE(edit.body.find("Edit Rule Group"), std::string::npos);
    EXPECT_EQ(edit.body.find("<strong>Error:</strong>"), std::string::npos);
    // The error parameter is decoded, then HTML-escaped before it is shown.
    EXPECT_NE(get("/profiles.html?new&error=Bad%20%3Cname%3E").body.find("<strong>Error:</strong> Bad &lt;name&gt;"),
              std::string::npos);
    // edit without a name redirects back to the list.
    EXPECT_EQ(get("/profiles.html?edit").header("Location"), "/profiles.html");
    // A bad escape in the name answers 400.
    EXPECT_EQ(get("/profiles.html?edit&name=%zz").status, 400);

    // An unknown name opens an empty group of that name.
    EXPECT_NE(get("/profiles.html?edit&name=Nobody").body.find("value=\"Nobody\""), std::string::npos);

    // delete with no profile_name answers 400 yet still gives the list as Location.
    WebResponse missing = get("/profiles.html?delete=Delete");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.header("Location"), "/profiles.html");
    // Deleting by GET removes the group's rows and sends one delete call to Nx.
    WebResponse deleted = get("/profiles.html?profile_name=newsletter&delete=Delete");
    EXPECT_EQ(deleted.header("Location"), "/profiles.html");
    EXPECT_TRUE(stored("SELECT profileID FROM profileState;").empty());
    EXPECT_EQ(calls, (std::vector<std::string>{"delete newsletter"}));

    WebResponse list = get("/profiles.html");
    EXPECT_NE(list.body.find("No rule groups yet."), std::string::npos);
}

// Arm holds rule 1 (off) and rule 2 (on). applyRuleGroup really enables the group through
// enableProfile, so the fake records the Nx batch it sends.
TEST_F(ProfilePages, ApiActionsApplyAGroupAndTheCallbackToo) {
    post("profile_name=Arm&rule_include=" + kRule1 + "&rule_include=" + kRule2 + "&rule_enable=" + kRule2);
    std::vector<std::string> applied, triggers, timers, origins;
    std::vector<automation::timerRule> queued;
    ApiActions api;
    auto origin = [&](const storage::ActionOrigin& o) { origins.push_back(o.Source + " " + o.Actor); };
    api.applyRuleGroup = [&](std::string_view id, const storage::ActionOrigin& o) {
        applied.emplace_back(id);
        origin(o);
        automation::enableProfile(*db, nx, id);
    };
    api.createRuleGroupTrigger = [&](std::string_view id, const storage::ActionOrigin& o) {
        triggers.emplace_back(id);
        origin(o);
    };
    api.startTimer = [&](std::string_view id, const storage::ActionOrigin& o) {
        timers.push_back(std::string(id) + " " + o.Source);
        return true;
    };
    api.queueTimerEvent = [&](const automation::timerRule& t, const storage::ActionOrigin& o) {
        queued.push_back(t);
        origin(o);
    };
    // GET requests are made as operator "ops"; POST requests carry no operator.
    auto send = [&](const std::string& method, const std::string& target, const std::string& body = "") {
        WebRequest r = makeRequest(method, target);
        r.body = body;
        WebResponse response;
        if (method == "GET")
            handleAPIV1Get(api, response, r, "ops");
        else
            handleAPIV1Post(api, response, r);
        return response;
    };

    // Applying Arm sends one batch with both member rules and redirects to the list.
    EXPECT_EQ(send("GET", "/api/v1/?eventrules&enable&id=Arm").header("Location"), "/profiles.html");
    ASSERT_EQ(nx.batches.size(), 1u);
    EXPECT_EQ(nx.batches[0].size(), 2u);
    // "create" is looked at first.
    EXPECT_EQ(send("GET", "/api/v1/?eventrules&create&enable&id=Arm").header("Location"), "/profiles.html");
    EXPECT_EQ(triggers, (std::vector<std::string>{"Arm"}));
    // An empty id still redirects but runs no action, so only two origins were recorded.
    EXPECT_EQ(send("GET", "/api/v1/?eventrules&enable&id=").header("Location"), "/profiles.html");
    // The actions are told who asked: the operator on the page.
    EXPECT_EQ(origins, (std::vector<std::string>{"page ops", "page ops"}));
    origins.clear();

    struct Callback {
        std::string body;
        std::vector<std::string> applied;
        std::vector<std::string> timers;
    };
    // Only eventRules or timers with a string name_action run an action; extra keys are ignored.
    // An empty body, non-JSON, a non-string name or an unknown module do nothing, yet every
    // callback answers 200 with an empty body.
    const Callback callbacks[] = {
        {R"({"module": "eventRules", "name_action": "Arm"})", {"Arm", "Arm"}, {}},
        {R"({"module": "timers", "name_action": "Porch", "extra": 1})", {"Arm"}, {"Porch button"}},
        {"", {"Arm"}, {}},
        {"not json", {"Arm"}, {}},
        {R"({"module": "eventRules", "name_action": 5})", {"Arm"}, {}},
        {R"({"module": "lists", "name_action": "Arm"})", {"Arm"}, {}},
    };
    for (const auto& c : callbacks) {
        SCOPED_TRACE(c.body);
        // applied is reset to {"Arm"} each round, so each expectation starts with that entry.
        applied.assign({"Arm"});
        timers.clear();
        WebResponse answer = send("POST", "/api/v1/?callback", c.body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(applied, c.applied);
        EXPECT_EQ(timers, c.timers);
    }
    // The first origin comes from the eventRules callback: source "button" and an empty actor.
    EXPECT_EQ(origins.front(), "button ") << "a button press has no operator";
    origins.clear();

    // Timer events: a counter that is not a number is 0; a negative one stays negative.
    send("GET", "/api/v1/?timer&counter=abc&ruleId=Arm_stop&retrigger=true");
    // Without retrigger the queued event has Retrigger false.
    send("GET", "/api/v1/?timer&counter=-5&ruleId=Arm");
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].Counter, 0);
    EXPECT_EQ(queued[0].RuleID, "Arm_stop");
    EXPECT_TRUE(queued[0].Retrigger);
    EXPECT_EQ(queued[1].Counter, -5);
    EXPECT_FALSE(queued[1].Retrigger);
    // Timer events are recorded with source "api" and the requesting operator.
    EXPECT_EQ(origins, (std::vector<std::string>{"api ops", "api ops"}));

    // Actions not available yet answer like a request naming no action.
    WebResponse roster = send("GET", "/api/v1/?userroster&apply&id=R");
    EXPECT_EQ(roster.status, 200);
    EXPECT_EQ(roster.header("Location"), "");
}

}  // namespace
}  // namespace rivo::web
