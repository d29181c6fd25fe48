/*
 * Handles the simulator's control calls, which tests use to inspect and steer the simulated Nx
 * server. Sim::control dispatches on the path and the HTTP method, parses an optional JSON body
 * and answers every call through reply with a JSON value. Each branch that reads or changes shared
 * lists or members takes mutex_, while the pending-action count and accepted connections are
 * atomics read without it. The waiting calls (events, actions, idle) poll every 10 ms and hold no
 * lock while sleeping, so other threads can change state while a caller waits. An unknown path or
 * method gets 404.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "ctx.h"
#include "sim.h"

namespace nxsim {

namespace {

// Sets the status and serializes value as the JSON body; branches write return reply(...) to end
// the call at that point.
void reply(httplib::Response& res, int status, const json& value) {
    res.status = status;
    res.set_content(value.dump(), "application/json");
}

// Keeps entries whose seq is above since. An entry without seq counts as 0, so even since=0 drops
// it. Example: seqs 1, 2, 3 with since=2 leave only the entry with seq 3.
json sinceFilter(const json& list, int64_t since) {
    json out = json::array();
    for (const auto& e : list)
        if (e.value("seq", int64_t{0}) > since) out.push_back(e);
    return out;
}

}  // namespace

// path is the part after /_sim/, as the final 404 message shows.
void Sim::control(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    const std::string& m = req.method;
    json body;
    if (!req.body.empty()) {
        // Parses without exceptions: a malformed body becomes a discarded value and gets 400
        // instead of throwing out of the handler.
        body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return reply(res, 400, {{"error", "invalid JSON body"}});
    }
    // An absent parameter or one that does not start with a number gives fallback. stoll reads a
    // leading number, so "12abc" gives 12.
    auto param = [&](const char* key, int64_t fallback) -> int64_t {
        if (!req.has_param(key)) return fallback;
        try {
            return std::stoll(req.get_param_value(key));
        } catch (...) {
            return fallback;
        }
    };
    // since filters the events, actions and requests listings.
    const int64_t since = param("since", 0);

    if (path == "info" && m == "GET") {
        std::lock_guard lock(mutex_);
        // serverId_ is stored without braces; every reply and stored reference adds them.
        return reply(res, 200, {{"serverId", "{" + serverId_ + "}"}, {"version", version_}, {"port", port_}});
    }
    if ((path.empty() || path == "state") && m == "GET") {
        std::lock_guard lock(mutex_);
        json rules = json::array();
        for (const auto& r : rules_)
            rules.push_back({{"id", "{" + r.id + "}"}, {"legacy", r.legacy}, {"modern", r.modern}});
        // Counts sessions that are neither expired nor internal; the sessions call below lists all
        // of them with both flags.
        int64_t liveSessions = 0;
        for (const auto& [_, s] : sessions_)
            if (!s.expired && !s.internal) ++liveSessions;
        return reply(res, 200,
                     {{"serverId", "{" + serverId_ + "}"},
                      {"version", version_},
                      {"port", port_},
                      {"connections", acceptedConnections.load()},
                      {"requestCount", requestSeq_},
                      {"sessions", liveSessions},
                      {"pendingActions", pendingActions_.load()},
                      {"rules", rules},
                      {"users", users_},
                      {"devices", devices_},
                      {"servers", servers_},
                      {"pages", pages_},
                      {"resourceParams", resourceParams_},
                      {"events", events_},
                      {"actions", actions_}});
    }
    if (path == "rules" && m == "GET") {
        std::lock_guard lock(mutex_);
        json rules = json::array();
        for (const auto& r : rules_)
            rules.push_back({{"id", "{" + r.id + "}"}, {"legacy", r.legacy}, {"modern", r.modern}});
        return reply(res, 200, rules);
    }
    if (path == "users" && m == "GET") {
        std::lock_guard lock(mutex_);
        return reply(res, 200, users_);
    }
    if (path == "users" && m == "POST") {
        // One user record or a list of them, as in the fixture; each gets a new id when it has none.
        // Either all of them are added or none.
        json list = body.is_array() ? body : json::array({body});
        std::lock_guard lock(mutex_);
        json added = json::array();
        // users_ is touched only after the whole loop, so a 400 or 409 midway leaves it as it was.
        for (auto u : list) {
            if (!u.is_object() || !u.contains("name") || !u["name"].is_string() || u["name"].get<std::string>().empty())
                return reply(res, 400, {{"error", "every user needs a \"name\" (string)"}});
            if (u.contains("id") && !u["id"].is_string())
                return reply(res, 400, {{"error", "\"id\" must be a string"}});
            u["id"] = bracedGuid(u.value("id", newGuid()));
            const std::string name = u["name"].get<std::string>();
            // The record clashes with an existing user found by id or by name, or, compared
            // case-insensitively, with a record earlier in the same body. Example: posting
            // [{"name":"Ann"},{"name":"ann"}] gets 409 and adds neither.
            bool taken = findUser(u["id"].get<std::string>()) || findUser(name);
            for (const auto& a : added)
                taken = taken || toLower(a["id"].get<std::string>()) == toLower(u["id"].get<std::string>()) ||
                        toLower(a["name"].get<std::string>()) == toLower(name);
            if (taken) return reply(res, 409, {{"error", "a user with this id or name exists: " + name}});
            added.push_back(u);
        }
        for (const auto& u : added) users_.push_back(u);
        return reply(res, 200, added);
    }
    if (startsWith(path, "users/") && m == "PATCH") {
        // Changes what the API does not let a client change (type, permissions, isOwner, ...): every member
        // of the body but "id" replaces the user's own.
        if (!body.is_object()) return reply(res, 400, {{"error", "the body must be a JSON object"}});
        std::lock_guard lock(mutex_);
        // The part after "users/" goes to findUser, which the POST branch calls with both ids and
        // names.
        json* u = findUser(path.substr(6));
        if (!u) return reply(res, 404, {{"error", "no such user: " + path.substr(6)}});
        // Nothing is validated beyond the body being an object; a member set to null is stored as
        // null.
        for (const auto& [key, value] : body.items())
            if (key != "id") (*u)[key] = value;
        return reply(res, 200, *u);
    }
    if (path == "devices" && m == "POST") {
        // One device record or a list of them, as in the fixture; each gets a new id when it has none, this
        // server as its server and "Online" as its status when it names none. All of them are added or none.
        json list = body.is_array() ? body : json::array({body});
        std::lock_guard lock(mutex_);
        json added = json::array();
        for (auto d : list) {
            if (!d.is_object() || !d.contains("name") || !d["name"].is_string())
                return reply(res, 400, {{"error", "every device needs a \"name\" (string)"}});
            if (d.contains("id") && !d["id"].is_string())
                return reply(res, 400, {{"error", "\"id\" must be a string"}});
            d["id"] = bracedGuid(d.value("id", newGuid()));
            // Devices clash by id only, never by name. Ids within the body are compared after
            // parseGuid, so two spellings of one GUID collide.
            bool taken = findDevice(d["id"].get<std::string>()) != nullptr;
            const std::string id = d["id"].get<std::string>();
            for (const auto& a : added) taken = taken || parseGuid(a["id"].get<std::string>()) == parseGuid(id);
            if (taken) return reply(res, 409, {{"error", "a device with this id exists: " + id}});
            // The defaults are filled in after the clash check and only for members the record
            // leaves out.
            if (!d.contains("serverId")) d["serverId"] = "{" + serverId_ + "}";
            if (!d.contains("status")) d["status"] = "Online";
            added.push_back(d);
        }
        for (const auto& d : added) devices_.push_back(d);
        return reply(res, 200, added);
    }
    if (startsWith(path, "devices/") && m == "PATCH") {
        // Every member of the body but "id" replaces the device's own (a camera going offline: "status").
        if (!body.is_object()) return reply(res, 400, {{"error", "the body must be a JSON object"}});
        std::lock_guard lock(mutex_);
        json* d = findDevice(path.substr(8));
        if (!d) return reply(res, 404, {{"error", "no such device: " + path.substr(8)}});
        for (const auto& [key, value] : body.items())
            if (key != "id") (*d)[key] = value;
        return reply(res, 200, deviceOut(*d, true));
    }
    if (startsWith(path, "storages/") && m == "PATCH") {
        // Every member of the body replaces the storage's own, "id" included (a volume that was formatted
        // again gets a new id and keeps its path); "space": a number, "auto" or null (no figure).
        if (!body.is_object()) return reply(res, 400, {{"error", "the body must be a JSON object"}});
        std::lock_guard lock(mutex_);
        // A path that parseGuid rejects leaves want empty, so no storage matches and the call gets
        // 404.
        const auto want = parseGuid(path.substr(9));
        json* found = nullptr;
        for (auto& st : storages_)
            if (want && parseGuid(st.value("id", "")) == want) found = &st;
        if (!found) return reply(res, 404, {{"error", "no such storage: " + path.substr(9)}});
        for (const auto& [key, value] : body.items()) {
            // A null space removes the member, so storageOut sees no figure. A null for any other
            // key is stored as null.
            if (key == "space" && value.is_null())
                found->erase("space");
            else if (key == "id")
                (*found)["id"] = bracedGuid(value.get<std::string>());
            else
                (*found)[key] = value;
        }
        return reply(res, 200, storageOut(*found));
    }
    if (path == "pages" && m == "GET") {
        std::lock_guard lock(mutex_);
        return reply(res, 200, pages_);
    }
    if (path == "storages" && m == "GET") {
        std::lock_guard lock(mutex_);
        json out = json::array();
        for (const auto& s : storages_) out.push_back(storageOut(s));
        return reply(res, 200, out);
    }
    if (path == "sessions" && m == "GET") {
        std::lock_guard lock(mutex_);
        json out = json::array();
        for (const auto& [token, s] : sessions_)
            out.push_back(
                {{"token", token}, {"username", s.username}, {"expired", s.expired}, {"internal", s.internal}});
        return reply(res, 200, out);
    }
    if (path == "connections" && m == "GET") return reply(res, 200, {{"accepted", acceptedConnections.load()}});
    if ((path == "events" || path == "actions") && m == "GET") {
        // ?wait=N blocks (up to ?timeoutMs, default 5000) until at least N entries exist and no action is pending.
        const int64_t wait = param("wait", 0);
        // The deadline is fixed once; each poll below compares it with the current time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(param("timeoutMs", 5000));
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                const json& list = path == "events" ? events_ : actions_;
                // For actions with wait above 0, the count must be reached and no action may be
                // pending; events need only the count. Example: wait=3 with three actions, one
                // still pending, keeps polling until it finishes or the deadline passes.
                const bool enough = static_cast<int64_t>(list.size()) >= wait &&
                                    (wait == 0 || pendingActions_ == 0 || path == "events");
                // Both outcomes reply with the entries after since, so a 408 still carries
                // whatever exists at the deadline.
                if (enough || std::chrono::steady_clock::now() >= deadline)
                    return reply(res, enough ? 200 : 408, sinceFilter(list, since));
            }
            // The lock's scope has ended, so other threads can append entries while this one
            // sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (path == "idle" && m == "GET") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(param("timeoutMs", 5000));
        // Only the atomic count is read here, so this branch takes no lock.
        while (pendingActions_ > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The reply reports the count at the moment of replying, which may differ from what the
        // loop last saw.
        return reply(res, pendingActions_ == 0 ? 200 : 408, {{"pendingActions", pendingActions_.load()}});
    }
    if (path == "requests" && m == "GET") {
        std::lock_guard lock(mutex_);
        json out = json::array();
        for (const auto& e : requests_)
            if (e.value("seq", int64_t{0}) > since) out.push_back(e);
        return reply(res, 200, out);
    }
    if (path == "requests" && m == "DELETE") {
        std::lock_guard lock(mutex_);
        requests_.clear();
        // Clearing leaves requestSeq_ unchanged, so a caller can pass the returned lastSeq as
        // since and see only later requests.
        return reply(res, 200, {{"cleared", true}, {"lastSeq", requestSeq_}});
    }
    if (path == "faults" && m == "GET") {
        std::lock_guard lock(mutex_);
        json out = json::array();
        for (const auto& f : faults_)
            out.push_back({{"id", f.id},
                           {"endpoint", f.endpoint},
                           {"method", f.method},
                           {"query", f.query},
                           {"type", f.type},
                           {"status", f.status},
                           {"delayMs", f.delayMs},
                           {"times", f.remaining},
                           {"skip", f.skip},
                           {"hits", f.hits}});
        return reply(res, 200, out);
    }
    if (path == "faults" && m == "POST") {
        if (!body.is_object() || !body.contains("endpoint") || !body["endpoint"].is_string())
            return reply(res, 400, {{"error", "\"endpoint\" (string) is required"}});
        Fault f;
        f.endpoint = body["endpoint"].get<std::string>();
        f.method = body.value("method", "");
        f.query = body.value("query", "");
        f.type = body.value("type", "status");
        f.status = body.value("status", 500);
        f.delayMs = body.value("delayMs", 0);
        int times = body.value("times", 0);
        // A times of 0 or less means no limit, stored as -1. The listing above reports remaining
        // under "times".
        f.remaining = times > 0 ? times : -1;
        f.skip = body.value("skip", 0);
        if (f.skip < 0) return reply(res, 400, {{"error", "\"skip\" must not be negative"}});
        static const std::vector<std::string> types = {"status", "empty", "garbage", "delay", "drop"};
        if (std::find(types.begin(), types.end(), f.type) == types.end())
            return reply(res, 400, {{"error", "\"type\" must be one of status, empty, garbage, delay, drop"}});
        // status is range-checked only for faults of type status; other types keep whatever status
        // was given.
        if (f.type == "status" && (f.status < 100 || f.status > 599))
            return reply(res, 400, {{"error", "\"status\" must be an HTTP status code"}});
        std::lock_guard lock(mutex_);
        // Clearing faults_ does not reset this counter, so ids keep rising across clears.
        f.id = nextFaultId_++;
        faults_.push_back(f);
        return reply(res, 200, {{"id", f.id}});
    }
    if (path == "faults" && m == "DELETE") {
        std::lock_guard lock(mutex_);
        faults_.clear();
        return reply(res, 200, {{"cleared", true}});
    }
    if (startsWith(path, "faults/") && m == "DELETE") {
        std::lock_guard lock(mutex_);
        // atoi turns a non-number into 0, which finds a fault only if one has id 0; otherwise the
        // call gets 404.
        int id = std::atoi(path.substr(7).c_str());
        auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.id == id; });
        if (it == faults_.end()) return reply(res, 404, {{"error", "no such fault"}});
        faults_.erase(it);
        return reply(res, 200, {{"cleared", true}});
    }
    if (path == "expireTokens" && m == "POST") {
        std::lock_guard lock(mutex_);
        int count = 0;
        // Either filter may be empty; with neither, every session is expired. The count covers
        // only sessions that were still live, so repeating the call returns 0.
        const std::string token = body.is_object() ? body.value("token", "") : "";
        const std::string user = body.is_object() ? body.value("username", "") : "";
        for (auto& [t, s] : sessions_) {
            if (!token.empty() && t != token) continue;
            // User names match case-insensitively, while the token must match exactly.
            if (!user.empty() && toLower(s.username) != toLower(user)) continue;
            if (!s.expired) ++count;
            s.expired = true;
        }
        return reply(res, 200, {{"expired", count}});
    }
    if (path == "reset" && m == "POST") {
        std::lock_guard lock(mutex_);
        resetLocked();
        return reply(res, 200, {{"reset", true}});
    }
    if (path == "softTrigger" && m == "POST") {
        if (!body.is_object() || (!body.contains("ruleId") && !body.contains("triggerName")))
            return reply(res, 400, {{"error", "\"ruleId\" or \"triggerName\" is required"}});
        int status = 200;
        json out = pressSoftTrigger(body, status);
        return reply(res, status, out);
    }
    if (path == "version" && m == "POST") {
        if (!body.is_object() || !body.contains("version") || !body["version"].is_string())
            return reply(res, 400, {{"error", "\"version\" (string) is required"}});
        std::lock_guard lock(mutex_);
        version_ = body["version"].get<std::string>();
        return reply(res, 200, {{"version", version_}});
    }
    if (path == "serverId" && m == "POST") {
        // A body that is not an object or has no serverId that parseGuid accepts gets 400.
        auto g = body.is_object() ? parseGuid(body.value("serverId", "")) : std::nullopt;
        if (!g) return reply(res, 400, {{"error", "\"serverId\" (GUID) is required"}});
        std::lock_guard lock(mutex_);
        const std::string old = "{" + serverId_ + "}";
        // The server entry's own id and the serverId of each storage and device are moved to the
        // new id. They are compared as exact braced strings, so an entry that spells the old id
        // differently keeps it.
        for (auto* list : {&servers_, &storages_, &devices_}) {
            for (auto& e : *list) {
                if (list == &servers_ && e.value("id", "") == old) e["id"] = "{" + *g + "}";
                if (list != &servers_ && e.value("serverId", "") == old) e["serverId"] = "{" + *g + "}";
            }
        }
        // serverId_ changes only after the lists, while the lock is still held, so no reader sees
        // the lists and the id disagree.
        serverId_ = *g;
        return reply(res, 200, {{"serverId", "{" + serverId_ + "}"}});
    }
    reply(res, 404, {{"error", "unknown control call " + m + " /_sim/" + path}});
}

}  // namespace nxsim
