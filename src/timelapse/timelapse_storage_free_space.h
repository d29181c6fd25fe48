#pragma once

#include <cstdint>

#include "common/result.h"
#include "nx/records.h"
#include "timelapse/timelapse_nx.h"
#include "timelapse/timelapse_records.h"

// The free space of a timelapse's storage volume.
namespace rivo::timelapse {

// The timelapse's storage among the deps' local storages (errors unwrapped; a heal is not
// written back).
[[nodiscard]] Result<nx::NxStorage> resolveTimelapseStorageForFreeSpace(timelapseStorageFreeSpaceDeps& deps,
                                                                        const Timelapse& t);

// The free bytes of the timelapse's storage, as the deps' `StorageFreeSpace` gives them.
[[nodiscard]] Result<std::int64_t> timelapseStorageFreeBytes(timelapseStorageFreeSpaceDeps& deps, const Timelapse& t);

}  // namespace rivo::timelapse
