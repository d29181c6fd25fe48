/*
 * Serves a timelapse's snapshot gallery: its HTML page, plus JSON endpoints for the snapshot
 * manifest, single images, snapshot deletion, and archive and export jobs (list, status, queue,
 * delete, download). Each JSON endpoint first checks login and answers 401 in JSON, then checks
 * the query and body. It then resolves the timelapse through galleryContext, or through a job
 * lookup that also checks the job's timelapse. Every failure writes a JSON {"error": ...} with its
 * status and returns. Files are opened without following a final link, checked by fstat to be
 * regular, and handed as descriptors to FileBody; downloads go through sendDownload for single
 * byte ranges, and queuing and deleting are recorded in the history with their success.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "timelapse/timelapse_archive.h"
#include "timelapse/timelapse_archive_repo.h"
#include "timelapse/timelapse_export.h"
#include "timelapse/timelapse_export_repo.h"
#include "timelapse/timelapse_job_progress.h"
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

// Every gallery JSON answer goes through here; ordered_json keeps keys in insertion order.
void writeTimelapseGalleryJSON(WebResponse& response, int status, const nlohmann::ordered_json& value) {
    response.status = status;
    response.contentType = "application/json";
    response.body = value.dump();
}

void writeTimelapseGalleryError(WebResponse& response, int status, std::string_view text) {
    writeTimelapseGalleryJSON(response, status, nlohmann::ordered_json{{"error", text}});
}

// Every data endpoint calls this first and returns when it yields false; the gallery page handler
// does not call it.
bool requireTimelapseGalleryAccess(RequestContext& c) {
    if (c.isAuthUser) return true;
    writeTimelapseGalleryError(c.response, 401, "authentication required");
    return false;
}

// Decided by the message text: any error whose message contains "not found" maps to 404, whatever
// its kind.
bool isTimelapseNotFoundError(const Error& e) { return e.message().find("not found") != std::string::npos; }

// The timelapse of a gallery request; on failure the answer is written. A name that cannot be
// a timelapse id names no timelapse.
std::optional<timelapse::timelapseGalleryContext> galleryContext(TimelapsePageDeps& deps, RequestContext& c,
                                                                 const std::string& name) {
    timelapse::appTimelapseRepository repo(deps.db);
    auto context = timelapse::resolveTimelapseGalleryContext(repo, deps.nx, name);
    if (context) return std::move(*context);
    // A resolve failure gives 404 both for a not-found error and for a name that fails the segment
    // check, so a malformed name is not logged as a server failure. Any other failure is logged
    // and answers 500.
    if (isTimelapseNotFoundError(context.error()) || !timelapse::validateTimelapseSnapshotSegment(name)) {
        writeTimelapseGalleryError(c.response, 404, "timelapse not found");
    } else {
        log::error("Failed to resolve timelapse gallery context", {{"err", context.error()}, {"timelapseId", name}});
        writeTimelapseGalleryError(c.response, 500, "failed to resolve timelapse");
    }
    return std::nullopt;
}

// Create bodies larger than this are not a request of the gallery.
constexpr std::size_t kMaxCreateBody = 4 * 1024 * 1024;

// A file name for Content-Disposition: as it is when it holds only letters, digits, ".", "_"
// and "-"; else quoted, without control characters, quotes and backslashes escaped.
std::string dispositionFilename(std::string_view name) {
    // "clip_01.zip" stays bare, "my clip.zip" is put in quotes, and a name holding a quote or
    // backslash gets a backslash before it. An empty name takes the quoted branch and yields two
    // quotes.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-';
    });
    if (plain) return std::string(name);
    std::string out = "\"";
    for (unsigned char ch : name) {
        // Control bytes and DEL are dropped rather than escaped; bytes above 0x7F pass unchanged.
        if (ch < 0x20 || ch == 0x7F) continue;
        if (ch == '"' || ch == '\\') out += '\\';
        out += static_cast<char>(ch);
    }
    out += '"';
    return out;
}

// The single byte range of a "Range" header for a body of `size` bytes: nothing when the header
// is absent, malformed or asks for several ranges (the whole body is sent then); {size, size}
// when it cannot be satisfied.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byteRange(const std::optional<std::string>& header,
                                                                 std::uint64_t size) {
    if (!header) return std::nullopt;
    std::string_view v = *header;
    // A unit other than bytes, or several ranges separated by commas, falls back to sending the
    // whole body.
    if (!v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    if (v.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits, std::uint64_t& out) {
        // Accepts at most 19 digits, so out*10+digit stays below 2^64 and never wraps; an empty
        // part or a non-digit fails.
        if (digits.empty() || digits.size() > 19) return false;
        out = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9') return false;
            out = out * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        return true;
    };
    std::uint64_t first = 0, last = 0;
    const std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
    // Suffix form, for 1000 bytes: "-200" gives {800,999} and "-5000" is clamped to {0,999}. "-0",
    // or any suffix on an empty body, gives {size,size}, which is a 416.
    if (a.empty()) {
        // The last b bytes.
        if (!number(b, last)) return std::nullopt;
        if (last == 0 || size == 0) return std::pair{size, size};
        return std::pair{size - std::min(last, size), size - 1};
    }
    if (!number(a, first)) return std::nullopt;
    // Open end: "900-" on 1000 bytes gives {900,999}. On an empty body last is 0, and the first >=
    // size check below turns that into a 416.
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!number(b, last) || last < first) {
        return std::nullopt;
    }
    // A start at or past the end, for example "1000-" on 1000 bytes, yields {size,size}, which
    // sendDownload answers with 416.
    if (first >= size) return std::pair{size, size};
    // The end is clamped: "900-5000" on 1000 bytes gives {900,999}.
    return std::pair{first, std::min(last, size - 1)};
}

// Sends the open file as a download: whole, or the one range asked for (206), or 416.
void sendDownload(RequestContext& c, int fd, std::uint64_t size, std::string_view contentType,
                  std::string_view filename) {
    // These headers are added before the range decision, so a 416 carries them too.
    c.response.headers.emplace_back("Accept-Ranges", "bytes");
    c.response.headers.emplace_back("Content-Disposition", "attachment; filename=" + dispositionFilename(filename));
    c.response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    c.response.contentType = std::string(contentType);
    const auto range = byteRange(c.request.header("Range"), size);
    if (!range) {
        c.response.status = 200;
        // On this path and on the 206 path the descriptor goes to FileBody and is not closed here.
        c.response.file = std::make_shared<FileBody>(fd, size);
        return;
    }
    // No FileBody takes the descriptor on the 416 path, so it is closed here, and the content type
    // is cleared because no body follows.
    if (range->first >= size) {
        ::close(fd);
        c.response.status = 416;
        c.response.contentType.clear();
        c.response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    // Both ends are inclusive: {900,999} sends 100 bytes from offset 900 with Content-Range "bytes
    // 900-999/1000".
    const std::uint64_t length = range->second - range->first + 1;
    c.response.status = 206;
    c.response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                         std::to_string(range->second) + "/" + std::to_string(size));
    c.response.file = std::make_shared<FileBody>(fd, length, range->first);
}

}  // namespace

void handleTimelapseGalleryGet(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c) {
    // An empty name sends the browser back to the timelapse list instead of rendering an empty
    // gallery.
    const std::string name = c.request.queryValue("name");
    if (name.empty()) {
        c.response.redirect("/timelapse.html");
        return;
    }
    // Only a logged-in user's request is checked against the store; a visitor gets the page, whose
    // data requests then answer 401.
    if (c.isAuthUser && !timelapse::getTimelapse(deps.db, name)) {
        c.response.status = 404;
        c.response.contentType = "text/plain; charset=utf-8";
        c.response.body = "404 page not found\n";
        return;
    }
    HtmlOut out = pageOut(c, "Snapshot Gallery");
    out.set("GalleryTimelapseId", templateText(name));
    // False when the callback is unset, as well as when it reports no ffmpeg.
    out.set("GalleryFfmpegAvailable", deps.ffmpegAvailable && deps.ffmpegAvailable());
    templates.renderPage(c.response, kGalleryPage, {}, std::move(out));
}

void handleTimelapseSnapshotManifestGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    if (name.empty()) return writeTimelapseGalleryError(c.response, 400, "timelapse name required");
    // galleryContext has already written 404 or 500, so a nullopt only needs a return.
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
    // All four query values must be non-empty, and the name must pass the single-segment check
    // before any store lookup.
    if (name.empty() || folder.empty() || resolution.empty() || run.empty())
        return writeTimelapseGalleryError(c.response, 400, "name, folder, resolution, and run are required");
    if (!timelapse::validateTimelapseSnapshotSegment(name))
        return writeTimelapseGalleryError(c.response, 400, "invalid snapshot path");

    timelapse::appTimelapseRepository repo(deps.db);
    // Resolves the timelapse's storage root; a name that fails the segment check has already been
    // answered with 400 above.
    auto storagePath = timelapse::resolveTimelapseStoragePath(repo, deps.nx, name);
    if (!storagePath) {
        if (isTimelapseNotFoundError(storagePath.error()))
            return writeTimelapseGalleryError(c.response, 404, "timelapse not found");
        log::error("Failed to resolve timelapse storage path", {{"err", storagePath.error()}, {"timelapseId", name}});
        return writeTimelapseGalleryError(c.response, 500, "failed to resolve timelapse");
    }
    // The path builder reports bad folder, resolution or run values as BadInput, answered 400; any
    // other error is logged and answers 500.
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
    // ENOENT and ENOTDIR mean the snapshot is gone. Other errors, including the ELOOP that
    // O_NOFOLLOW gives for a final symbolic link, are logged and answer 500.
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return writeTimelapseGalleryError(c.response, 404, "snapshot not found");
        log::error("Failed to read timelapse snapshot image", {{"path", path->string()}, {"err", std::strerror(err)}});
        return writeTimelapseGalleryError(c.response, 500, "failed to read snapshot");
    }
    struct stat st {};
    // A directory or any other non-regular file counts as missing; the descriptor is closed
    // because no FileBody took it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return writeTimelapseGalleryError(c.response, 404, "snapshot not found");
    }
    auto file = std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
    // A picture never changes under its name; the validator covers a run captured twice.
    const std::string etag = "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + "\"";
    // The ETag joins size and modification time: 5120 bytes at 1700 s and 250 ns give
    // "5120-1700.250" in quotes. The caching headers are set before the 304 check, so a
    // not-modified answer carries them too.
    c.response.headers.emplace_back("Cache-Control", "private, max-age=86400");
    c.response.headers.emplace_back("ETag", etag);
    c.response.headers.emplace_back("Last-Modified",
                                    httpDate(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec)));
    c.response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The match is exact: a list of tags or a weak W/ tag does not match, and the full image is
    // sent.
    if (c.request.header("If-None-Match") == etag) {
        c.response.status = 304;
        return;
    }
    c.response.status = 200;
    // Always served as JPEG; the type is not read from the file.
    c.response.contentType = "image/jpeg";
    c.response.file = std::move(file);
}

namespace {

// One gallery action of the operator, for the lasting history.
void recordGalleryAction(const TimelapsePageDeps& deps, const RequestContext& c, std::string_view item,
                         std::string_view action, std::string target, bool success) {
    // The entry names the history page and the logged-in user; target carries the timelapse and
    // the action's detail.
    storage::recordHistory(deps.history, {std::string(storage::kHistoryPage), c.user}, item, action, target, success);
}

}  // namespace

void handleTimelapseSnapshotDeletePost(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    if (name.empty()) return writeTimelapseGalleryError(c.response, 400, "timelapse name required");
    // The body's size is checked and its JSON parsed before the timelapse is resolved, so a bad
    // body answers 400 even for an unknown timelapse.
    if (c.request.body.empty() || c.request.body.size() > kMaxDeleteBody)
        return writeTimelapseGalleryError(c.response, 400, "invalid request body");
    auto request = timelapse::parseTimelapseSnapshotDeleteRequest(c.request.body);
    if (!request) return writeTimelapseGalleryError(c.response, 400, "invalid JSON body");
    auto context = galleryContext(deps, c, name);
    if (!context) return;
    auto deleted = timelapse::deleteTimelapseSnapshots(*context, *request);
    // Recorded whether or not the delete succeeded, with the target being the name followed by the
    // parsed scope in parentheses.
    recordGalleryAction(deps, c, storage::kItemSnapshots, "Delete Snapshots", name + " (" + request->Scope + ")",
                        deleted.ok());
    if (!deleted) {
        log::warn("Failed to delete timelapse snapshots",
                  {{"err", deleted.error()}, {"timelapseId", name}, {"scope", request->Scope}});
        // A NotFound kind answers 404 and any other failure 400; the error's own message goes to
        // the client.
        return writeTimelapseGalleryError(c.response, deleted.error().kind() == Error::Kind::NotFound ? 404 : 400,
                                          deleted.error().message());
    }
    log::info("Deleted timelapse snapshots",
              {{"timelapseId", name}, {"scope", request->Scope}, {"deletedCount", *deleted}});
    writeTimelapseGalleryJSON(c.response, 200, nlohmann::ordered_json{{"deletedCount", *deleted}});
}

namespace {

// {"jobs": [...]}, newest first as read; the running job carries its "progress" in percent.
template <typename Job>
void writeTimelapseJobList(RequestContext& c, const std::vector<Job>& jobs) {
    // Used for both archive and export jobs, which need only toJson, Status and JobId.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& job : jobs) {
        nlohmann::json j = timelapse::toJson(job);
        // Progress is looked up only for running jobs and added only when the tracker has a value;
        // queued or finished jobs carry none.
        if (job.Status == "running")
            if (auto percent = timelapse::timelapseJobProgress(job.JobId)) j["progress"] = *percent;
        list.push_back(std::move(j));
    }
    c.response.status = 200;
    c.response.contentType = "application/json";
    // Plain json rather than ordered_json, so keys inside each job come out in the library's
    // sorted order.
    c.response.body = nlohmann::json{{"jobs", std::move(list)}}.dump();
}

}  // namespace

void handleTimelapseArchiveListGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    if (name.empty()) return writeTimelapseGalleryError(c.response, 400, "timelapse name required");
    auto context = galleryContext(deps, c, name);
    if (!context) return;
    // Lists jobs by the id of the resolved timelapse, not by the raw query text.
    auto jobs = timelapse::listTimelapseArchiveJobs(deps.db, context->timelapse.TimelapseId);
    if (!jobs) {
        log::error("Failed to list archive jobs", {{"err", jobs.error()}, {"timelapseId", name}});
        return writeTimelapseGalleryError(c.response, 500, "failed to list archive jobs");
    }
    writeTimelapseJobList(c, *jobs);
}

namespace {

// The archive job named by "job" when it belongs to the timelapse named by "name"; on failure
// the answer is written.
std::optional<timelapse::timelapseArchiveJob> requestedArchiveJob(TimelapsePageDeps& deps, RequestContext& c) {
    const std::string name = c.request.queryValue("name");
    const std::string jobId = c.request.queryValue("job");
    if (name.empty() || jobId.empty()) {
        writeTimelapseGalleryError(c.response, 400, "timelapse name and job required");
        return std::nullopt;
    }
    auto job = timelapse::getTimelapseArchiveJob(deps.db, jobId);
    if (!job) {
        if (job.error().isNotFound()) {
            writeTimelapseGalleryError(c.response, 404, "archive job not found");
        } else {
            log::error("Failed to load archive job", {{"err", job.error()}, {"jobId", jobId}});
            writeTimelapseGalleryError(c.response, 500, "failed to load archive job");
        }
        return std::nullopt;
    }
    // A job belonging to another timelapse gets the same 404 as a missing job, so a job id is
    // reachable only under its own timelapse name.
    if (job->TimelapseId != name) {
        writeTimelapseGalleryError(c.response, 404, "archive job not found");
        return std::nullopt;
    }
    return std::move(*job);
}

}  // namespace

void handleTimelapseArchiveJobStatusGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    auto job = requestedArchiveJob(deps, c);
    if (!job) return;
    c.response.status = 200;
    c.response.contentType = "application/json";
    // The stored job record is returned without the progress value that the list adds.
    c.response.body = timelapse::toJson(*job).dump();
}

void handleTimelapseArchiveCreatePost(TimelapsePageDeps& deps, const std::function<void()>& signal, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    if (name.empty()) return writeTimelapseGalleryError(c.response, 400, "timelapse name required");
    if (c.request.body.empty() || c.request.body.size() > kMaxCreateBody)
        return writeTimelapseGalleryError(c.response, 400, "invalid request body");
    // Unlike snapshot deletion, the timelapse is not resolved here. enqueueTimelapseArchiveJob
    // takes the raw name, along with signal, and its NotFound error becomes 404.
    auto request = timelapse::parseTimelapseArchiveCreateRequest(c.request.body);
    if (!request) return writeTimelapseGalleryError(c.response, 400, "invalid JSON body");
    timelapse::TimelapseArchiveDeps archiveDeps{deps.db, deps.nx};
    auto job = timelapse::enqueueTimelapseArchiveJob(archiveDeps, name, *request, signal);
    // The history target includes the job id only when queuing succeeded.
    recordGalleryAction(deps, c, storage::kItemArchive, "Queue Archive", name + (job ? " " + job->JobId : ""),
                        job.ok());
    if (!job) {
        log::warn("Failed to queue archive job", {{"err", job.error()}, {"timelapseId", name}});
        return writeTimelapseGalleryError(c.response, job.error().isNotFound() ? 404 : 400, job.error().message());
    }
    log::info("Queued archive job", {{"jobId", job->JobId}, {"timelapseId", name}, {"scope", job->Scope}});
    // 202 means the job is queued, not finished; the body is the bare job as toJson renders it.
    c.response.status = 202;
    c.response.contentType = "application/json";
    c.response.body = timelapse::toJson(*job).dump();
}

void handleTimelapseArchiveDeletePost(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    const std::string jobId = c.request.queryValue("job");
    if (name.empty() || jobId.empty())
        return writeTimelapseGalleryError(c.response, 400, "timelapse name and job required");
    // No galleryContext or job lookup runs first; NotFound becomes 404 and any other failure 400.
    const Status deleted = timelapse::deleteTimelapseArchive(deps.db, name, jobId);
    recordGalleryAction(deps, c, storage::kItemArchive, "Delete Archive", name + " " + jobId, deleted.ok());
    if (!deleted) {
        log::warn("Failed to delete archive job", {{"err", deleted.error()}, {"jobId", jobId}});
        return writeTimelapseGalleryError(c.response, deleted.error().isNotFound() ? 404 : 400,
                                          deleted.error().message());
    }
    log::info("Deleted archive job", {{"jobId", jobId}, {"timelapseId", name}});
    writeTimelapseGalleryJSON(c.response, 200, nlohmann::ordered_json{{"status", "deleted"}});
}

void handleTimelapseArchiveDownloadGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    auto job = requestedArchiveJob(deps, c);
    if (!job) return;
    // Only a completed job with an output path is offered; any other status answers 400, not 404.
    if (job->Status != timelapse::kJobCompleted || job->OutputPath.empty())
        return writeTimelapseGalleryError(c.response, 400, "archive not ready for download");
    // Opened without following a final link, the same way as snapshot images.
    const int fd = ::open(job->OutputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return writeTimelapseGalleryError(c.response, 404, "archive file not found");
        log::error("Failed to read archive zip", {{"path", job->OutputPath}, {"err", std::strerror(err)}});
        return writeTimelapseGalleryError(c.response, 500, "failed to read archive");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return writeTimelapseGalleryError(c.response, 404, "archive file not found");
    }
    // The download name is the last component of the output path.
    const std::string filename = std::filesystem::path(job->OutputPath).filename().string();
    // From here on the descriptor is handled by sendDownload.
    sendDownload(c, fd, static_cast<std::uint64_t>(st.st_size), "application/zip", filename);
}

void handleTimelapseExportListGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    if (name.empty()) return writeTimelapseGalleryError(c.response, 400, "timelapse name required");
    auto context = galleryContext(deps, c, name);
    if (!context) return;
    // As with archives, jobs are listed by the resolved timelapse id.
    auto jobs = timelapse::listTimelapseExportJobs(deps.db, context->timelapse.TimelapseId);
    if (!jobs) {
        log::error("Failed to list export jobs", {{"err", jobs.error()}, {"timelapseId", name}});
        return writeTimelapseGalleryError(c.response, 500, "failed to list export jobs");
    }
    writeTimelapseJobList(c, *jobs);
}

namespace {

// The export job named by "job" when it belongs to the timelapse named by "name"; on failure the
// answer is written. A download also needs "camera".
std::optional<timelapse::timelapseExportJob> requestedExportJob(TimelapsePageDeps& deps, RequestContext& c,
                                                                bool needCamera) {
    const std::string name = c.request.queryValue("name");
    const std::string jobId = c.request.queryValue("job");
    // The camera check runs first, so a download missing any of the three values gets the message
    // that lists all three.
    if (needCamera && (name.empty() || jobId.empty() || c.request.queryValue("camera").empty())) {
        writeTimelapseGalleryError(c.response, 400, "timelapse name, job, and camera required");
        return std::nullopt;
    }
    if (name.empty() || jobId.empty()) {
        writeTimelapseGalleryError(c.response, 400, "timelapse name and job required");
        return std::nullopt;
    }
    auto job = timelapse::getTimelapseExportJob(deps.db, jobId);
    if (!job) {
        if (job.error().isNotFound()) {
            writeTimelapseGalleryError(c.response, 404, "export job not found");
        } else {
            log::error("Failed to load export job", {{"err", job.error()}, {"jobId", jobId}});
            writeTimelapseGalleryError(c.response, 500, "failed to load export job");
        }
        return std::nullopt;
    }
    // The same ownership rule as for archive jobs: a job of another timelapse answers 404.
    if (job->TimelapseId != name) {
        writeTimelapseGalleryError(c.response, 404, "export job not found");
        return std::nullopt;
    }
    return std::move(*job);
}

}  // namespace

void handleTimelapseExportJobStatusGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    // false, because a status lookup needs no camera.
    auto job = requestedExportJob(deps, c, false);
    if (!job) return;
    c.response.status = 200;
    c.response.contentType = "application/json";
    c.response.body = timelapse::toJson(*job).dump();
}

void handleTimelapseExportCreatePost(TimelapsePageDeps& deps, const std::function<void()>& signal, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    if (name.empty()) return writeTimelapseGalleryError(c.response, 400, "timelapse name required");
    if (c.request.body.empty() || c.request.body.size() > kMaxCreateBody)
        return writeTimelapseGalleryError(c.response, 400, "invalid request body");
    auto request = timelapse::parseTimelapseExportCreateRequest(c.request.body);
    if (!request) return writeTimelapseGalleryError(c.response, 400, "invalid JSON body");
    // Checked after the body is parsed but before queuing, so a refusal here is neither queued nor
    // recorded in the history.
    if (!deps.ffmpegAvailable || !deps.ffmpegAvailable())
        return writeTimelapseGalleryError(
            c.response, 503,
            "server export requires ffmpeg on this host; create a Snapshot archive for manual encode scripts");
    timelapse::TimelapseExportDeps exportDeps{deps.db, deps.nx};
    auto job = timelapse::enqueueTimelapseExportJob(exportDeps, name, *request, signal);
    recordGalleryAction(deps, c, storage::kItemExport, "Queue Export", name + (job ? " " + job->JobId : ""), job.ok());
    if (!job) {
        log::warn("Failed to queue export job", {{"err", job.error()}, {"timelapseId", name}});
        return writeTimelapseGalleryError(c.response, job.error().isNotFound() ? 404 : 400, job.error().message());
    }
    log::info("Queued export job", {{"jobId", job->JobId}, {"timelapseId", name}, {"scope", job->Scope}});
    c.response.status = 202;
    c.response.contentType = "application/json";
    // Unlike the archive answer, the job is wrapped under a "job" key.
    c.response.body = nlohmann::json{{"job", timelapse::toJson(*job)}}.dump();
}

void handleTimelapseExportDeletePost(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    const std::string name = c.request.queryValue("name");
    const std::string jobId = c.request.queryValue("job");
    if (name.empty() || jobId.empty())
        return writeTimelapseGalleryError(c.response, 400, "timelapse name and job required");
    const Status deleted = timelapse::deleteTimelapseExport(deps.db, name, jobId);
    recordGalleryAction(deps, c, storage::kItemExport, "Delete Export", name + " " + jobId, deleted.ok());
    if (!deleted) {
        log::warn("Failed to delete export job", {{"err", deleted.error()}, {"jobId", jobId}});
        return writeTimelapseGalleryError(c.response, deleted.error().isNotFound() ? 404 : 400,
                                          deleted.error().message());
    }
    log::info("Deleted export job", {{"jobId", jobId}, {"timelapseId", name}});
    writeTimelapseGalleryJSON(c.response, 200, nlohmann::ordered_json{{"status", "deleted"}});
}

void handleTimelapseExportDownloadGet(TimelapsePageDeps& deps, RequestContext& c) {
    if (!requireTimelapseGalleryAccess(c)) return;
    auto job = requestedExportJob(deps, c, true);
    if (!job) return;
    const std::string camera = c.request.queryValue("camera");
    // Readiness is checked before the camera's output is looked up.
    if (job->Status != timelapse::kJobCompleted)
        return writeTimelapseGalleryError(c.response, 400, "export not ready for download");
    auto output = timelapse::findTimelapseExportCameraOutput(camera, *job);
    // A camera the job does not hold answers 404 with the lookup's own message.
    if (!output) return writeTimelapseGalleryError(c.response, 404, output.error().message());
    // A camera output without a path counts as not ready, the same as an unfinished job.
    if (output->OutputPath.empty()) return writeTimelapseGalleryError(c.response, 400, "export not ready for download");
    const int fd = ::open(output->OutputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return writeTimelapseGalleryError(c.response, 404, "export file not found");
        log::error("Failed to read export mp4", {{"path", output->OutputPath}, {"err", std::strerror(err)}});
        return writeTimelapseGalleryError(c.response, 500, "failed to read export");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return writeTimelapseGalleryError(c.response, 404, "export file not found");
    }
    const std::string filename = std::filesystem::path(output->OutputPath).filename().string();
    // Served as video/mp4 with single-range support through sendDownload.
    sendDownload(c, fd, static_cast<std::uint64_t>(st.st_size), "video/mp4", filename);
}

}  // namespace rivo::web
