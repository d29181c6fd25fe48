#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace rivo {

// Bytes free to the calling user on the volume that holds `path` (the current folder's
// volume for an empty path). The operating system's error is returned as it is.
[[nodiscard]] Result<std::uint64_t> filesystemFreeBytes(const std::string& path);

}  // namespace rivo
