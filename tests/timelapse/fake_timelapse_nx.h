#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "timelapse/timelapse_nx.h"

namespace rivo::testing {

// The Nx server as timelapses see it, answering from its members and recording each picture
// request as "<camera> <stream mode> <size>".
struct FakeTimelapseNx final : timelapse::TimelapseNx {
    std::mutex mutex;
    std::vector<nx::NxStorage> storages;
    std::optional<Error> storagesError;
    std::vector<nx::camerasJson> cameras;
    std::map<std::string, std::string> hi;   // camera id -> JPEG bytes of the primary stream
    std::map<std::string, std::string> low;  // camera id -> JPEG bytes of the secondary stream
    std::optional<std::int64_t> freeSpace;   // unset: the storage's figure, else an error
    std::vector<std::string> fetches;
    int storageLists = 0;
    // Runs before each picture is answered (outside the lock), e.g. to hold a capture.
    std::function<void(std::string_view cameraId)> beforeFetch;

    Result<nx::NxStorage> GetStorageById(std::string_view id) override {
        std::lock_guard lock(mutex);
        for (const auto& s : storages)
            if (s.Id == id) return s;
        return Error::notFound("storage \"" + std::string(id) + "\" not found among local storages");
    }
    Result<std::vector<nx::NxStorage>> LocalStorages() override {
        std::lock_guard lock(mutex);
        ++storageLists;
        if (storagesError) return *storagesError;
        return storages;
    }
    Result<std::int64_t> StorageFreeSpace(const nx::NxStorage& storage) override {
        std::lock_guard lock(mutex);
        if (freeSpace) return *freeSpace;
        if (storage.Space) return *storage.Space;
        return Error("no free space figure");
    }
    std::vector<nx::camerasJson> CameraPasswords() override {
        std::lock_guard lock(mutex);
        return cameras;
    }
    Result<std::string> DeviceImage(std::string_view cameraId, std::string_view mode, std::string_view size) override {
        if (beforeFetch) beforeFetch(cameraId);
        std::lock_guard lock(mutex);
        fetches.push_back(std::string(cameraId) + " " + std::string(mode) + " " + std::string(size));
        const auto& pictures = mode == "forcedPrimary" ? hi : low;
        auto it = pictures.find(std::string(cameraId));
        if (it == pictures.end()) return Error::unavailable("device image: status 503");
        return it->second;
    }
};

// A storage volume at `path` with the server's free-space figure `space`.
inline nx::NxStorage volume(std::string id, const std::filesystem::path& path,
                            std::optional<std::int64_t> space = std::nullopt) {
    return {std::move(id), path.string(), space};
}

inline nx::camerasJson camera(std::string id, std::string name, std::string status = "Online") {
    nx::camerasJson c;
    c.Id = std::move(id);
    c.Name = std::move(name);
    c.Status = std::move(status);
    return c;
}

// A minimal JPEG header (start of image, a baseline frame header of width × height, end).
inline std::string jpegHeader(int width, int height) {
    std::string j = {'\xFF', '\xD8', '\xFF', '\xE0', 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    j += {'\xFF', '\xC0', 0, 11, 8, static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
          static_cast<char>(width >> 8), static_cast<char>(width & 0xFF), 1, 1, 0x11, 0};
    j += {'\xFF', '\xD9'};
    return j;
}

// The wall-clock time of a local date and time.
inline Clock::WallTime localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace rivo::testing
