#include "nx/nx_client.h"

#include "nx/nx_storage.h"

namespace rivo::nx {

std::vector<camerasJson> httpNxClient::CameraPasswords() { return api_.getCameraPasswordsJson(); }

Result<std::string> httpNxClient::DeviceImage(std::string_view cameraId, std::string_view streamSelectionMode,
                                              std::string_view size) {
    return api_.deviceImage(cameraId, streamSelectionMode, size);
}

bool httpNxClient::IsAdmin(std::string_view username) { return api_.isNxAdmin(username); }
Result<std::vector<User>> httpNxClient::ListUsers() { return api_.listNxUsers(); }
local httpNxClient::LocalServer() { return api_.getLocalServer(); }
Result<std::vector<NxStorage>> httpNxClient::LocalStorages() { return getLocalNxStorages(api_); }
std::vector<ServersJson> httpNxClient::RefreshServers() { return api_.refreshServers(); }
Status httpNxClient::RefreshSession() { return api_.refreshSession(); }
std::string httpNxClient::ServerBuild() { return api_.getLocalServerBuild(); }
std::string httpNxClient::ServerVersion() { return api_.getNxServerVersion(); }
Session httpNxClient::SessionDetails(std::string_view token) { return api_.getSessionDetails(token); }

Status httpNxClient::SetUserEnabled(std::string_view userID, bool enabled) {
    return api_.setNxUserEnabled(userID, enabled);
}

Result<NxStorage> httpNxClient::StorageByID(std::string_view id) { return getNxStorageById(api_, id); }

Result<std::int64_t> httpNxClient::StorageFreeSpace(const NxStorage& storage) {
    return resolveTimelapseStorageFreeSpace(storage);
}

std::string httpNxClient::Thumbnail(std::string_view id) { return api_.getThumnail(id); }

}  // namespace rivo::nx
