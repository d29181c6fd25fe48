#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "nx/records.h"
#include "storage/database.h"

// Storage of user rosters: `userRosterState` (one row per roster) and `userRosterMember` (one
// row per member: the Nx user id and the wanted login state). A roster's name is its identity;
// schedule targets of type "userroster" refer to it by name, so a rename moves them and a
// delete removes them. Storage errors are logged with the roster's name; saves return them.
namespace rivo::roster {

// The schedule target type of a roster.
inline constexpr std::string_view kTargetUserRoster = "userroster";

// One member: an Nx user and the login state it should have. Only `UserID` and `Enabled` are
// stored; `Type` and `Name` come from the Nx server when known, `Included` marks a member row in
// the member picker.
struct UserRosterMember {
    std::string UserID;
    bool Enabled = false;
    std::string Type;
    std::string Name;
    bool Included = false;
};

// A named set of Nx users with their wanted login states. An empty `RosterId` means "not found".
struct UserRoster {
    std::string RosterId;
    std::vector<UserRosterMember> Members;
};

// Live Nx users by normalized id.
using LiveUsers = std::map<std::string, nx::User, std::less<>>;

// The id without leading and trailing white space; user ids are compared in this form.
std::string normalizeUserID(std::string_view id);
// True exactly for the Nx user types "cloud", "local" and "ldap" (case-sensitive).
bool isEligibleUserRosterMemberType(std::string_view userType);
// Every user under its normalized id; users whose id is blank are left out.
LiveUsers liveUsersByID(const std::vector<nx::User>& users);

// Stores `r`, replacing any roster of the same name, in one transaction. Checked first, in this
// order: "roster id required", "member user id required", "ineligible member type %q for user %s"
// (a non-empty type that is not eligible). Otherwise the first database error; nothing of the save
// remains then.
[[nodiscard]] Status createUserRoster(storage::Database& db, const UserRoster& r);
// The stored members ordered by user id. A failing query is logged at Error "getUserRosterMembers"
// and gives no members; a row that cannot be read is logged at Error "getUserRosterMembers scan".
std::vector<UserRosterMember> getUserRosterMembers(storage::Database& db, std::string_view rosterID);
// The roster with its members, or an empty roster when none of that name is stored (a failing
// query is logged at Error "getUserRoster" and reads the same way).
UserRoster getUserRoster(storage::Database& db, std::string_view rosterID);
// Every roster with its members, by name ignoring case. A failing query is logged at Error
// "getUserRosters" and gives none.
std::vector<UserRoster> getUserRosters(storage::Database& db);
// The stored roster names in the order of `getUserRosters`, without reading members.
std::vector<std::string> getUserRosterNames(storage::Database& db);
// Whether a roster of exactly this name is stored.
bool userRosterExists(storage::Database& db, std::string_view rosterID);
// Removes the roster's schedule targets of type "userroster", its members and its row. Each step
// that fails is logged at Error ("Error deleting schedule targets for user roster",
// "deleteUserRoster members", "deleteUserRoster state") and the next one runs.
void deleteUserRoster(storage::Database& db, std::string_view rosterID);
// Moves a roster to a new name: both names are required ("roster rename requires old and new ids");
// equal names change nothing; the old roster must exist ("user roster %q not found"). Its schedule
// targets of type "userroster" move to the new name, its members are stored under the new name
// (replacing a roster of that name) and the old name's rows deleted, all in one transaction: an
// error (a check of `createUserRoster` or a database error) is returned and leaves everything as it
// was.
[[nodiscard]] Status renameUserRoster(storage::Database& db, std::string_view oldRosterID,
                                      std::string_view newRosterID);
// Deletes, in stored order, every member of the roster whose user is not in `liveByID` or whose
// live type is no longer eligible; returns how many were deleted. A failing delete is logged at
// Error "dropMissingUserRosterMembers" and not counted. Protection plays no part here.
int dropMissingUserRosterMembers(storage::Database& db, std::string_view rosterID, const LiveUsers& liveByID);

}  // namespace rivo::roster
