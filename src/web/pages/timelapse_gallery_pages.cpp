#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "timelapse/timelapse_repo.h"
#include "timelapse/timelapse_snapshot_catalog.h"
#include "timelapse/timelapse_storage_resolve.h"
#include "timelapse/timelapse_tree.h"
#include "web/page_views.h"
#include "web/pages/timelapse_pages.h"

namespace rivo::web {
namespace {

constexpr std::string_view kGalleryPage = "timelapse-gallery.html";
// Larger scopes than this are not a request of the gallery.
constexpr std::size_t kMaxDeleteBody = 4 * 1024 * 1024;

void writeTimelapseGalleryJSON(WebResponse& response, int status, const nlohmann::ordered_json& value) {
    response.status = status;
    response.contentType = "application/json";
    response.body = value.dump();
}

void writeTimelapseGalleryError(WebResponse& response, int status, std::string_view text) {
    writeTimelapseGalleryJSON(response, status, nlohmann::ordered_json{{"error", text}});
}

bool requireTimelapseGalleryAccess(RequestContext& c) {
    if (c.isAuthUser) return true;
    writeTimelapseGalleryError(c.response, 401, "authentication required");
    return false;
}

bool isTimelapseNotFoundError(const Error& e) { return e.message().find("not found") != std::string::npos; }

// The timelapse of a gallery request; on failure the answer is written. A name that cannot be
// a timelapse id names no timelapse.
std::optional<timelapse::timelapseGalleryContext> galleryContext(TimelapsePageDeps& deps, RequestContext& c,
                                                                 const std::string& name) {
    timelapse::appTimelapseRepository repo(deps.db);
    auto context = timelapse::resolveTimelapseGalleryContext(repo, deps.nx, name);
    if (context) return std::move(*context);
    if (isTimelapseNotFoundError(context.error()) || !timelapse::validateTimelapseSnapshotSegment(name)) {
        writeTimelapseGalleryError(c.response, 404, "timelapse not found");
    } else {
        log::error("Failed to resolve timelapse gallery context", {{"err", context.error()}, {"timelapseId", name}});
        writeTimelapseGalleryError(c.response, 500, "failed to resolve timelapse");
    }
    return std::nullopt;
}

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace

void handleTimelapseGalleryGet(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c) {
    const std::string name = c.request.queryValue("name");
    if (name.empty()) {
        c.response.redirect("/timelapse.html");
        return;
    }
    if (c.isAuthUser && !timelapse::getTimelapse(deps.db, name)) {
        c.response.status = 404;
        c.response.contentType = "text/plain; charset=utf-8";
        c.response.body = "404 page not found\n";
        return;
    }
    HtmlOut out = pageOut(c, "Snapshot Gallery");
    out.set("GalleryTimelapseId", templateText(name));
    // Video export needs ffmpeg on the host; until it is offered the page shows it unavailable.
    out.set("GalleryFfmpegAvailable", false);
    templates.renderPage(c.response, kGalleryPage, {}, out);
}

void handleTimelapseSnapshotManifestGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    if (name.empty()) return writeTimelapseGalleryError(c.response, 400, "timelapse name required");
    auto context = galleryContext(deps, c, name);
    if (!context) return;
    auto manifest = timelapse::buildTimelapseSnapshotManifest(*context);
    if (!manifest) {
        log::error("Failed to build timelapse snapshot manifest", {{"err", manifest.error()}, {"timelapseId", name}});
        return writeTimelapseGalleryError(c.response, 500, "failed to build manifest");
    }
    c.response.status = 200;
    c.response.contentType = "application/json";
    c.response.body = timelapse::timelapseSnapshotManifestJson(*manifest);
}

void handleTimelapseSnapshotImageGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    const std::string folder = c.request.queryValue("folder");
    const std::string resolution = c.request.queryValue("resolution");
    const std::string run = c.request.queryValue("run");
    if (name.empty() || folder.empty() || resolution.empty() || run.empty())
        return writeTimelapseGalleryError(c.response, 400, "name, folder, resolution, and run are required");
    if (!timelapse::validateTimelapseSnapshotSegment(name))
        return writeTimelapseGalleryError(c.response, 400, "invalid snapshot path");

    timelapse::appTimelapseRepository repo(deps.db);
    auto storagePath = timelapse::resolveTimelapseStoragePath(repo, deps.nx, name);
    if (!storagePath) {
        if (isTimelapseNotFoundError(storagePath.error()))
            return writeTimelapseGalleryError(c.response, 404, "timelapse not found");
        log::error("Failed to resolve timelapse storage path", {{"err", storagePath.error()}, {"timelapseId", name}});
        return writeTimelapseGalleryError(c.response, 500, "failed to resolve timelapse");
    }
    auto path = timelapse::resolveTimelapseSnapshotFilePath(*storagePath, name, folder, resolution, run);
    if (!path) {
        if (path.error().kind() == Error::Kind::BadInput)
            return writeTimelapseGalleryError(c.response, 400, "invalid snapshot path");
        log::error("Failed to read timelapse snapshot image", {{"err", path.error()}, {"timelapseId", name}});
        return writeTimelapseGalleryError(c.response, 500, "failed to read snapshot");
    }

    // The resolved path lies in the tree; the file is opened without following a link put in
    // its place since.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return writeTimelapseGalleryError(c.response, 404, "snapshot not found");
        log::error("Failed to read timelapse snapshot image", {{"path", path->string()}, {"err", std::strerror(err)}});
        return writeTimelapseGalleryError(c.response, 500, "failed to read snapshot");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return writeTimelapseGalleryError(c.response, 404, "snapshot not found");
    }
    auto file = std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
    // A picture never changes under its name; the validator covers a run captured twice.
    const std::string etag = "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + "\"";
    c.response.headers.emplace_back("Cache-Control", "private, max-age=86400");
    c.response.headers.emplace_back("ETag", etag);
    c.response.headers.emplace_back("Last-Modified", httpDate(st.st_mtim.tv_sec));
    c.response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (c.request.header("If-None-Match") == etag) {
        c.response.status = 304;
        return;
    }
    c.response.status = 200;
    c.response.contentType = "image/jpeg";
    c.response.file = std::move(file);
}

void handleTimelapseJobsUnavailable(RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    writeTimelapseGalleryError(c.response, 501, "archives and exports are not available in this build");
}

void handleTimelapseSnapshotDeletePost(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    if (name.empty()) return writeTimelapseGalleryError(c.response, 400, "timelapse name required");
    if (c.request.body.empty() || c.request.body.size() > kMaxDeleteBody)
        return writeTimelapseGalleryError(c.response, 400, "invalid request body");
    auto request = timelapse::parseTimelapseSnapshotDeleteRequest(c.request.body);
    if (!request) return writeTimelapseGalleryError(c.response, 400, "invalid JSON body");
    auto context = galleryContext(deps, c, name);
    if (!context) return;
    auto deleted = timelapse::deleteTimelapseSnapshots(*context, *request);
    if (!deleted) {
        log::warn("Failed to delete timelapse snapshots",
                  {{"err", deleted.error()}, {"timelapseId", name}, {"scope", request->Scope}});
        return writeTimelapseGalleryError(c.response, deleted.error().kind() == Error::Kind::NotFound ? 404 : 400,
                                          deleted.error().message());
    }
    log::info("Deleted timelapse snapshots", {{"timelapseId", name}, {"scope", request->Scope}, {"deletedCount", *deleted}});
    writeTimelapseGalleryJSON(c.response, 200, nlohmann::ordered_json{{"deletedCount", *deleted}});
}

}  // namespace rivo::web
