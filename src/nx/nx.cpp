/*
 * Carries every request to the local Nx server through one routine. That routine adds the stored
 * bearer token, renews it once on a 401 and records in settings whether the server answers. Login,
 * session lookup, the admin check, the version gates and the resource reads are all built on it.
 * Port, account, token and version are read from settings on each call, so the object caches
 * nothing. Each endpoint path is picked by the stored version, and reads that cannot fail return
 * an empty value when the answer is missing or does not decode.
 */
#include "nx/nx.h"

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "storage/setting_keys.h"

namespace rivo::nx {
namespace {

// Renewals a request may go through when the server keeps answering 401: one login, one
// repeat, then the 401 is returned like any other failure.
constexpr int kRenewals = 1;

// Compact output (no indent, non-ASCII kept as is); invalid UTF-8 is replaced instead of making
// the dump throw.
std::string jsonText(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The decoded answer, or an empty `T` when there is none or it does not decode.
template <class T>
T decodeOrEmpty(const NxResponse& response, std::string_view endpoint) {
    std::string error;
    if (auto value = decodeJson<T>(response.body, &error)) return std::move(*value);
    // A missing body (no answer, or a status other than 200) stays silent; only a body that is
    // present but does not decode is logged.
    if (response.body) log::debug("Failed to decode Nx answer", {{"uri", endpoint}, {"err", error}});
    return T{};
}

// Starts with "/image?" so callers append it straight after the device id, and further parameters
// with "&"; the mode is appended as given, so callers escape it themselves.
std::string imageQuery(std::string_view streamSelectionMode) {
    return "/image?ignoreExternalArchive=true&rotation=-1&roundMethod=after&aspectRatio=source&tolerant=true"
           "&streamSelectionMode=" +
           std::string(streamSelectionMode);
}

}  // namespace

std::string NxApi::getNxServerURL() {
    std::string port = settings_.getSetting(storage::keys::kNxPort);
    if (port.empty()) port = "7001";
    return "https://127.0.0.1:" + port + "/";
}

// Every public request uses the Connection scope and the single renewal.
NxResponse NxApi::nxAPIRequest(std::string_view endpoint, std::string_view method, std::string_view data) {
    return request(endpoint, method, data, Scope::Connection, kRenewals);
}

NxResponse NxApi::getNxAPI(std::string_view endpoint) { return nxAPIRequest(endpoint, "GET", ""); }

// Takes data before method and passes them on in the order nxAPIRequest expects.
NxResponse NxApi::setNxAPI(std::string_view endpoint, std::string_view data, std::string_view method) {
    return nxAPIRequest(endpoint, method, data);
}

void NxApi::setConnectionStatus(std::string_view status) {
    // Every answer reports the state, which rarely changes: a read is far cheaper than a write.
    if (settings_.getSetting(storage::keys::kNxStatus) != status)
        settings_.createSetting(storage::keys::kNxStatus, status);
}

NxResponse NxApi::request(std::string_view endpoint, std::string_view method, std::string_view data, Scope scope,
                          int renewalsLeft) {
    HttpRequest http;
    // The base URL ends in "/", so an endpoint such as "rest/v2/users" must not start with one.
    http.url = getNxServerURL() + std::string(endpoint);
    http.method = std::string(method);
    const std::string token = settings_.getSetting(storage::keys::kBearerToken);
    http.headers.push_back("Authorization: Bearer " + token);
    // A GET carries neither body nor content type, so `data` is ignored for it.
    if (method != "GET") {
        http.headers.emplace_back("Content-Type: application/json");
        http.body = std::string(data);
    }

    HttpResult answer = transport_.send(http);
    // When no request was built or no answer came, status 0 is returned and the connection state
    // is left as it is.
    switch (answer.outcome) {
        case HttpResult::Outcome::NotBuilt:
            log::error("Failed to create request", {{"err", answer.error}, {"method", method}});
            return {};
        case HttpResult::Outcome::NoResponse:
            log::debug("Request failed", {{"err", answer.error}, {"method", method}});
            return {};
        case HttpResult::Outcome::Answered:
        // A body that failed to read still has a status, so it goes through the status checks
        // below.
        case HttpResult::Outcome::BodyFailed: break;
    }

    // With kRenewals 1 the first call logs in and repeats with 0 renewals left. A second 401 then
    // reaches the unexpected-status path instead of logging in again.
    if (answer.status == 401 && renewalsLeft > 0) {
        log::debug("Bearer token expired, refreshing...");
        std::string fresh = refreshBearerToken(settings_.getSetting(storage::keys::kUsername),
                                               settings_.getSetting(storage::keys::kPassword));
        // A failed login keeps the old token, marks the server not connected and reports 401
        // without a body.
        if (fresh.empty()) {
            log::debug("Failed to refresh token.");
            setConnectionStatus(kNotConnected);
            return {std::nullopt, 401};
        }
        // Stored before the repeat, because the recursive call reads the token from settings.
        settings_.createSetting(storage::keys::kBearerToken, fresh);
        log::debug("Bearer token refreshed successfully.");
        return request(endpoint, method, data, scope, renewalsLeft - 1);
    }

    // Only a 200 ever yields a body; every other status returns nullopt.
    if (answer.status == 200) {
        if (answer.outcome == HttpResult::Outcome::BodyFailed) {
            log::debug("Failed to read response body", {{"err", answer.error}});
            setConnectionStatus(kNotConnected);
            return {std::nullopt, 200};
        }
        // A 200 answered to an empty token still counts as not connected.
        setConnectionStatus(token.empty() ? kNotConnected : kConnected);
        return {std::move(answer.body), 200};
    }

    log::error("Unexpected status code",
               {{"statusCode", answer.status}, {"statusText", statusText(answer.status)}, {"method", method}});
    // Another 2xx is a successful answer (a 204 to a delete), and a 4xx to a session lookup
    // rejects the visitor's token: in both cases the server answers the program, so the
    // connection state stays as it is.
    bool success = answer.status >= 200 && answer.status < 300;
    bool visitorRejected = scope == Scope::SessionLookup && answer.status >= 400 && answer.status < 500;
    if (!success && !visitorRejected) setConnectionStatus(kNotConnected);
    // Even a 2xx other than 200, such as 204, comes back without a body.
    return {std::nullopt, answer.status};
}

std::string NxApi::refreshBearerToken(std::string_view user, std::string_view password) {
    // An empty username or password gives an empty token without any request.
    if (user.empty() || password.empty()) return {};
    std::string payload;
    try {
        // ordered_json keeps the keys in the written order, password first.
        payload = jsonText(nlohmann::ordered_json{{"password", password}, {"username", user}});
    } catch (const nlohmann::json::exception&) {
        log::debug("Failed to marshal JSON payload");
        return {};
    }
    HttpRequest http;
    // The login path depends on the stored version (rest/v4 from 6.2, else rest/v2).
    http.url = getNxServerURL() + getLoginSessionsEndpoint();
    http.method = "POST";
    // No Authorization header: the login itself is what yields the token.
    http.headers = {"Content-Type: application/json"};
    http.body = std::move(payload);

    HttpResult answer = transport_.send(http);
    switch (answer.outcome) {
        case HttpResult::Outcome::NotBuilt: log::debug("Failed to create request", {{"err", answer.error}}); return {};
        case HttpResult::Outcome::NoResponse: log::debug("Request failed", {{"err", answer.error}}); return {};
        case HttpResult::Outcome::Answered:
        case HttpResult::Outcome::BodyFailed: break;
    }
    // Any status but 200, including 401, is a failed login; the connection state is not touched
    // here.
    if (answer.status != 200) {
        log::debug("Failed to refresh token", {{"statusCode", answer.status}});
        return {};
    }
    if (answer.outcome == HttpResult::Outcome::BodyFailed) {
        log::debug("Failed to read response body");
        return {};
    }
    try {
        auto doc = nlohmann::json::parse(answer.body);
        // A JSON answer that is not an object is routed into the same catch as an unparsable one.
        if (!doc.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &doc);
        auto it = doc.find("token");
        // A missing or null "token" gives an empty result without a log record.
        if (it == doc.end() || it->is_null()) return {};
        // A token that is not a string throws a type_error, caught below.
        return it->get<std::string>();
    } catch (const nlohmann::json::exception&) {
        log::debug("Failed to unmarshal response");
        return {};
    }
}

Status NxApi::refreshSession() {
    std::string token = refreshBearerToken(settings_.getSetting(storage::keys::kUsername),
                                           settings_.getSetting(storage::keys::kPassword));
    // On failure nothing is stored, so the previous token stays in use.
    if (token.empty()) return Error("bearer refresh failed");
    settings_.createSetting(storage::keys::kBearerToken, token);
    return okStatus();
}

Session NxApi::getSessionDetails(std::string_view token) {
    // While the state reads "Not Connected" no lookup is sent. Only a 200 from another request
    // turns the state back to connected.
    if (settings_.getSetting(storage::keys::kNxStatus) == kNotConnected) return {};
    // The visitor's token is escaped so it stays one path segment.
    std::string endpoint = getLoginSessionsEndpoint() + "/" + escapePathSegment(token);
    // A 401 here still first renews the program's own token and repeats once. After that, a 4xx
    // leaves the connection state alone because of the SessionLookup scope.
    NxResponse response = request(endpoint, "GET", "", Scope::SessionLookup, kRenewals);
    // Falls back to an empty Session whenever decodeJson yields nothing.
    return decodeJson<Session>(response.body).value_or(Session{});
}

bool NxApi::isNxAdmin(std::string_view username) {
    Result<bool> admin = isNxAdminChecked(username);
    // An error reads as false here; callers that must tell the two apart use isNxAdminChecked.
    return admin && *admin;
}

Result<bool> NxApi::isNxAdminChecked(std::string_view username) {
    if (username.empty()) return false;
    auto names = listNxAdminNames();
    if (!names) return names.error();
    // Exact, case-sensitive comparison against every returned name.
    return std::find(names->begin(), names->end(), username) != names->end();
}

Result<std::vector<std::string>> NxApi::listNxAdminNames() {
    // The server filters by the permission; the fields are limited to what the decode needs.
    std::string endpoint =
        getUsersApiEndpoint() + "?permissions=GlobalAdminPermission&_with=id,name,permissions,isHttpDigestEnabled";
    NxResponse response = getNxAPI(endpoint);
    if (!response.body) {
        // Status 0 means no answer; a 403, for example, gives "admin check: status 403".
        return Error::unavailable(response.status == 0 ? "admin check: no answer"
                                                       : "admin check: status " + std::to_string(response.status));
    }
    std::string error;
    auto roles = decodeJson<std::vector<UserRole>>(response.body, &error);
    if (!roles) {
        log::debug("Failed to decode Nx answer", {{"uri", endpoint}, {"err", error}});
        return Error::unavailable("admin check: " + error);
    }
    std::vector<std::string> names;
    names.reserve(roles->size());
    for (auto& r : *roles) names.push_back(std::move(r.Name));
    return names;
}

local NxApi::getLocalServer() {
    // A fixed rest/v2 path, whatever the server's version.
    constexpr std::string_view endpoint = "rest/v2/servers/this/info?_with=id,version";
    return decodeOrEmpty<local>(getNxAPI(endpoint), endpoint);
}

std::string NxApi::getNxServerVersion() {
    // The version comes from settings, not from the server. Every endpoint builder calls this, so
    // a missing version logs a warning and marks the server not connected on each request path
    // built.
    std::string version = settings_.getSetting(storage::keys::kNxVersion);
    if (version.empty()) {
        log::warn("Could not determine NX server version");
        setConnectionStatus(kNotConnected);
    }
    return version;
}

std::string NxApi::getLocalServerBuild() {
    std::string version = getNxServerVersion();
    auto dot = version.rfind('.');
    return dot == std::string::npos ? version : version.substr(dot + 1);
}

bool NxApi::versionAtLeast(const std::string& version, std::string_view targetVersion) {
    // An unknown version fails every minimum, so callers take the oldest paths.
    if (version.empty()) {
        log::debug("Could not determine NX server version, assuming legacy");
        return false;
    }
    return nx::isNxVersionAtLeast(version, targetVersion);
}

bool NxApi::isNxVersionAtLeast(std::string_view targetVersion) {
    return versionAtLeast(getNxServerVersion(), targetVersion);
}

bool NxApi::isNxVersionStrictlyGreaterThan(std::string_view targetVersion) {
    std::string version = getNxServerVersion();
    if (version.empty()) {
        log::debug("Could not determine NX server version, assuming not greater than target",
                   {{"target", targetVersion}});
        return false;
    }
    // Only a result of 1 counts, so equal versions are not greater.
    bool greater = compareNxVersionParts(version, targetVersion) == 1;
    log::debug("NX strict version comparison", {{"current", version}, {"target", targetVersion}, {"result", greater}});
    return greater;
}

bool NxApi::isNxVersionLegacy() {
    std::string version = getNxServerVersion();
    // Unknown or below 6.1 is legacy.
    bool legacy = !versionAtLeast(version, "6.1");
    log::debug("NX version check", {{"isLegacy", legacy}, {"version", version}});
    return legacy;
}

bool NxApi::shouldUseLegacyRivoSoftTriggerCreate() {
    if (isNxVersionLegacy()) return true;
    std::string version = getNxServerVersion();
    return version.empty() || compareNxVersionParts(version, "6.3") == -1;
}

std::string NxApi::generationPath(std::string_view path) {
    // From 6.2 the path is rest/v4, else rest/v2: with version "6.1.0", "users" becomes
    // "rest/v2/users".
    return (isNxVersionAtLeast("6.2") ? "rest/v4/" : "rest/v2/") + std::string(path);
}

std::string NxApi::getLoginSessionsEndpoint() { return generationPath("login/sessions"); }
std::string NxApi::getUsersApiEndpoint() { return generationPath("users"); }
std::string NxApi::getDevicesApiEndpoint() { return generationPath("devices"); }
std::string NxApi::getServersApiEndpoint() { return generationPath("servers"); }

std::string NxApi::getStoragesApiEndpoint() {
    // The storages path switches to v4 already at 6.1, not at 6.2 like generationPath.
    return isNxVersionAtLeast("6.1") ? "rest/v4/servers/this/storages" : "rest/v2/servers/this/storages";
}

std::string NxApi::getWebPagesApiEndpoint() {
    // Read once and checked from the newest threshold down: 6.2 and up gives v4, 6.1 gives v3,
    // older or unknown gives v2.
    std::string version = getNxServerVersion();
    if (versionAtLeast(version, "6.2")) return "rest/v4/webPages";
    if (versionAtLeast(version, "6.1")) return "rest/v3/webPages";
    return "rest/v2/webPages";
}

std::vector<ServersJson> NxApi::refreshServers() {
    std::string endpoint =
        getServersApiEndpoint() + "?_format=JSON&_with=name,id,endpoints,osInfo,status&_orderBy=osInfo.variantVersion";
    auto servers = decodeOrEmpty<std::vector<ServersJson>>(getNxAPI(endpoint), endpoint);
    // The server's ordering is replaced by the local case-insensitive stable sort.
    sortServers(servers);
    return servers;
}

std::vector<camerasJson> NxApi::getCameraPasswordsJson() {
    std::string endpoint = getDevicesApiEndpoint() +
                           "?_pretty=true&_with=name,mac,vendor,model,credentials.user,credentials.password,id,"
                           "status&_orderBy=vendor&_orderBy=name";
    auto cameras = decodeOrEmpty<std::vector<camerasJson>>(getNxAPI(endpoint), endpoint);
    // Re-sorted locally by vendor then name, case-insensitive.
    sortCameras(cameras);
    return cameras;
}

std::string NxApi::getThumnail(std::string_view id) {
    // The mode is a literal here, so it is not escaped. Any answer but 200 gives an empty string.
    NxResponse response = getNxAPI(getDevicesApiEndpoint() + "/" + escapePathSegment(id) +
                                   imageQuery("forcedSecondary") + "&size=320x-1");
    return response.body.value_or("");
}

Result<std::string> NxApi::deviceImage(std::string_view cameraId, std::string_view streamSelectionMode,
                                       std::string_view size) {
    std::string endpoint = getDevicesApiEndpoint() + "/" + escapePathSegment(cameraId) +
                           imageQuery(escapePathSegment(streamSelectionMode));
    // Without a size the query asks for none.
    if (!size.empty()) endpoint += "&size=" + escapePathSegment(size);
    NxResponse response = getNxAPI(endpoint);
    // A missing body and an empty one give the same error; the status is not reported.
    if (!response.body || response.body->empty()) return Error("empty device image for camera " + quote(cameraId));
    return std::move(*response.body);
}

Result<std::vector<User>> NxApi::listNxUsers() {
    NxResponse response =
        getNxAPI(getUsersApiEndpoint() + "?_keepDefault=true&_with=id,name,type,isOwner,isEnabled,fullName,email");
    // Checked before decoding so that an empty 200 reads as an error rather than as a decode
    // failure.
    if (!response.body || response.body->empty()) return Error("list users: empty response");
    std::string error;
    auto users = decodeJson<std::vector<User>>(response.body, &error);
    if (!users) return Error("list users: " + error);
    return std::move(*users);
}

Status NxApi::setNxUserEnabled(std::string_view userID, bool enabled) {
    // Whitespace-only ids are rejected before any request is sent.
    std::string_view id = trimSpace(userID);
    if (id.empty()) return Error("user id required");
    NxResponse response = nxAPIRequest(getUsersApiEndpoint() + "/" + escapePathSegment(id), "PATCH",
                                       jsonText(nlohmann::ordered_json{{"isEnabled", enabled}}));
    // Any 2xx counts as success.
    if (response.status >= 200 && response.status <= 299) return okStatus();
    return Error("set user enabled status=" + std::to_string(response.status) + " body=" + response.body.value_or(""));
}

void sortServers(std::vector<ServersJson>& servers) {
    // Stable, so servers with equal keys keep the order the server sent.
    std::stable_sort(servers.begin(), servers.end(), [](const ServersJson& a, const ServersJson& b) {
        return std::pair(toLowerAscii(a.OsInfo.Variant), toLowerAscii(a.OsInfo.VariantVersion)) <
               std::pair(toLowerAscii(b.OsInfo.Variant), toLowerAscii(b.OsInfo.VariantVersion));
    });
}

void sortCameras(std::vector<camerasJson>& cameras) {
    std::stable_sort(cameras.begin(), cameras.end(), [](const camerasJson& a, const camerasJson& b) {
        return std::pair(toLowerAscii(a.Vendor), toLowerAscii(a.Name)) <
               std::pair(toLowerAscii(b.Vendor), toLowerAscii(b.Name));
    });
}

}  // namespace rivo::nx
