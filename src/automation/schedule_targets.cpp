#include "automation/schedule_targets.h"

#include "common/log.h"

namespace rivo::automation {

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
