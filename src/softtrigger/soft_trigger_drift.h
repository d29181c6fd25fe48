#pragma once

#include <string_view>
#include <vector>

#include "softtrigger/soft_trigger_bind.h"
#include "softtrigger/soft_trigger_classify.h"

// Whether the soft-trigger rules have drifted from the live server they must serve.
namespace rivo::softtrigger {

struct SoftTriggerDriftResult {
    bool NeedsMigrate = false;
    bool HardwareIDDrift = false;
    bool ShapeDrift = false;
    bool ShouldSeedBind = false;

    bool operator==(const SoftTriggerDriftResult&) const = default;
};

// `rules` are the marker rules. With a complete bind: drift of the id or shape against the
// live values, and a migration is needed for either or when a rule made for `live` fails the
// live requirements. Without one: nothing when there are no rules; a seed when every rule
// fits the live server and its handler is among them; otherwise full drift.
SoftTriggerDriftResult evaluateSoftTriggerDrift(const SoftTriggerBind& bind, std::string_view live,
                                                std::string_view liveShape,
                                                const std::vector<SoftTriggerScanRule>& rules);

}  // namespace rivo::softtrigger
