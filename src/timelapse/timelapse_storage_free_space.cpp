/*
 * Finds a timelapse's volume among the deps' local storages and reports that volume's free bytes
 * through the deps. A volume matched only by path is used as is, and nothing is written back.
 */
#include "timelapse/timelapse_storage_free_space.h"

#include "timelapse/timelapse_storage_resolve.h"

namespace rivo::timelapse {

Result<nx::NxStorage> resolveTimelapseStorageForFreeSpace(timelapseStorageFreeSpaceDeps& deps, const Timelapse& t) {
    auto local = deps.LocalStorages();
    if (!local) return local.error();
    // Resolve errors, including a path that matches several volumes, are passed on unwrapped.
    auto resolved = resolveTimelapseStorage(t.StorageId, t.StoragePath, *local);
    if (!resolved) return resolved.error();
    return std::move(resolved->Storage);
}

Result<std::int64_t> timelapseStorageFreeBytes(timelapseStorageFreeSpaceDeps& deps, const Timelapse& t) {
    auto storage = resolveTimelapseStorageForFreeSpace(deps, t);
    if (!storage) return storage.error();
    return deps.StorageFreeSpace(*storage);
}

}  // namespace rivo::timelapse
