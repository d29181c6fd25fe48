/*
 * Stores timelapse records in the timelapse table and prepares their camera lists for the form.
 * Each row keeps its cameras as JSON text: marshalTimelapseCameras writes it, and readRow reads it
 * back through unmarshalTimelapseCameras, so readRow's column order must match every SELECT here.
 * Folder names for newly picked cameras come from sanitizeTimelapseFolderName, which reads the Nx
 * name one code point at a time with nextCodePoint and re-encodes the kept points with appendUtf8.
 * Database errors are wrapped with a context naming the operation and id, and a missing row is
 * reported through notFound.
 */
#include "timelapse/timelapse_repo.h"

#include <algorithm>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "common/json_error.h"
#include "common/json_members.h"
#include "common/text.h"

namespace rivo::timelapse {
namespace {

// Builds the shared "not found" error so get, update and delete report a missing id the same way.
Error notFound(std::string_view id) { return Error::notFound("timelapse " + quote(id) + " not found"); }

// Reads the row of the current step: timelapseId, storageId, storagePath, cameras, createdAt, updatedAt.
Result<Timelapse> readRow(storage::Statement& stmt) {
    // Column indexes 0 to 5 follow the SELECT lists in getTimelapse and getTimelapses.
    // CameraOptions stays empty because it is never stored.
    Timelapse t;
    t.TimelapseId = stmt.columnText(0);
    t.StorageId = stmt.columnText(1);
    t.StoragePath = stmt.columnText(2);
    // A stored cameras text that fails to decode fails the whole row, and its error is returned
    // without a database context.
    auto cameras = unmarshalTimelapseCameras(stmt.columnText(3));
    if (!cameras) return cameras.error();
    t.Cameras = std::move(*cameras);
    t.CreatedAt = stmt.columnText(4);
    t.UpdatedAt = stmt.columnText(5);
    return t;
}

// Appends the UTF-8 encoding of `cp`.
void appendUtf8(std::string& out, char32_t cp) {
    // The branch is chosen by how many payload bits the point needs. For example, U+00E9 takes the
    // two-byte branch: 0xC0|(0xE9>>6) gives 0xC3 and 0x80|(0xE9&0x3F) gives 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code point at `i` (advancing `i`); a byte that starts no valid sequence is U+FFFD.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    // Bytes are read as unsigned so the comparisons against 0x80 to 0xF4 work on platforms where
    // char is signed.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return ++i, b0;
    // Lead bytes 0x80 to 0xC1 get length 0: continuation bytes and the C0/C1 leads, which could
    // only start overlong two-byte forms. Leads 0xF5 to 0xFF first match ">= 0xE0 ? 3", so the
    // next line resets them to 0.
    int length = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    if (b0 >= 0xF5) length = 0;
    // A sequence cut off by the end of the string also yields U+FFFD. On every failure only one
    // byte is consumed, so the bytes after it are tried again as new sequences.
    if (length == 0 || i + length > s.size()) return ++i, U'\uFFFD';
    // This mask keeps the payload bits of the lead byte. For length 3, 0xFF >> 4 is 0x0F, which
    // keeps the low four bits of 0xE_.
    char32_t cp = b0 & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return ++i, U'\uFFFD';
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Two-byte overlongs were already excluded by the 0xC2 lower bound. This line catches three-
    // and four-byte forms that encode a smaller point than their length allows.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ++i, U'\uFFFD';
    i += length;
    return cp;
}

}  // namespace

std::string timelapseLocalTime(Clock::WallTime t) {
    // The formatting into YYYY-MM-DD hh:mm:ss in local time is done by localTimestamp. This
    // function only converts the clock's time point to time_t.
    return localTimestamp(std::chrono::system_clock::to_time_t(t));
}

// The context string is built once up front so every database failure below carries the same
// prefix.
Status createTimelapse(storage::Database& db, const Timelapse& t, const Clock& clock) {
    const std::string context = "create timelapse " + quote(t.TimelapseId);
    // The cameras are marshalled before the statement is prepared, so a JSON failure never touches
    // the database.
    auto cameras = marshalTimelapseCameras(t.Cameras);
    if (!cameras) return cameras.error();
    const std::string now = timelapseLocalTime(clock.wallNow());
    auto stmt = db.prepare(
        "INSERT INTO timelapse (timelapseId, storageId, storagePath, cameras, createdAt, updatedAt) "
        "VALUES (?, ?, ?, ?, ?, ?);");
    if (!stmt) return wrap(stmt.error(), context);
    // The creation and update times fall back to the same "now" value, so a new row starts with
    // equal times.
    stmt->bind(1, t.TimelapseId)
        .bind(2, t.StorageId)
        .bind(3, t.StoragePath)
        .bind(4, *cameras)
        .bind(5, t.CreatedAt.empty() ? now : t.CreatedAt)
        .bind(6, t.UpdatedAt.empty() ? now : t.UpdatedAt);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    return okStatus();
}

Result<Timelapse> getTimelapse(storage::Database& db, std::string_view id) {
    const std::string context = "get timelapse " + quote(id);
    auto stmt = db.prepare(
        "SELECT timelapseId, storageId, storagePath, cameras, createdAt, updatedAt FROM timelapse "
        "WHERE timelapseId = ? LIMIT 1;");
    if (!stmt) return wrap(stmt.error(), context);
    // step returns a Result of bool: an error, false when no row matched, or true with the row
    // loaded into the statement for readRow.
    auto row = stmt->bind(1, id).step();
    if (!row) return wrap(row.error(), context);
    if (!*row) return notFound(id);
    return readRow(*stmt);
}

Result<std::vector<Timelapse>> getTimelapses(storage::Database& db) {
    auto stmt = db.prepare(
        "SELECT timelapseId, storageId, storagePath, cameras, createdAt, updatedAt FROM timelapse "
        "ORDER BY timelapseId ASC;");
    if (!stmt) return wrap(stmt.error(), "list timelapses");
    // Rows arrive in id order from ORDER BY. The loop stops at the first step failure or decode
    // failure and discards the rows collected so far.
    std::vector<Timelapse> all;
    while (true) {
        auto row = stmt->step();
        // SQLite reports a failing row and a failing cursor alike; the first row's failure is
        // the query's.
        if (!row) return wrap(row.error(), all.empty() ? "list timelapses" : "iterate timelapses");
        // A false step marks the end of the rows. An empty table therefore yields an empty vector,
        // not an error.
        if (!*row) break;
        auto t = readRow(*stmt);
        if (!t) return t.error();
        all.push_back(std::move(*t));
    }
    return all;
}

Status updateTimelapse(storage::Database& db, const Timelapse& t, const Clock& clock) {
    const std::string context = "update timelapse " + quote(t.TimelapseId);
    auto cameras = marshalTimelapseCameras(t.Cameras);
    if (!cameras) return cameras.error();
    auto stmt = db.prepare(
        "UPDATE timelapse SET storageId = ?, storagePath = ?, cameras = ?, updatedAt = ? WHERE timelapseId = ?;");
    if (!stmt) return wrap(stmt.error(), context);
    stmt->bind(1, t.StorageId)
        .bind(2, t.StoragePath)
        .bind(3, *cameras)
        .bind(4, t.UpdatedAt.empty() ? timelapseLocalTime(clock.wallNow()) : t.UpdatedAt)
        .bind(5, t.TimelapseId);
    if (Status done = stmt->run(); !done) return wrap(done.error(), context);
    // A run that succeeds but changes no row means the id is absent.
    if (stmt->changes() == 0) return notFound(t.TimelapseId);
    return okStatus();
}

Status deleteTimelapse(storage::Database& db, std::string_view id) {
    auto stmt = db.prepare("DELETE FROM timelapse WHERE timelapseId = ?;");
    if (!stmt) return wrap(stmt.error(), "delete timelapse " + quote(id));
    if (Status done = stmt->bind(1, id).run(); !done) return wrap(done.error(), "delete timelapse " + quote(id));
    // changes() counts the rows this DELETE removed, so 0 means the id was never stored.
    if (stmt->changes() == 0) return notFound(id);
    return okStatus();
}

Status deleteTimelapseConfig(storage::Database& db, std::string_view id) {
    // Both deletes run inside this transaction. Any early return before commit skips the commit.
    auto tx = db.begin();
    if (!tx) return tx.error();
    auto targets = tx->prepare("DELETE FROM scheduleTarget WHERE targetType = ? AND targetId = ?;");
    if (!targets) return targets.error();
    // The error from the target delete is returned unwrapped, unlike the errors from the row
    // delete below.
    if (Status done = targets->bind(1, kTargetTimelapse).bind(2, id).run(); !done) return done;
    auto row = tx->prepare("DELETE FROM timelapse WHERE timelapseId = ?;");
    if (!row) return wrap(row.error(), "delete timelapse " + quote(id));
    if (Status done = row->bind(1, id).run(); !done) return wrap(done.error(), "delete timelapse " + quote(id));
    // Whether the row existed is captured before the commit, because the not-found answer must
    // come after the commit has kept the target deletion.
    const bool existed = row->changes() > 0;
    // Targets left by a timelapse that is gone already go all the same.
    if (Status committed = tx->commit(); !committed) return committed;
    if (!existed) return notFound(id);
    return okStatus();
}

Result<std::string> marshalTimelapseCameras(const std::vector<TimelapseCamera>& cameras) {
    // ordered_json keeps cameraId before folderName in each object. An empty list dumps as "[]".
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : cameras) list.push_back({{"cameraId", c.CameraId}, {"folderName", c.FolderName}});
    try {
        // dump throws a type_error on strings that are not valid UTF-8; that exception is turned
        // into a jsonError below.
        return list.dump();
    } catch (const nlohmann::json::exception& e) {
        return jsonError("marshal timelapse cameras", e);
    }
}

