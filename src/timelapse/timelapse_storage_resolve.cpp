/*
 * Matches a timelapse's persisted storage id, then its persisted path, against the Nx server's
 * local storages. When only the path matches, resolveAndHealTimelapseStorage writes the matched
 * volume's id and path back to the repository before returning them. resolveTimelapseStoragePath
 * chains segment validation, loading, resolving and healing, and yields only the volume's path.
 */
#include "timelapse/timelapse_storage_resolve.h"

#include "common/text.h"
#include "timelapse/timelapse_tree.h"

namespace rivo::timelapse {

Result<timelapseStorageResolveResult> resolveTimelapseStorage(std::string_view storageId,
                                                              std::string_view storagePath,
                                                              const std::vector<nx::NxStorage>& localStorages) {
    // An id match wins over any path match, so a timelapse whose id still exists is never healed,
    // even when another volume shares its path.
    for (const auto& s : localStorages)
        if (s.Id == storageId) return timelapseStorageResolveResult{s, false};
    if (storagePath.empty())
        return Error::notFound("timelapse storage " + quote(storageId) +
                               " not found among local storages and no persisted path to heal");
    // Paths are compared as exact strings, so "/mnt/a/" does not match "/mnt/a".
    std::vector<const nx::NxStorage*> matches;
    for (const auto& s : localStorages)
        if (s.Path == storagePath) matches.push_back(&s);
    if (matches.empty())
        return Error::notFound("timelapse storage " + quote(storageId) + " not found and persisted path " +
                               quote(storagePath) + " matches no local volume");
    // Several volumes at one path would make the heal a guess, so this is refused as a conflict
    // instead of taking the first.
    if (matches.size() > 1)
        return Error::conflict("timelapse storage path " + quote(storagePath) + " matches " +
                               std::to_string(matches.size()) + " local volumes; re-select storage manually");
    return timelapseStorageResolveResult{*matches.front(), true};
}

Result<ResolvedTimelapseStorage> resolveAndHealTimelapseStorage(timelapseRepository& repo,
                                                                timelapseStorageLookup& storages, Timelapse t) {
    auto local = storages.LocalStorages();
    if (!local) return wrap(local.error(), "list local storages for resolve");
    auto resolved = resolveTimelapseStorage(t.StorageId, t.StoragePath, *local);
    if (!resolved) return wrap(resolved.error(), "resolve storage for timelapse " + quote(t.TimelapseId));
    if (resolved->Healed) {
        // `t` is replaced only after the update succeeds, so the returned timelapse matches what
        // the repository stored.
        Timelapse healed = t;
        healed.StorageId = resolved->Storage.Id;
        healed.StoragePath = resolved->Storage.Path;
        if (Status written = repo.UpdateTimelapse(healed); !written)
            return wrap(written.error(), "heal timelapse storage after path match");
        t = std::move(healed);
    }
    return ResolvedTimelapseStorage{std::move(resolved->Storage), std::move(t)};
}

Result<std::string> resolveTimelapseStoragePath(timelapseRepository& repo, timelapseStorageLookup& storages,
                                                std::string_view id) {
    // The id is checked first, so a value with separators, "." or ".." never reaches the
    // repository lookup.
    if (Status valid = validateTimelapseSnapshotSegment(id); !valid) return valid.error();
    auto t = repo.GetTimelapse(id);
    if (!t) return t.error();
    auto resolved = resolveAndHealTimelapseStorage(repo, storages, std::move(*t));
    if (!resolved) return resolved.error();
    return resolved->storage.Path;
}

}  // namespace rivo::timelapse
