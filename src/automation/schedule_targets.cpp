#include "automation/schedule_targets.h"

#include <array>
#include <set>

#include "automation/profile_enable.h"
#include "automation/profile_store.h"
#include "common/log.h"

namespace rivo::automation {

namespace {

std::vector<std::string> ruleGroupIDs(const ScheduleDeps& deps) {
    std::vector<std::string> ids;
    auto db = deps.db.get();
    if (!db) return ids;
    for (const auto& p : getProfiles(*db)) ids.push_back(p.ProfileId);
    return ids;
}

bool fireRuleGroup(const ScheduleDeps& deps, std::string_view targetId, std::string_view scheduleId) {
    auto db = deps.db.get();
    if (!db) {
        log::error("Rule group from schedule without a database",
                   {{"ruleGroup", targetId}, {"scheduleId", scheduleId}});
        return false;
    }
    const nx::RuleApplyResult result = enableProfile(*db, deps.nx, targetId);
    log::debug("Enabled rule group from schedule", {{"ruleGroup", targetId}, {"scheduleId", scheduleId}});
    return result.AllOK();
}

std::vector<std::string> timerIDs(const ScheduleDeps& deps) {
    return deps.timerNames ? deps.timerNames() : std::vector<std::string>{};
}

bool timerMatches(const ScheduleDeps& deps, std::string_view id) { return deps.timerExists && deps.timerExists(id); }

bool fireTimer(const ScheduleDeps& deps, std::string_view targetId, std::string_view scheduleId) {
    if (deps.enableTimerWithContext) deps.enableTimerWithContext(targetId, "schedule");
    log::debug("Triggered timer from schedule", {{"timerId", targetId}, {"scheduleId", scheduleId}});
    return true;
}

constexpr std::array<scheduleTargetAdapter, 2> kAdapters = {{
    {kTargetRuleGroup, ruleGroupIDs, nullptr, fireRuleGroup},
    {kTargetTimer, timerIDs, timerMatches, fireTimer},
}};

}  // namespace

std::span<const scheduleTargetAdapter> ScheduleTargetModule::adapters() const { return kAdapters; }

const scheduleTargetAdapter* ScheduleTargetModule::adapterFor(std::string_view targetType) const {
    for (const auto& a : adapters())
        if (a.targetType == targetType) return &a;
    return nullptr;
}

std::vector<ScheduleTarget> ScheduleTargetModule::Catalog(const ScheduleDeps& deps) const {
    std::vector<ScheduleTarget> out;
    for (const auto& a : adapters())
        for (auto& id : a.listIDs(deps))
            out.push_back(newScheduleTarget(std::string(a.targetType), std::move(id), false));
    return out;
}

std::vector<ScheduleTarget> ScheduleTargetModule::MergeCatalog(const ScheduleDeps& deps,
                                                               const std::vector<ScheduleTarget>& existing) const {
    std::vector<ScheduleTarget> out = existing;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& t : existing) seen.emplace(t.TargetType, t.TargetId);
    for (auto& t : Catalog(deps))
        if (!seen.count({t.TargetType, t.TargetId})) out.push_back(std::move(t));
    return out;
}

std::string ScheduleTargetModule::ResolveType(const ScheduleDeps& deps, std::string_view targetId) const {
    std::string_view fallback;
    for (const auto& a : adapters()) {
        if (!a.matches)
            fallback = a.targetType;
        else if (a.matches(deps, targetId))
            return std::string(a.targetType);
    }
    return std::string(fallback);
}

ScheduleTarget ScheduleTargetModule::Resolve(const ScheduleDeps& deps, std::string_view targetId) const {
    return newScheduleTarget(ResolveType(deps, targetId), std::string(targetId), true);
}

bool ScheduleTargetModule::Fire(const ScheduleDeps& deps, const Schedule& schedule) const {
    bool success = true;
    for (const auto& t : schedule.Targets) {
        if (!t.Include) continue;
        const auto* adapter = adapterFor(t.TargetType);
        if (!adapter) continue;
        const bool fired = adapter->fire(deps, t.TargetId, schedule.ScheduleId);
        success = success && fired;
    }
    return success;
}

void ScheduleTargetModule::RewriteIDs(storage::Database& db, std::string_view targetType, std::string_view oldID,
                                      std::string_view newID) const {
    if (oldID.empty() || newID.empty() || oldID == newID) return;
    auto stmt = db.prepare("UPDATE scheduleTarget SET targetId = ? WHERE targetType = ? AND targetId = ?;");
    Status done = stmt ? stmt->bind(1, newID).bind(2, targetType).bind(3, oldID).run() : Status(stmt.error());
    if (!done) {
        log::error("Error rewriting schedule target ids",
                   {{"err", done.error()}, {"targetType", targetType}, {"oldID", oldID}, {"newID", newID}});
        return;
    }
    log::debug("Rewrote schedule target ids", {{"targetType", targetType}, {"oldID", oldID}, {"newID", newID}});
}

Status ScheduleTargetModule::DeleteTargets(storage::Database& db, std::string_view targetType,
                                           std::string_view id) const {
    auto stmt = db.prepare("DELETE FROM scheduleTarget WHERE targetType = ? AND targetId = ?;");
    if (!stmt) return stmt.error();
    return stmt->bind(1, targetType).bind(2, id).run();
}

}  // namespace rivo::automation
