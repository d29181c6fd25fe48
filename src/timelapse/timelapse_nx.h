#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "nx/nx_client.h"
#include "nx/records.h"
#include "storage/database.h"
#include "timelapse/timelapse_records.h"

// The narrow interfaces through which timelapses reach their configuration and the Nx server,
// so that captures, pages and tests can run against substitutes, and the adapters over the
// program's database and Nx client.
namespace rivo::timelapse {

class timelapseRepository {
public:
    virtual ~timelapseRepository() = default;
    [[nodiscard]] virtual Result<Timelapse> GetTimelapse(std::string_view id) = 0;
    [[nodiscard]] virtual Status UpdateTimelapse(const Timelapse& t) = 0;
};

class timelapseStorageLookup {
public:
    virtual ~timelapseStorageLookup() = default;
    [[nodiscard]] virtual Result<nx::NxStorage> GetStorageById(std::string_view id) = 0;
    [[nodiscard]] virtual Result<std::vector<nx::NxStorage>> LocalStorages() = 0;
};

class timelapseFreeSpaceChecker {
public:
    virtual ~timelapseFreeSpaceChecker() = default;
    // Free bytes of the volume: the Nx server's figure when it reports one, else the file system's.
    [[nodiscard]] virtual Result<std::int64_t> StorageFreeSpace(const nx::NxStorage& storage) = 0;
};

class timelapseStorageFreeSpaceDeps {
public:
    virtual ~timelapseStorageFreeSpaceDeps() = default;
    [[nodiscard]] virtual Result<std::vector<nx::NxStorage>> LocalStorages() = 0;
    [[nodiscard]] virtual Result<std::int64_t> StorageFreeSpace(const nx::NxStorage& storage) = 0;
};

class timelapseSnapshotFetcher {
public:
    virtual ~timelapseSnapshotFetcher() = default;
    // JPEG bytes of the camera's primary stream, full size.
    [[nodiscard]] virtual Result<std::string> FetchHiRes(std::string_view cameraId) = 0;
    // JPEG bytes of the camera's secondary stream, 320 pixels wide.
    [[nodiscard]] virtual Result<std::string> FetchLoRes(std::string_view cameraId) = 0;
};

// The Nx server as timelapses see it: the storages, their free space, the cameras and their
// pictures.
class TimelapseNx : public timelapseStorageLookup, public timelapseFreeSpaceChecker {
public:
    // The Nx cameras (id, name, status); empty when the server cannot be read.
    virtual std::vector<nx::camerasJson> CameraPasswords() = 0;
    // One picture of the camera; "empty device image for camera %q" for an empty answer.
    [[nodiscard]] virtual Result<std::string> DeviceImage(std::string_view cameraId,
                                                          std::string_view streamSelectionMode,
                                                          std::string_view size) = 0;
};

// `TimelapseNx` over the program's Nx client.
class NxClientTimelapseNx final : public TimelapseNx {
public:
    explicit NxClientTimelapseNx(nx::NxClient& nx) : nx_(nx) {}

    Result<nx::NxStorage> GetStorageById(std::string_view id) override { return nx_.StorageByID(id); }
    Result<std::vector<nx::NxStorage>> LocalStorages() override { return nx_.LocalStorages(); }
    Result<std::int64_t> StorageFreeSpace(const nx::NxStorage& storage) override {
        return nx_.StorageFreeSpace(storage);
    }
    std::vector<nx::camerasJson> CameraPasswords() override { return nx_.CameraPasswords(); }
    Result<std::string> DeviceImage(std::string_view cameraId, std::string_view mode, std::string_view size) override {
        return nx_.DeviceImage(cameraId, mode, size);
    }

private:
    nx::NxClient& nx_;
};

// The timelapse table of a database.
class appTimelapseRepository final : public timelapseRepository {
public:
    explicit appTimelapseRepository(storage::Database& db, const Clock& clock = Clock::system())
        : db_(db), clock_(clock) {}
    Result<Timelapse> GetTimelapse(std::string_view id) override;
    Status UpdateTimelapse(const Timelapse& t) override;

private:
    storage::Database& db_;
    const Clock& clock_;
};

// The pictures of a capture: the primary stream at full size ("hi") and the secondary one at
// "320x-1" ("low"); a successful answer without bytes is "empty snapshot for camera %q".
class nxTimelapseSnapshotFetcher final : public timelapseSnapshotFetcher {
public:
    explicit nxTimelapseSnapshotFetcher(TimelapseNx& nx) : nx_(nx) {}
    Result<std::string> FetchHiRes(std::string_view cameraId) override;
    Result<std::string> FetchLoRes(std::string_view cameraId) override;

private:
    TimelapseNx& nx_;
};

// Gives the JPEG of one stream of the camera: the Nx error as it is, or "empty snapshot for
// camera %q" when the answer carries no bytes.
[[nodiscard]] Result<std::string> fetchTimelapseDeviceImage(TimelapseNx& nx, std::string_view cameraId,
                                                            std::string_view streamSelectionMode,
                                                            std::string_view size);

// The storage listing of one lookup and the free space of one checker as one dependency.
class timelapseCaptureFreeSpaceAdapter final : public timelapseStorageFreeSpaceDeps {
public:
    timelapseCaptureFreeSpaceAdapter(timelapseStorageLookup& storage, timelapseFreeSpaceChecker& freeSpace)
        : storage_(storage), freeSpace_(freeSpace) {}
    Result<std::vector<nx::NxStorage>> LocalStorages() override { return storage_.LocalStorages(); }
    Result<std::int64_t> StorageFreeSpace(const nx::NxStorage& storage) override {
        return freeSpace_.StorageFreeSpace(storage);
    }

private:
    timelapseStorageLookup& storage_;
    timelapseFreeSpaceChecker& freeSpace_;
};

}  // namespace rivo::timelapse
