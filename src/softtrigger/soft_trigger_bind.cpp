/*
 * Stores the soft-trigger bind as two settings, reads it back, and seeds it from the live server
 * when the drift evaluation of the marker rules asks for that.
 */
#include "softtrigger/soft_trigger_bind.h"

#include "common/log.h"
#include "softtrigger/soft_trigger_drift.h"
#include "storage/setting_keys.h"

namespace rivo::softtrigger {

using storage::keys::kSoftTriggerBoundHardwareId;
using storage::keys::kSoftTriggerBoundShapeKey;

SoftTriggerBind getSoftTriggerBind(storage::SettingsStore& settings) {
    return {settings.getSetting(kSoftTriggerBoundHardwareId), settings.getSetting(kSoftTriggerBoundShapeKey)};
}

void seedSoftTriggerBind(storage::SettingsStore& settings, std::string_view hardwareID, std::string_view shapeKey) {
    // Writing only when both values are present keeps a half-written bind, which complete() treats
    // as absent, from being stored.
    if (hardwareID.empty() || shapeKey.empty()) return;
    settings.createSetting(kSoftTriggerBoundHardwareId, hardwareID);
    settings.createSetting(kSoftTriggerBoundShapeKey, shapeKey);
}

SoftTriggerDriftResult detectAndMaybeSeedSoftTriggerBind(storage::SettingsStore& settings, std::string_view liveHW,
                                                         std::string_view liveShape,
                                                         const std::vector<SoftTriggerScanRule>& rules) {
    SoftTriggerDriftResult drift = evaluateSoftTriggerDrift(getSoftTriggerBind(settings), liveHW, liveShape, rules);
    // Any result that does not ask for a seed, drift included, is returned unchanged and leaves
    // the settings alone.
    if (!drift.ShouldSeedBind) return drift;
    seedSoftTriggerBind(settings, liveHW, liveShape);
    log::info("Soft Trigger bind seeded", {{"hardwareID", liveHW}, {"shapeKey", liveShape}});
    // After seeding, the bind now matches the live values, so a default result is returned in
    // place of the evaluation.
    return {};
}

}  // namespace rivo::softtrigger