Result<std::vector<TimelapseCamera>> unmarshalTimelapseCameras(std::string_view text) {
    std::vector<TimelapseCamera> cameras;
    // Empty text and a JSON null both decode to no cameras. Any other non-array value raises the
    // same type error that parsing would.
    if (text.empty()) return cameras;
    try {
        const auto list = nlohmann::json::parse(text);
        if (list.is_null()) return cameras;
        if (!list.is_array()) throw nlohmann::json::type_error::create(302, "expected an array", &list);
        for (const auto& item : list) {
            TimelapseCamera c;
            jsonio::read(item, "cameraId", c.CameraId);
            jsonio::read(item, "folderName", c.FolderName);
            cameras.push_back(std::move(c));
        }
    } catch (const nlohmann::json::exception& e) {
        return jsonError("unmarshal timelapse cameras", e);
    }
    return cameras;
}

std::string sanitizeTimelapseFolderName(std::string_view name) {
    // The name is trimmed before filtering, and the result is trimmed again after filtering,
    // because dropping control characters can expose new edge spaces.
    const std::string_view trimmed = trimSpace(name);
    std::string out;
    for (std::size_t i = 0; i < trimmed.size();) {
        const char32_t cp = nextCodePoint(trimmed, i);
        // C0 controls (up to 0x1F), DEL and the C1 range 0x80 to 0x9F are dropped without
        // replacement. Bytes that are not UTF-8 reach the default branch as U+FFFD.
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
        switch (cp) {
            case U'"':
            case U'*':
            case U'/':
            case U':':
            case U'<':
            case U'>':
            case U'?':
            case U'\\':
            // Each of these characters becomes "_". For example, "Gate: North" becomes "Gate_
            // North".
            case U'|': out += '_'; break;
            default: appendUtf8(out, cp);
        }
    }
    std::string folder(trimSpace(out));
    // "." and ".." name the folder itself or its parent: a camera named so would write outside
    // its own folder.
    if (folder.empty() || folder == "." || folder == "..") return "camera";
    return folder;
}

