/*
 * Keeps the table of schedule target kinds and runs the shared operations over it: listing every
 * possible target, merging that list with a schedule's stored targets, picking a kind for a bare
 * id, and firing each included target through its kind's fire function. The two static members
 * work directly on the scheduleTarget table for the renames and deletes done by the modules that
 * own the objects.
 */
#include "automation/schedule_targets.h"

#include <set>
#include <stdexcept>

#include "common/log.h"

namespace rivo::automation {

void ScheduleTargetModule::add(scheduleTargetAdapter adapter) {
    // matches may be empty for the fallback kind, so it is not checked.
    if (adapter.targetType.empty() || !adapter.listIDs || !adapter.fire)
        throw std::logic_error("schedule target kind without its type or functions");
    if (adapterFor(adapter.targetType))
        throw std::logic_error("schedule target kind added twice: " + adapter.targetType);
    adapters_.push_back(std::move(adapter));
}

const scheduleTargetAdapter* ScheduleTargetModule::adapterFor(std::string_view targetType) const {
    // A linear search; add keeps types unique, so the first hit is the only one.
    for (const auto& a : adapters_)
        if (a.targetType == targetType) return &a;
    return nullptr;
}

std::vector<ScheduleTarget> ScheduleTargetModule::Catalog() const {
    std::vector<ScheduleTarget> out;
    for (const auto& a : adapters_)
        for (auto& id : a.listIDs()) out.push_back(newScheduleTarget(a.targetType, std::move(id), false));
    return out;
}

std::vector<ScheduleTarget> ScheduleTargetModule::MergeCatalog(const std::vector<ScheduleTarget>& existing) const {
    std::vector<ScheduleTarget> out = existing;
    std::set<std::pair<std::string, std::string>> seen;
    // Example: existing holds timer:A included and the catalog gives timer:A and timer:B; the
    // result is timer:A, still included, then timer:B, excluded.
    for (const auto& t : existing) seen.emplace(t.TargetType, t.TargetId);
    for (auto& t : Catalog())
        if (!seen.count({t.TargetType, t.TargetId})) out.push_back(std::move(t));
    return out;
}

std::string ScheduleTargetModule::ResolveType(std::string_view targetId) const {
    std::string_view fallback;
    for (const auto& a : adapters_) {
        // A kind without matches becomes the fallback; with several such kinds the last one in the
        // table wins, and with none the result is an empty type.
        if (!a.matches)
            fallback = a.targetType;
        else if (a.matches(targetId))
            return a.targetType;
    }
    return std::string(fallback);
}

ScheduleTarget ScheduleTargetModule::Resolve(std::string_view targetId) const {
    return newScheduleTarget(ResolveType(targetId), std::string(targetId), true);
}

bool ScheduleTargetModule::Fire(const Schedule& schedule, const storage::ActionOrigin& origin) const {
    bool success = true;
    for (const auto& t : schedule.Targets) {
        if (!t.Include) continue;
        const auto* adapter = adapterFor(t.TargetType);
        if (!adapter) {
            log::error("Schedule target of an unknown type",
                       {{"scheduleId", schedule.ScheduleId}, {"targetType", t.TargetType}, {"targetId", t.TargetId}});
            success = false;
            continue;
        }
        // fire runs before the && so one failure does not stop later targets from firing.
        const bool fired = adapter->fire(t.TargetId, schedule.ScheduleId, origin);
        success = success && fired;
    }
    return success;
}

void ScheduleTargetModule::RewriteIDs(storage::Database& db, std::string_view targetType, std::string_view oldID,
                                      std::string_view newID) {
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

Status ScheduleTargetModule::DeleteTargets(storage::Database& db, std::string_view targetType, std::string_view id) {
    auto stmt = db.prepare("DELETE FROM scheduleTarget WHERE targetType = ? AND targetId = ?;");
    if (!stmt) return stmt.error();
    return stmt->bind(1, targetType).bind(2, id).run();
}

}  // namespace rivo::automation
