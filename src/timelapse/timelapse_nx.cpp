/*
 * Adapters over the program's database and Nx client. appTimelapseRepository forwards to the
 * timelapse table functions with its database and clock. fetchTimelapseDeviceImage turns an empty
 * successful answer into an unavailable error, and the snapshot fetcher picks the stream mode and
 * size for each resolution.
 */
#include "timelapse/timelapse_nx.h"

#include "common/text.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::timelapse {

Result<Timelapse> appTimelapseRepository::GetTimelapse(std::string_view id) { return getTimelapse(db_, id); }

Status appTimelapseRepository::UpdateTimelapse(const Timelapse& t) { return updateTimelapse(db_, t, clock_); }

Result<std::string> fetchTimelapseDeviceImage(TimelapseNx& nx, std::string_view cameraId,
                                              std::string_view streamSelectionMode, std::string_view size) {
    auto image = nx.DeviceImage(cameraId, streamSelectionMode, size);
    if (!image) return image.error();
    // An empty body counts as an unavailable picture, so a zero-byte result never reaches the
    // caller as a success.
    if (image->empty()) return Error::unavailable("empty snapshot for camera " + quote(cameraId));
    return image;
}

Result<std::string> nxTimelapseSnapshotFetcher::FetchHiRes(std::string_view cameraId) {
    return fetchTimelapseDeviceImage(nx_, cameraId, "forcedPrimary", "");
}

Result<std::string> nxTimelapseSnapshotFetcher::FetchLoRes(std::string_view cameraId) {
    // The size text goes to DeviceImage as it is; the high-resolution fetch passes an empty size
    // instead.
    return fetchTimelapseDeviceImage(nx_, cameraId, "forcedSecondary", "320x-1");
}

}  // namespace rivo::timelapse
