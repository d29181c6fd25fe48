#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "roster/user_roster.h"
#include "storage/storage_fixture.h"
#include "support/log_capture.h"

namespace rivo::roster {
namespace {

using testing::columnOf;
using testing::execOrFail;

UserRosterMember member(std::string id, bool enabled, std::string type = "") {
    UserRosterMember m;
    m.UserID = std::move(id);
    m.Enabled = enabled;
    m.Type = std::move(type);
    return m;
}

// "id on|off" for each member, in the order given.
std::vector<std::string> states(const std::vector<UserRosterMember>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.UserID + (m.Enabled ? " on" : " off"));
    return out;
}

std::vector<std::string> storedStates(storage::Database& db, std::string_view rosterID) {
    return states(getUserRosterMembers(db, rosterID));
}

std::vector<std::string> scheduleTargets(storage::Database& db) {
    return columnOf(db, "SELECT scheduleId || ' ' || targetType || ' ' || targetId FROM scheduleTarget ORDER BY ID;");
}

TEST(UserRosterRules, NormalizedIdsEligibleTypesAndLiveUsers) {
    struct IdCase {
        const char* in;
        const char* want;
    };
    const IdCase ids[] = {{" {A-1} ", "{A-1}"}, {"\t\r\nx\n", "x"}, {"   ", ""}, {"a b", "a b"}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalizeUserID(c.in), c.want);
    }

    struct TypeCase {
        const char* type;
        bool eligible;
    };
    const TypeCase types[] = {
        {"cloud", true},           {"local", true}, {"ldap", true},    {"LOCAL", false},  {"Ldap", false},
        {"temporaryLocal", false}, {"", false},     {" local", false}, {"local ", false}, {"saml", false}};
    for (const auto& c : types) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(isEligibleUserRosterMemberType(c.type), c.eligible);
    }

    std::vector<nx::User> users(3);
    users[0].ID = "  {a}\t";
    users[0].Name = "padded";
    users[1].ID = " ";
    users[1].Name = "blank";
    users[2].ID = "{b}";
    users[2].Name = "plain";
    LiveUsers live = liveUsersByID(users);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live.at("{a}").Name, "padded");
    EXPECT_EQ(live.at("{b}").Name, "plain");
}

class UserRosterStore : public testing::FreshDatabase {};

TEST_F(UserRosterStore, SaveChecksThenReplacesAndReadsBackInOrder) {
    UserRoster night{"night", {member("u3", false, "ldap"), member("u1", true, "local"), member("u2", false)}};
    ASSERT_TRUE(createUserRoster(*db, night));
    UserRoster got = getUserRoster(*db, "night");
    EXPECT_EQ(got.RosterId, "night");
    EXPECT_EQ(states(got.Members), (std::vector<std::string>{"u1 on", "u2 off", "u3 off"}));
    for (const auto& m : got.Members) EXPECT_TRUE(m.Type.empty() && m.Name.empty() && !m.Included);

    struct Bad {
        const char* name;
        UserRoster roster;
        const char* error;
    };
    const Bad bad[] = {
        {"no name", {"", {member("u9", true)}}, "roster id required"},
        {"blank member", {"night", {member("u9", true), member("", true)}}, "member user id required"},
        // The name check comes first, then every member's id before any type.
        {"order", {"", {member("", true, "LOCAL")}}, "roster id required"},
        {"capitals", {"night", {member("u9", true, "LOCAL")}}, "ineligible member type \"LOCAL\" for user u9"},
        {"temporary",
         {"night", {member("u\"9", true, "temporaryLocal")}},
         "ineligible member type \"temporaryLocal\" for user u\"9"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        Status saved = createUserRoster(*db, c.roster);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), c.error);
        EXPECT_EQ(storedStates(*db, "night"), (std::vector<std::string>{"u1 on", "u2 off", "u3 off"}));
    }

    // Saving under the same name replaces the members; names list in order ignoring case.
    ASSERT_TRUE(createUserRoster(*db, {"night", {member("u2", true, "cloud")}}));
    ASSERT_TRUE(createUserRoster(*db, {"Alpha", {}}));
    ASSERT_TRUE(createUserRoster(*db, {"beta", {member("u1", false)}}));
    EXPECT_EQ(storedStates(*db, "night"), (std::vector<std::string>{"u2 on"}));
    EXPECT_EQ(getUserRosterNames(*db), (std::vector<std::string>{"Alpha", "beta", "night"}));
    std::vector<std::string> all;
    for (const auto& r : getUserRosters(*db)) all.push_back(r.RosterId + ":" + std::to_string(r.Members.size()));
    EXPECT_EQ(all, (std::vector<std::string>{"Alpha:0", "beta:1", "night:1"}));
    EXPECT_TRUE(userRosterExists(*db, "Alpha"));
    EXPECT_FALSE(userRosterExists(*db, "alpha"));
    EXPECT_TRUE(getUserRoster(*db, "nope").RosterId.empty());
    EXPECT_TRUE(getUserRosterMembers(*db, "nope").empty());
}

