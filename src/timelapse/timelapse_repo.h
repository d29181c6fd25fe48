#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "nx/records.h"
#include "storage/database.h"
#include "timelapse/timelapse_records.h"

// The timelapse table, the camera folder names and the choices of the timelapse form.
namespace rivo::timelapse {

// The schedule target type of timelapses.
inline constexpr std::string_view kTargetTimelapse = "timelapse";
// The id the new form proposes.
inline constexpr std::string_view kNewTimelapseId = "New_Timelapse";

// `t` as local time, YYYY-MM-DD hh:mm:ss.
std::string timelapseLocalTime(Clock::WallTime t);

// Inserts the timelapse; empty creation and update times become the clock's now. A duplicate
// id fails with the database's unique-constraint error as cause: "create timelapse %q: %w".
[[nodiscard]] Status createTimelapse(storage::Database& db, const Timelapse& t, const Clock& clock = Clock::system());

// The stored timelapse; "timelapse %q not found" when there is none, "get timelapse %q: %w" on
// a database error, the camera decoding error as it is.
[[nodiscard]] Result<Timelapse> getTimelapse(storage::Database& db, std::string_view id);

// Every timelapse by id ascending: "list timelapses: %w", "scan timelapse: %w",
// "iterate timelapses: %w", or a camera decoding error as it is.
[[nodiscard]] Result<std::vector<Timelapse>> getTimelapses(storage::Database& db);

// Rewrites storage, cameras and update time (the record's, else now) of the row with the
// record's id; the creation time is never written. "update timelapse %q: %w", "update timelapse
// %q rows affected: %w", "timelapse %q not found".
[[nodiscard]] Status updateTimelapse(storage::Database& db, const Timelapse& t, const Clock& clock = Clock::system());

// Deletes the row: "delete timelapse %q: %w", "delete timelapse %q rows affected: %w",
// "timelapse %q not found".
[[nodiscard]] Status deleteTimelapse(storage::Database& db, std::string_view id);

// Deletes the schedule targets naming the timelapse, then the timelapse, in one transaction:
// a database failure leaves both; "timelapse %q not found" when there was no row (its targets
// are deleted all the same). The snapshot tree and the job rows stay.
[[nodiscard]] Status deleteTimelapseConfig(storage::Database& db, std::string_view id);

// The cameras as stored: a JSON array of {"cameraId", "folderName"}; none is "[]".
[[nodiscard]] Result<std::string> marshalTimelapseCameras(const std::vector<TimelapseCamera>& cameras);
// The stored text back; empty text is no cameras. "unmarshal timelapse cameras: %w".
[[nodiscard]] Result<std::vector<TimelapseCamera>> unmarshalTimelapseCameras(std::string_view text);

// A camera name as a folder name: trimmed, each of " * / : < > ? \ | turned into "_", control
// characters dropped, trimmed again; nothing left, or a dot segment ("." or ".."), is "camera".
std::string sanitizeTimelapseFolderName(std::string_view name);

// The picker rows: every Nx camera, the configured ones selected with their folder names,
// sorted by name ignoring case (stable). Configured cameras the Nx server no longer lists get
// no row.
std::vector<TimelapseCameraOption> buildTimelapseCameraOptions(const std::vector<nx::camerasJson>& allCameras,
                                                                const std::vector<TimelapseCamera>& selected);

// The camera list after a form post: the posted ids in order, each keeping its stored entry
// when it had one, else a new entry whose folder name comes from the camera's Nx name.
std::vector<TimelapseCamera> mergeTimelapseCamerasFromForm(const std::vector<std::string>& selectedIds,
                                                           const std::vector<TimelapseCamera>& existing,
                                                           const std::vector<nx::camerasJson>& allCameras);

}  // namespace rivo::timelapse
