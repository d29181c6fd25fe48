#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "nx/records.h"
#include "nx/transport.h"
#include "nx/version.h"
#include "storage/settings.h"

// The routines that talk to the local Nx server: the request transport with its bearer
// token and connection state, login and session lookup, the version gates that pick the
// server's API generation, and the resource reads. Settings are read on every call, so a
// change takes effect with the next request.
namespace rivo::nx {

// The answer of one Nx request. `body` is present exactly when the server answered 200
// and the body was read (it may then be empty); `status` is 0 when no answer arrived.
struct NxResponse {
    std::optional<std::string> body;
    int status = 0;
};

inline constexpr std::string_view kConnected = "Connected";
inline constexpr std::string_view kNotConnected = "Not Connected";

class NxApi {
public:
    NxApi(storage::SettingsStore& settings, Transport& transport) : settings_(settings), transport_(transport) {}

    storage::SettingsStore& settings() { return settings_; }

    // "https://127.0.0.1:<NxPort>/", port 7001 when the setting is empty.
    std::string getNxServerURL();

    // One request to base URL + `endpoint` with the stored bearer token. A 401 logs in with
    // the stored account once and repeats the request; "nxstatus" records whether the
    // server answers. `data` is the JSON body of every method but "GET".
    NxResponse nxAPIRequest(std::string_view endpoint, std::string_view method, std::string_view data);
    NxResponse getNxAPI(std::string_view endpoint);
    NxResponse setNxAPI(std::string_view endpoint, std::string_view data, std::string_view method);

    // A new session token for the account, or empty on any failure (nothing is stored).
    std::string refreshBearerToken(std::string_view user, std::string_view password);
    // Logs in with "Username"/"Password" and stores the token; "bearer refresh failed".
    [[nodiscard]] Status refreshSession();
    // The Nx session behind a user's token; empty when unknown or while not connected.
    Session getSessionDetails(std::string_view token);
    // Whether an Nx user of exactly this name holds the global administrator permission;
    // false also when the server gives no readable answer.
    bool isNxAdmin(std::string_view username);
    // The same test, telling "no" from "could not tell": an empty name is false without a
    // request; otherwise the error of `listNxAdminNames`.
    [[nodiscard]] Result<bool> isNxAdminChecked(std::string_view username);
    // The names of the users holding the global administrator permission, in one request. No
    // answer, an answer other than 200 or one that does not decode is an Unavailable error
    // "admin check: ..." (no answer, status %d, or the decode error).
    [[nodiscard]] Result<std::vector<std::string>> listNxAdminNames();
    // Id and version of the server the program runs beside; empty fields on failure.
    local getLocalServer();

    // The stored "NxVersion"; an empty one is logged and marks the server not connected.
    std::string getNxServerVersion();
    // The last dotted part of the version (the build number).
    std::string getLocalServerBuild();
    bool isNxVersionAtLeast(std::string_view targetVersion);
    bool isNxVersionStrictlyGreaterThan(std::string_view targetVersion);
    // Below 6.1, or unknown.
    bool isNxVersionLegacy();
    bool shouldUseLegacyRivoSoftTriggerCreate();

    std::string getLoginSessionsEndpoint();
    std::string getUsersApiEndpoint();
    std::string getDevicesApiEndpoint();
    std::string getServersApiEndpoint();
    std::string getStoragesApiEndpoint();
    std::string getWebPagesApiEndpoint();

    // Servers of the system, sorted; empty when the server gives nothing readable.
    std::vector<ServersJson> refreshServers();
    // Cameras with their stored credentials, sorted; empty when nothing readable.
    std::vector<camerasJson> getCameraPasswordsJson();
    // A 320-pixel-wide picture of the camera's secondary stream; empty on any failure.
    std::string getThumnail(std::string_view id);
    // One JPEG frame; "empty device image for camera %q" when nothing came back.
    [[nodiscard]] Result<std::string> deviceImage(std::string_view cameraId, std::string_view streamSelectionMode,
                                                  std::string_view size);
    // All Nx users; "list users: empty response" or "list users: <decode error>".
    [[nodiscard]] Result<std::vector<User>> listNxUsers();
    // Enables or disables a user; "user id required" for a blank id (nothing is sent),
    // "set user enabled status=%d body=%s" for an answer outside 2xx.
    [[nodiscard]] Status setNxUserEnabled(std::string_view userID, bool enabled);

private:
    // Who an error answer is about. A session lookup asks about a visitor's token, so a
    // 4xx answer there says nothing about the program's own connection.
    enum class Scope { Connection, SessionLookup };

    NxResponse request(std::string_view endpoint, std::string_view method, std::string_view data, Scope scope,
                       int renewalsLeft);
    void setConnectionStatus(std::string_view status);
    bool versionAtLeast(const std::string& version, std::string_view targetVersion);
    std::string generationPath(std::string_view path);

    storage::SettingsStore& settings_;
    Transport& transport_;
};

// Stable sort by variant, then variant version, both compared in lower case.
void sortServers(std::vector<ServersJson>& servers);
// Stable sort by vendor, then name, both compared in lower case.
void sortCameras(std::vector<camerasJson>& cameras);

}  // namespace rivo::nx