// A statement that fails halfway through a save (here a trigger refusing one row) leaves the
// roster, its members and its schedule targets exactly as they were.
TEST_F(UserRosterStore, AFailingSaveOrRenameLeavesTheOldState) {
    execOrFail(*db,
               "CREATE TRIGGER refuseMember BEFORE INSERT ON userRosterMember WHEN NEW.userID = 'poison' "
               "BEGIN SELECT RAISE(ABORT, 'member refused'); END;"
               "CREATE TRIGGER refuseRoster BEFORE INSERT ON userRosterState WHEN NEW.rosterID = 'blocked' "
               "BEGIN SELECT RAISE(ABORT, 'roster refused'); END;");
    ASSERT_TRUE(createUserRoster(*db, {"night", {member("a", true), member("b", false)}}));
    execOrFail(*db,
               "INSERT INTO scheduleTarget (scheduleId, targetType, targetId) VALUES ('s1', 'userroster', 'night');");

    struct Case {
        const char* name;
        std::function<Status()> save;
        const char* error;
    };
    const Case cases[] = {
        {"replace",
         [&] {
             return createUserRoster(*db, {"night", {member("c", true), member("poison", true)}});
         },
         "member refused"},
        {"new",
         [&] {
             return createUserRoster(*db, {"fresh", {member("poison", true)}});
         },
         "member refused"},
        {"rename", [&] { return renameUserRoster(*db, "night", "blocked"); }, "roster refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status saved = c.save();
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().message().find(c.error), std::string::npos) << saved.error().message();
        EXPECT_EQ(getUserRosterNames(*db), std::vector<std::string>{"night"});
        EXPECT_EQ(storedStates(*db, "night"), (std::vector<std::string>{"a on", "b off"}));
        EXPECT_EQ(scheduleTargets(*db), std::vector<std::string>{"s1 userroster night"});
    }
}

TEST_F(UserRosterStore, RenameAndDeleteCarryTheirScheduleTargetsOnly) {
    ASSERT_TRUE(createUserRoster(*db, {"night", {member("a", true), member("b", false)}}));
    ASSERT_TRUE(createUserRoster(*db, {"day", {member("z", true)}}));
    execOrFail(*db,
               "INSERT INTO scheduleTarget (scheduleId, targetType, targetId) VALUES "
               "('s1', 'userroster', 'night'), ('s1', 'rulegroup', 'night'), ('s2', 'timer', 'night'), "
               "('s2', 'userroster', 'day'), ('s3', 'userroster', 'night');");

    struct Bad {
        const char* from;
        const char* to;
        const char* error;
    };
    const Bad bad[] = {{"", "x", "roster rename requires old and new ids"},
                       {"night", "", "roster rename requires old and new ids"},
                       {"missing", "x", "user roster \"missing\" not found"},
                       {"Night", "x", "user roster \"Night\" not found"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(std::string(c.from) + "->" + c.to);
        Status renamed = renameUserRoster(*db, c.from, c.to);
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().message(), c.error);
    }
    const std::vector<std::string> before = scheduleTargets(*db);
    ASSERT_TRUE(renameUserRoster(*db, "night", "night"));
    EXPECT_EQ(scheduleTargets(*db), before);
    EXPECT_EQ(getUserRosterNames(*db), (std::vector<std::string>{"day", "night"}));

    ASSERT_TRUE(renameUserRoster(*db, "night", "late"));
    EXPECT_EQ(getUserRosterNames(*db), (std::vector<std::string>{"day", "late"}));
    EXPECT_EQ(storedStates(*db, "late"), (std::vector<std::string>{"a on", "b off"}));
    EXPECT_TRUE(getUserRosterMembers(*db, "night").empty());
    EXPECT_EQ(scheduleTargets(*db),
              (std::vector<std::string>{"s1 userroster late", "s1 rulegroup night", "s2 timer night",
                                        "s2 userroster day", "s3 userroster late"}));

    // Renaming onto another roster's name replaces that roster's members.
    ASSERT_TRUE(renameUserRoster(*db, "late", "day"));
    EXPECT_EQ(getUserRosterNames(*db), std::vector<std::string>{"day"});
    EXPECT_EQ(storedStates(*db, "day"), (std::vector<std::string>{"a on", "b off"}));

    testing::LogCapture log;
    deleteUserRoster(*db, "day");
    EXPECT_TRUE(getUserRosterNames(*db).empty());
    EXPECT_TRUE(columnOf(*db, "SELECT userID FROM userRosterMember;").empty());
    EXPECT_EQ(scheduleTargets(*db), (std::vector<std::string>{"s1 rulegroup night", "s2 timer night"}));
    EXPECT_FALSE(log.contains("level=ERROR"));

    // Every step of a delete runs even when one fails.
    execOrFail(*db, "DROP TABLE scheduleTarget;");
    ASSERT_TRUE(createUserRoster(*db, {"gone", {member("a", true)}}));
    deleteUserRoster(*db, "gone");
    EXPECT_TRUE(log.contains("msg=\"Error deleting schedule targets for user roster\""));
    EXPECT_TRUE(getUserRosterNames(*db).empty());
    EXPECT_TRUE(columnOf(*db, "SELECT userID FROM userRosterMember;").empty());
}

TEST_F(UserRosterStore, DropMissingMembersKeepsLiveEligibleOnes) {
    ASSERT_TRUE(createUserRoster(*db, {"night",
                                       {member("{gone}", true), member("{admin}", false), member("{temp}", false),
                                        member(" {padded} ", true), member("{kept}", false)}}));
    auto user = [](std::string id, std::string type, bool owner = false) {
        nx::User u;
        u.ID = std::move(id);
        u.Name = "n" + u.ID;
        u.Type = std::move(type);
        u.IsOwner = owner;
        return u;
    };
    // Protection plays no part: the owner stays because it is listed and of an eligible type.
    const std::vector<nx::User> users = {user("{admin}", "local", true), user("{temp}", "temporaryLocal"),
                                         user("{padded}", "ldap"), user("{kept}\n", "cloud")};
    EXPECT_EQ(dropMissingUserRosterMembers(*db, "night", liveUsersByID(users)), 2);
    EXPECT_EQ(storedStates(*db, "night"), (std::vector<std::string>{" {padded}  on", "{admin} off", "{kept} off"}));
}

}  // namespace
}  // namespace rivo::roster
