/*
 * Serves the simulated server's HTTP API. dispatch normalises the path and hands /_sim requests to
 * control. Other requests are first checked against injected faults, then matched against the
 * registered routes by version, path pattern and method, run through a Ctx, and logged. Ctx turns
 * handler results into responses, applying query-driven filtering, ordering, projection and
 * default stripping, and builds numbered error bodies. Sim keeps the state loaded from the
 * fixture, such as servers, users, devices, storages, pages, rules, sessions, faults and the
 * request log, behind mutex_. load rebuilds that state and then registers the routes that dispatch
 * matches. ActionQueue runs posted jobs on its own worker threads.
 */
#include "sim.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "ctx.h"

namespace nxsim {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------------
// ActionQueue

ActionQueue::ActionQueue(size_t threads) {
    // Each worker loops until stop: it takes one job under the lock, then runs it with the lock
    // released so other workers and post are not blocked.
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                    // Once stopping is set, workers return even if jobs are still queued, so
                    // pending jobs are dropped.
                    if (stopping_) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // Exceptions are swallowed so that one failing job does not end the worker thread.
                try {
                    job();
                } catch (...) {
                }
            }
        });
    }
}

ActionQueue::~ActionQueue() { stop(); }

void ActionQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Jobs posted after stop are silently discarded.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

// A second call finds stopping set and no threads, so it returns at once.
void ActionQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    // Threads are detached, not joined, so stop returns without waiting for a job that is still
    // running.
    for (auto& t : threads_)
        if (t.joinable()) t.detach();
    threads_.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Ctx

int errorCode(const std::string& errorId) {
    // An unknown errorId falls back to 3, the code for "cantProcessRequest".
    static const std::map<std::string, int> codes = {
        {"missingParameter", 1}, {"invalidParameter", 2},      {"cantProcessRequest", 3},  {"forbidden", 4},
        {"badRequest", 5},       {"internalServerError", 6},   {"unauthorized", 7},        {"notImplemented", 8},
        {"notFound", 9},         {"unsupportedMediaType", 10}, {"serviceUnavailable", 11}, {"conflict", 12},
        {"methodNotAllowed", 13}};
    auto it = codes.find(errorId);
    return it == codes.end() ? 3 : it->second;
}

// On success, body holds the parsed value. An empty body and invalid JSON get separate 400
// messages, and parsing with exceptions disabled turns bad JSON into a discarded value instead of
// a throw.
bool Ctx::parseBody() {
    if (req.body.empty()) {
        error(400, "badRequest", "Request body is empty, JSON expected");
        return false;
    }
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        error(400, "badRequest", "Invalid JSON in the request body");
        return false;
    }
    return true;
}

bool Ctx::parseBodyObject() {
    if (!parseBody()) return false;
    if (!body.is_object()) {
        error(400, "invalidParameter", "A JSON object is expected in the request body");
        return false;
    }
    return true;
}

// Any "_pretty" value other than "false" turns on a four-space indented dump, including an empty
// value.
void Ctx::send(int status, const json& value) {
    res.status = status;
    bool pretty = req.has_param("_pretty") && req.get_param_value("_pretty") != "false";
    res.set_content(pretty ? value.dump(4) : value.dump(), "application/json");
}

void Ctx::sendRaw(int status, const std::string& content, const std::string& contentType) {
    res.status = status;
    res.set_content(content, contentType.c_str());
}

void Ctx::error(int status, const std::string& errorId, const std::string& message) {
    res.status = status;
    // "error" carries the numeric code as a string. For example, "notFound" gives "9".
    json e = {{"error", std::to_string(errorCode(errorId))}, {"errorId", errorId}, {"errorString", message}};
    res.set_content(e.dump(), "application/json");
}

bool Ctx::requireAdmin() {
    if (caller.admin) return true;
    error(403, "forbidden", "Forbidden: administrator permissions are required");
    return false;
}

