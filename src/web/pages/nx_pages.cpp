#include "web/pages/nx_pages.h"

#include <string>

namespace rivo::web {
namespace {

TemplateData cameraData(const nx::camerasJson& c) {
    TemplateData d;
    d.set("Id", templateText(c.Id));
    d.set("Name", templateText(c.Name));
    d.set("Vendor", templateText(c.Vendor));
    d.set("Model", templateText(c.Model));
    d.set("Mac", templateText(c.Mac));
    d.set("Status", templateText(c.Status));
    d.set("User", templateText(c.Credentials.User));
    d.set("Password", templateText(c.Credentials.Password));
    d.set("Unavailable", c.Status == "Unauthorized" || c.Status == "Offline");
    d.set("ThumbnailQuery", templateText(queryEscape(c.Id)));
    return d;
}

TemplateData serverData(const nx::ServersJson& s) {
    TemplateData d;
    d.set("Id", templateText(s.Id));
    d.set("Name", templateText(s.Name));
    d.set("Platform", templateText(s.OsInfo.Platform));
    d.set("Variant", templateText(s.OsInfo.Variant));
    d.set("VariantVersion", templateText(s.OsInfo.VariantVersion));
    d.set("Status", templateText(s.Status));
    d.set("Online", s.Status == "Online");
    d.set("Offline", s.Status == "Offline");
    d.set("OtherStatus", s.Status != "Online" && s.Status != "Offline");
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
    templates.renderPage(response, "passwords.html", {}, out);
}

void handleServersGet(nx::NxClient& nx, const Templates& templates, WebResponse& response,
                      const storage::systemStatus& status, bool isAuthUser) {
    HtmlOut out;
    const auto servers = nx.RefreshServers();
    out.set("Servers", templateList(servers, serverData));
    out.set("ServerCount", std::to_string(servers.size()));
    out.IsAuthUser = isAuthUser;
    out.Status = status;
    templates.renderPage(response, "servers.html", {}, out);
}

void installNxPages(Router& router, ApiActions& api, nx::NxClient& nx, std::shared_ptr<const Templates> templates) {
    router.install("handleServersGet", [&nx, templates](RequestContext& c) {
        handleServersGet(nx, *templates, c.response, c.status, c.isAuthUser);
    });
    // Two rows of the table serve the passwords page: the plain list and the one with pictures.
    router.install("handlePasswordsGet", [&nx, templates](RequestContext& c) {
        const std::string_view option = c.request.target == "/passwords.html?showThumbnails" ? "showThumbnails" : "";
        handlePasswordsGet(nx, *templates, c.response, c.status, c.isAuthUser, option);
    });
    api.thumbnail = [&nx](std::string_view id) { return nx.Thumbnail(id); };
}

}  // namespace rivo::web
