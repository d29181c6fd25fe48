/*
 * Coordinates a rule group's lifecycle across the local tables and the Nx server, and exposes
 * groups as a schedule target kind. A rename moves the schedule targets and timer links to the new
 * name before saveProfile replaces the rows. After the save it renames the server's soft-trigger
 * rules and refreshes the rule mirror. Deletion clears the server rules and the links before
 * removing the group's own rows in one transaction. The schedule adapter reads the database handle
 * on each call and applies a group through enableProfile, recording each outcome in history.
 */
#include "automation/profile_orchestrator.h"

#include "automation/profile_enable.h"
#include "common/log.h"
#include "common/storage_guard.h"

namespace rivo::automation {

void renameProfileReferences(storage::Database& db, std::string_view oldProfileId, std::string_view newProfileId) {
    // Nothing is checked here; the timer links are moved whatever happens to the schedule targets.
    ScheduleTargetModule::RewriteIDs(db, kTargetRuleGroup, oldProfileId, newProfileId);
    if (Status st = updateProfileTimerRuleGroups(db, oldProfileId, newProfileId); !st) {
        log::error("Error updating timer rule groups for renamed rule group",
                   {{"err", st.error()}, {"oldProfileId", oldProfileId}, {"newProfileId", newProfileId}});
        // An error ends only this function. createProfile still goes on to save.
        return;
    }
    log::debug("Updated timer rule groups for renamed rule group",
               {{"oldProfileId", oldProfileId}, {"newProfileId", newProfileId}});
}

void createProfile(ProfileDeps& deps, const Profile& p, std::string_view oldProfileId) {
    // A rename needs a non-empty old id that differs from the new one. Saving under the same name,
    // or with no old id, is a plain save.
    const bool rename = !oldProfileId.empty() && oldProfileId != p.ProfileId;
    if (rename) {
        log::debug("Rule Group rename operation", {{"oldProfileId", oldProfileId}, {"newProfileId", p.ProfileId}});
        // This runs before saveProfile deletes the old name's rows.
        renameProfileReferences(deps.db, oldProfileId, p.ProfileId);
    }
    saveProfile(deps.db, p, oldProfileId);
    if (rename) {
        // The server-side soft-trigger rules are renamed only after the rows under the new id are
        // saved.
        deps.nx.UpdateSoftTriggerRules(oldProfileId, p.ProfileId, kProfileSoftTriggerModule);
        // A list that cannot be read is logged there and leaves the mirror as it was.
        (void)deps.nx.RefreshRules();
    }
}

void deleteProfile(ProfileDeps& deps, std::string_view id) {
    // The server rules go first. The two link deletions that follow log their errors and never
    // stop the removal.
    deps.nx.DeleteSoftTriggerRules(id);
    if (Status st = ScheduleTargetModule::DeleteTargets(deps.db, kTargetRuleGroup, id); !st) {
        log::error("Error deleting schedule targets for rule group", {{"err", st.error()}, {"profileId", id}});
    }
    auto links = deps.db.prepare("DELETE FROM timerRuleGroup WHERE ruleGroup = ?;");
    // A failed prepare is turned into a Status, so prepare errors and run errors reach the same
    // log line.
    Status unlinked = links ? links->bind(1, id).run() : Status(links.error());
    if (!unlinked) {
        log::error("Error deleting timer rule groups for rule group", {{"err", unlinked.error()}, {"profileId", id}});
    }
    // The group's own rows are removed in one transaction, and failures to begin or commit go
    // through mustSucceed.
    auto tx = mustSucceed(deps.db.begin(), "delete rule group");
    deleteProfileRows(tx, id);
    mustSucceed(tx.commit(), "delete rule group");
}

scheduleTargetAdapter ruleGroupScheduleTarget(const storage::DbHandle& db, nx::NxClient& nx,
                                              storage::HistoryRecorder history) {
    // db and nx are captured by reference, so both must outlive the returned adapter. history is
    // moved into the fire callback.
    return {
        .targetType = std::string(kTargetRuleGroup),
        .listIDs =
            [&db] {
                std::vector<std::string> ids;
                // The handle is read on each call. When there is no current database, the list is
                // empty.
                auto current = db.get();
                if (!current) return ids;
                for (const auto& p : getProfiles(*current)) ids.push_back(p.ProfileId);
                return ids;
            },
        .matches = nullptr,
        .fire =
            [&db, &nx, history = std::move(history)](std::string_view targetId, std::string_view scheduleId,
                                                     const storage::ActionOrigin& origin) {
                auto current = db.get();
                // The group cannot be read without a database. The failure is logged, recorded in
                // history as unsuccessful, and reported to the scheduler.
                if (!current) {
                    log::error("Rule group from schedule without a database",
                               {{"ruleGroup", targetId}, {"scheduleId", scheduleId}});
                    storage::recordHistory(history, origin, storage::kItemRuleGroup, storage::kApplyRuleGroupAction,
                                           targetId, false);
                    return false;
                }
                // Only an all-ok result counts as success. The failed ids of a partial or failed
                // apply go into the history entry.
                const nx::RuleApplyResult result = enableProfile(*current, nx, targetId);
                log::debug("Enabled rule group from schedule", {{"ruleGroup", targetId}, {"scheduleId", scheduleId}});
                storage::recordHistory(history, origin, storage::kItemRuleGroup, storage::kApplyRuleGroupAction,
                                       targetId, result.AllOK(), result.FailedIDs);
                return result.AllOK();
            },
    };
}

}  // namespace rivo::automation
