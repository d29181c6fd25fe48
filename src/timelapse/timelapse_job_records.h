#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "timelapse/timelapse_snapshot_catalog.h"

// The records of the background jobs that pack a timelapse's pictures into zip archives or
// encode them into videos, as stored in their two tables and as the gallery API shows them.
namespace rivo::timelapse {

// The job states.
inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobFailed = "failed";

// The message of a job that was running when the process stopped.
inline constexpr std::string_view kJobInterruptedMessage = "interrupted by service restart";

// The scope of a job beyond its scope name; every member is left out of JSON when empty.
struct timelapseArchiveScopeParams {
    std::vector<timelapseSnapshotSelection> Selected{};  // "selected"
    std::string Day{};                                   // "day"
    std::string Year{};                                  // "year"
    std::string Month{};                                 // "month"
    std::string FolderName{};                            // "folderName"
};

struct timelapseArchiveOptions {
    std::string Resolution{};             // "resolution": "hi", "low" or "both"; left out when empty
    bool Flatten = false;               // "flatten"
    std::optional<bool> RemoveSources{};  // "removeSources": left out when absent; absent counts as true
    double TargetDurationSeconds = 0;   // "targetDurationSeconds": left out when 0
};

struct timelapseExportOptions {
    std::string Resolution{};            // "resolution": "hi" or "low"; left out when empty
    double TargetDurationSeconds = 0;  // "targetDurationSeconds"
};

// One video of an export job.
struct timelapseExportCameraOutput {
    std::string FolderName{};   // "folderName"
    std::string OutputPath{};   // "outputPath": the finished video; left out when empty
    std::string PartialPath{};  // "partialPath": the video while it is written; left out when empty
};

// One row of the archive job table. `PartialPath` is kept in the row only: it never goes to JSON.
struct timelapseArchiveJob {
    std::string JobId{};
    std::string TimelapseId{};
    std::string Scope{};
    timelapseArchiveScopeParams ScopeParams{};
    timelapseArchiveOptions Options{};
    std::string BucketLabel{};
    std::string Status{};
    std::string ErrorMessage{};
    std::string PartialPath{};
    std::string OutputPath{};
    std::int64_t ScopedBytes = 0;  // while running the pictures' size, when completed the zip's
    std::string CreatedAt{};
    std::string StartedAt{};
    std::string CompletedAt{};
};

// One row of the export job table.
struct timelapseExportJob {
    std::string JobId{};
    std::string TimelapseId{};
    std::string Scope{};
    timelapseArchiveScopeParams ScopeParams{};
    timelapseExportOptions Options{};
    std::string BucketLabel{};
    std::string Status{};
    std::string ErrorMessage{};
    std::string PartialDir{};
    std::vector<timelapseExportCameraOutput> CameraOutputs{};
    std::int64_t EstimatedBytes = 0;  // while running the estimate, when completed the videos' size
    std::string CreatedAt{};
    std::string StartedAt{};
    std::string CompletedAt{};
};

// What the worker hands to the job runner.
struct timelapseBackgroundJobClaim {
    std::string Kind{};  // "archive" or "export"
    timelapseArchiveJob ArchiveJob;
    timelapseExportJob ExportJob;
};

inline constexpr std::string_view kJobKindArchive = "archive";
inline constexpr std::string_view kJobKindExport = "export";

nlohmann::json toJson(const timelapseArchiveScopeParams& params);
nlohmann::json toJson(const timelapseArchiveOptions& options);
nlohmann::json toJson(const timelapseExportOptions& options);
nlohmann::json toJson(const timelapseExportCameraOutput& output);
nlohmann::json toJson(const std::vector<timelapseExportCameraOutput>& outputs);
nlohmann::json toJson(const timelapseArchiveJob& job);
nlohmann::json toJson(const timelapseExportJob& job);

// The stored texts back; empty text is the empty record (or list). A text that does not decode
// is an error with the decoder's text.
[[nodiscard]] Result<timelapseArchiveScopeParams> parseTimelapseArchiveScopeParams(std::string_view text);
[[nodiscard]] Result<timelapseArchiveOptions> parseTimelapseArchiveOptions(std::string_view text);
[[nodiscard]] Result<timelapseExportOptions> parseTimelapseExportOptions(std::string_view text);
[[nodiscard]] Result<std::vector<timelapseExportCameraOutput>> parseTimelapseExportCameraOutputs(std::string_view text);

// Readers of the same records from decoded JSON (request bodies); a wrong member type throws.
void readScopeParams(const nlohmann::json& j, timelapseArchiveScopeParams& params);
void readArchiveOptions(const nlohmann::json& j, timelapseArchiveOptions& options);
void readExportOptions(const nlohmann::json& j, timelapseExportOptions& options);

// Removes one file of a job; a file that does not exist is no error, other errors are returned.
[[nodiscard]] Status osRemoveIfExists(const std::string& path);

}  // namespace rivo::timelapse
