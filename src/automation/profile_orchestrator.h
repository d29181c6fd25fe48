#pragma once

#include <string_view>

#include "automation/profile_store.h"
#include "automation/schedule_targets.h"
#include "nx/nx_client.h"
#include "storage/database.h"

namespace rivo::automation {

// What creating, renaming and deleting a rule group reaches besides its own tables: the
// Nx server keeps the group's soft-trigger rules and the rule list the mirror follows.
struct ProfileDeps {
    storage::Database& db;
    nx::NxClient& nx;
};

inline constexpr std::string_view kProfileSoftTriggerModule = "eventRules";

// Rewrites every reference to a group's name outside its own tables, from `oldProfileId`
// to `newProfileId`: the schedule targets of type "rulegroup" and the timer links. Errors
// are logged and the rename goes on.
void renameProfileReferences(storage::Database& db, std::string_view oldProfileId, std::string_view newProfileId);

// Saves a group, new or edited. With a non-empty `oldProfileId` other than `p.ProfileId`
// it is a rename: the references move to the new name before the save, and after it the
// soft-trigger rules are renamed and the rule mirror refreshed.
void createProfile(ProfileDeps& deps, const Profile& p, std::string_view oldProfileId = {});

// Removes a group: its soft-trigger rules, its schedule targets, its timer links (errors of
// these two are logged and the delete goes on), then its own rows.
void deleteProfile(ProfileDeps& deps, std::string_view id);

// The schedule target kind "rulegroup", the fallback kind: the stored groups, applied with
// `enableProfile`; a target succeeds when every rule of the group took its state.
// Each apply is recorded in `history`.
scheduleTargetAdapter ruleGroupScheduleTarget(const storage::DbHandle& db, nx::NxClient& nx,
                                              storage::HistoryRecorder history = {});

}  // namespace rivo::automation
