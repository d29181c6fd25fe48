#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace rivo::testing {

struct NxSimOptions {
    std::string version = "6.2";    // --version
    std::filesystem::path fixture;  // --fixture; empty = the committed default fixture
    int keepAliveSeconds = 30;      // --keep-alive-seconds
};

// One HTTPS answer of the simulator.
struct NxSimReply {
    int status = 0;  // 0 when no answer arrived
    std::string body;
    std::multimap<std::string, std::string> headers;
    nlohmann::json json() const;  // the parsed body; null when empty or not JSON
};

// The Nx server simulator (tools/nxsim) running as a child process for one test.
//
// Control helpers below wrap the "/_sim/" interface described in tools/nxsim/README.md. Control calls share
// one kept-alive HTTPS connection, so they add at most one to the connection count.
class NxSim {
public:
    // Starts the binary RIVO_NXSIM_PATH on --port 0 with a fresh temporary storage folder, reads the port from
    // the first stdout line and waits until it answers. Throws std::runtime_error on failure (with the tail of
    // the simulator's log).
    explicit NxSim(NxSimOptions options = {});
    // SIGTERM, waits for the exit (SIGKILL after 5 s), removes the temporary folder.
    ~NxSim();
    NxSim(const NxSim&) = delete;
    NxSim& operator=(const NxSim&) = delete;

    int port() const;
    std::string baseUrl() const;  // "https://127.0.0.1:<port>/"
    const std::filesystem::path& storageDir() const;
    std::string serverId() const;                  // the fixture's server id, with braces, as the server reports it
    std::string serverIdBare() const;              // the same without braces
    const std::filesystem::path& logFile() const;  // the simulator's standard error

    // One HTTPS call to the control interface "/_sim/<path>" (GET, DELETE, PATCH, anything else as POST); returns
    // the HTTP status and the parsed JSON body (null when empty).
    std::pair<int, nlohmann::json> control(const std::string& method, const std::string& path,
                                           const nlohmann::json& body = nullptr);

    // --- Control helpers (each throws std::runtime_error when the control call fails).
    // Makes the next `times` requests to `endpoint` ("rest/v2/users"; '*' matches any run of characters; no
    // leading slash, no query) answer `status` with an Nx error body; times 0 = until cleared. Returns the id.
    int injectFault(const std::string& endpoint, int status, int times = 1, const std::string& method = "");
    // Other fault kinds: type "empty" (200, empty body), "garbage" (200, undecodable body), "delay" (delayMs,
    // then the normal answer), "drop" (connection closed without an answer), "status".
    int injectFault(const nlohmann::json& fault);
    void clearFaults();
    int expireTokens();                           // every session token; returns how many were live
    void reset();                                 // back to the fixture: rules, users, pages, sessions, logs, faults
    void setVersion(const std::string& version);  // the reported version and the endpoint generations
    // The request log (oldest first), entries after sequence number `since`: {"seq", "method", "path" (with
    // query, as sent), "endpoint", "authorization" (the header's value or null), "authScheme" ("bearer",
    // "basic", "none", ...), "contentType", "body", "status" (0 for a dropped connection), "remotePort",
    // "origin" ("client", "action" or "proxy"), "note" (e.g. "fault:status"), "time"}.
    nlohmann::json requests(int64_t since = 0);
    void clearRequests();
    uint64_t connections();  // TCP/TLS connections accepted since start
    nlohmann::json state();  // everything: rules (both forms), users, pages, events, actions
    nlohmann::json rules();  // [{"id", "legacy", "modern"}]
    nlohmann::json users();  // with passwords and enabled flags
    nlohmann::json pages();
    nlohmann::json events();   // every generic event and soft-trigger press received
    nlohmann::json actions();  // every action run, with "outcome" ("ok", "failed", ...)
    // Waits until at least `count` actions were recorded and none is running; returns them (throws on timeout).
    nlohmann::json waitForActions(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Presses a soft-trigger button of an enabled rule (by rule id, braced or bare, or by trigger name) and
    // runs its action; returns the status (200, 404 no such enabled trigger) and the action record.
    std::pair<int, nlohmann::json> pressSoftTriggerByRule(const std::string& ruleId);
    std::pair<int, nlohmann::json> pressSoftTriggerByName(const std::string& triggerName);

    // --- Plain Nx API calls, for tests of the simulator itself and for setting state up.
    // `path` is relative ("rest/v2/users?...") and sent as written (no URL encoding); `token` empty sends no
    // Authorization header.
    NxSimReply call(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& token = "", const std::string& contentType = "application/json");
    // Logs in (rest/v4 from 6.2, else rest/v2) and returns the token; throws on failure.
    std::string login(const std::string& user = kAdminUser, const std::string& password = kAdminPassword);

    static constexpr const char* kAdminUser = "admin";  // owner, global admin, enabled
    static constexpr const char* kAdminPassword = "Sim-Admin-1";
    static constexpr const char* kUser = "operator";  // plain user (no global admin)
    static constexpr const char* kUserPassword = "Sim-User-1";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rivo::testing
