/*
 * Maps an Nx server version to a soft-trigger shape key, and maps a shape key, or the version when
 * the key is empty, to a generic-event endpoint.
 */
#include "softtrigger/soft_trigger_shape.h"

#include "nx/version.h"

namespace rivo::softtrigger {

std::string softTriggerShapeKeyForVersion(std::string_view version) {
    if (version.empty()) return std::string(kShapeLegacy);
    switch (nx::compareNxVersionParts(version, "6.3")) {
        case -1: return std::string(kShapeLegacy);
        case 0: return std::string(kShapeModernLegacyGE);
        default: return std::string(kShapeModernModernGE);
    }
}

std::string softTriggerGenericEventEndpointForCreate(std::string_view shapeKey, std::string_view nxVersion) {
    // Any non-empty key other than modern+modern-ge gives the legacy endpoint, and so does an
    // empty key with an empty version.
    bool modern = shapeKey.empty() ? !nxVersion.empty() && nx::compareNxVersionParts(nxVersion, "6.3") == 1
                                   : shapeKey == kShapeModernModernGE;
    return std::string(modern ? kModernGenericEventEndpoint : kLegacyGenericEventEndpoint);
}

}  // namespace rivo::softtrigger
