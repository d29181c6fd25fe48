/*
 * Builds the two pages about the Nx server's own resources and registers them with the router,
 * along with the camera thumbnail action. Each handler asks `NxClient` for a fresh list, turns
 * each entry into template fields through a row builder, and renders the page with the visitor's
 * status and operator flag. The route lambdas hold `nx` by reference and `templates` by shared
 * pointer, so the client must outlive the router and the API actions.
 */
#include "web/pages/nx_pages.h"

#include <string>

namespace rivo::web {
namespace {

TemplateData cameraData(const nx::camerasJson& c) {
    TemplateData d;
    put(d, "Id", templateText(c.Id));
    put(d, "Name", templateText(c.Name));
    put(d, "Vendor", templateText(c.Vendor));
    put(d, "Model", templateText(c.Model));
    put(d, "Mac", templateText(c.Mac));
    put(d, "Status", templateText(c.Status));
    put(d, "User", templateText(c.Credentials.User));
    put(d, "Password", templateText(c.Credentials.Password));
    // Both "Unauthorized" and "Offline" count as unavailable; every other status, including an
    // empty one, does not.
    put(d, "Unavailable", c.Status == "Unauthorized" || c.Status == "Offline");
    // The id is query-escaped before it becomes template text, so it can go straight into a
    // thumbnail URL.
    put(d, "ThumbnailQuery", templateText(queryEscape(c.Id)));
    return d;
}

TemplateData serverData(const nx::ServersJson& s) {
    TemplateData d;
    put(d, "Id", templateText(s.Id));
    put(d, "Name", templateText(s.Name));
    put(d, "Platform", templateText(s.OsInfo.Platform));
    put(d, "Variant", templateText(s.OsInfo.Variant));
    put(d, "VariantVersion", templateText(s.OsInfo.VariantVersion));
    put(d, "Status", templateText(s.Status));
    put(d, "Online", s.Status == "Online");
    put(d, "Offline", s.Status == "Offline");
    // Exactly one of Online, Offline and OtherStatus is true for any status string.
    put(d, "OtherStatus", s.Status != "Online" && s.Status != "Offline");
    return d;
}

}  // namespace

void handlePasswordsGet(nx::NxClient& nx, const Templates& templates, WebResponse& response,
                        const storage::systemStatus& status, bool isAuthUser, std::string_view option) {
    HtmlOut out;
    const auto cameras = nx.CameraPasswords();
    out.set("Cameras", templateList(cameras, cameraData));
    out.set("CameraCount", std::to_string(cameras.size()));
    out.IsAuthUser = isAuthUser;
    out.Request = std::string(option);
    out.Status = status;
    templates.renderPage(response, "passwords.html", {}, std::move(out));
}

void handleServersGet(nx::NxClient& nx, const Templates& templates, WebResponse& response,
                      const storage::systemStatus& status, bool isAuthUser) {
    HtmlOut out;
    const auto servers = nx.RefreshServers();
    out.set("Servers", templateList(servers, serverData));
    out.set("ServerCount", std::to_string(servers.size()));
    out.IsAuthUser = isAuthUser;
    out.Status = status;
    templates.renderPage(response, "servers.html", {}, std::move(out));
}

void installNxPages(Router& router, ApiActions& api, nx::NxClient& nx, std::shared_ptr<const Templates> templates) {
    // The shared pointer is copied into the lambda, which keeps the templates alive as long as the
    // route.
    router.install("handleServersGet", [&nx, templates](RequestContext& c) {
        handleServersGet(nx, *templates, c.response, c.status, c.isAuthUser);
    });
    // Two rows of the table serve the passwords page: the plain list and the one with pictures.
    router.install("handlePasswordsGet", [&nx, templates](RequestContext& c) {
        // Only the exact target "/passwords.html?showThumbnails" selects pictures; any other
        // query, such as an extra key, gives the plain list.
        const std::string_view option = c.request.target == "/passwords.html?showThumbnails" ? "showThumbnails" : "";
        handlePasswordsGet(nx, *templates, c.response, c.status, c.isAuthUser, option);
    });
    // Captures `nx` by reference, so the client must outlive the API actions.
    api.thumbnail = [&nx](std::string_view id) { return nx.Thumbnail(id); };
}

}  // namespace rivo::web