std::vector<TimelapseCameraOption> buildTimelapseCameraOptions(const std::vector<nx::camerasJson>& allCameras,
                                                                const std::vector<TimelapseCamera>& selected) {
    // The keys are string_views into `selected`, which must outlive this map. If an id appears
    // twice, emplace keeps its first entry.
    std::map<std::string_view, const TimelapseCamera*> configured;
    for (const auto& c : selected) configured.emplace(c.CameraId, &c);
    std::vector<TimelapseCameraOption> rows;
    rows.reserve(allCameras.size());
    for (const auto& cam : allCameras) {
        TimelapseCameraOption row;
        row.CameraId = cam.Id;
        row.Name = cam.Name;
        row.Status = cam.Status;
        if (auto it = configured.find(cam.Id); it != configured.end()) {
            row.Selected = true;
            row.FolderName = it->second->FolderName;
        }
        rows.push_back(std::move(row));
    }
    // The comparison lowercases only ASCII letters, so other letters compare by their bytes. The
    // stable sort keeps the Nx order for names that are equal ignoring case.
    std::stable_sort(rows.begin(), rows.end(), [](const TimelapseCameraOption& a, const TimelapseCameraOption& b) {
        return toLowerAscii(a.Name) < toLowerAscii(b.Name);
    });
    return rows;
}

std::vector<TimelapseCamera> mergeTimelapseCamerasFromForm(const std::vector<std::string>& selectedIds,
                                                           const std::vector<TimelapseCamera>& existing,
                                                           const std::vector<nx::camerasJson>& allCameras) {
    // Stored entries are found by camera id, so a camera that stays selected keeps its original
    // folder name even after being renamed in Nx.
    std::map<std::string_view, const TimelapseCamera*> stored;
    for (const auto& c : existing) stored.emplace(c.CameraId, &c);
    std::map<std::string_view, std::string_view> names;
    for (const auto& cam : allCameras) names.emplace(cam.Id, cam.Name);
    std::vector<TimelapseCamera> cameras;
    for (const auto& id : selectedIds) {
        if (auto it = stored.find(id); it != stored.end()) {
            cameras.push_back(*it->second);
            continue;
        }
        auto name = names.find(id);
        // An id that Nx does not list is sanitized from an empty name, which gives the folder
        // "camera".
        cameras.push_back({id, sanitizeTimelapseFolderName(name == names.end() ? std::string_view{} : name->second)});
    }
    return cameras;
}

}  // namespace rivo::timelapse
