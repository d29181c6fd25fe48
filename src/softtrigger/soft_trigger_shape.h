#pragma once

#include <string>
#include <string_view>

// Soft-trigger shapes: which rule documents and which generic-event endpoint the soft-trigger
// rules use, keyed on the Nx server version.
namespace rivo::softtrigger {

// Every soft-trigger rule's comment starts with this marker.
inline constexpr std::string_view kSoftTriggerMarker = "_rivo_event_trigger_";

// Below 6.3 (or unknown version): legacy documents, generic events through "api/createEvent".
inline constexpr std::string_view kShapeLegacy = "legacy";
// Exactly 6.3: modern documents, generic events still through "api/createEvent".
inline constexpr std::string_view kShapeModernLegacyGE = "modern+legacy-ge";
// Above 6.3: modern documents, generic events through "rest/v4/events/generic".
inline constexpr std::string_view kShapeModernModernGE = "modern+modern-ge";

inline constexpr std::string_view kLegacyGenericEventEndpoint = "api/createEvent";
inline constexpr std::string_view kModernGenericEventEndpoint = "rest/v4/events/generic";

// The shape key of a dotted server version, every part compared ("6.3.0.1" is above 6.3).
std::string softTriggerShapeKeyForVersion(std::string_view version);

// The endpoint a trigger raises its generic event on. An empty shape key falls back to
// `nxVersion`: "rest/v4/events/generic" when it is above 6.3.
std::string softTriggerGenericEventEndpointForCreate(std::string_view shapeKey, std::string_view nxVersion = {});

}  // namespace rivo::softtrigger
