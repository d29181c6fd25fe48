/*
 * Serves the timelapse configuration pages and registers them, along with the gallery, snapshot,
 * archive and export handlers, on the router and the API. GET requests go through showView to the
 * list, new, edit or delete view. Each view either redirects or ends in render, which turns a list
 * of timelapses into template data for timelapse.html. The POST handler reads the form, validates
 * the id and storage, merges the cameras, saves through the repository and then redirects to the
 * list or back to the form with a message. Every installed handler builds its TimelapsePageDeps
 * from the database current at request time, and a schedule adapter lets automation list, match
 * and capture timelapses.
 */
#include "web/pages/timelapse_pages.h"

#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "timelapse/timelapse_repo.h"
#include "web/page_views.h"

namespace rivo::web {
namespace {

using timelapse::StorageOption;
using timelapse::Timelapse;

constexpr std::string_view kPage = "timelapse.html";
constexpr std::string_view kFormPage = "timelapse";
constexpr std::string_view kListLocation = "/timelapse.html";
constexpr std::string_view kIdField = "Timelapse ID";

// Name falls back to CameraId when the camera has no name. Unavailable is true only for the
// statuses "Unauthorized" and "Offline". ThumbnailQuery carries the id escaped for use in a query
// string.
TemplateData cameraOptionData(const timelapse::TimelapseCameraOption& o) {
    TemplateData d;
    put(d, "CameraId", templateText(o.CameraId));
    put(d, "Name", templateText(o.Name.empty() ? o.CameraId : o.Name));
    put(d, "FolderName", templateText(o.FolderName));
    put(d, "Selected", o.Selected);
    put(d, "Status", templateText(o.Status));
    put(d, "Unavailable", o.Status == "Unauthorized" || o.Status == "Offline");
    put(d, "ThumbnailQuery", templateText(queryEscape(o.CameraId)));
    return d;
}

// IdQuery is the escaped id used in links, and CameraCount is the number of configured cameras as
// text. CameraOptions stays an empty list unless formView has filled t.CameraOptions first.
TemplateData timelapseData(const Timelapse& t) {
    TemplateData d;
    put(d, "TimelapseId", templateText(t.TimelapseId));
    put(d, "IdQuery", templateText(queryEscape(t.TimelapseId)));
    put(d, "StorageId", templateText(t.StorageId));
    put(d, "StoragePath", templateText(t.StoragePath));
    put(d, "CameraCount", std::to_string(t.Cameras.size()));
    put(d, "Cameras", templateList(t.Cameras, [](const timelapse::TimelapseCamera& c) {
            TemplateData cd;
            put(cd, "CameraId", templateText(c.CameraId));
            put(cd, "FolderName", templateText(c.FolderName));
            return cd;
        }));
    put(d, "CameraOptions", templateList(t.CameraOptions, cameraOptionData));
    put(d, "CreatedAt", templateText(t.CreatedAt));
    put(d, "UpdatedAt", templateText(t.UpdatedAt));
    return d;
}

// An option is marked Selected by exact id equality with selectedId. HasStorageOptions lets the
// template tell an empty storage list apart.
void setStorageOptions(HtmlOut& out, const std::vector<StorageOption>& options, std::string_view selectedId) {
    out.set("StorageOptions", templateList(options, [selectedId](const StorageOption& o) {
                TemplateData d;
                put(d, "Id", templateText(o.Id));
                put(d, "Path", templateText(o.Path));
                put(d, "FreeLabel", templateText(o.FreeLabel));
                put(d, "Readable", o.Readable);
                put(d, "IsCurrent", o.IsCurrent);
                put(d, "Selected", o.Id == selectedId);
                return d;
            }));
    out.set("HasStorageOptions", !options.empty());
}

// Every GET outcome that renders uses this one page: the list, both forms and the unauthenticated
// fallbacks. The forms pass a one-element list.
void render(const Templates& templates, RequestContext& c, HtmlOut& out, const std::vector<Timelapse>& timelapses) {
    out.set("Timelapses", templateList(timelapses, timelapseData));
    out.set("TimelapseCount", std::to_string(timelapses.size()));
    templates.renderPage(c.response, kPage, formPageExtras(), std::move(out));
}

// Unauthenticated users get an empty list without any database query. A failed query is logged and
// also shows an empty list rather than an error page.
void listView(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = pageOut(c, "Timelapses");
    std::vector<Timelapse> timelapses;
    if (c.isAuthUser) {
        auto all = timelapse::getTimelapses(deps.db);
        if (all)
            timelapses = std::move(*all);
        else
            log::error("Failed to list timelapses", {{"err", all.error()}});
    }
    render(templates, c, out, timelapses);
}

// The links that show or hide the camera thumbnails of the form `base` ("new" or "edit&name=x").
void setThumbnailLinks(HtmlOut& out, const RequestContext& c, const std::string& base) {
    // out.Request is set only when the showThumbnails flag is present. The "on" link appends the
    // flag to base and the "off" link is base alone.
    if (c.request.hasQueryKey("showThumbnails")) out.Request = "showThumbnails";
    out.set("ThumbnailsOnQuery", base + "&showThumbnails");
    out.set("ThumbnailsOffQuery", base);
}

// The new and edit forms: the storages with `t`'s as current and the cameras with `t`'s selected.
void formView(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c, std::string content, Timelapse t,
              const std::string& base, bool chooseFirstStorage) {
    HtmlOut out = pageOut(c, std::move(content));
    // An error message passed in the request's query is shown on the form.
    out.ErrorMessage = c.request.queryValue("error");
    setThumbnailLinks(out, c, base);
    std::vector<nx::NxStorage> storages;
    // If the storages fail to load, the failure is logged and the form still renders with no
    // storage options.
    if (auto local = deps.nx.LocalStorages())
        storages = std::move(*local);
    else
        log::error("Failed to load NX storages for timelapse form", {{"err", local.error()}});
    const auto options = timelapse::buildStorageOptions(storages, t.StorageId, deps.probe);
    // Only the new form replaces the storage with the first selectable option. The edit form keeps
    // the stored StorageId so that it stays selected.
    if (chooseFirstStorage) t.StorageId = timelapse::firstSelectableStorageID(options);
    setStorageOptions(out, options, t.StorageId);
    // Builds the camera choices from the known camera passwords, with t's configured cameras as
    // input. The form therefore reflects the cameras already saved.
    t.CameraOptions = timelapse::buildTimelapseCameraOptions(deps.nx.CameraPasswords(), t.Cameras);
    render(templates, c, out, {t});
}

// The new form starts from the placeholder id kNewTimelapseId. It uses "new" as the base for the
// thumbnail links.
void newView(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c) {
    if (!c.isAuthUser) {
        HtmlOut out = pageOut(c, "New Timelapse");
        render(templates, c, out, {});
        return;
    }
    Timelapse t;
    t.TimelapseId = std::string(timelapse::kNewTimelapseId);
    formView(deps, templates, c, "New Timelapse", std::move(t), "new", true);
}

// The name check runs before the auth check, so a request with no name is redirected to the list
// even when anonymous. An unknown name also redirects to the list.
void editView(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c) {
    const std::string name = c.request.queryValue("name");
    if (name.empty()) {
        c.response.redirect(std::string(kListLocation));
        return;
    }
    if (!c.isAuthUser) {
        HtmlOut out = pageOut(c, "Edit Timelapse");
        render(templates, c, out, {});
        return;
    }
    auto t = timelapse::getTimelapse(deps.db, name);
    if (!t) {
        c.response.redirect(std::string(kListLocation));
        return;
    }
    formView(deps, templates, c, "Edit Timelapse", std::move(*t), "edit&name=" + queryEscape(name), false);
}

// A request with no id skips deletion but is still redirected. A failed delete is only logged, and
// the user sees the list either way.
void deleteView(TimelapsePageDeps& deps, RequestContext& c) {
    const std::string id = c.request.queryValue("id");
    if (!id.empty()) {
        if (Status deleted = timelapse::deleteTimelapseConfig(deps.db, id); !deleted)
            log::error("Failed to delete timelapse", {{"err", deleted.error()}, {"timelapseId", id}});
        else
            log::debug("Deleted timelapse config", {{"timelapseId", id}});
    }
    c.response.redirect(std::string(kListLocation));
}

// The first value of each field the form posts, and every ticked camera in form order.
struct PostedTimelapse {
    std::string id;
    // Non-empty only when the form is editing an existing timelapse. handleTimelapsePost treats it
    // as the id being edited.
    std::string oldId;
    std::string storageId;
    std::vector<std::string> cameras;
};

PostedTimelapse readPost(const Query& form) {
    PostedTimelapse p;
    auto first = [&](std::string_view key) {
        auto it = form.find(key);
        return it == form.end() ? std::string() : it->second;
    };
    p.id = first("timelapse_id");
    p.oldId = first("timelapse_id_old");
    p.storageId = first("storage_id");
    // Empty camera values are skipped, and duplicates are dropped while the first occurrence keeps
    // its position. For example, "c1", "", "c2", "c1" becomes {"c1", "c2"}.
    std::set<std::string> seen;
    for (auto [it, end] = form.equal_range("timelapse_camera"); it != end; ++it)
        if (!it->second.empty() && seen.insert(it->second).second) p.cameras.push_back(it->second);
    return p;
}

}  // namespace

// Each view is wrapped in a lambda that captures deps, templates and the context by reference.
// showView chooses which one to run from the request.
void handleTimelapseGet(TimelapsePageDeps& deps, const Templates& templates, RequestContext& c) {
    showView(c.request, {.newView = [&] { newView(deps, templates, c); },
                         .editView = [&] { editView(deps, templates, c); },
                         .deleteView = [&] { deleteView(deps, c); },
                         .listView = [&] { listView(deps, templates, c); }});
}

void handleTimelapsePost(TimelapsePageDeps& deps, const Templates&, RequestContext& c) {
    auto form = parseForm(c.request);
    // An unparseable form ends with status 400 and no body or redirect.
    if (!form) {
        c.response.status = 400;
        return;
    }
    // A non-empty "delete" field short-circuits saving. A failed delete is logged only at debug
    // level, and the handler still redirects to the list.
    if (auto del = form->find("delete"); del != form->end() && !del->second.empty()) {
        if (Status deleted = timelapse::deleteTimelapseConfig(deps.db, del->second); !deleted)
            log::debug("Timelapse delete from form failed", {{"err", deleted.error()}, {"timelapseId", del->second}});
        c.response.redirect(std::string(kListLocation));
        return;
    }
    const PostedTimelapse posted = readPost(*form);
    const bool edit = !posted.oldId.empty();
    // When editing, the stored id wins and the posted id is ignored. For example, oldId "garden"
    // with id "yard" saves as "garden". A new timelapse with an empty id falls back to
    // kNewTimelapseId.
    const std::string id = edit                ? posted.oldId
                           : posted.id.empty() ? std::string(timelapse::kNewTimelapseId)
                                               : posted.id;
    // Tells handleValidationError which form to return to. The edit form gets its escaped name,
    // the same way editView builds its base.
    const std::string context = edit ? "edit&name=" + queryEscape(posted.oldId) : std::string("new");
    auto back = [&](std::string_view message) { handleValidationError(c.response, message, context, kFormPage); };

    // Checks run in order and the first failure is reported: spaces in the id, then a missing
    // storage choice, then a storage that cannot be found.
    if (std::string problem = validateNoSpaces(id, kIdField); !problem.empty()) return back(problem);
    if (posted.storageId.empty()) return back("Storage selection is required");
    auto storage = deps.nx.GetStorageById(posted.storageId);
    if (!storage) {
        log::debug("Selected timelapse storage not found", {{"storageId", posted.storageId}, {"err", storage.error()}});
        return back("Selected storage is not available");
    }

    Timelapse t;
    if (edit) {
        // If the timelapse being edited no longer exists, the handler redirects to the list
        // without a message. Clearing UpdatedAt keeps the stored timestamp out of the update.
        auto stored = timelapse::getTimelapse(deps.db, id);
        if (!stored) {
            c.response.redirect(std::string(kListLocation));
            return;
        }
        t = std::move(*stored);
        t.UpdatedAt.clear();
    }
    t.TimelapseId = id;
    t.StorageId = posted.storageId;
    t.StoragePath = storage->Path;
    // Merges the posted camera ids with the existing cameras and the camera passwords. The
    // existing cameras are empty for a new timelapse.
    t.Cameras = timelapse::mergeTimelapseCamerasFromForm(posted.cameras, t.Cameras, deps.nx.CameraPasswords());

    if (edit) {
        if (Status saved = timelapse::updateTimelapse(deps.db, t); !saved) {
            log::error("Failed to update timelapse", {{"err", saved.error()}, {"timelapseId", id}});
            return back("Failed to save timelapse");
        }
    } else if (Status saved = timelapse::createTimelapse(deps.db, t); !saved) {
        // A duplicate is detected only by "unique" appearing, in any case, in the error message.
        // For example, "UNIQUE constraint failed" counts as a duplicate. Duplicates are reported
        // to the user without an error log.
        const bool duplicate = toLowerAscii(saved.error().message()).find("unique") != std::string::npos;
        if (!duplicate) log::error("Failed to create timelapse", {{"err", saved.error()}, {"timelapseId", id}});
        return back(duplicate ? "Timelapse ID already exists" : "Failed to create timelapse");
    }
    log::info(edit ? "Updated timelapse" : "Created timelapse",
              {{"timelapseId", id}, {"cameras", t.Cameras.size()}, {"storageId", t.StorageId}});
    c.response.redirect(std::string(kListLocation));
}

// withDeps looks up module.db.current() on every call, so each request uses whichever database is
// current at that moment. It builds fresh deps and then runs the wrapped handler.
void installTimelapsePages(Router& router, ApiActions& api, TimelapseModule module) {
    // Runs `handle` with the deps of the database in use.
    auto withDeps = [module](auto handle) {
        return [module, handle](RequestContext& c) {
            auto db = module.db.current();
            TimelapsePageDeps deps{*db, module.nx, module.probe, module.ffmpegAvailable, module.history};
            handle(deps, c);
        };
    };
    // Each page handler captures templates by value and dereferences it when the request runs.
    const auto& templates = module.templates;
    router.install("handleTimelapseGet", withDeps([templates](TimelapsePageDeps& d, RequestContext& c) {
                       handleTimelapseGet(d, *templates, c);
                   }));
    router.install("handleTimelapsePost", withDeps([templates](TimelapsePageDeps& d, RequestContext& c) {
                       handleTimelapsePost(d, *templates, c);
                   }));
    router.install("handleTimelapseGalleryGet", withDeps([templates](TimelapsePageDeps& d, RequestContext& c) {
                       handleTimelapseGalleryGet(d, *templates, c);
                   }));
    // Handlers whose signature already takes deps and the context are passed to withDeps directly,
    // with no adapting lambda.
    router.install("handleTimelapseSnapshotImageGetFast", withDeps(handleTimelapseSnapshotImageGet));
    router.install("handleTimelapseSnapshotDeletePost", withDeps(handleTimelapseSnapshotDeletePost));
    router.install("handleTimelapseArchiveCreatePost",
                   withDeps([signal = module.signalJobs](TimelapsePageDeps& d, RequestContext& c) {
                       handleTimelapseArchiveCreatePost(d, signal, c);
                   }));
    router.install("handleTimelapseArchiveDeletePost", withDeps(handleTimelapseArchiveDeletePost));
    router.install("handleTimelapseExportCreatePost",
                   withDeps([signal = module.signalJobs](TimelapsePageDeps& d, RequestContext& c) {
                       handleTimelapseExportCreatePost(d, signal, c);
                   }));
    router.install("handleTimelapseExportDeletePost", withDeps(handleTimelapseExportDeletePost));
    // Routes API GET actions by name to the matching handler, each wrapped with withDeps. An
    // unrecognised action runs nothing and leaves the response untouched.
    api.timelapseGet = [withDeps](std::string_view action, RequestContext& c) {
        if (action == "timelapseSnapshotManifest")
            withDeps(handleTimelapseSnapshotManifestGet)(c);
        else if (action == "timelapseSnapshotImage")
            withDeps(handleTimelapseSnapshotImageGet)(c);
        else if (action == "timelapseArchiveList")
            withDeps(handleTimelapseArchiveListGet)(c);
        else if (action == "timelapseArchiveJobStatus")
            withDeps(handleTimelapseArchiveJobStatusGet)(c);
        else if (action == "timelapseArchiveDownload")
            withDeps(handleTimelapseArchiveDownloadGet)(c);
        else if (action == "timelapseExportList")
            withDeps(handleTimelapseExportListGet)(c);
        else if (action == "timelapseExportJobStatus")
            withDeps(handleTimelapseExportJobStatusGet)(c);
        else if (action == "timelapseExportDownload")
            withDeps(handleTimelapseExportDownloadGet)(c);
    };
}

automation::scheduleTargetAdapter timelapseScheduleTarget(TimelapseModule module) {
    const storage::DbHandle& db = module.db;
    return {
        .targetType = std::string(timelapse::kTargetTimelapse),
        .listIDs =
            [&db] {
                std::vector<std::string> ids;
                // listIDs returns an empty list when there is no current database or the query
                // fails. Callers cannot tell either case apart from having no timelapses.
                auto current = db.get();
                if (!current) return ids;
                auto all = timelapse::getTimelapses(*current);
                if (!all) return ids;
                for (const auto& t : *all) ids.push_back(t.TimelapseId);
                return ids;
            },
        .matches =
            [&db](std::string_view id) {
                auto current = db.get();
                // matches is true only when a current database exists and the lookup for id
                // succeeds.
                return current && timelapse::getTimelapse(*current, id).ok();
            },
        .fire =
            [capture = module.capture, history = module.history](std::string_view targetId, std::string_view scheduleId,
                                                                 const storage::ActionOrigin& origin) {
                // History is recorded with the success flag before the result is logged. fire
                // returns true only when the capture succeeded.
                const Status captured = capture(targetId);
                storage::recordHistory(history, origin, storage::kItemTimelapse, "Capture", targetId, captured.ok());
                if (!captured) {
                    log::error("Timelapse capture failed from schedule",
                               {{"timelapseId", targetId}, {"scheduleId", scheduleId}, {"err", captured.error()}});
                    return false;
                }
                log::info("Timelapse capture completed from schedule",
                          {{"timelapseId", targetId}, {"scheduleId", scheduleId}});
                return true;
            },
    };
}

}  // namespace rivo::web
