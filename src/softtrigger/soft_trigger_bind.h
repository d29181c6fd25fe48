#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "softtrigger/soft_trigger_classify.h"
#include "storage/settings.h"

// The bind: the server id and shape key the soft-trigger rules were built for, kept in the
// settings "SoftTriggerBoundHardwareID" and "SoftTriggerBoundShapeKey".
namespace rivo::softtrigger {

struct SoftTriggerBind {
    std::string HardwareID;
    std::string ShapeKey;

    // A bind with either value empty counts as absent.
    bool complete() const { return !HardwareID.empty() && !ShapeKey.empty(); }
};

struct SoftTriggerDriftResult;

SoftTriggerBind getSoftTriggerBind(storage::SettingsStore& settings);
// Writes both values, and only when both are non-empty.
void seedSoftTriggerBind(storage::SettingsStore& settings, std::string_view hardwareID, std::string_view shapeKey);

// Evaluates drift of the marker rules against the live server with the stored bind. When
// the evaluation asks for a seed (no bind yet, every rule fits the live server and its
// handler is among them), writes `liveHW` and `liveShape` as the bind and reports no drift;
// otherwise reports the evaluation as it is.
SoftTriggerDriftResult detectAndMaybeSeedSoftTriggerBind(storage::SettingsStore& settings, std::string_view liveHW,
                                                         std::string_view liveShape,
                                                         const std::vector<SoftTriggerScanRule>& rules);

}  // namespace rivo::softtrigger
