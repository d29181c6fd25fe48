/*
 * Exercises rule groups (profiles) against a fresh database whose rule mirror holds four rules,
 * covering saving, listing, looking up, renaming, deleting and applying them. The RuleGroups
 * fixture seeds the mirror and a recording Nx client. Each test drives the profile functions and
 * then checks the stored rows through SQL, the members as getProfileRules joins them with the
 * mirror, the Nx calls and refreshes, and captured log lines. RuleGroupCascades adds two saved
 * groups plus timer links and schedule targets that name them, so renames and deletes can be
 * checked for what they rewrite and what they leave alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "automation/profile_enable.h"
#include "automation/profile_orchestrator.h"
#include "automation/profile_store.h"
#include "nx/rule_mirror.h"
#include "storage/storage_fixture.h"
#include "support/log_capture.h"
#include "support/recording_nx.h"

namespace rivo::automation {
namespace {

using testing::columnOf;

// Builds a mirror row; only its ID, comment and enabled flag matter to these tests.
nx::UnifiedEventRule mirrored(std::string id, std::string comment, bool enabled = true) {
    nx::UnifiedEventRule u;
    u.ID = std::move(id);
    u.Comment = std::move(comment);
    u.Enabled = enabled;
    return u;
}

// Builds a group member: include becomes RivoActivated, meaning the rule belongs to the group, and
// state becomes RivoEnabled, the state the group sends for it.
nx::EventRulesJson member(std::string id, bool include, bool state) {
    nx::EventRulesJson r;
    r.ID = std::move(id);
    r.RivoActivated = include;
    r.RivoEnabled = state;
    return r;
}

class RuleGroups : public testing::FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        // ProfileDeps can only be built after the base SetUp has opened the database, which is why
        // it is held in an optional.
        deps.emplace(ProfileDeps{*db, nx});
        // The IDs come in mixed spellings, and the expectations below show them back as lowercase
        // without braces; bbbb-2 is the one disabled mirror row and is listed as "disabled".
        nx::createDbRulesFromUnified(*db,
                                     {mirrored("{AAAA-1}", "beta 'door'"), mirrored("bbbb-2", "Alpha 100%", false),
                                      mirrored("cccc-3", "gamma"), mirrored("dddd-4", "Ünïcode")},
                                     "hw");
    }

    // Flattens each member into "id comment in|out on|off [disabled]" so a whole group compares in
    // one assertion. The order is that of getProfileRules, which in these expectations follows the
    // comments (Alpha, beta, gamma, Ünïcode) rather than the IDs.
    std::vector<std::string> members(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& r : getProfileRules(*db, name))
            out.push_back(r.ID + " " + r.Comment + (r.RivoActivated ? " in" : " out") +
                          (r.RivoEnabled ? " on" : " off") + (r.Disabled ? " disabled" : ""));
        return out;
    }

    std::vector<std::string> rows(storage::Sql sql) { return columnOf(*db, sql); }

    testing::RecordingNx nx;
    // Alias of the recording client's call list, so tests can assert that no Nx call was made.
    std::vector<std::string>& calls = nx.calls;
    std::optional<ProfileDeps> deps;
};

// The six members use odd spellings: padded, braced and uppercase; excluded; an empty ID; bare
// braces; and plain uppercase. Only included members with a non-empty canonical ID are stored, so
// three rows remain, each under its lowercase brace-free ID.
TEST_F(RuleGroups, SaveKeepsMembersOnlyUnderCanonicalIds) {
    Profile p;
    p.ProfileId = "Night-1";
    p.Enable = 1;
    p.Rules = {member(" {AAAA-1} ", true, true), member("bbbb-2", true, false), member("cccc-3", false, true),
               member("", true, true),           member("{}", true, true),      member("DDDD-4", true, true)};
    testing::LogCapture logs;
    // Saving without an old name is a plain create, so it must neither call Nx nor refresh it.
    createProfile(*deps, p);
    // Both "" and "{}" are dropped from the rows; the log line checked here is the one for the
    // empty ID.
    EXPECT_TRUE(logs.contains("msg=\"Skipping profile rule link with empty ID\" profileId=Night-1")) << logs.all();
    EXPECT_EQ(rows("SELECT profileName || '|' || profileID || '|' || enabled FROM profileState;"),
              std::vector<std::string>{"Night-1|Night-1|1"});
    EXPECT_EQ(rows("SELECT ruleID || '|' || activate || '|' || enable FROM profile ORDER BY ruleID;"),
              (std::vector<std::string>{"aaaa-1|1|1", "bbbb-2|1|0", "dddd-4|1|1"}));
    // bbbb-2 keeps its stored state off and is marked disabled because its mirror row is.
    EXPECT_EQ(members("Night-1"), (std::vector<std::string>{"bbbb-2 Alpha 100% in off disabled",
                                                            "aaaa-1 beta 'door' in on", "dddd-4 Ünïcode in on"}));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(nx.refreshes, 0);
}

TEST_F(RuleGroups, MembersMatchAnySpellingAndVanishWithTheirMirrorRow) {
    // Rows written straight into the tables bypass canonicalisation: a padded, braced, uppercase
    // ID, the text 'true' instead of 1, and a rule the mirror does not hold.
    testing::execOrFail(*db,
                        "INSERT INTO profileState (profileName, profileID, enabled) VALUES ('g', 'g', 0);"
                        "INSERT INTO profile (profileID, ruleID, activate, enable) VALUES "
                        "('g', ' {CCCC-3} ', 'true', 'true'), ('g', 'gone-9', 1, 1), ('g', 'aaaa-1', 1, 0);");
    // The padded ID still joins cccc-3, the text 'true' flags read as out and off, and gone-9
    // drops out of the listing because it has no mirror row.
    EXPECT_EQ(members("g"), (std::vector<std::string>{"aaaa-1 beta 'door' in off", "cccc-3 gamma out off"}));

    std::vector<nx::EventRulesJson> rules{member("{AAAA-1}", true, true), member("cccc-3", true, true)};
    struct Case {
        const char* id;
        bool found;
        int index;
    };
    // ContainsRuleset answers (found, index into rules), comparing both sides in canonical form; a
    // miss and the empty ID both give (false, -1).
    const Case cases[] = {
        {"aaaa-1", true, 0}, {" {CCCC-3}", true, 1}, {"{AAAA-1}", true, 0}, {"zz", false, -1}, {"", false, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ContainsRuleset(rules, c.id), std::make_pair(c.found, c.index));
    }
}

TEST_F(RuleGroups, ListsAndLookups) {
    Profile empty;
    empty.ProfileId = "zeta";
    // zeta is saved with no members, while Alpha and beta_2 get one each.
    createProfile(*deps, empty);
    Profile a;
    a.ProfileId = "Alpha";
    a.Rules = {member("cccc-3", true, true)};
    createProfile(*deps, a);
    Profile b;
    b.ProfileId = "beta_2";
    b.Rules = {member("aaaa-1", true, false)};
    createProfile(*deps, b);

    std::vector<std::string> names;
    for (const auto& p : getProfiles(*db)) names.push_back(p.ProfileId + ":" + std::to_string(p.Rules.size()));
    // Groups are listed by name with their member counts.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha:1", "beta_2:1", "zeta:0"}));

    std::vector<std::string> timers;
    // Only groups with members are offered to timers; Start and Stop are both 0, so each line ends
    // in "00".
    for (const auto& t : getProfilesForTimers(*db))
        timers.push_back(t.ID + "|" + t.RuleGroup + "|" + std::to_string(t.Start) + std::to_string(t.Stop));
    EXPECT_EQ(timers, (std::vector<std::string>{"Alpha|Alpha|00", "beta_2|beta_2|00"}));

    // An unknown name yields an empty group carrying that name rather than an error.
    Profile unknown = getProfile(*db, "never-saved");
    EXPECT_EQ(unknown.ProfileId, "never-saved");
    EXPECT_TRUE(unknown.Rules.empty());
    EXPECT_EQ(getProfile(*db, "alpha").Rules.size(), 0u) << "names compare exactly";
    EXPECT_EQ(getProfile(*db, "Alpha").Rules.size(), 1u);
}

class RuleGroupCascades : public RuleGroups {
protected:
    // Seeds Old and Other plus references to them. The timer named Old and the schedule target of
    // type timer with ID Old share the group's name on purpose, so a rename or delete that wrongly
    // rewrote or removed them would show.
    void SetUp() override {
        RuleGroups::SetUp();
        Profile p;
        p.ProfileId = "Old";
        p.Rules = {member("aaaa-1", true, true)};
        createProfile(*deps, p);
        Profile other;
        other.ProfileId = "Other";
        other.Rules = {member("cccc-3", true, false)};
        createProfile(*deps, other);
        testing::execOrFail(*db,
                            "INSERT INTO timerRuleGroup (timerId, ruleGroup, start, stop) VALUES "
                            "('T1', 'Old', 1, 0), ('T2', 'Other', 0, 1), ('Old', 'Other', 1, 1);"
                            "INSERT INTO scheduleTarget (scheduleId, targetType, targetId) VALUES "
                            "('S1', 'rulegroup', 'Old'), ('S1', 'timer', 'Old'), ('S2', 'rulegroup', 'Other');");
    }

    // Ordered by row ID, so rows rewritten in place keep their position in the expected lists.
    std::vector<std::string> links() {
        return rows("SELECT timerId || '>' || ruleGroup FROM timerRuleGroup ORDER BY ID;");
    }
    std::vector<std::string> targets() {
        return rows("SELECT scheduleId || ':' || targetType || ':' || targetId FROM scheduleTarget ORDER BY ID;");
    }
};

TEST_F(RuleGroupCascades, SaveUnderTheSameNameTouchesOnlyThatGroup) {
    Profile p;
    p.ProfileId = "Old";
    p.Rules = {member("bbbb-2", true, true)};
    // Passing the group's own name as the old name only replaces Old's members; Other, the timer
    // links and Nx are untouched.
    createProfile(*deps, p, "Old");
    EXPECT_EQ(members("Old"), std::vector<std::string>{"bbbb-2 Alpha 100% in on disabled"});
    EXPECT_EQ(members("Other"), std::vector<std::string>{"cccc-3 gamma in off"});
    EXPECT_EQ(links(), (std::vector<std::string>{"T1>Old", "T2>Other", "Old>Other"}));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(nx.refreshes, 0);
}

TEST_F(RuleGroupCascades, RenameMovesEveryReference) {
    Profile p;
    p.ProfileId = "New";
    p.Rules = {member("aaaa-1", true, false)};
    testing::LogCapture logs;
    // Renaming Old to New moves its members and state row, and rewrites ruleGroup in T1 and the
    // rulegroup target of S1. It leaves alone the timer named Old and the timer target; Nx gets
    // one rename call and one refresh.
    createProfile(*deps, p, "Old");
    EXPECT_TRUE(members("Old").empty());
    EXPECT_EQ(members("New"), std::vector<std::string>{"aaaa-1 beta 'door' in off"});
    EXPECT_EQ(rows("SELECT profileID FROM profileState ORDER BY profileID;"),
              (std::vector<std::string>{"New", "Other"}));
    EXPECT_EQ(links(), (std::vector<std::string>{"T1>New", "T2>Other", "Old>Other"}));
    EXPECT_EQ(targets(), (std::vector<std::string>{"S1:rulegroup:New", "S1:timer:Old", "S2:rulegroup:Other"}));
    EXPECT_EQ(calls, std::vector<std::string>{"rename Old New eventRules"});
    EXPECT_EQ(nx.refreshes, 1);
    EXPECT_TRUE(logs.contains("msg=\"Rule Group rename operation\" oldProfileId=Old newProfileId=New"));
    EXPECT_TRUE(logs.contains("msg=\"Updated timer rule groups for renamed rule group\" oldProfileId=Old"));
}

TEST_F(RuleGroupCascades, RenameOntoAnExistingNameReplacesItsMembers) {
    Profile p;
    p.ProfileId = "Other";
    p.Rules = {member("dddd-4", true, true)};
    // Renaming onto Other drops Other's cccc-3 and keeps a single state row under Other.
    createProfile(*deps, p, "Old");
    EXPECT_EQ(members("Other"), std::vector<std::string>{"dddd-4 Ünïcode in on"});
    EXPECT_EQ(rows("SELECT profileID FROM profileState;"), std::vector<std::string>{"Other"});
}

TEST_F(RuleGroupCascades, DeleteRemovesEveryReference) {
    // Delete removes the members, the state row, T1's link and S1's rulegroup target. It keeps the
    // same-named timer and the timer target, and sends one delete to Nx.
    deleteProfile(*deps, "Old");
    EXPECT_TRUE(members("Old").empty());
    EXPECT_EQ(rows("SELECT profileID FROM profileState;"), std::vector<std::string>{"Other"});
    EXPECT_EQ(links(), (std::vector<std::string>{"T2>Other", "Old>Other"}));
    EXPECT_EQ(targets(), (std::vector<std::string>{"S1:timer:Old", "S2:rulegroup:Other"}));
    EXPECT_EQ(calls, std::vector<std::string>{"delete Old"});
}

TEST_F(RuleGroupCascades, FailingCascadesAreLoggedAndTheGroupStillGoes) {
    // With both reference tables dropped, every cascade fails. The failures are logged at ERROR
    // while the rename and the delete of members still complete.
    testing::execOrFail(*db, "DROP TABLE timerRuleGroup; DROP TABLE scheduleTarget;");
    testing::LogCapture logs;
    Profile p;
    p.ProfileId = "New";
    p.Rules = {member("aaaa-1", true, true)};
    createProfile(*deps, p, "Old");
    EXPECT_EQ(members("New").size(), 1u);
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Error rewriting schedule target ids\"")) << logs.all();
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Error updating timer rule groups for renamed rule group\""));

    deleteProfile(*deps, "New");
    EXPECT_TRUE(members("New").empty());
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Error deleting schedule targets for rule group\""));
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Error deleting timer rule groups for rule group\""));
}

TEST_F(RuleGroups, ApplySendsMembersWithTheirStoredStates) {
    Profile p;
    p.ProfileId = "Arm";
    // cccc-3 is excluded, so the batch holds only the two included members.
    p.Rules = {member("{AAAA-1}", true, false), member("bbbb-2", true, true), member("cccc-3", false, false)};
    createProfile(*deps, p);

    auto result = enableProfile(*db, nx, "Arm");
    EXPECT_TRUE(result.AllOK());
    ASSERT_EQ(nx.batches.size(), 1u);
    std::vector<std::string> sent;
    for (const auto& u : nx.batches[0]) sent.push_back(u.RuleID + (u.Enabled ? " on" : " off"));
    // Each update carries the member's stored state, not the mirror's, and the order follows the
    // comments, Alpha before beta.
    EXPECT_EQ(sent, (std::vector<std::string>{"bbbb-2 on", "aaaa-1 off"}));

    testing::LogCapture logs;
    // The stub makes Nx report a partial result; the outcome is passed through and the failed IDs
    // are logged comma-joined.
    nx.answer = {"partial", {"aaaa-1", "bbbb-2"}};
    EXPECT_EQ(enableProfile(*db, nx, "Arm").Outcome, "partial");
    EXPECT_TRUE(
        logs.contains("level=WARN msg=\"Rule Group apply incomplete\" profileName=Arm outcome=partial "
                      "failedRuleIDs=aaaa-1,bbbb-2"))
        << logs.all();

    // A group with no stored members counts as all OK and sends no batch, so the count stays at 2;
    // the lookup miss is logged.
    auto none = enableProfile(*db, nx, "Empty");
    EXPECT_TRUE(none.AllOK());
    EXPECT_TRUE(none.FailedIDs.empty());
    EXPECT_EQ(nx.batches.size(), 2u);
    EXPECT_TRUE(logs.contains("msg=\"No rules found for profile\" profileName=Empty"));
}

// Members the local mirror no longer holds cannot be switched, so the group reports them as
// failed; the members it holds are still sent.
TEST_F(RuleGroups, MembersMissingFromTheMirrorFailTheGroup) {
    // Half has one mirrored and one missing member, Gone only missing ones, and Two has two
    // mirrored members and one missing.
    testing::execOrFail(*db,
                        "INSERT INTO profile (profileID, ruleID, activate, enable) VALUES "
                        "('Half', 'aaaa-1', 1, 1), ('Half', 'gone-9', 1, 0), "
                        "('Gone', 'gone-8', 1, 1), ('Gone', 'gone-9', 1, 1), "
                        "('Two', 'aaaa-1', 1, 1), ('Two', 'bbbb-2', 1, 1), ('Two', 'gone-9', 1, 1);");
    struct Case {
        const char* group;
        nx::RuleApplyResult answer;
        std::vector<std::string> sent;
        const char* outcome;
        std::vector<std::string> failed;
    };
    // Failed IDs list Nx's failures first, then the missing members. An all-ok answer becomes
    // partial while something is missing, and an all-fail answer stays all-fail. A group with
    // nothing mirrored sends no batch and is all-fail.
    const Case cases[] = {
        {"Half", {"all-ok", {}}, {"aaaa-1"}, "partial", {"gone-9"}},
        {"Half", {"all-fail", {"aaaa-1"}}, {"aaaa-1"}, "all-fail", {"aaaa-1", "gone-9"}},
        {"Two", {"partial", {"bbbb-2"}}, {"bbbb-2", "aaaa-1"}, "partial", {"bbbb-2", "gone-9"}},
        {"Gone", {"all-ok", {}}, {}, "all-fail", {"gone-8", "gone-9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + c.answer.Outcome);
        // The batches and the answer are reset for each case, since all four share one client.
        nx.batches.clear();
        nx.answer = c.answer;
        testing::LogCapture logs;
        auto result = enableProfile(*db, nx, c.group);
        EXPECT_EQ(result.Outcome, c.outcome);
        EXPECT_EQ(result.FailedIDs, c.failed);
        EXPECT_FALSE(result.AllOK());
        std::vector<std::string> sent;
        for (const auto& batch : nx.batches)
            for (const auto& u : batch) sent.push_back(u.RuleID);
        EXPECT_EQ(sent, c.sent);
        EXPECT_TRUE(logs.contains("level=WARN msg=\"Rule Group members not in the rule mirror\" profileName=" +
                                  std::string(c.group)))
            << logs.all();
        EXPECT_TRUE(logs.contains("level=WARN msg=\"Rule Group apply incomplete\" profileName=" + std::string(c.group) +
                                  " outcome=" + c.outcome))
            << logs.all();
    }
}

}  // namespace
}  // namespace rivo::automation
