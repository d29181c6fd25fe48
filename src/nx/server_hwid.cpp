/*
 * Keeps the stored server identity current: the local server's id, stripped of braces, and its
 * version are written to settings, and the optional web page upkeep runs after.
 */
#include "nx/server_hwid.h"

#include "storage/setting_keys.h"

namespace rivo::nx {

std::string_view stripIdBraces(std::string_view id) {
    auto first = id.find_first_not_of("{}");
    // An id made only of braces, or an empty one, gives an empty view, so no id is stored.
    if (first == std::string_view::npos) return {};
    return id.substr(first, id.find_last_not_of("{}") - first + 1);
}

void refreshServerIdentity(NxClient& client, storage::SettingsStore& settings,
                           const std::function<void()>& ensureWebPage) {
    local server = client.LocalServer();
    std::string_view id = stripIdBraces(server.ID);
    if (!id.empty()) settings.createSetting(storage::keys::kHardwareId, id);
    if (!server.Version.empty()) settings.createSetting(storage::keys::kNxVersion, server.Version);
    if (ensureWebPage) ensureWebPage();
}

}  // namespace rivo::nx
