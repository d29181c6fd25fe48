/*
 * Turns a stored rule group into enable and disable updates for the Nx server, and measures how
 * far the group holds against the rule mirror. Both paths start from getProfileMembers, which
 * splits the stored members into rules the mirror holds and canonical ids it does not.
 * enableProfile sends only the held rules and adds the missing ids to the result as failures.
 * profileEffect counts both kinds and lists each member whose mirrored state differs from its
 * wanted state.
 */
#include "automation/profile_enable.h"

#include "automation/profile_store.h"
#include "common/log.h"

namespace rivo::automation {
namespace {

// Builds a comma-separated list for log fields with no leading separator: {"a","b"} gives "a,b",
// and an empty list gives an empty string.
std::string joinIDs(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

}  // namespace

nx::RuleApplyResult enableProfile(storage::Database& db, nx::NxClient& nx, std::string_view profileName) {
    ProfileMembers members = getProfileMembers(db, profileName);
    // When there are neither held nor missing members, the group has no member rows. Nothing is
    // sent, and the result is all-ok with no failed ids.
    if (members.Rules.empty() && members.MissingIDs.empty()) {
        log::debug("No rules found for profile", {{"profileName", profileName}});
        return {std::string(nx::kRuleApplyAllOK), {}};
    }
    // A member the mirror no longer holds cannot be switched: the group did not do its work.
    if (!members.MissingIDs.empty()) {
        log::warn("Rule Group members not in the rule mirror",
                  {{"profileName", profileName}, {"ruleIDs", joinIDs(members.MissingIDs)}});
    }

    nx::RuleApplyResult result;
    // Every stored member is missing, so no batch is sent and all of them are reported as failed.
    if (members.Rules.empty()) {
        result = nx::ruleApplyAllFail(members.MissingIDs);
    } else {
        log::debug("Enabling/Disabling Ruleset", {{"profileName", profileName}, {"ruleCount", members.Rules.size()}});
        std::vector<nx::RuleEnabledUpdate> updates;
        std::vector<std::string> allIDs;
        for (const auto& rule : members.Rules) {
            // Each update carries the member's stored wanted state (RivoEnabled), not its state in
            // the mirror.
            updates.push_back({rule.ID, rule.RivoEnabled});
            allIDs.push_back(rule.ID);
        }
        result = nx.SetRulesEnabled(updates);
        // Missing members are merged in after the batch. For example, 3 rules sent with 1 failure
        // plus 2 missing gives 5 ids with 3 failed, and ruleApplyFromFailed rebuilds the result
        // from them.
        if (!members.MissingIDs.empty()) {
            std::vector<std::string> failed = result.FailedIDs;
            failed.insert(failed.end(), members.MissingIDs.begin(), members.MissingIDs.end());
            allIDs.insert(allIDs.end(), members.MissingIDs.begin(), members.MissingIDs.end());
            // The batch's own outcome is captured before the result is rebuilt, so a batch that
            // failed as a whole keeps the all-fail outcome after the merge.
            const bool batchFailed = result.Outcome == nx::kRuleApplyAllFail;
            result = nx::ruleApplyFromFailed(allIDs, std::move(failed));
            if (batchFailed) result.Outcome = std::string(nx::kRuleApplyAllFail);
        }
    }
    if (!result.AllOK()) {
        log::warn(
            "Rule Group apply incomplete",
            {{"profileName", profileName}, {"outcome", result.Outcome}, {"failedRuleIDs", joinIDs(result.FailedIDs)}});
    }
    return result;
}

std::string_view ProfileEffect::state() const {
    // For a group of 4 members: 0 differing is in-effect, 1 to 3 is partly, and 4 is
    // not-in-effect.
    if (members == 0) return "empty";
    if (differing.empty()) return "in-effect";
    return differing.size() < members ? "partly" : "not-in-effect";
}

std::string ProfileEffect::label() const {
    const std::string_view s = state();
    if (s == "empty") return "no rules";
    if (s == "in-effect") return "in effect";
    if (s == "not-in-effect") return "not in effect";
    // Only the partly state reaches this line. For example, 1 of 4 differing gives "partly (1 of
    // 4)".
    return "partly (" + std::to_string(differing.size()) + " of " + std::to_string(members) + ")";
}

ProfileEffect profileEffect(storage::Database& db, std::string_view profileName) {
    const ProfileMembers members = getProfileMembers(db, profileName);
    ProfileEffect effect;
    effect.members = members.Rules.size() + members.MissingIDs.size();
    // A rule differs when its mirrored Disabled flag equals its wanted enabled state, meaning it
    // is wanted enabled but is disabled, or the reverse. It is named by its comment, or by its id
    // when the comment is empty.
    for (const auto& rule : members.Rules)
        if (rule.Disabled == rule.RivoEnabled)
            effect.differing.push_back(rule.Comment.empty() ? rule.ID : rule.Comment);
    // Missing members always count as differing and are named by their canonical id.
    for (const auto& id : members.MissingIDs) effect.differing.push_back(id + " (no longer on the server)");
    return effect;
}

}  // namespace rivo::automation