// A parameter that is absent and one that is present but empty both give "".
std::string Ctx::param(const std::string& key) const { return req.has_param(key) ? req.get_param_value(key) : ""; }

namespace {

// A match needs one of three things: equal text forms; for a string, value equal to one trimmed
// '|'-separated flag, so "A|GlobalAdminPermission" matches "GlobalAdminPermission"; or both sides
// parsing as the same GUID, whatever their braces.
bool filterMatches(const json& item, const std::string& key, const std::string& value) {
    const json* v = jsonAtPath(item, key);
    if (!v) return false;
    std::string text = jsonText(*v);
    if (text == value) return true;
    if (v->is_string()) {
        for (const auto& flag : split(text, '|'))
            if (trim(flag) == value) return true;
        if (parseGuid(text) && parseGuid(value) && *parseGuid(text) == *parseGuid(value)) return true;
    }
    return false;
}

// A missing value sorts before any present one. Two numbers compare numerically, and everything
// else compares by text, so the strings "10" and "9" order as "10" < "9".
int compareValues(const json* a, const json* b) {
    if (!a && !b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    if (a->is_number() && b->is_number()) {
        double x = a->get<double>(), y = b->get<double>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    std::string x = jsonText(*a), y = jsonText(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// Filters run on the unshaped items, so a field that _with later removes can still be filtered on.
void Ctx::sendList(json items) {
    json filtered = json::array();
    for (const auto& item : items) {
        bool ok = true;
        // Every query parameter not starting with '_' is a filter, and an item must satisfy all of
        // them.
        for (const auto& [key, value] : req.params) {
            if (key.empty() || key[0] == '_') continue;
            if (!filterMatches(item, key, value)) {
                ok = false;
                break;
            }
        }
        if (ok) filtered.push_back(item);
    }
    std::vector<std::string> orderBy;
    // "_orderBy" may repeat and holds comma-separated paths. Keys apply in order, and later keys
    // only break ties left by earlier ones.
    for (const auto& [key, value] : req.params)
        if (key == "_orderBy")
            for (const auto& f : split(value, ',')) orderBy.push_back(trim(f));
    if (!orderBy.empty()) {
        std::vector<json> v(filtered.begin(), filtered.end());
        // A stable sort keeps fixture order among items equal on every key.
        std::stable_sort(v.begin(), v.end(), [&](const json& a, const json& b) {
            for (const auto& key : orderBy) {
                int c = compareValues(jsonAtPath(a, key), jsonAtPath(b, key));
                if (c != 0) return c < 0;
            }
            return false;
        });
        filtered = json(v);
    }
    json out = json::array();
    for (const auto& item : filtered) out.push_back(shape(item));
    send(200, out);
}

void Ctx::sendObject(const json& object) { send(200, shape(object)); }

// Projection to the "_with" fields happens first. Unless "_keepDefault" is present with any value
// but "false", default-valued members are then stripped.
json Ctx::shape(const json& object) const {
    json out = object;
    std::vector<std::string> with;
    for (const auto& [key, value] : req.params)
        if (key == "_with")
            for (const auto& f : split(value, ',')) with.push_back(trim(f));
    if (!with.empty()) out = projectFields(out, with);
    bool keepDefault = req.has_param("_keepDefault") && req.get_param_value("_keepDefault") != "false";
    if (!keepDefault) out = stripDefaults(out);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Sim: state

Sim::Sim(Options options, std::string fixtureText)
    : options_(std::move(options)), fixtureText_(std::move(fixtureText)) {
    version_ = options_.version;
}

Sim::~Sim() { stopWorkers(); }

void Sim::stopWorkers() { actionQueue_.stop(); }

std::string Sim::serverId() const {
    std::lock_guard lock(mutex_);
    return "{" + serverId_ + "}";
}

std::string Sim::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

std::string Sim::thisServerBare() const { return serverId_; }

// Returns "" on success or a message. Routes are registered only after the state has been built
// without error.
std::string Sim::load() {
    fixture_ = json::parse(fixtureText_, nullptr, false);
    if (fixture_.is_discarded() || !fixture_.is_object()) return "fixture is not a JSON object";
    auto sid = parseGuid(fixture_.value("serverId", ""));
    if (!sid) return "fixture: \"serverId\" must be a GUID";
    // resetLocked throws when a fixture rule is rejected. The exception is turned into the
    // returned message, and routes are then not registered.
    try {
        std::lock_guard lock(mutex_);
        resetLocked();
    } catch (const std::exception& e) {
        return std::string("fixture: ") + e.what();
    }
    registerRoutes();
    return {};
}

void Sim::resetLocked() {
    const json& f = fixture_;
    serverId_ = *parseGuid(f.value("serverId", ""));
    // A missing TTL defaults to 86400 seconds.
    sessionTtlS_ = f.value("sessionTtlS", int64_t{86400});

    servers_ = json::array();
    bool haveThis = false;
    for (auto s : f.value("servers", json::array())) {
        s["id"] = bracedGuid(s.value("id", ""));
        if (s["id"] == "{" + serverId_ + "}") haveThis = true;
        servers_.push_back(s);
    }
    // Guarantees the server list always contains this server, at the front when the fixture omits
    // it.
    if (!haveThis)
        servers_.insert(
            servers_.begin(),
            json{{"id", "{" + serverId_ + "}"},
                 {"name", "nxsim"},
                 {"status", "Online"},
                 {"endpoints", {"127.0.0.1"}},
                 {"osInfo", {{"platform", "linux_x64"}, {"variant", "ubuntu"}, {"variantVersion", "22.04"}}}});

    users_ = json::array();
    for (auto u : f.value("users", json::array())) {
        // Entries without an id get a fresh GUID. Every stored id is wrapped in braces so lookups
        // can compare through parseGuid.
        u["id"] = bracedGuid(u.value("id", newGuid()));
        users_.push_back(u);
    }
    devices_ = json::array();
    for (auto d : f.value("devices", json::array())) {
        d["id"] = bracedGuid(d.value("id", newGuid()));
        if (!d.contains("serverId")) d["serverId"] = "{" + serverId_ + "}";
        devices_.push_back(d);
    }
    storages_ = json::array();
    for (auto s : f.value("storages", json::array())) {
        s["id"] = bracedGuid(s.value("id", newGuid()));
        if (!s.contains("serverId")) s["serverId"] = "{" + serverId_ + "}";
        // A local storage without a path gets one from the storage directories. For example,
        // storageDir 3 with two configured dirs resolves to "<first dir>/storage3", and an
        // optional subdir is appended.
        if (s.value("type", "") == "local" && !s.contains("path")) {
            size_t index = s.value("storageDir", 0);
            fs::path dir;
            if (index < options_.storageDirs.size())
                dir = options_.storageDirs[index];
            else if (!options_.storageDirs.empty())
                dir = options_.storageDirs[0] / ("storage" + std::to_string(index));
            if (s.contains("subdir")) dir /= s.value("subdir", "");
            std::error_code ec;
            // Directory creation errors are ignored through ec, and the path is still recorded.
            if (!dir.empty()) fs::create_directories(dir, ec);
            std::string p = dir.string();
            // A trailing '/' is appended, so "/data" is stored as "/data/".
            if (!p.empty() && p.back() != '/') p += '/';
            s["path"] = p;
        }
        storages_.push_back(s);
    }
    pages_ = json::array();
    for (auto p : f.value("webPages", json::array())) {
        // Pages are rebuilt member by member, so fixture members outside this list are dropped. An
        // empty parentId stays "" and is not wrapped in braces.
        json page = {{"id", bracedGuid(p.value("id", newGuid()))},
                     {"name", p.value("name", "")},
                     {"url", p.value("url", "")},
                     {"parentId", p.value("parentId", "").empty() ? "" : bracedGuid(p.value("parentId", ""))},
                     {"certificateCheck", p.value("certificateCheck", true)},
                     {"proxyDomainAllowList", p.value("proxyDomainAllowList", json::array())},
                     {"parameters", p.value("parameters", json::object())}};
        pages_.push_back(page);
    }
    resourceParams_ = json::array();
    rules_.clear();
    // Fixture rules go through the same save paths as API writes, so both forms of each rule are
    // derived. Any error aborts the whole load.
    for (const auto& r : f.value("rules", json::array())) {
        if (r.contains("legacy")) {
            json saved;
            auto err = saveLegacyRule(r["legacy"], saved);
            if (!err.empty()) throw std::runtime_error("rule: " + err);
        } else if (r.contains("modern")) {
            json saved;
            int status = 0;
            std::string id = r["modern"].value("id", "");
            auto err = writeModernRule(id, r["modern"], true, saved, status);
            if (!err.empty()) throw std::runtime_error("rule: " + err);
        }
    }
    // A reset also clears sessions, faults, the request log and the recorded events and actions.
    sessions_.clear();
    faults_.clear();
    requests_.clear();
    events_ = json::array();
    actions_ = json::array();
}

// A GUID argument is matched against ids. Anything else is matched against names, ignoring case.
json* Sim::findUser(const std::string& idOrName) {
    auto g = parseGuid(idOrName);
    for (auto& u : users_) {
        if (g && parseGuid(u.value("id", "")) == g) return &u;
        if (!g && toLower(u.value("name", "")) == toLower(idOrName)) return &u;
    }
    return nullptr;
}

// A non-GUID argument matches a device's physicalId or mac exactly.
json* Sim::findDevice(const std::string& id) {
    auto g = parseGuid(id);
    for (auto& d : devices_) {
        if (g && parseGuid(d.value("id", "")) == g) return &d;
        if (!g && (d.value("physicalId", "") == id || d.value("mac", "") == id)) return &d;
    }
    return nullptr;
}

json* Sim::findPage(const std::string& id) {
    auto g = parseGuid(id);
    if (!g) return nullptr;
    for (auto& p : pages_)
        if (parseGuid(p.value("id", "")) == g) return &p;
    return nullptr;
}

// Rule records keep bare ids, so the argument is parsed before comparing.
RuleRecord* Sim::findRule(const std::string& id) {
    auto g = parseGuid(id);
    if (!g) return nullptr;
    for (auto& r : rules_)
        if (r.id == *g) return &r;
    return nullptr;
}

// The password is never returned. Missing flags default to isEnabled true and the others false,
// "type" defaults to "local", and the remaining text members default to "".
json Sim::userOut(const json& user) const {
    json u = user;
    u.erase("password");
    for (const char* k : {"isOwner", "isEnabled", "isHttpDigestEnabled"})
        if (!u.contains(k)) u[k] = std::string(k) == "isEnabled";
    for (const char* k : {"fullName", "email", "permissions", "type"})
        if (!u.contains(k)) u[k] = std::string(k) == "type" ? "local" : "";
    return u;
}

json Sim::deviceOut(const json& device, bool withCredentials) const {
    json d = device;
    if (!withCredentials) d.erase("credentials");
    return d;
}

// The fixture helpers storageDir and subdir are removed. A numeric "space" is moved into
// parameters.
json Sim::storageOut(const json& s) const {
    json out = s;
    out.erase("storageDir");
    out.erase("subdir");
    json params = s.value("parameters", json::object());
    out.erase("space");
    if (s.contains("space")) {
        if (s["space"].is_number()) {
            params["space"] = s["space"];
        } else if (s["space"] == "auto") {
            // "auto" reports the bytes available to unprivileged users on the storage's file
            // system. For example, 1000 free blocks of 4096 bytes gives 4096000. If statvfs fails,
            // no space is reported.
            struct statvfs st {};
            if (statvfs(s.value("path", "/").c_str(), &st) == 0)
                params["space"] = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
        }
    }
    out["parameters"] = params;
    if (!out.contains("isUsedForWriting")) out["isUsedForWriting"] = false;
    if (!out.contains("isBackup")) out["isBackup"] = false;
    return out;
}

// Generation 2 and below carry the certificate flag as "1"/"0" and the allow list as JSON text
// inside parameters. Later generations expose both as typed top-level members and include
// parameters only when non-empty.
json Sim::pageOut(const json& page, int generation) const {
    json out = {{"id", page["id"]}, {"name", page["name"]}, {"url", page["url"]}, {"parentId", page["parentId"]}};
    json params = page.value("parameters", json::object());
    if (generation <= 2) {
        params["proxyDomainAllowList"] = page.value("proxyDomainAllowList", json::array()).dump();
        params["certificateCheck"] = page.value("certificateCheck", true) ? "1" : "0";
        out["parameters"] = params;
    } else {
        out["certificateCheck"] = page.value("certificateCheck", true);
        out["proxyDomainAllowList"] = page.value("proxyDomainAllowList", json::array());
        if (!params.empty()) out["parameters"] = params;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Sim: request handling

void Sim::attach(httplib::Server& server, int port) {
    // Every method on every path goes through dispatch, so routing, faults and logging stay in one
    // place.
    port_ = port;
    auto h = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server.Get(".*", h);
    server.Post(".*", h);
    server.Put(".*", h);
    server.Patch(".*", h);
    server.Delete(".*", h);
    server.Options(".*", h);
}

// A pattern that is already registered with the same minimum version gains the method, or has that
// method's handler replaced, instead of adding a second route.
void Sim::addRoute(const std::string& pattern, const std::string& minVersion, const std::string& method, Handler h) {
    auto segs = split(pattern, '/');
    for (auto& r : routes_) {
        if (r.pattern == segs && r.minVersion == minVersion) {
            r.methods[method] = std::move(h);
            return;
        }
    }
    Route r;
    r.pattern = segs;
    r.minVersion = minVersion;
    r.methods[method] = std::move(h);
    routes_.push_back(std::move(r));
}

namespace {

// "*" matches one non-empty segment. "**" captures the rest of the path joined with '/', possibly
// "", and ends the match. Otherwise the segment counts must be equal.
bool matchRoute(const std::vector<std::string>& pattern, const std::vector<std::string>& segs,
                std::vector<std::string>& caps) {
    caps.clear();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == "**") {
            std::string rest;
            for (size_t j = i; j < segs.size(); ++j) rest += (j > i ? "/" : "") + segs[j];
            caps.push_back(rest);
            return true;
        }
        if (i >= segs.size()) return false;
        if (pattern[i] == "*") {
            if (segs[i].empty()) return false;
            caps.push_back(segs[i]);
        } else if (pattern[i] != segs[i]) {
            return false;
        }
    }
    return pattern.size() == segs.size();
}

// Strips every leading and trailing '/', so "/rest/v2/users/" becomes "rest/v2/users".
std::string normalizedPath(const std::string& raw) {
    std::string p = raw;
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

// Only TLS requests expose a socket here. For plain connections nothing is shut down.
void dropConnection(const httplib::Request& req) {
    if (!req.ssl) return;
    int fd = SSL_get_fd(req.ssl);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

bool Sim::applyFault(const httplib::Request& req, httplib::Response& res, const std::string& path, std::string& note) {
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        // The raw query string after '?' is what a fault's query glob is matched against.
        const auto mark = req.target.find('?');
        const std::string query = mark == std::string::npos ? "" : req.target.substr(mark + 1);
        // The first fault in list order that matches wins. An empty method matches any method, and
        // an empty query matches any query.
        auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
            return (f.method.empty() || f.method == req.method) && globMatch(normalizedPath(f.endpoint), path) &&
                   (f.query.empty() || globMatch(f.query, query));
        });
        if (it == faults_.end()) return false;
        // While skip is positive, matching requests pass through untouched and only count it down.
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        it->hits++;
        fault = *it;
        // A positive "remaining" limits the fault's uses. For example, 2 fires twice and then
        // removes the fault. Zero or less keeps it forever.
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    }
    note = "fault:" + fault.type;
    // The lock is released before sleeping. A delay then lets the request continue normally,
    // logged with the fault note.
    if (fault.type == "delay") {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        return false;
    }
    if (fault.type == "drop") {
        res.status = 500;  // the connection is dropped once the request is logged (dispatch)
        return true;
    }
    if (fault.type == "empty") {
        res.status = 200;
        res.set_content("", "application/json");
        return true;
    }
    if (fault.type == "garbage") {
        res.status = 200;
        res.set_content(std::string("\x01\xff<html>not json{{", 18), "application/json");
        return true;
    }
    res.status = fault.status;
    json e = {{"error", std::to_string(errorCode("internalServerError"))},
              {"errorId", "simulatedFault"},
              {"errorString", "Simulated fault with status " + std::to_string(fault.status)}};
    // Statuses that carry no body, meaning 1xx, 204 and 304, are sent with empty content.
    if (fault.status == 204 || fault.status == 304 || (fault.status >= 100 && fault.status < 200))
        res.set_content("", "application/json");
    else
        res.set_content(e.dump(), "application/json");
    return true;
}

Caller Sim::authenticate(const httplib::Request& req, bool allowBasic) {
    Caller c;
    std::string header = req.get_header_value("Authorization");
    // The lock is held for the rest of the call because sessions_ and the user list are read.
    std::lock_guard lock(mutex_);
    // Disabled users are refused, and c.ok stays false. Admin means owner, or a
    // "GlobalAdminPermission" flag in the '|'-separated permissions.
    auto admitUser = [&](const json& user) {
        if (!user.value("isEnabled", true)) return false;
        c.ok = true;
        c.userId = *parseGuid(user.value("id", ""));
        c.username = user.value("name", "");
        const auto flags = split(user.value("permissions", ""), '|');
        c.admin = user.value("isOwner", false) || std::any_of(flags.begin(), flags.end(), [](const std::string& s) {
                      return trim(s) == "GlobalAdminPermission";
                  });
        return true;
    };
    if (startsWith(header, "Bearer ")) {
        c.scheme = "bearer";
        std::string token = trim(header.substr(7));
        auto it = sessions_.find(token);
        if (it == sessions_.end()) return c;
        Session& s = it->second;
        // A session expires once its age exceeds its TTL. For example, 86400 s allows 86400000 ms
        // after creation.
        if (s.expired || nowMs() - s.createdMs > s.expiresInS * 1000) return c;
        json* user = findUser(s.userId);
        if (!user) return c;
        c.token = token;
        admitUser(*user);
        return c;
    }
    // Basic credentials are honoured only when the caller allows them. Cloud users are always
    // refused here, and the password must match exactly.
    if (allowBasic && startsWith(header, "Basic ")) {
        c.scheme = "basic";
        std::string decoded = base64Decode(trim(header.substr(6)));
        auto colon = decoded.find(':');
        if (colon == std::string::npos) return c;
        json* user = findUser(decoded.substr(0, colon));
        if (!user || user->value("type", "local") == "cloud" ||
            user->value("password", "") != decoded.substr(colon + 1))
            return c;
        admitUser(*user);
    }
    return c;
}

void Sim::logRequest(const httplib::Request& req, const std::string& path, int status, const std::string& note) {
    json entry;
    std::string auth = req.get_header_value("Authorization");
    std::string scheme = "none";
    if (req.has_header("Authorization")) {
        auto sp = auth.find(' ');
        scheme = toLower(sp == std::string::npos ? auth : auth.substr(0, sp));
    }
    entry["method"] = req.method;
    entry["path"] = req.target.empty() ? "/" + path : req.target;
    entry["endpoint"] = path;
    entry["authorization"] = req.has_header("Authorization") ? json(auth) : json(nullptr);
    entry["authScheme"] = scheme;
    entry["contentType"] = req.get_header_value("Content-Type");
    // Only the first 4096 bytes of a body are kept.
    entry["body"] = req.body.size() > 4096 ? req.body.substr(0, 4096) : req.body;
    entry["status"] = status;
    entry["remotePort"] = req.remote_port;
    // The origin comes from the "X-Nxsim-Origin" header and defaults to "client".
    entry["origin"] = req.has_header("X-Nxsim-Origin") ? req.get_header_value("X-Nxsim-Origin") : "client";
    entry["time"] = nowIso();
    if (!note.empty()) entry["note"] = note;
    // The sequence number and the append happen under the lock, so seq values increase in log
    // order. The log keeps the newest 20000 entries.
    std::lock_guard lock(mutex_);
    entry["seq"] = ++requestSeq_;
    requests_.push_back(std::move(entry));
    while (requests_.size() > 20000) requests_.pop_front();
    if (options_.verbose)
        std::cerr << "nxsim: " << req.method << " " << req.target << " -> " << status
                  << (note.empty() ? "" : " " + note) << std::endl;
}

void Sim::dispatch(const httplib::Request& req, httplib::Response& res) {
    const std::string path = normalizedPath(req.path);
    // Control requests skip fault injection, routing and the request log. The "_sim/" prefix is
    // removed, so "_sim/faults" reaches control as "faults".
    if (path == "_sim" || startsWith(path, "_sim/")) {
        try {
            control(req, res, path.size() > 5 ? path.substr(5) : "");
        } catch (const std::exception& e) {
            res.status = 500;
            res.set_content(json{{"error", e.what()}}.dump(), "application/json");
        }
        return;
    }
    std::string note;
    if (applyFault(req, res, path, note)) {
        const bool drop = note == "fault:drop";
        // A dropped request is logged with status 0, since the client never gets a response.
        logRequest(req, path, drop ? 0 : res.status, note);
        // Only now: a client that sees the connection end finds the request in the log.
        if (drop) dropConnection(req);
        return;
    }
    Ctx ctx{*this, req, res, path, {}, {}, json()};
    // HEAD is served by the GET handler.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    auto segs = split(path, '/');
    std::string ver = version();
    bool pathKnown = false;
    std::vector<std::string> allowed;
    const Route* chosen = nullptr;
    const Handler* handler = nullptr;
    std::vector<std::string> caps;
    // Routes are tried in registration order, and the first one that matches the path and has the
    // method wins. Routes whose minimum version is above the current version are invisible.
    for (const auto& r : routes_) {
        if (!r.minVersion.empty() && !versionAtLeast(ver, r.minVersion)) continue;
        if (!matchRoute(r.pattern, segs, caps)) continue;
        pathKnown = true;
        auto it = r.methods.find(method);
        if (it != r.methods.end()) {
            chosen = &r;
            handler = &it->second;
            ctx.caps = caps;
            break;
        }
        // Methods of matching routes that lack this method feed the Allow header of a 405.
        for (const auto& [m, _] : r.methods) allowed.push_back(m);
    }
    try {
        if (!chosen) {
            if (!pathKnown) {
                ctx.error(404, "notFound", "API endpoint not found: /" + path);
            } else {
                // Duplicates are removed after sorting so that Allow lists each method once.
                std::sort(allowed.begin(), allowed.end());
                allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
                std::string allow;
                for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
                res.set_header("Allow", allow);
                ctx.error(405, "methodNotAllowed", "Method " + req.method + " is not allowed for /" + path);
            }
        } else {
            (*handler)(ctx);
        }
    } catch (const std::exception& e) {
        // A handler exception becomes a 500 error body, and the request is still logged below.
        ctx.error(500, "internalServerError", std::string("Internal error: ") + e.what());
    }
    logRequest(req, path, res.status, note);
}

}  // namespace nxsim
