#pragma once

#include <functional>
#include <string_view>

#include "nx/nx_client.h"
#include "storage/settings.h"

namespace rivo::nx {

// `id` without every leading and trailing "{" and "}" ("{{ab}}" is "ab").
std::string_view stripIdBraces(std::string_view id);

// Reads the local server's id and version and stores them as "HardwareID" (without
// braces) and "NxVersion"; empty answers leave the stored values alone, so the last known
// ones survive while the server is unreachable. Then runs `ensureWebPage`, the upkeep of
// the program's web page in the Nx client, when one is given.
void refreshServerIdentity(NxClient& client, storage::SettingsStore& settings,
                           const std::function<void()>& ensureWebPage = {});

}  // namespace rivo::nx
