#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "nx/records.h"
#include "timelapse/timelapse_records.h"

// The storage choices of the timelapse form.
namespace rivo::timelapse {

// Free bytes of the volume holding a path.
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const std::string& path)>;

// `bytes` in decimal units with one decimal: "999.0 B", "1.5 MB", up to "PB".
std::string humanizeBytes(std::uint64_t bytes);

// The free bytes of a storage for the picker: the Nx server's figure when it reports one, else
// the probe's answer for its path.
[[nodiscard]] Result<std::uint64_t> resolveStorageOptionFreeBytes(const nx::NxStorage& storage,
                                                                  const FreeSpaceProbe& probe);

// One row per storage, in order: readable ones with their free space; one that cannot be
// measured only when it is the current one (marked not readable). An empty probe is the file
// system's (`filesystemFreeBytes`).
std::vector<StorageOption> buildStorageOptions(const std::vector<nx::NxStorage>& storages,
                                               std::string_view currentStorageId, FreeSpaceProbe probe = {});

// The id of the first readable row; empty when there is none.
std::string firstSelectableStorageID(const std::vector<StorageOption>& options);

}  // namespace rivo::timelapse
