#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/records.h"
#include "common/result.h"
#include "nx/event_rules.h"
#include "storage/database.h"

// Storage of rule groups: `profileState` (one row per group) and `profile` (one row per
// member rule, canonical rule id, wanted state). A group's name is its identity. Database
// errors on these tables end the process.
namespace rivo::automation {

// A rule group. `Rules` holds the members of a stored group, or the full rule list while a
// group is being edited (members marked by `RivoActivated`, wanted state by `RivoEnabled`).
struct Profile {
    std::string ProfileId;
    std::string ProfileName;  // written equal to ProfileId; never used to look a group up
    int Enable = 0;
    std::vector<nx::EventRulesJson> Rules;
};

// Every group named in `profileState` with its members, ordered by name in lower case.
std::vector<Profile> getProfiles(storage::Database& db);
// The group of that name; an unknown name gives a group of that name without rules.
Profile getProfile(storage::Database& db, std::string_view id);
// The members of a group that the local rule mirror still holds, with the mirror's comment,
// types and state, ordered by comment in lower case.
std::vector<nx::EventRulesJson> getProfileRules(storage::Database& db, std::string_view profileName);
// The stored members of a group: those the local rule mirror holds, as `getProfileRules`
// gives them, and the canonical ids of those it does not hold, in the order of the rows.
struct ProfileMembers {
    std::vector<nx::EventRulesJson> Rules;
    std::vector<std::string> MissingIDs;
};
ProfileMembers getProfileMembers(storage::Database& db, std::string_view profileName);
// (true, position) of the first rule whose canonical id is that of `ruleID`; (false, -1).
std::pair<bool, int> ContainsRuleset(const std::vector<nx::EventRulesJson>& rules, std::string_view ruleID);

// Replaces the stored group in one transaction: the rows of `p.ProfileId` (and of a
// different non-empty `oldProfileId`) are deleted, then the group row and one row per
// member rule with a canonical id are written.
void saveProfile(storage::Database& db, const Profile& p, std::string_view oldProfileId = {});
// Deletes the member rows and the group row of `id` inside `tx`.
void deleteProfileRows(storage::Transaction& tx, std::string_view id);
// Points the timer links of `oldProfileId` at `newProfileId`.
[[nodiscard]] Status updateProfileTimerRuleGroups(storage::Database& db, std::string_view oldProfileId,
                                                  std::string_view newProfileId);
// One entry per group with at least one stored member, for the timer forms.
std::vector<TimerRuleGroup> getProfilesForTimers(storage::Database& db);

}  // namespace rivo::automation
