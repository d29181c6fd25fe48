#include "automation/profile_enable.h"

#include "automation/profile_store.h"
#include "common/log.h"

namespace rivo::automation {

nx::RuleApplyResult enableProfile(storage::Database& db, nx::NxClient& nx, std::string_view profileName) {
    const std::vector<nx::EventRulesJson> rules = getProfileRules(db, profileName);
    if (rules.empty()) {
        log::debug("No rules found for profile", {{"profileName", profileName}});
        return {std::string(nx::kRuleApplyAllOK), {}};
    }
    log::debug("Enabling/Disabling Ruleset", {{"profileName", profileName}, {"ruleCount", rules.size()}});
    std::vector<nx::RuleEnabledUpdate> updates;
    for (const auto& rule : rules) updates.push_back({rule.ID, rule.RivoEnabled});
    nx::RuleApplyResult result = nx.SetRulesEnabled(updates);
    if (!result.AllOK()) {
        std::string failed;
        for (const auto& id : result.FailedIDs) failed += (failed.empty() ? "" : ",") + id;
        log::warn("Rule Group apply incomplete",
                  {{"profileName", profileName}, {"outcome", result.Outcome}, {"failedRuleIDs", failed}});
    }
    return result;
}

}  // namespace rivo::automation
