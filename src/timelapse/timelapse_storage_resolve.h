#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "nx/records.h"
#include "timelapse/timelapse_nx.h"
#include "timelapse/timelapse_records.h"

// Finding the storage volume of a timelapse again among the Nx server's local storages, and
// healing a stale storage id when the volume's path still names exactly one volume.
namespace rivo::timelapse {

// The local storage whose id equals `storageId` (Healed false); else the one storage whose
// path equals `storagePath` exactly (Healed true). Errors: "timelapse storage %q not found among
// local storages and no persisted path to heal", "timelapse storage %q not found and persisted
// path %q matches no local volume", "timelapse storage path %q matches %d local volumes;
// re-select storage manually". Writes nothing.
[[nodiscard]] Result<timelapseStorageResolveResult> resolveTimelapseStorage(
    std::string_view storageId, std::string_view storagePath, const std::vector<nx::NxStorage>& localStorages);

struct ResolvedTimelapseStorage {
    nx::NxStorage storage;  // with the free space the server reported
    Timelapse timelapse;    // as it now stands: the healed id and path when a heal happened
};

// Resolves the timelapse's storage and, when it was found by path, writes the volume's id and
// path into the timelapse (its update time unchanged). Errors: "list local storages for
// resolve: %w", "resolve storage for timelapse %q: %w", "heal timelapse storage after path
// match: %w".
[[nodiscard]] Result<ResolvedTimelapseStorage> resolveAndHealTimelapseStorage(timelapseRepository& repo,
                                                                            timelapseStorageLookup& storages,
                                                                            Timelapse t);

// The storage path of the timelapse named `id`: the id must be a valid path segment ("invalid
// path segment %q"), the timelapse is loaded, its storage resolved and healed.
[[nodiscard]] Result<std::string> resolveTimelapseStoragePath(timelapseRepository& repo,
                                                              timelapseStorageLookup& storages, std::string_view id);

}  // namespace rivo::timelapse
