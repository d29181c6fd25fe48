/*
 * Turns the Nx server's storages into rows for the timelapse storage picker. Each storage's free
 * space is measured, either from the server's figure or by probing its path, and formatted for
 * display.
 */
#include "timelapse/storage_options.h"

#include <array>
#include <cstdio>

#include "common/platform_fs.h"

namespace rivo::timelapse {

// Divides by 1000 until the value is below 1000 or the unit is PB. For 1,500,000 bytes: 1500 KB,
// then 1.5, giving "1.5 MB"; 999 stays "999.0 B".
std::string humanizeBytes(std::uint64_t bytes) {
    static constexpr std::array<const char*, 6> units = {"B", "KB", "MB", "GB", "TB", "PB"};
    auto value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1000 && unit + 1 < units.size()) {
        value /= 1000;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

Result<std::uint64_t> resolveStorageOptionFreeBytes(const nx::NxStorage& storage, const FreeSpaceProbe& probe) {
    // A negative server figure is clamped to 0, and the probe is not called whenever the server
    // reports a figure.
    if (storage.Space) return static_cast<std::uint64_t>(*storage.Space < 0 ? 0 : *storage.Space);
    return probe(storage.Path);
}

std::vector<StorageOption> buildStorageOptions(const std::vector<nx::NxStorage>& storages,
                                               std::string_view currentStorageId, FreeSpaceProbe probe) {
    if (!probe) probe = [](const std::string& path) { return filesystemFreeBytes(path); };
    std::vector<StorageOption> rows;
    for (const auto& s : storages) {
        const bool current = s.Id == currentStorageId;
        auto free = resolveStorageOptionFreeBytes(s, probe);
        // A storage that cannot be measured is dropped, unless it is the current one. That one is
        // kept with empty free text and `Readable` false, so the picker can still show the saved
        // choice.
        if (free) {
            rows.push_back({s.Id, s.Path, humanizeBytes(*free), true, current});
        } else if (current) {
            rows.push_back({s.Id, s.Path, "", false, true});
        }
    }
    return rows;
}

// Skips rows marked not readable, so an unmeasurable current storage is never picked as the
// default.
std::string firstSelectableStorageID(const std::vector<StorageOption>& options) {
    for (const auto& o : options)
        if (o.Readable) return o.Id;
    return {};
}

}  // namespace rivo::timelapse
