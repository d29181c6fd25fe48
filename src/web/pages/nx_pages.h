#pragma once

#include <memory>
#include <string_view>

#include "nx/nx_client.h"
#include "storage/system_status.h"
#include "web/handlers.h"
#include "web/html.h"
#include "web/router.h"

// The pages that show the Nx server's own resources: "/passwords.html" (cameras with their
// stored credentials) and "/servers.html", and the camera pictures of "/api/v1/".
namespace rivo::web {

// The camera passwords page; `option` is "" or "showThumbnails". The camera list is fetched
// for every visitor but shown to operators only.
void handlePasswordsGet(nx::NxClient& nx, const Templates& templates, WebResponse& response,
                        const storage::systemStatus& status, bool isAuthUser, std::string_view option);

// The server list page, shown to every visitor.
void handleServersGet(nx::NxClient& nx, const Templates& templates, WebResponse& response,
                      const storage::systemStatus& status, bool isAuthUser);

// Installs both pages and the "/api/v1/" thumbnail action.
void installNxPages(Router& router, ApiActions& api, nx::NxClient& nx, std::shared_ptr<const Templates> templates);

}  // namespace rivo::web
