#include "softtrigger/soft_trigger_bind.h"

#include "common/log.h"
#include "softtrigger/soft_trigger_drift.h"

namespace rivo::softtrigger {
namespace {

constexpr std::string_view kBoundHardwareID = "SoftTriggerBoundHardwareID";
constexpr std::string_view kBoundShapeKey = "SoftTriggerBoundShapeKey";

}  // namespace

SoftTriggerBind getSoftTriggerBind(storage::SettingsStore& settings) {
    return {settings.getSetting(kBoundHardwareID), settings.getSetting(kBoundShapeKey)};
}

void seedSoftTriggerBind(storage::SettingsStore& settings, std::string_view hardwareID, std::string_view shapeKey) {
    if (hardwareID.empty() || shapeKey.empty()) return;
    settings.createSetting(kBoundHardwareID, hardwareID);
    settings.createSetting(kBoundShapeKey, shapeKey);
}

SoftTriggerDriftResult detectAndMaybeSeedSoftTriggerBind(storage::SettingsStore& settings, std::string_view liveHW,
                                                         std::string_view liveShape,
                                                         const std::vector<SoftTriggerScanRule>& rules) {
    SoftTriggerDriftResult drift = evaluateSoftTriggerDrift(getSoftTriggerBind(settings), liveHW, liveShape, rules);
    if (!drift.ShouldSeedBind) return drift;
    seedSoftTriggerBind(settings, liveHW, liveShape);
    log::info("Soft Trigger bind seeded", {{"hardwareID", liveHW}, {"shapeKey", liveShape}});
    return {};
}

}  // namespace rivo::softtrigger
