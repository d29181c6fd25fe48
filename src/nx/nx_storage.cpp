/*
 * Fetches the Nx server's storage list, keeps only storages of type "local", and works out free
 * space for one of them. getLocalNxStorages sends the body from the storages endpoint to
 * parseLocalNxStorages. getNxStorageById searches that result. resolveTimelapseStorageFreeSpace
 * prefers the server's own space figure and asks the file system only when there is none.
 */
#include "nx/nx_storage.h"

#include <limits>

#include "common/json_error.h"
#include "common/platform_fs.h"
#include "common/text.h"

namespace rivo::nx {
Result<std::vector<NxStorage>> parseLocalNxStorages(std::string_view raw) {
    std::vector<nxStorageAPIRecord> records;
    try {
        records = nlohmann::json::parse(raw).get<std::vector<nxStorageAPIRecord>>();
    } catch (const nlohmann::json::exception& e) {
        return jsonError("parse storages JSON", e);
    }
    std::vector<NxStorage> storages;
    for (auto& r : records) {
        // Only id, path and space move into NxStorage; IsUsedForWriting is dropped.
        if (r.Type == "local") storages.push_back({std::move(r.Id), std::move(r.Path), r.Space});
    }
    return storages;
}

Result<std::vector<NxStorage>> getLocalNxStorages(NxApi& api) {
    NxResponse response = api.getNxAPI(api.getStoragesApiEndpoint());
    if (!response.body || response.body->empty()) return Error("empty response from NX storages API");
    return parseLocalNxStorages(*response.body);
}

Result<NxStorage> getNxStorageById(NxApi& api, std::string_view storageId) {
    auto storages = getLocalNxStorages(api);
    if (!storages) return storages.error();
    for (auto& s : *storages) {
        // When ids repeat, the first local storage in the server's order wins.
        if (s.Id == storageId) return std::move(s);
    }
    return Error::notFound("storage " + quote(storageId) + " not found among local storages");
}

Result<std::int64_t> resolveTimelapseStorageFreeSpace(const NxStorage& storage) {
    // A reported space of zero is still the answer: only an absent figure falls through to the
    // file system.
    if (storage.Space) return *storage.Space;
    auto free = filesystemFreeBytes(storage.Path);
    if (!free) {
        return wrap(free.error(), "storage " + quote(storage.Id) + " missing parameters.space and cannot stat path " +
                                      quote(storage.Path));
    }
    // The file system count is unsigned, so it is clamped before the cast to keep it from turning
    // negative; 2^63 bytes becomes 2^63-1.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(*free, kMax));
}

}  // namespace rivo::nx
