#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "rules.h"
#include "util.h"

namespace nxsim {

struct Options {
    int port = 0;
    std::string version = "6.2";
    std::string fixturePath;  // empty: the built-in default fixture
    std::vector<std::filesystem::path> storageDirs;
    bool verbose = false;
    int keepAliveSeconds = 30;  // how long an idle kept-alive connection stays open
};

// Runs the actions of rules on a few background threads, in the order they were queued.
class ActionQueue {
public:
    explicit ActionQueue(size_t threads);
    ~ActionQueue();
    void post(std::function<void()> job);
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

struct Session {
    std::string token;
    std::string userId;  // bare GUID
    std::string username;
    int64_t createdMs = 0;
    int64_t expiresInS = 0;
    bool expired = false;
    bool internal = false;  // minted by the server for its own site requests
};

struct Fault {
    int id = 0;
    std::string endpoint;  // path without leading "/" or query; '*' matches any run of characters
    std::string method;    // empty: any
    std::string query;     // empty: any; else a glob over the query as sent (after "?", "" when none)
    std::string type;      // "status", "empty", "garbage", "delay", "drop"
    int status = 500;
    int delayMs = 0;
    int remaining = -1;  // -1: until cleared
    int skip = 0;        // matching requests still to pass untouched before the fault applies
    int hits = 0;
};

struct Caller {
    bool ok = false;
    std::string userId;
    std::string username;
    bool admin = false;
    std::string scheme;  // "bearer" or "basic"
    std::string token;
};

struct Ctx;

// The simulated Nx server: its state, its HTTP API and the control interface under "/_sim/".
class Sim {
public:
    Sim(Options options, std::string fixtureText);
    ~Sim();

    // Loads the fixture; returns an error text or empty.
    std::string load();
    void attach(httplib::Server& server, int port);
    void stopWorkers();

    std::string serverId() const;  // braced
    std::string version() const;

private:
    friend struct Ctx;
    using Handler = std::function<void(Ctx&)>;
    struct Route {
        std::vector<std::string> pattern;  // "*" one segment, "**" the rest
        std::string minVersion;
        std::map<std::string, Handler> methods;
    };

    void resetLocked();
    void addRoute(const std::string& pattern, const std::string& minVersion, const std::string& method, Handler h);
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void control(const httplib::Request& req, httplib::Response& res, const std::string& path);
    bool applyFault(const httplib::Request& req, httplib::Response& res, const std::string& path, std::string& note);
    Caller authenticate(const httplib::Request& req, bool allowBasic);
    void logRequest(const httplib::Request& req, const std::string& path, int status, const std::string& note);
    void registerRoutes();

    // Resources.
    json userOut(const json& user) const;
    json deviceOut(const json& device, bool withCredentials) const;
    json storageOut(const json& storage) const;
    json pageOut(const json& page, int generation) const;
    json* findUser(const std::string& idOrName);
    json* findDevice(const std::string& id);
    json* findPage(const std::string& id);
    RuleRecord* findRule(const std::string& id);
    std::string thisServerBare() const;

    // Rules and events. The rule helpers expect the state lock to be held.
    void putRule(RuleRecord* existing, const std::string& id, json legacy, json modern);
    bool removeRule(const std::string& id);
    std::string saveLegacyRule(const json& body, json& saved);  // error text or empty
    std::string writeModernRule(const std::string& id, const json& body, bool create, json& saved, int& status);
    json raiseGenericEvent(const std::string& via, const json& fields);
    json runAction(const std::string& ruleId, const json& modernRule, const json& event, int64_t eventSeq);
    void proxy(Ctx& c);
    void jsonRpc(Ctx& c);
    void webPageRoutes(const std::string& prefix, const std::string& minVersion, int generation);
    json executeHttp(const std::string& method, const std::string& url, const std::string& body,
                     const std::string& contentType, const std::string& authHeader);
    json pressSoftTrigger(const json& body, int& status);
    std::string mintInternalToken();

    Options options_;
    std::string fixtureText_;
    json fixture_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::string serverId_;  // bare
    std::string version_;
    json servers_ = json::array();
    json devices_ = json::array();
    json users_ = json::array();  // includes "password"
    json storages_ = json::array();
    json pages_ = json::array();  // internal form
    json resourceParams_ = json::array();
    std::vector<RuleRecord> rules_;
    std::map<std::string, Session> sessions_;
    int64_t sessionTtlS_ = 86400;
    std::vector<Fault> faults_;
    int nextFaultId_ = 1;
    std::deque<json> requests_;
    int64_t requestSeq_ = 0;
    json events_ = json::array();
    json actions_ = json::array();
    int64_t eventSeq_ = 0;
    int64_t actionSeq_ = 0;
    std::atomic<int64_t> pendingActions_{0};

    std::vector<Route> routes_;
    std::atomic<uint64_t> frame_{0};
    ActionQueue actionQueue_{2};

public:
    std::atomic<uint64_t> acceptedConnections{0};
};

}  // namespace nxsim
