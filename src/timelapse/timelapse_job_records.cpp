/*
 * Converts the job records between their structs and JSON, both for the text columns of the job
 * tables and for the API. The toJson overloads leave out empty members. The parse functions decode
 * stored text through parseStored, where empty text gives the default record. The read functions
 * fill a struct member by member from decoded JSON. osRemoveIfExists is the single-file removal
 * used by job cleanup.
 */
#include "timelapse/timelapse_job_records.h"

#include "common/json_error.h"
#include "common/json_members.h"
#include "timelapse/timelapse_snapshot_catalog.h"

namespace rivo::timelapse {
namespace {

// Leaving out an empty string loses nothing on a round trip: a missing member reads back as the
// empty default.
void putIfSet(nlohmann::json& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
}

// Empty text skips parsing and returns a value-initialized `T`. Exceptions from both parsing and
// `read` become an error with jsonErrorText's message.
template <class T, class Read>
Result<T> parseStored(std::string_view text, Read read) {
    T out{};
    if (text.empty()) return out;
    try {
        read(nlohmann::json::parse(text), out);
    } catch (const nlohmann::json::exception& e) {
        return Error(jsonErrorText(e));
    }
    return out;
}

void readOutputs(const nlohmann::json& j, std::vector<timelapseExportCameraOutput>& outputs) {
    // A stored JSON null reads as no outputs. Any other non-array throws, and parseStored turns
    // that into an error.
    if (j.is_null()) return;
    if (!j.is_array()) throw nlohmann::json::type_error::create(302, "expected an array", &j);
    for (const auto& item : j) {
        timelapseExportCameraOutput o;
        jsonio::read(item, "folderName", o.FolderName);
        jsonio::read(item, "outputPath", o.OutputPath);
        jsonio::read(item, "partialPath", o.PartialPath);
        outputs.push_back(std::move(o));
    }
}

}  // namespace

nlohmann::json toJson(const timelapseArchiveScopeParams& params) {
    nlohmann::json j = nlohmann::json::object();
    if (!params.Selected.empty()) {
        nlohmann::json selected = nlohmann::json::array();
        for (const auto& s : params.Selected)
            selected.push_back({{"folderName", s.FolderName}, {"runTimestamp", s.RunTimestamp}});
        j["selected"] = std::move(selected);
    }
    putIfSet(j, "day", params.Day);
    putIfSet(j, "year", params.Year);
    putIfSet(j, "month", params.Month);
    putIfSet(j, "folderName", params.FolderName);
    return j;
}

nlohmann::json toJson(const timelapseArchiveOptions& options) {
    nlohmann::json j = nlohmann::json::object();
    putIfSet(j, "resolution", options.Resolution);
    // "flatten" is always written, even when false. "removeSources" is written only when set, so
    // an unset value stays unset after a round trip.
    j["flatten"] = options.Flatten;
    if (options.RemoveSources) j["removeSources"] = *options.RemoveSources;
    // The archive options leave out a duration of 0, while the export options always write it.
    if (options.TargetDurationSeconds != 0) j["targetDurationSeconds"] = options.TargetDurationSeconds;
    return j;
}

nlohmann::json toJson(const timelapseExportOptions& options) {
    nlohmann::json j = nlohmann::json::object();
    putIfSet(j, "resolution", options.Resolution);
    j["targetDurationSeconds"] = options.TargetDurationSeconds;
    return j;
}

nlohmann::json toJson(const timelapseExportCameraOutput& output) {
    // "folderName" is always present, even when empty.
    nlohmann::json j = {{"folderName", output.FolderName}};
    putIfSet(j, "outputPath", output.OutputPath);
    putIfSet(j, "partialPath", output.PartialPath);
    return j;
}

nlohmann::json toJson(const std::vector<timelapseExportCameraOutput>& outputs) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& o : outputs) j.push_back(toJson(o));
    return j;
}

namespace {

// The members of both job kinds.
template <typename Job>
nlohmann::json commonJobJson(const Job& job) {
    // Both job structs have every member read here; the kind-specific members are added by the
    // callers.
    nlohmann::json j = {{"jobId", job.JobId},
                        {"timelapseId", job.TimelapseId},
                        {"scope", job.Scope},
                        {"scopeParams", toJson(job.ScopeParams)},
                        {"options", toJson(job.Options)},
                        {"bucketLabel", job.BucketLabel},
                        {"status", job.Status},
                        {"createdAt", job.CreatedAt}};
    putIfSet(j, "errorMessage", job.ErrorMessage);
    putIfSet(j, "startedAt", job.StartedAt);
    putIfSet(j, "completedAt", job.CompletedAt);
    return j;
}

}  // namespace

nlohmann::json toJson(const timelapseArchiveJob& job) {
    nlohmann::json j = commonJobJson(job);
    // The archive's PartialPath is never written, so it stays out of the API.
    putIfSet(j, "outputPath", job.OutputPath);
    if (job.ScopedBytes != 0) j["scopedBytes"] = job.ScopedBytes;
    return j;
}

nlohmann::json toJson(const timelapseExportJob& job) {
    nlohmann::json j = commonJobJson(job);
    putIfSet(j, "partialDir", job.PartialDir);
    // An empty output list and a zero estimate are left out.
    if (!job.CameraOutputs.empty()) j["cameraOutputs"] = toJson(job.CameraOutputs);
    if (job.EstimatedBytes != 0) j["estimatedBytes"] = job.EstimatedBytes;
    return j;
}

void readScopeParams(const nlohmann::json& j, timelapseArchiveScopeParams& params) {
    jsonio::read(j, "day", params.Day);
    jsonio::read(j, "year", params.Year);
    jsonio::read(j, "month", params.Month);
    jsonio::read(j, "folderName", params.FolderName);
    // The selections are read by the snapshot catalog's reader into the same params.
    readTimelapseSnapshotSelections(j, params.Selected);
}

void readArchiveOptions(const nlohmann::json& j, timelapseArchiveOptions& options) {
    jsonio::read(j, "resolution", options.Resolution);
    jsonio::read(j, "flatten", options.Flatten);
    jsonio::read(j, "removeSources", options.RemoveSources);
    jsonio::read(j, "targetDurationSeconds", options.TargetDurationSeconds);
}

void readExportOptions(const nlohmann::json& j, timelapseExportOptions& options) {
    jsonio::read(j, "resolution", options.Resolution);
    jsonio::read(j, "targetDurationSeconds", options.TargetDurationSeconds);
}

Status osRemoveIfExists(const std::string& path) {
    std::error_code ec;
    // remove() with an error code does not throw. A missing path is filtered out below, so
    // removing twice is fine; a non-empty directory is not removed and returns an error.
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Error("remove " + path + ": " + ec.message());
    return okStatus();
}

Result<timelapseArchiveScopeParams> parseTimelapseArchiveScopeParams(std::string_view text) {
    return parseStored<timelapseArchiveScopeParams>(text, readScopeParams);
}

Result<timelapseArchiveOptions> parseTimelapseArchiveOptions(std::string_view text) {
    return parseStored<timelapseArchiveOptions>(text, readArchiveOptions);
}

Result<timelapseExportOptions> parseTimelapseExportOptions(std::string_view text) {
    return parseStored<timelapseExportOptions>(text, readExportOptions);
}

Result<std::vector<timelapseExportCameraOutput>> parseTimelapseExportCameraOutputs(std::string_view text) {
    // readOutputs appends to the value-initialized empty vector, so the result holds only the
    // decoded items.
    return parseStored<std::vector<timelapseExportCameraOutput>>(text, readOutputs);
}

}  // namespace rivo::timelapse
