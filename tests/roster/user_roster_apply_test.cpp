/*
 * Tests user roster logic against a simulated server, reached through the client over a fresh
 * database. World wires the simulator, client and RosterDeps together and collects the
 * recent-action lines and history entries an apply reports. Its writes() drains the simulator's
 * request log, so tests call it once to discard setup traffic before acting and again to read what
 * the apply sent. records() picks log lines by exact message. The tests cover which users are
 * protected or offered, the states an apply sets, partial and total failures, pruning of stale
 * members, and applies that fail before sending anything.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nx/nx_client.h"
#include "nx/sim_client.h"
#include "roster/user_roster_apply.h"
#include "storage/storage_fixture.h"
#include "support/log_capture.h"

namespace rivo::roster {
namespace {

using nlohmann::json;

// Users of the simulator's fixture.
constexpr const char* kOwner = "{99cbc715-539b-4bfe-856f-799b45b69b1e}";       // admin: owner
constexpr const char* kOperator = "{3b8f1c2d-4e5a-4b6c-9d7e-0f1a2b3c4d5e}";    // local, plain
constexpr const char* kManager = "{6d2e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f}";     // local, administrator
constexpr const char* kLdapAdmin = "{c4d5e6f7-0a1b-4c2d-9e3f-5a6b7c8d9e0f}";   // ldap, administrator
constexpr const char* kLdapViewer = "{e1f2a3b4-c5d6-4e7f-8a9b-0c1d2e3f4a5b}";  // ldap, plain
constexpr const char* kCloudAdmin = "{7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d}";  // cloud, administrator
constexpr const char* kGuard = "{0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e}";       // local, plain, disabled
constexpr const char* kVisitor = "{f0e1d2c3-b4a5-4968-8776-655443322110}";     // temporaryLocal

// Builds a stored roster member whose Enabled field is the state the apply should set for that
// user.
UserRosterMember member(std::string id, bool enabled) {
    UserRosterMember m;
    m.UserID = std::move(id);
    m.Enabled = enabled;
    return m;
}

// Percent-encodes the braces of a braced id to match the request paths the simulator logs, e.g.
// "{ab}" becomes "%7Bab%7D"; it expects an id that begins with '{', ends with '}' and is at least
// two characters long.
std::string esc(const std::string& id) { return "%7B" + id.substr(1, id.size() - 2) + "%7D"; }

// The roster code against a running simulator through the real HTTPS client, over a real
// database file.
struct World {
    // The version picks the simulated server's API: the apply test expects "/rest/v2/" paths for
    // "6.0" and "/rest/v4/" for "6.2".
    explicit World(storage::Database& db, const std::string& version = "6.2")
        : sim(version), client(sim.settings, sim.transport), nx(client) {
        // logRecentAction records each report as "who|what|target|ok" or "...|failed", the form
        // the tests compare against w.actions.
        deps = std::make_unique<RosterDeps>(
            RosterDeps{db, nx, sim.settings, [this](auto who, auto what, auto target, bool ok) {
                           actions.push_back(std::string(who) + "|" + std::string(what) + "|" + std::string(target) +
                                             "|" + (ok ? "ok" : "failed"));
                       }});
        // History entries are kept whole so tests can check Source, Actor, Item, Target, Success
        // and FailedIds; origin supplies the source "schedule" and actor "Nightly" that appear in
        // them.
        deps->history = [this](storage::HistoryEntry e) { history.push_back(std::move(e)); };
        deps->origin = {"schedule", "Nightly"};
        // Logs in before any test uses the client.
        sim.logIn();
    }

    // Whether each simulated user is enabled, by name.
    std::map<std::string, bool> enabled() {
        std::map<std::string, bool> out;
        // A user without "isEnabled" counts as enabled; users are keyed by name, so two users with
        // the same name would share one entry.
        for (const auto& u : sim.sim.users()) out[u.value("name", "")] = u.value("isEnabled", true);
        return out;
    }

    // The user writes the simulator received since the last look, "PATCH <path> <status>".
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        // Everything that is not a GET or POST counts as a write, so PATCH and DELETE requests are
        // both kept.
        for (auto& r : sim.seen())
            if (!r.starts_with("GET ") && !r.starts_with("POST ")) out.push_back(r);
        return out;
    }

    nx::SimClient sim;
    nx::httpNxClient client;
    NxClientRosterNx nx;
    std::vector<std::string> actions;
    std::vector<storage::HistoryEntry> history;
    std::unique_ptr<RosterDeps> deps;
};

// Lines of `log` whose message is exactly `msg`.
std::vector<std::string> records(const testing::LogCapture& log, const std::string& msg) {
    std::vector<std::string> out;
    // A one-word message is matched as "msg=foo " (the trailing space stops "msg=foobar" from
    // matching), and a message with spaces as msg="a b" with its closing quote.
    const std::string key = msg.find(' ') == std::string::npos ? "msg=" + msg + " " : "msg=\"" + msg + "\"";
    for (const auto& line : log.lines())
        if (line.find(key) != std::string::npos) out.push_back(line);
    return out;
}

// The fixture supplies `db`, a fresh database for each test.
class UserRosterOnServer : public testing::FreshDatabase {};

TEST_F(UserRosterOnServer, ProtectedUsersAndEligibleUsers) {
    World w(*db);
    struct Case {
        const char* id;
        const char* own;  // the account the program logs in with
        bool protectedUser;
    };
    // " OPERATOR\t" is expected to match the user "operator", so the own-account comparison
    // ignores case and surrounding whitespace; "operator2" and "ldap" do not match and give no
    // protection. The owner stays protected whatever account is set.
    const Case cases[] = {
        {kOwner, "", true},
        {kManager, "", true},
        {kLdapAdmin, "", true},
        {kCloudAdmin, "", true},
        {kOperator, "", false},
        {kLdapViewer, "", false},
        {kGuard, "", false},
        {kOperator, " OPERATOR\t", true},
        {kOperator, "operator2", false},
        {kLdapViewer, "ldap", false},
        {kOwner, "operator", true},
    };
    auto users = w.client.ListUsers();
    ASSERT_TRUE(users) << users.error().message();
    // live.at throws if a fixture id is missing from the listed users.
    const LiveUsers live = liveUsersByID(*users);
    AdminLookup admins(w.nx);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " own=" + c.own);
        EXPECT_EQ(isProtectedUser(admins, c.own, live.at(c.id)), c.protectedUser);
    }

    // The setting "Username" is the program's own account; the member picker offers eligible
    // users that are not protected, in the server's order.
    auto names = [](const std::vector<nx::User>& list) {
        std::vector<std::string> out;
        for (const auto& u : list) out.push_back(u.Name);
        return out;
    };
    // The added plain cloud user is offered last, after the listed users. The owner, the
    // administrators and the temporaryLocal visitor are left out, while the disabled guard is
    // still offered.
    ASSERT_EQ(w.sim.sim.control("POST", "users", json{{"name", "night.cloud"}, {"type", "cloud"}}).first, 200);
    auto eligible = listEligibleUserRosterUsers(*w.deps);
    ASSERT_TRUE(eligible) << eligible.error().message();
    EXPECT_EQ(names(*eligible), (std::vector<std::string>{"operator", "ldap.viewer", "guard", "night.cloud"}));

    // When the administrator test fails, nobody it was asked about is offered or may be disabled,
    // and the log says why without the answer's text.
    testing::LogCapture log;
    // The fault keeps failing the permissions request across many calls here, as the nine warnings
    // below show.
    w.sim.sim.injectFault(
        json{{"endpoint", "rest/v4/users"}, {"query", "permissions=*"}, {"status", 503}, {"times", 0}});
    eligible = listEligibleUserRosterUsers(*w.deps);
    ASSERT_TRUE(eligible) << eligible.error().message();
    // Every candidate needs an administrator test, every test fails, and each one is treated as
    // protected, so the list is empty but not an error.
    EXPECT_TRUE(eligible->empty()) << ::testing::PrintToString(names(*eligible));
    AdminLookup failing(w.nx);
    EXPECT_TRUE(isProtectedUser(failing, "", live.at(kOperator)));
    // Unknown marks a failed test, which isProtectedUser reports as protected; the owner is
    // Protected with no test at all and adds no warning.
    EXPECT_EQ(userProtection(failing, "", live.at(kOperator)), Protection::Unknown);
    EXPECT_EQ(userProtection(failing, "", live.at(kOwner)), Protection::Protected);
    auto warned = records(log, "User Roster: admin check failed, user treated as protected");
    // Seven users of eligible types besides the owner (who needs no test), then two direct tests.
    ASSERT_EQ(warned.size(), 9u);
    EXPECT_NE(warned[0].find("level=WARN"), std::string::npos);
    EXPECT_NE(warned[0].find(std::string("userID=") + kOperator), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("name=operator"), std::string::npos) << warned[0];
    // The error gives only the status, never the response body.
    EXPECT_NE(warned[0].find("err=\"admin check: status 503\""), std::string::npos) << warned[0];

    // A failing user list is an error, not an empty list.
    w.sim.sim.injectFault(json{{"endpoint", "rest/v4/users"}, {"query", "_keepDefault*"}, {"status", 500}});
    auto failed = listEligibleUserRosterUsers(*w.deps);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "list users: empty response");
}

TEST_F(UserRosterOnServer, ApplySetsWantedStatesAndNeverDisablesProtectedUsers) {
    // Both API versions run against the same database; createUserRoster with an existing id
    // replaces that roster's members.
    for (const char* version : {"6.0", "6.2"}) {
        SCOPED_TRACE(version);
        World w(*db, version);
        const std::string users = std::string("/rest/") + (std::string(version) == "6.0" ? "v2" : "v4") + "/users/";
        // The program's own account is protected even when it is no administrator, and a roster
        // whose members are all protected users wanting "disabled" sends nothing and succeeds.
        w.sim.settings.createSetting("Username", "OPERATOR");
        w.sim.settings.createSetting("Password", testing::NxSim::kUserPassword);
        ASSERT_TRUE(createUserRoster(
            *db, {"night", {member(kOperator, false), member(kOwner, false), member(kManager, false)}}));
        // Drains setup requests so the next check sees only the apply's writes.
        w.writes();
        EXPECT_EQ(applyUserRoster(*w.deps, "night").Outcome, "all-ok");
        EXPECT_TRUE(w.writes().empty());
        EXPECT_TRUE(w.enabled()["operator"]);
        // With administrator credentials back, the operator is no longer the program's own account
        // and can be disabled.
        w.sim.settings.createSetting("Username", testing::NxSim::kAdminUser);
        w.sim.settings.createSetting("Password", testing::NxSim::kAdminPassword);

        ASSERT_TRUE(createUserRoster(
            *db, {"night",
                  {member(kOperator, false), member(kGuard, true), member(kManager, false), member(kOwner, false),
                   member(kLdapViewer, false), member(kCloudAdmin, false), member(kLdapAdmin, true)}}));
        w.writes();
        testing::LogCapture log;
        nx::RuleApplyResult result = applyUserRoster(*w.deps, "night");
        EXPECT_EQ(result.Outcome, "all-ok");
        EXPECT_TRUE(result.FailedIDs.empty());
        // Member order is user id order; enabling a protected user is not prevented.
        EXPECT_EQ(w.writes(),
                  (std::vector<std::string>{
                      "PATCH " + users + esc(kGuard) + " 200", "PATCH " + users + esc(kOperator) + " 200",
                      "PATCH " + users + esc(kLdapAdmin) + " 200", "PATCH " + users + esc(kLdapViewer) + " 200"}));
        auto enabled = w.enabled();
        EXPECT_FALSE(enabled["operator"]);
        EXPECT_TRUE(enabled["guard"]);
        EXPECT_FALSE(enabled["ldap.viewer"]);
        for (const char* name : {"admin", "manager", "cloud.owner@example.com", "ldap.admin"})
            EXPECT_TRUE(enabled[name]) << name;
        auto skipped = records(log, "User Roster apply: skip Protected User disable");
        // The three skips are the manager, cloud admin and owner; the manager comes first because
        // its id sorts lowest of them.
        ASSERT_EQ(skipped.size(), 3u);
        EXPECT_NE(skipped[0].find("level=DEBUG"), std::string::npos);
        EXPECT_NE(skipped[0].find("rosterID=night userID=" + std::string(kManager) + " name=manager"),
                  std::string::npos)
            << skipped[0];
        EXPECT_TRUE(records(log, "User Roster apply incomplete").empty());
        // One "ok" action for each of this iteration's two applies; the World is new on each pass,
        // so earlier passes add none.
        EXPECT_EQ(w.actions,
                  (std::vector<std::string>{"night|Apply User Roster|night|ok", "night|Apply User Roster|night|ok"}));
        // Leaves the stored roster empty at the end of each pass.
        ASSERT_TRUE(createUserRoster(*db, {"night", {}}));
    }
}

TEST_F(UserRosterOnServer, MemberFailuresGivePartialOrAllFailWithTheirIds) {
    World w(*db);
    ASSERT_TRUE(
        createUserRoster(*db, {"night", {member(kOperator, false), member(kGuard, true), member(kLdapViewer, false)}}));
    struct Case {
        const char* name;
        std::vector<std::string> refused;  // users whose PATCH the server refuses
        const char* outcome;
        std::vector<std::string> failed;
        const char* byName;  // the error of applyUserRosterByName, empty for success
    };
    // Failed ids come back in id order (guard, operator, ldap viewer), not in the order the faults
    // were injected.
    const Case cases[] = {
        {"none", {}, "all-ok", {}, ""},
        {"one",
         {kOperator},
         "partial",
         {kOperator},
         "apply user roster \"night\": partial (failed: {3b8f1c2d-4e5a-4b6c-9d7e-0f1a2b3c4d5e})"},
        {"all",
         {kOperator, kGuard, kLdapViewer},
         "all-fail",
         {kGuard, kOperator, kLdapViewer},
         "apply user roster \"night\": all-fail (failed: {0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e},"
         "{3b8f1c2d-4e5a-4b6c-9d7e-0f1a2b3c4d5e},{e1f2a3b4-c5d6-4e7f-8a9b-0c1d2e3f4a5b})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's faults so only this case's refusals apply.
        w.sim.sim.clearFaults();
        for (const auto& id : c.refused)
            w.sim.sim.injectFault(
                json{{"endpoint", "rest/v4/users/" + id}, {"method", "PATCH"}, {"status", 500}, {"times", 0}});
        // Clears the recorders so the checks below see only this case's apply.
        w.actions.clear();
        w.history.clear();
        testing::LogCapture log;
        nx::RuleApplyResult result = applyUserRoster(*w.deps, "night");
        // The lasting history has who asked and what did not take.
        ASSERT_EQ(w.history.size(), 1u);
        EXPECT_EQ(w.history[0].Source + "|" + w.history[0].Actor + "|" + w.history[0].Item + "|" + w.history[0].Target,
                  "schedule|Nightly|user roster|night");
        EXPECT_EQ(w.history[0].Success, c.failed.empty());
        EXPECT_EQ(w.history[0].FailedIds, c.failed);
        EXPECT_EQ(result.Outcome, c.outcome);
        EXPECT_EQ(result.FailedIDs, c.failed);
        // Every member is tried once, whatever failed before it.
        EXPECT_EQ(w.writes().size(), 3u);
        auto memberFailed = records(log, "User Roster apply: member update failed");
        ASSERT_EQ(memberFailed.size(), c.failed.size());
        for (size_t i = 0; i < c.failed.size(); ++i) {
            // The member error carries the HTTP status and the empty response body.
            EXPECT_NE(memberFailed[i].find("level=WARN msg=\"User Roster apply: member update failed\" rosterID=night "
                                           "userID=" +
                                           c.failed[i] + " err=\"set user enabled status=500 body=\""),
                      std::string::npos)
                << memberFailed[i];
        }
        auto incomplete = records(log, "User Roster apply incomplete");
        if (c.failed.empty()) {
            EXPECT_TRUE(incomplete.empty());
        } else {
            ASSERT_EQ(incomplete.size(), 1u);
            std::string ids;
            // Joins the expected ids with commas and no spaces, e.g. "a,b".
            for (const auto& id : c.failed) ids += (ids.empty() ? "" : ",") + id;
            EXPECT_NE(incomplete[0].find(std::string("rosterID=night outcome=") + c.outcome + " failedUserIDs=" + ids),
                      std::string::npos)
                << incomplete[0];
        }
        EXPECT_EQ(w.actions, std::vector<std::string>{std::string("night|Apply User Roster|night|") +
                                                      (c.failed.empty() ? "ok" : "failed")});
        // The faults are still in place, so the by-name apply gets the same outcome. A failure
        // becomes an error naming the roster, the outcome and the failed ids; success gives no
        // error.
        Status byName = applyUserRosterByName(*w.deps, "night");
        EXPECT_EQ(byName ? std::string() : byName.error().message(), c.byName);
        // Drains the by-name apply's writes so the next case counts only its own.
        w.writes();
    }
}

// Members whose user is gone or no longer of an eligible type leave the stored roster for good
// and do not count as failed; protected members stay stored.
TEST_F(UserRosterOnServer, VanishedAndIneligibleMembersArePrunedNotFailed) {
    World w(*db);
    // Adds two users with fixed ids, so they can be stored as members and then removed or changed.
    auto [status, added] = w.sim.sim.control(
        "POST", "users",
        json::array({{{"name", "leaver"}, {"id", "{00000000-0000-4000-8000-000000000001}"}, {"type", "local"}},
                     {{"name", "shifter"}, {"id", "{00000000-0000-4000-8000-000000000002}"}, {"type", "ldap"}}}));
    ASSERT_EQ(status, 200) << added.dump();
    const std::string leaver = "{00000000-0000-4000-8000-000000000001}";
    const std::string shifter = "{00000000-0000-4000-8000-000000000002}";
    ASSERT_TRUE(createUserRoster(
        *db, {"night",
              {member(leaver, false), member(shifter, false), member(kVisitor, false),
               member("{00000000-0000-4000-8000-00000000dead}", true), member(kOwner, false), member(kGuard, true)}}));
    // The leaver is deleted through the server API, so the apply no longer finds it.
    ASSERT_EQ(w.sim.sim.call("DELETE", "rest/v4/users/" + leaver, "", w.sim.sim.login()).status, 204);
    // Changing the type to temporaryLocal makes the shifter ineligible, like the visitor.
    ASSERT_EQ(w.sim.sim.control("PATCH", "users/" + shifter, json{{"type", "temporaryLocal"}}).first, 200);
    w.writes();

    nx::RuleApplyResult result = applyUserRoster(*w.deps, "night");
    EXPECT_EQ(result.Outcome, "all-ok");
    EXPECT_TRUE(result.FailedIDs.empty());
    // Only the guard needs a write; the owner is protected and wanted disabled, so it is skipped
    // but stays stored.
    EXPECT_EQ(w.writes(), std::vector<std::string>{"PATCH /rest/v4/users/" + esc(kGuard) + " 200"});
    std::vector<std::string> kept;
    for (const auto& m : getUserRosterMembers(*db, "night")) kept.push_back(m.UserID);
    // The kept members come back in id order: guard before owner.
    EXPECT_EQ(kept, (std::vector<std::string>{kGuard, kOwner}));

    // Preparing alone prunes the same way and hands back what is left.
    ASSERT_TRUE(createUserRoster(*db, {"night", {member(kVisitor, true), member(kOperator, false)}}));
    // The visitor is pruned here too, only the operator is returned, and no write is sent.
    auto prepared = prepareUserRoster(*w.deps, "night");
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->RosterId, "night");
    ASSERT_EQ(prepared->Members.size(), 1u);
    EXPECT_EQ(prepared->Members[0].UserID, kOperator);
    EXPECT_TRUE(w.writes().empty());
}

// A wrapper whose user list answers `answer` from its `failFrom`-th call on.
struct FailingList final : RosterNx {
    // The wrapper counts ListUsers calls from 1, so failFrom 1 fails the first call and 2 lets the
    // first pass. Every other call is forwarded to `inner` unchanged.
    FailingList(RosterNx& inner, int failFrom, Result<std::vector<nx::User>> answer)
        : inner(inner), failFrom(failFrom), answer(std::move(answer)) {}
    Status RefreshSession() override { return inner.RefreshSession(); }
    Result<std::vector<nx::User>> ListUsers() override {
        // Counts this call and, once the count reaches failFrom, returns the canned answer instead
        // of calling the real list.
        if (++calls >= failFrom) return answer;
        return inner.ListUsers();
    }
    Result<std::vector<std::string>> AdminNames() override { return inner.AdminNames(); }
    Status SetUserEnabled(std::string_view userID, bool enabled) override {
        return inner.SetUserEnabled(userID, enabled);
    }
    RosterNx& inner;
    int failFrom;
    Result<std::vector<nx::User>> answer;
    int calls = 0;
};

// An apply that cannot start fails as a whole, sends nothing and keeps every stored member,
// even one whose user the server no longer lists.
TEST_F(UserRosterOnServer, AnApplyThatCannotStartChangesNothing) {
    const std::string gone = "{00000000-0000-4000-8000-00000000dead}";
    struct Case {
        const char* name;
        const char* roster;
        std::function<void(World&)> breakIt;
        // The membersLeft column is 2 when the apply stops before pruning and 1 when a good first
        // list has already pruned the vanished member.
        int failListFrom;  // 0: the real user list
        bool listEmpty;    // the failing list answers an empty list instead of an error
        const char* msg;
        const char* err;  // the whole error text, or its start when `errStart`
        bool errStart;
        size_t membersLeft;  // a good first list prunes the vanished member before the second fails
    };
    const Case cases[] = {
        {"session", "night", [](World& w) { w.sim.settings.createSetting("Password", "wrong"); }, 0, false,
         "User Roster apply: bearer refresh failed", "bearer refresh failed", false, 2},
        {"first list", "night",
         [](World& w) {
             w.sim.sim.injectFault(
                 json{{"endpoint", "rest/v4/users"}, {"query", "_keepDefault*"}, {"type", "garbage"}});
         },
         0, false, "User Roster apply: prepare failed", "list users: ", true, 2},
        {"no roster", "nope", [](World&) {}, 0, false, "User Roster apply: prepare failed",
         "user roster \"nope\" not found", false, 2},
        {"empty list", "night", [](World&) {}, 1, true, "User Roster apply: prepare failed",
         "list users: no users listed", false, 2},
        {"second list", "night", [](World&) {}, 2, false, "User Roster apply: list users failed",
         "list users: empty response", false, 1},
        {"second list empty", "night", [](World&) {}, 2, true, "User Roster apply: list users failed",
         "list users: no users listed", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w(*db);
        ASSERT_TRUE(createUserRoster(*db, {"night", {member(gone, true), member(kOperator, false)}}));
        c.breakIt(w);
        // A failListFrom of 0 becomes 1000, which no case reaches, so the real list is used.
        FailingList failing(w.nx, c.failListFrom ? c.failListFrom : 1000,
                            c.listEmpty ? Result<std::vector<nx::User>>(std::vector<nx::User>{})
                                        : Result<std::vector<nx::User>>(Error("list users: empty response")));
        // These deps set no history sink or origin and read users through the failing wrapper, but
        // reuse World's action recorder.
        RosterDeps deps{*db, failing, w.sim.settings, w.deps->logRecentAction};
        w.writes();
        testing::LogCapture log;
        nx::RuleApplyResult result = applyUserRoster(deps, c.roster);
        EXPECT_EQ(result.Outcome, "all-fail");
        // When the apply cannot start, FailedIDs holds the roster id itself, not member ids.
        EXPECT_EQ(result.FailedIDs, std::vector<std::string>{c.roster});
        EXPECT_TRUE(w.writes().empty());
        EXPECT_TRUE(w.enabled()["operator"]);
        EXPECT_EQ(getUserRosterMembers(*db, "night").size(), c.membersLeft);
        auto warned = records(log, c.msg);
        ASSERT_EQ(warned.size(), 1u) << log.all();
        std::string want = std::string("level=WARN msg=") + log::formatValue(c.msg) + " rosterID=" + c.roster +
                           " err=" + log::formatValue(c.err);
        // Drops the last character of the formatted error, so the message only has to start with
        // the expected text and the real error may continue.
        if (c.errStart) want.pop_back();
        EXPECT_NE(warned[0].find(want), std::string::npos) << warned[0];
        EXPECT_EQ(w.actions,
                  std::vector<std::string>{std::string(c.roster) + "|Apply User Roster|" + c.roster + "|failed"});
        // The by-name apply fails the same way and names the roster as the failed id.
        Status byName = applyUserRosterByName(deps, c.roster);
        ASSERT_FALSE(byName);
        EXPECT_EQ(byName.error().message(),
                  std::string("apply user roster \"") + c.roster + "\": all-fail (failed: " + c.roster + ")");
    }
}

// A member to be disabled whose administrator test fails stays enabled; the apply says it failed.
TEST_F(UserRosterOnServer, AdminTestFailureKeepsTheUserEnabledAndFailsTheApply) {
    World w(*db);
    ASSERT_TRUE(createUserRoster(*db, {"night", {member(kOperator, false), member(kGuard, true)}}));
    // The dropped permissions request makes each administrator test fail with "no answer".
    w.sim.sim.injectFault(
        json{{"endpoint", "rest/v4/users"}, {"query", "permissions=*"}, {"type", "drop"}, {"times", 0}});
    w.writes();
    testing::LogCapture log;
    nx::RuleApplyResult result = applyUserRoster(*w.deps, "night");
    // Only the operator, wanted disabled, needs an administrator test. The guard, wanted enabled,
    // needs none and is still written, so the apply is partial and not all-fail.
    EXPECT_EQ(result.Outcome, "partial");
    EXPECT_EQ(result.FailedIDs, std::vector<std::string>{kOperator});
    EXPECT_EQ(w.writes(), std::vector<std::string>{"PATCH /rest/v4/users/" + esc(kGuard) + " 200"});
    EXPECT_TRUE(w.enabled()["operator"]);
    EXPECT_TRUE(w.enabled()["guard"]);
    // A single warning confirms that only the disable asked for an administrator test.
    auto warned = records(log, "User Roster: admin check failed, user treated as protected");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(std::string("userID=") + kOperator + " name=operator err=\"admin check: no answer\""),
              std::string::npos)
        << warned[0];
    EXPECT_EQ(records(log, "User Roster apply incomplete").size(), 1u);
    EXPECT_EQ(w.actions, std::vector<std::string>{"night|Apply User Roster|night|failed"});
}

}  // namespace
}  // namespace rivo::roster
