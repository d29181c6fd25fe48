#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "nx/nx.h"
#include "nx/records.h"

// The storages of the local Nx server, where timelapse pictures are written.
namespace rivo::nx {

// The "local" storages of a storages answer, in the server's order; other types are
// dropped. "parse storages JSON: <cause>" when the answer does not decode.
[[nodiscard]] Result<std::vector<NxStorage>> parseLocalNxStorages(std::string_view raw);

// The local server's local storages; "empty response from NX storages API" when the
// server gave no body or an empty one.
[[nodiscard]] Result<std::vector<NxStorage>> getLocalNxStorages(NxApi& api);

// The local storage whose id equals `storageId` exactly;
// "storage %q not found among local storages" when there is none.
[[nodiscard]] Result<NxStorage> getNxStorageById(NxApi& api, std::string_view storageId);

// Free bytes of a storage: the server's figure when it gave one, else the file system's
// for the storage path.
[[nodiscard]] Result<std::int64_t> resolveTimelapseStorageFreeSpace(const NxStorage& storage);

}  // namespace rivo::nx
