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
#include "storage/action_history.h"
#include "storage/database.h"
#include "storage/settings.h"

namespace rivo::automation {

inline constexpr std::string_view kTargetRuleGroup = "rulegroup";
inline constexpr std::string_view kTargetTimer = "timer";

// One kind of schedule target, registered by the module that owns its objects.
struct scheduleTargetAdapter {
    std::string targetType;
    // The ids of every object of this kind.
    std::function<std::vector<std::string>()> listIDs;
    // Whether an object of this kind has exactly this id; empty for the fallback kind.
    std::function<bool(std::string_view id)> matches;
    // Executes the target for the schedule, on behalf of `origin` (the schedule itself, or the
    // operator who pressed "Apply Now"); true when it was executed successfully.
    std::function<bool(std::string_view targetId, std::string_view scheduleId, const storage::ActionOrigin& origin)>
        fire;
};

// The kinds of schedule targets in one table, so that pages, execution and the rename and
// delete cascades treat all kinds alike. The modules owning the kinds add them at start-up,
// before any schedule runs; the table order is the order of the catalog and of type resolution.
class ScheduleTargetModule {
public:
    // Adds a kind at the end of the table; a type added twice, or an adapter without its
    // functions, is a wiring fault and throws std::logic_error.
    void add(scheduleTargetAdapter adapter);

    std::span<const scheduleTargetAdapter> adapters() const { return adapters_; }
    // The row of `targetType`, or null.
    const scheduleTargetAdapter* adapterFor(std::string_view targetType) const;

    // Every possible target, kind by kind in table order, none included.
    std::vector<ScheduleTarget> Catalog() const;
    // `existing` unchanged and in order, then each catalog entry whose type and id are not
    // those of an existing entry.
    std::vector<ScheduleTarget> MergeCatalog(const std::vector<ScheduleTarget>& existing) const;
    // The first kind whose `matches` accepts `targetId`, else the fallback kind ("rulegroup").
    std::string ResolveType(std::string_view targetId) const;
    // The included target of type ResolveType(targetId).
    ScheduleTarget Resolve(std::string_view targetId) const;
    // Fires every included target in stored order, also after a failure; true when all of
    // them succeeded. A target of a type no kind serves is logged at Error and counts as a
    // failure: the schedule could not do that part of its work.
    bool Fire(const Schedule& schedule, const storage::ActionOrigin& origin) const;

    // Renames every target of `targetType` from `oldID` to `newID` (nothing when either is
    // empty or they are equal). Failures are logged at Error, not returned.
    static void RewriteIDs(storage::Database& db, std::string_view targetType, std::string_view oldID,
                           std::string_view newID);
    // Removes every target of `targetType` named `id`.
    [[nodiscard]] static Status DeleteTargets(storage::Database& db, std::string_view targetType, std::string_view id);

private:
    std::vector<scheduleTargetAdapter> adapters_;
};

// What schedules reach outside their own tables: the current database, the Nx server (generic
// events and their rules), the recent actions, and the target kinds.
struct ScheduleDeps {
    const storage::DbHandle& db;
    nx::NxClient& nx;
    storage::SettingsStore& settings;
    RecentActions& recentActions;
    const ScheduleTargetModule& targets;
    storage::HistoryRecorder history{};
};

}  // namespace rivo::automation
