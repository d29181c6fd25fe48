#pragma once

#include <string_view>

#include "nx/nx_client.h"
#include "storage/system_status.h"
#include "web/html.h"
#include "web/http.h"

// Page and file handlers shared by the router's tables.
namespace rivo::web {

// Renders the page named by the request URI without its leading "/" ("/" is "index.html").
// Only page templates are pages; any other name answers 500 like a missing template.
void handleStaticHTMLGet(const Templates& templates, WebResponse& response, const WebRequest& request,
                         const storage::systemStatus& status, bool isAuthUser);

// Answers the embedded file "templates" + request URI (without its query) with the type of
// its extension; a name outside the embedded set answers 404 with an empty body.
void handleStaticFileGet(WebResponse& response, const WebRequest& request);

// The camera passwords page; `option` is "" or "showThumbnails". The camera list is fetched
// for every visitor but shown to operators only.
void handlePasswordsGet(nx::NxClient& nx, const Templates& templates, WebResponse& response,
                        const storage::systemStatus& status, bool isAuthUser, std::string_view option);

// The server list page, shown to every visitor.
void handleServersGet(nx::NxClient& nx, const Templates& templates, WebResponse& response,
                      const storage::systemStatus& status, bool isAuthUser);

// GET "/api/v1/": "thumbnail" answers the camera's picture as "image/jpeg;base64"; a request
// naming no known action answers an empty 200.
void handleAPIV1Get(nx::NxClient& nx, WebResponse& response, const WebRequest& request);

// POST "/api/v1/": an empty 200; logs Debug "Default case hit in POST /api/v1/" for a request
// that is not the Nx callback.
void handleAPIV1Post(WebResponse& response, const WebRequest& request);

}  // namespace rivo::web
