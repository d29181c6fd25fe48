#include "nx/server_hwid.h"

#include "storage/setting_keys.h"

namespace rivo::nx {

void refreshServerIdentity(NxClient& client, storage::SettingsStore& settings,
                           const std::function<void()>& ensureWebPage) {
    local server = client.LocalServer();
    std::string_view id = server.ID;
    auto first = id.find_first_not_of("{}");
    id = first == std::string_view::npos ? std::string_view{} : id.substr(first, id.find_last_not_of("{}") - first + 1);
    if (!id.empty()) settings.createSetting(storage::keys::kHardwareId, id);
    if (!server.Version.empty()) settings.createSetting(storage::keys::kNxVersion, server.Version);
    if (ensureWebPage) ensureWebPage();
}

}  // namespace rivo::nx
