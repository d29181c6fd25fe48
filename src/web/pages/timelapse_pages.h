#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "automation/schedule_targets.h"
#include "common/result.h"
#include "storage/database.h"
#include "timelapse/storage_options.h"
#include "timelapse/timelapse_nx.h"
#include "web/handlers.h"
#include "web/html.h"
#include "web/router.h"

// The timelapse page "/timelapse.html" (list, new, edit, delete and the form post), the gallery
// page "/timelapse-gallery.html" with its JSON API under "/api/v1/" (the picture manifest, single
// pictures, deletion by scope), and timelapses as schedule targets.
namespace rivo::web {

// What the timelapse pages work with for one request.
struct TimelapsePageDeps {
    storage::Database& db;
    timelapse::TimelapseNx& nx;
    // The free space of a path for the storage picker; empty: the file system's.
    timelapse::FreeSpaceProbe probe;
    // Whether ffmpeg is on the host (cached); unset: it is not.
    std::function<bool()> ffmpegAvailable = {};
    storage::HistoryRecorder history = {};
};

// The view is chosen by the first query key present: "new", "edit", "delete"; otherwise the list.
// Nothing is read from the Nx server for a requester who is not logged in.
void handleTimelapseGet(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c);

// Saves the posted timelapse (the id of an edited one never changes) or deletes the one named by
// "delete", and redirects to the list; a rejected value or a failed save goes back to the form
// with its message.
void handleTimelapsePost(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c);

// The gallery of the timelapse named by "name": without a name a redirect to the list, for a
// name no timelapse has a plain 404.
void handleTimelapseGalleryGet(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c);

// The JSON API of the gallery. Each answers 401 {"error": "authentication required"} to a
// requester who is not logged in, and {"error": text} with its status on every failure.
// GET "timelapseSnapshotManifest" with "name": the manifest.
void handleTimelapseSnapshotManifestGet(TimelapsePageDeps& deps, RequestContext& c);
// GET "timelapseSnapshotImage" with "name", "folder", "resolution", "run": the picture, streamed
// from its file, with caching headers (and 304 for a matching "If-None-Match").
void handleTimelapseSnapshotImageGet(TimelapsePageDeps& deps, RequestContext& c);
// POST "timelapseSnapshotDelete" with "name" and the scope as JSON body: {"deletedCount": n}.
void handleTimelapseSnapshotDeletePost(TimelapsePageDeps& deps, RequestContext& c);

// The archive jobs of the gallery.
// GET "timelapseArchiveList" with "name": {"jobs": [...]}, newest first.
void handleTimelapseArchiveListGet(TimelapsePageDeps& deps, RequestContext& c);
// GET "timelapseArchiveJobStatus" with "name" and "job": the job; another timelapse's job is not found.
void handleTimelapseArchiveJobStatusGet(TimelapsePageDeps& deps, RequestContext& c);
// POST "timelapseArchiveCreate" with "name" and the request as JSON body: 202 and the queued job;
// `signal` wakes the job worker.
void handleTimelapseArchiveCreatePost(TimelapsePageDeps& deps, const std::function<void()>& signal, RequestContext& c);
// POST "timelapseArchiveDelete" with "name" and "job": the zip and the row removed, {"status": "deleted"}.
void handleTimelapseArchiveDeletePost(TimelapsePageDeps& deps, RequestContext& c);
// GET "timelapseArchiveDownload" with "name" and "job": the finished zip, streamed from its file;
// a single "Range" is answered with 206 and that part, so that a download can resume.
void handleTimelapseArchiveDownloadGet(TimelapsePageDeps& deps, RequestContext& c);

// The export jobs of the gallery, the twins of the archive ones. Create answers 202 {"job": ...},
// and 503 without queueing when ffmpeg is not on the host; a download names the camera folder.
void handleTimelapseExportListGet(TimelapsePageDeps& deps, RequestContext& c);
void handleTimelapseExportJobStatusGet(TimelapsePageDeps& deps, RequestContext& c);
void handleTimelapseExportCreatePost(TimelapsePageDeps& deps, const std::function<void()>& signal, RequestContext& c);
void handleTimelapseExportDeletePost(TimelapsePageDeps& deps, RequestContext& c);
void handleTimelapseExportDownloadGet(TimelapsePageDeps& deps, RequestContext& c);

// What the timelapse pages, the gallery API and the schedule target work with; each use takes
// the database in use.
struct TimelapseModule {
    const storage::DbHandle& db;
    timelapse::TimelapseNx& nx;
    // Runs one capture of the timelapse and returns when it has finished.
    std::function<Status(std::string_view timelapseId)> capture;
    std::shared_ptr<const Templates> templates;
    timelapse::FreeSpaceProbe probe = {};
    // Wakes the archive and export worker after a job was queued.
    std::function<void()> signalJobs = {};
    // Whether ffmpeg is on the host (cached); unset: it is not.
    std::function<bool()> ffmpegAvailable = {};
    storage::HistoryRecorder history = {};
};

// Installs the timelapse and gallery pages, the picture route and the gallery's API actions.
void installTimelapsePages(Router& router, ApiActions& api, TimelapseModule module);

// The schedule target kind "timelapse": the stored timelapses by id; firing runs one capture,
// logs "Timelapse capture completed from schedule" (Info) or "Timelapse capture failed from
// schedule" (Error) and succeeds only when the capture did.
automation::scheduleTargetAdapter timelapseScheduleTarget(TimelapseModule module);

}  // namespace rivo::web
