/*
 * Decides from the stored bind, the live server id and shape, and the marker rules whether a
 * migration is needed. When no bind exists, it instead decides whether one can be seeded from
 * rules that already fit the live server.
 */
#include "softtrigger/soft_trigger_drift.h"

namespace rivo::softtrigger {

SoftTriggerDriftResult evaluateSoftTriggerDrift(const SoftTriggerBind& bind, std::string_view live,
                                                std::string_view liveShape,
                                                const std::vector<SoftTriggerScanRule>& rules) {
    SoftTriggerDriftResult result;
    if (bind.complete()) {
        result.HardwareIDDrift = bind.HardwareID != live;
        result.ShapeDrift = bind.ShapeKey != liveShape;
        // Even when neither the id nor the shape has drifted, a rule of the live server that fails
        // the live requirements still forces a migration.
        result.NeedsMigrate = result.HardwareIDDrift || result.ShapeDrift ||
                              softTriggerHostOwnedFailLiveRequirements(rules, live, liveShape);
        return result;
    }
    if (rules.empty()) return result;
    if (softTriggersMatchLive(rules, live, liveShape)) {
        result.ShouldSeedBind = true;
    } else {
        // Rules exist but no bind can be compared, so every drift flag is raised.
        result.NeedsMigrate = result.HardwareIDDrift = result.ShapeDrift = true;
    }
    return result;
}

}  // namespace rivo::softtrigger
