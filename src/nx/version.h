#pragma once

#include <string_view>

// Comparisons of dotted Nx server versions ("6.1.0.41837"). Parts that are not decimal
// integers count as 0.
namespace rivo::nx {

// -1, 0 or 1: compares every position up to the longer version, a missing part counting
// as 0. "6.3" against "6.3.0.1" is -1; "6.3.0" against "6.3" is 0.
int compareNxVersionParts(std::string_view currentVersion, std::string_view targetVersion);

// Whether `currentVersion` is at least `targetVersion`, judged on major and minor; when
// those agree, the version with fewer parts is the lower one ("6" is not at least "6.0",
// "6.1.0.1" is at least "6.1"). Logs "NX version comparison" at debug level.
bool isNxVersionAtLeast(std::string_view currentVersion, std::string_view targetVersion);

}  // namespace rivo::nx
