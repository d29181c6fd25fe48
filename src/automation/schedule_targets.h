#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation/recent_actions.h"
#include "automation/records.h"
#include "common/result.h"
#include "nx/nx_client.h"
#include "storage/database.h"
#include "storage/settings.h"

namespace rivo::automation {

inline constexpr std::string_view kTargetRuleGroup = "rulegroup";
inline constexpr std::string_view kTargetTimer = "timer";

// What schedules reach outside their own tables: the current database, the Nx server (rule
// groups, generic events and their rules), and the timers as plain functions that the
// application wires; an unset timer function means "no timers".
struct ScheduleDeps {
    const storage::DbHandle& db;
    nx::NxClient& nx;
    storage::SettingsStore& settings;
    RecentActions& recentActions;

    // Timers: the stored names, whether one exists, and starting one (context "schedule").
    std::function<std::vector<std::string>()> timerNames;
    std::function<bool(std::string_view timerId)> timerExists;
    std::function<void(std::string_view timerId, std::string_view context)> enableTimerWithContext;
};

// One kind of schedule target. `matches` is null for the fallback kind.
struct scheduleTargetAdapter {
    std::string_view targetType;
    std::vector<std::string> (*listIDs)(const ScheduleDeps& deps);
    bool (*matches)(const ScheduleDeps& deps, std::string_view id);
    // True when the target was executed successfully.
    bool (*fire)(const ScheduleDeps& deps, std::string_view targetId, std::string_view scheduleId);
};

// The kinds of schedule targets in one table, so that pages, execution and the rename and
// delete cascades treat all kinds alike. The table order is the order of the catalog and of
// type resolution.
struct ScheduleTargetModule {
    std::span<const scheduleTargetAdapter> adapters() const;
    // The row of `targetType`, or null.
    const scheduleTargetAdapter* adapterFor(std::string_view targetType) const;

    // Every possible target, kind by kind in table order, none included.
    std::vector<ScheduleTarget> Catalog(const ScheduleDeps& deps) const;
    // `existing` unchanged and in order, then each catalog entry whose type and id are not
    // those of an existing entry.
    std::vector<ScheduleTarget> MergeCatalog(const ScheduleDeps& deps,
                                             const std::vector<ScheduleTarget>& existing) const;
    // The first kind whose `matches` accepts `targetId`, else the fallback kind ("rulegroup").
    std::string ResolveType(const ScheduleDeps& deps, std::string_view targetId) const;
    // The included target of type ResolveType(targetId).
    ScheduleTarget Resolve(const ScheduleDeps& deps, std::string_view targetId) const;
    // Fires every included target of known type in stored order, also after a failure; true
    // when all of them succeeded.
    bool Fire(const ScheduleDeps& deps, const Schedule& schedule) const;

    // Renames every target of `targetType` from `oldID` to `newID` (nothing when either is
    // empty or they are equal). Failures are logged at Error, not returned.
    void RewriteIDs(storage::Database& db, std::string_view targetType, std::string_view oldID,
                    std::string_view newID) const;
    // Removes every target of `targetType` named `id`.
    [[nodiscard]] Status DeleteTargets(storage::Database& db, std::string_view targetType, std::string_view id) const;
};

}  // namespace rivo::automation
