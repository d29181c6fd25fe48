/*
 * Turns a migrate result into a pair of status texts, the first for success and the second for
 * failure, and exactly one of the two is non-empty.
 */
#include "softtrigger/soft_trigger_status_ui.h"

namespace rivo::softtrigger {

std::string softTriggerMigrateItemFailureSummary(const std::vector<SoftTriggerMigrateItemResult>& items) {
    // Each failed item is written as "<comment, else rule id> via <path, else unknown>", followed
    // by ": error" when an error is set. For example, comment "c1", path "same-id" and error "e"
    // give "c1 via same-id: e". Items are joined by "; ".
    std::string summary;
    for (const auto& item : items) {
        if (item.OK) continue;
        if (!summary.empty()) summary += "; ";
        summary += (item.Comment.empty() ? item.RuleID : item.Comment) + " via " +
                   (item.Path.empty() ? std::string("unknown") : item.Path);
        if (!item.Error.empty()) summary += ": " + item.Error;
    }
    return summary;
}

std::pair<std::string, std::string> formatSoftTriggerMigrateStatusMessages(const SoftTriggerMigrateResult& result) {
    if (result.Outcome == SoftTriggerMigrateSuccess) {
        if (result.Items.empty())
            return {"Soft Trigger migrate success: no Soft Triggers needed rewrite; Soft Trigger bind advanced.", ""};
        return {"Soft Trigger migrate success: rewrote " + std::to_string(result.Items.size()) +
                    " Soft Trigger(s); Soft Trigger bind advanced.",
                ""};
    }
    // The summary lists only failed items, so a partial or fail result with no failed items yields
    // an empty summary.
    const std::string summary = softTriggerMigrateItemFailureSummary(result.Items);
    if (result.Outcome == SoftTriggerMigratePartial)
        return {"", "Soft Trigger migrate partial: " + summary +
                        " Soft Trigger bind unchanged; Status banner remains until a full Soft Trigger migrate "
                        "success."};
    if (result.Outcome == SoftTriggerMigrateFail) {
        if (summary.empty()) return {"", "Soft Trigger migrate failed: no Soft Triggers were rewritten."};
        return {"", "Soft Trigger migrate failed: " + summary};
    }
    // Reached for any outcome text other than the three known ones, for example an empty Outcome.
    return {"", "Soft Trigger migrate failed: unknown outcome."};
}

}  // namespace rivo::softtrigger
