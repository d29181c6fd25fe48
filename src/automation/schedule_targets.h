#pragma once

#include <string_view>

#include "common/result.h"
#include "storage/database.h"

namespace rivo::automation {

inline constexpr std::string_view kTargetRuleGroup = "rulegroup";

// Operations on the targets of schedules (table `scheduleTarget`), keyed by target type
// and the target's name.
struct ScheduleTargetModule {
    // Renames every target of `targetType` from `oldID` to `newID` (nothing when either is
    // empty or they are equal). Failures are logged at Error, not returned.
    void RewriteIDs(storage::Database& db, std::string_view targetType, std::string_view oldID,
                    std::string_view newID) const;
    // Removes every target of `targetType` named `id`.
    [[nodiscard]] Status DeleteTargets(storage::Database& db, std::string_view targetType, std::string_view id) const;
};

}  // namespace rivo::automation
