/*
 * Registers the simulator's HTTP routes and implements the event-rule store, event raising, action
 * execution and the loopback proxy behind them. Each route is added with a pattern, a minimum
 * version, a method and a handler; a wrapper authenticates first and fills the context's caller.
 * Shared state such as users, sessions, rules, pages, events and actions is guarded by mutex_,
 * which handlers take around each read or change and release before slow work such as JPEG
 * encoding or outgoing HTTP calls. Every rule is held in two forms, legacy and modern, and each
 * save recomputes one from the other. Raised events match enabled rules, and the matching actions
 * run later on actionQueue_.
 */
#include <algorithm>
#include <thread>

#include "ctx.h"
#include "jpeg.h"
#include "sim.h"

namespace nxsim {

namespace {

// The second argument to authenticate is true only for kBearerOrBasic; kNoAuth skips
// authentication and leaves the context's caller at its default.
enum AuthMode { kNoAuth = 0, kBearer = 1, kBearerOrBasic = 2 };

// A check with no checkType, or a non-object check, is treated as containsKeywords; any other
// unknown type never matches. For doesNotContainKeywords an empty value always matches.
bool isTextCheckMatch(const json& check, const std::string& text) {
    std::string type = check.is_object() ? check.value("checkType", "") : "";
    std::string value = check.is_object() && check.contains("value") && check["value"].is_string()
                            ? check["value"].get<std::string>()
                            : "";
    if (type.empty() || type == "containsKeywords") return containsKeywords(text, value);
    if (type == "doesNotContainKeywords") return value.empty() || !containsKeywords(text, value);
    return false;
}

// Folds each byte into a 32-bit hash by xor then multiply, so the same device id always gives the
// same seed and therefore the same picture tint.
uint32_t seedOf(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

// A missing key gives an empty string; a non-string value is written as its JSON text, so 5
// becomes "5" and {"a":1} becomes "{\"a\":1}".
std::string fieldText(const json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// routes_ is cleared first, so registering again replaces the table instead of adding duplicate
// routes. R wraps each handler: on failed authentication it answers 401 with a Bearer challenge,
// saying "Invalid or expired credentials" when an Authorization header was sent and
// "Authentication required" when none was.
void Sim::registerRoutes() {
    routes_.clear();
    auto R = [this](const std::string& pattern, const std::string& minVersion, const std::string& method, int auth,
                    Handler h) {
        addRoute(pattern, minVersion, method, [this, auth, h](Ctx& c) {
            if (auth != kNoAuth) {
                c.caller = authenticate(c.req, auth == kBearerOrBasic);
                if (!c.caller.ok) {
                    c.res.set_header("WWW-Authenticate", "Bearer realm=\"VMS\"");
                    c.error(401, "unauthorized",
                            c.req.has_header("Authorization") ? "Invalid or expired credentials"
                                                              : "Authentication required");
                    return;
                }
            }
            h(c);
        });
    };

    // ---- Login sessions (rest/v2 always, rest/v4 from 6.2).
    for (const auto& [gen, minV] : std::vector<std::pair<std::string, std::string>>{{"v2", ""}, {"v4", "6.2"}}) {
        const std::string base = "rest/" + gen + "/login/sessions";
        R(base, minV, "POST", kNoAuth, [this](Ctx& c) {
            if (!c.parseBodyObject()) return;
            if (!c.body.contains("username") || !c.body["username"].is_string() || !c.body.contains("password") ||
                !c.body["password"].is_string()) {
                c.error(400, "missingParameter", "Missing required parameter: username, password");
                return;
            }
            const std::string username = c.body["username"].get<std::string>();
            const std::string password = c.body["password"].get<std::string>();
            std::lock_guard lock(mutex_);
            json* user = nullptr;
            for (auto& u : users_)
                if (toLower(u.value("name", "")) == toLower(username)) user = &u;
            // Unknown names, cloud users, disabled users and wrong passwords all get the same 401
            // answer.
            if (!user || user->value("type", "local") == "cloud" || !user->value("isEnabled", true) ||
                user->value("password", "") != password) {
                c.res.set_header("WWW-Authenticate", "Bearer realm=\"VMS\"");
                c.error(401, "unauthorized", "Wrong user name or password");
                return;
            }
            Session s;
            // The token is "vms-", the server id with its dashes removed, "-" and 32 random
            // characters.
            s.token = "vms-" + replaceAll(serverId_, "-", "") + "-" + randomText(32);
            s.userId = *parseGuid(user->value("id", ""));
            s.username = user->value("name", "");
            s.createdMs = nowMs();
            s.expiresInS = sessionTtlS_;
            sessions_[s.token] = s;
            // expiresAt is in seconds: with createdMs 5000999 and a lifetime of 3600 seconds it is
            // 5000 + 3600 = 8600.
            c.send(200, json{{"username", s.username},
                             {"token", s.token},
                             {"ageS", 0},
                             {"expiresInS", s.expiresInS},
                             {"expiresAt", (s.createdMs / 1000) + s.expiresInS}});
        });
        R(base + "/*", minV, "GET", kBearer, [this](Ctx& c) {
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(c.caps[0]);
            // Age is in whole seconds. A session counts as gone when absent, marked expired or
            // older than expiresInS; at exactly expiresInS it is still found, and the answer
            // reports the seconds left.
            int64_t age = it == sessions_.end() ? 0 : (nowMs() - it->second.createdMs) / 1000;
            if (it == sessions_.end() || it->second.expired || age > it->second.expiresInS) {
                c.error(404, "notFound", "Session not found or expired");
                return;
            }
            c.send(200, json{{"username", it->second.username},
                             {"token", it->second.token},
                             {"ageS", age},
                             {"expiresInS", it->second.expiresInS - age}});
        });
        R(base + "/*", minV, "DELETE", kBearer, [this](Ctx& c) {
            std::lock_guard lock(mutex_);
            // erase returns the number of removed entries, so 0 means the token was not a stored
            // session.
            if (!sessions_.erase(c.caps[0])) {
                c.error(404, "notFound", "Session not found");
                return;
            }
            c.sendRaw(204, "", "application/json");
        });
    }

    // ---- Servers, storages, devices, users.
    auto isThis = [this](const std::string& id) { return id == "this" || parseGuid(id) == serverId_; };
    for (const auto& [gen, minV] : std::vector<std::pair<std::string, std::string>>{{"v2", ""}, {"v4", "6.2"}}) {
        const std::string base = "rest/" + gen;
        R(base + "/servers/this/info", minV, "GET", kBearer, [this](Ctx& c) {
            std::lock_guard lock(mutex_);
            // The id is sent braced; the name comes from the matching entry in servers_ when there
            // is one, otherwise it stays "nxsim".
            json info = {{"id", "{" + serverId_ + "}"},
                         {"name", "nxsim"},
                         {"version", version_},
                         {"customization", "default"},
                         {"brand", "nxsim"},
                         {"realm", "VMS"},
                         {"cloudHost", ""},
                         {"synchronizedTimeMs", nowMs()}};
            for (const auto& s : servers_)
                if (s.value("id", "") == "{" + serverId_ + "}") info["name"] = s.value("name", "nxsim");
            c.sendObject(info);
        });
        // The list is copied under the lock and sent after it is released; only this server's
        // entry is given the simulated version.
        R(base + "/servers", minV, "GET", kBearer, [this](Ctx& c) {
            json list;
            {
                std::lock_guard lock(mutex_);
                list = servers_;
                for (auto& s : list)
                    if (s.value("id", "") == "{" + serverId_ + "}") s["version"] = version_;
            }
            c.sendList(list);
        });
        R(base + "/servers/*", minV, "GET", kBearer, [this, isThis](Ctx& c) {
            std::lock_guard lock(mutex_);
            // "this" or any id that parses to this server's GUID selects this server; an id that
            // does not parse leaves want empty, which the !want.empty() test keeps from matching
            // anything. The loop works on copies, so setting the version never changes servers_.
            std::string want = isThis(c.caps[0]) ? serverId_ : parseGuid(c.caps[0]).value_or("");
            for (auto s : servers_) {
                if (parseGuid(s.value("id", "")) == want && !want.empty()) {
                    if (want == serverId_) s["version"] = version_;
                    c.sendObject(s);
                    return;
                }
            }
            c.error(404, "notFound", "Server not found: " + c.caps[0]);
        });
        R(base + "/devices", minV, "GET", kBearer, [this](Ctx& c) {
            json list = json::array();
            {
                std::lock_guard lock(mutex_);
                // deviceOut gets the caller's admin flag, so admins and other users can receive
                // different device fields.
                for (const auto& d : devices_) list.push_back(deviceOut(d, c.caller.admin));
            }
            c.sendList(list);
        });
        R(base + "/devices/*", minV, "GET", kBearer, [this](Ctx& c) {
            std::lock_guard lock(mutex_);
            json* d = findDevice(c.caps[0]);
            if (!d) return c.error(404, "notFound", "Device not found: " + c.caps[0]);
            c.sendObject(deviceOut(*d, c.caller.admin));
        });
        R(base + "/devices/*/image", minV, "GET", kBearer, [this](Ctx& c) {
            std::string id, status;
            {
                std::lock_guard lock(mutex_);
                json* d = findDevice(c.caps[0]);
                if (!d) return c.error(404, "notFound", "Device not found: " + c.caps[0]);
                id = d->value("id", "");
                status = d->value("status", "Online");
            }
            // Only these three statuses refuse a picture; any other status, including one missing
            // from the device, yields an image.
            if (status == "Offline" || status == "Unauthorized" || status == "NotDefined") {
                c.error(503, "serviceUnavailable", "No image: the device is " + status);
                return;
            }
            const std::string mode = c.param("streamSelectionMode");
            bool secondary = mode == "forcedSecondary";
            // The source size is 640x360 for the secondary stream and 1920x1080 otherwise; it sets
            // the default size and the aspect ratio for a one-sided size.
            int srcW = secondary ? 640 : 1920, srcH = secondary ? 360 : 1080;
            int w = srcW, h = srcH;
            const std::string size = c.param("size");
            if (!size.empty()) {
                auto x = size.find('x');
                int rw = 0, rh = 0;
                try {
                    if (x == std::string::npos) throw std::invalid_argument("size");
                    rw = std::stoi(size.substr(0, x));
                    rh = std::stoi(size.substr(x + 1));
                } catch (...) {
                    return c.error(400, "invalidParameter", "Invalid parameter 'size': " + size);
                }
                // size must be "WxH" with numbers on both sides; one side may be 0 or negative to
                // keep the aspect ratio, but not both. "320x" or "x360" fail in stoi and give 400.
                if ((rw <= 0 && rh <= 0) || rw > 7680 || rh > 4320)
                    return c.error(400, "invalidParameter", "Invalid parameter 'size': " + size);
                if (rw > 0 && rh > 0) {
                    w = rw;
                    h = rh;
                } else if (rw > 0) {
                    w = rw;
                    // Rounds to the nearest pixel: 320x0 on the primary stream gives (320*1080 +
                    // 960) / 1920 = 180 rows.
                    h = std::max(1, static_cast<int>((static_cast<int64_t>(rw) * srcH + srcW / 2) / srcW));
                } else {
                    h = rh;
                    // For example 0x360 on the secondary stream gives (360*640 + 180) / 360 = 640
                    // columns.
                    w = std::max(1, static_cast<int>((static_cast<int64_t>(rh) * srcW + srcH / 2) / srcH));
                }
            }
            // frame_ advances once per picture across all devices, so each answer draws a new
            // counter and bar position; the seed keeps one tint per device id.
            std::string jpeg = renderJpeg(w, h, seedOf(id), ++frame_);
            if (jpeg.empty()) return c.error(500, "internalServerError", "Image encoding failed");
            c.sendRaw(200, jpeg, "image/jpeg");
        });
        R(base + "/users", minV, "GET", kBearer, [this](Ctx& c) {
            json list = json::array();
            {
                std::lock_guard lock(mutex_);
                for (const auto& u : users_) list.push_back(userOut(u));
            }
            c.sendList(list);
        });
        R(base + "/users/*", minV, "GET", kBearer, [this](Ctx& c) {
            std::lock_guard lock(mutex_);
            json* u = findUser(c.caps[0]);
            if (!u) return c.error(404, "notFound", "User not found: " + c.caps[0]);
            c.sendObject(userOut(*u));
        });
        R(base + "/users/*", minV, "PATCH", kBearer, [this](Ctx& c) {
            // Admin rights and a JSON object body are checked before the lock is taken.
            if (!c.requireAdmin() || !c.parseBodyObject()) return;
            std::lock_guard lock(mutex_);
            // Only an id that parses as a GUID is looked up for a change; the GET route passes its
            // segment straight to findUser.
            json* u = parseGuid(c.caps[0]) ? findUser(c.caps[0]) : nullptr;
            if (!u) return c.error(404, "notFound", "User not found: " + c.caps[0]);
            // Every field is type-checked before any is written, so a bad field leaves the user
            // unchanged.
            for (const char* key : {"isEnabled", "isHttpDigestEnabled"})
                if (c.body.contains(key) && !c.body[key].is_boolean())
                    return c.error(400, "invalidParameter", std::string("Invalid parameter '") + key + "'");
            for (const char* key : {"fullName", "email", "password"})
                if (c.body.contains(key) && !c.body[key].is_string())
                    return c.error(400, "invalidParameter", std::string("Invalid parameter '") + key + "'");
            // Disabling the owner is refused; setting isEnabled to true on the owner passes.
            if (c.body.contains("isEnabled") && !c.body["isEnabled"].get<bool>() && u->value("isOwner", false))
                return c.error(403, "forbidden", "The owner cannot be disabled");
            for (const char* key : {"isEnabled", "isHttpDigestEnabled", "fullName", "email", "password"})
                if (c.body.contains(key)) (*u)[key] = c.body[key];
            c.sendObject(userOut(*u));
        });
        R(base + "/users/*", minV, "DELETE", kBearer, [this](Ctx& c) {
            if (!c.requireAdmin()) return;
            std::lock_guard lock(mutex_);
            json* u = parseGuid(c.caps[0]) ? findUser(c.caps[0]) : nullptr;
            if (!u) return c.error(404, "notFound", "User not found: " + c.caps[0]);
            if (u->value("isOwner", false)) return c.error(403, "forbidden", "The owner cannot be deleted");
            const std::string id = u->value("id", "");
            // The user is removed by matching its stored id text, which is taken from the record
            // found above.
            for (size_t i = 0; i < users_.size(); ++i) {
                if (users_[i].value("id", "") == id) {
                    users_.erase(i);
                    break;
                }
            }
            c.sendRaw(204, "", "application/json");
        });
    }
    // Storage lists appear under v4 from 6.1, earlier than the other v4 routes here.
    for (const auto& [gen, minV] : std::vector<std::pair<std::string, std::string>>{{"v2", ""}, {"v4", "6.1"}}) {
        R("rest/" + gen + "/servers/*/storages", minV, "GET", kBearer, [this, isThis](Ctx& c) {
            json list = json::array();
            {
                std::lock_guard lock(mutex_);
                std::string want = isThis(c.caps[0]) ? serverId_ : parseGuid(c.caps[0]).value_or("");
                bool known = false;
                for (const auto& s : servers_)
                    if (!want.empty() && parseGuid(s.value("id", "")) == want) known = true;
                // An unknown server gives 404, while a known server without storages gives an
                // empty list.
                if (!known) return c.error(404, "notFound", "Server not found: " + c.caps[0]);
                for (const auto& s : storages_)
                    if (parseGuid(s.value("serverId", "")) == want) list.push_back(storageOut(s));
            }
            c.sendList(list);
        });
    }

    // ---- Legacy ec2 and api.
    R("ec2/getEventRules", "", "GET", kBearerOrBasic, [this](Ctx& c) {
        json list = json::array();
        std::lock_guard lock(mutex_);
        // When id does not parse as a GUID, every rule is listed in its legacy form.
        auto only = parseGuid(c.param("id"));
        for (const auto& r : rules_)
            if (!only || *only == r.id) list.push_back(r.legacy);
        c.send(200, list);
    });
    R("ec2/saveEventRule", "", "POST", kBearerOrBasic, [this](Ctx& c) {
        if (!c.requireAdmin() || !c.parseBodyObject()) return;
        std::lock_guard lock(mutex_);
        json saved;
        // saveLegacyRule runs with mutex_ held because it reads and changes rules_.
        auto err = saveLegacyRule(c.body, saved);
        if (!err.empty()) return c.error(400, "invalidParameter", err);
        c.send(200, saved);
    });
    R("ec2/removeEventRule", "", "POST", kBearerOrBasic, [this](Ctx& c) {
        if (!c.requireAdmin() || !c.parseBodyObject()) return;
        if (!c.body.contains("id") || !c.body["id"].is_string())
            return c.error(400, "missingParameter", "Missing required parameter: id");
        std::lock_guard lock(mutex_);
        if (!removeRule(c.body["id"].get<std::string>()))
            return c.error(404, "notFound", "Event rule not found: " + c.body["id"].get<std::string>());
        // The legacy removal answers 200 with an empty body, unlike the REST DELETE routes, which
        // answer 204.
        c.sendRaw(200, "", "application/json");
    });
    R("ec2/setResourceParams", "", "POST", kBearerOrBasic, [this](Ctx& c) {
        if (!c.requireAdmin() || !c.parseBody()) return;
        // A single object is treated as a one-entry list. Every entry is validated before any is
        // applied, so one bad entry rejects the whole request.
        json list = c.body.is_array() ? c.body : json::array({c.body});
        for (const auto& p : list) {
            if (!p.is_object() || !p.contains("resourceId") || !p["resourceId"].is_string() || !p.contains("name") ||
                !p["name"].is_string() || (p.contains("value") && !p["value"].is_string()))
                return c.error(400, "invalidParameter",
                               "Each resource parameter needs string resourceId, name and value");
        }
        std::lock_guard lock(mutex_);
        for (const auto& p : list) {
            const std::string rid = p["resourceId"].get<std::string>();
            const std::string name = p["name"].get<std::string>();
            const std::string value = p.value("value", "");
            json* page = findPage(rid);
            // A parameter whose resourceId names a known web page also updates the page:
            // proxyDomainAllowList given as JSON array text becomes the page's list, and any other
            // text is kept under parameters; certificateCheck is false for "", "0" or "false" and
            // true for any other text.
            if (page && name == "proxyDomainAllowList") {
                json v = json::parse(value, nullptr, false);
                if (v.is_array())
                    (*page)["proxyDomainAllowList"] = v;
                else
                    (*page)["parameters"][name] = value;
            } else if (page && name == "certificateCheck") {
                (*page)["certificateCheck"] = !value.empty() && value != "0" && value != "false";
            } else if (page) {
                (*page)["parameters"][name] = value;
            }
            // Ids are compared after GUID parsing, so braced and unbraced forms of one id update
            // the same entry, which is replaced rather than added again.
            auto it = std::find_if(resourceParams_.begin(), resourceParams_.end(), [&](const json& e) {
                return parseGuid(e.value("resourceId", "")) == parseGuid(rid) && e.value("name", "") == name;
            });
            json entry = {{"resourceId", bracedGuid(rid)}, {"name", name}, {"value", value}};
            if (it != resourceParams_.end())
                *it = entry;
            else
                resourceParams_.push_back(entry);
        }
        c.send(200, list);
    });
    R("ec2/getResourceParams", "", "GET", kBearerOrBasic, [this](Ctx& c) {
        std::lock_guard lock(mutex_);
        json out = json::array();
        auto want = parseGuid(c.param("id"));
        for (const auto& e : resourceParams_)
            if (!want || parseGuid(e.value("resourceId", "")) == want) out.push_back(e);
        c.send(200, out);
    });
    // GET takes the fields only from the query; POST with a body must send a JSON object, and
    // query parameters then override body fields of the same name as strings.
    auto createEvent = [this](Ctx& c) {
        json fields = json::object();
        if (c.req.method == "POST" && !c.req.body.empty()) {
            if (!c.parseBodyObject()) return;
            fields = c.body;
        }
        for (const char* key : {"source", "caption", "description", "state", "timestamp", "metadata"})
            if (c.hasParam(key)) fields[key] = c.param(key);
        raiseGenericEvent("api/createEvent", fields);
        // The answer is the same legacy success whether or not any rule matched.
        c.send(200, json{{"error", "0"}, {"errorString", ""}, {"reply", nullptr}});
    };
    R("api/createEvent", "", "GET", kBearerOrBasic, createEvent);
    R("api/createEvent", "", "POST", kBearerOrBasic, createEvent);

    // ---- Modern rules, generic events, JSON-RPC (from 6.1).
    R("rest/v4/events/rules", "6.1", "GET", kBearer, [this](Ctx& c) {
        json list = json::array();
        {
            std::lock_guard lock(mutex_);
            for (const auto& r : rules_) list.push_back(r.modern);
        }
        c.sendList(list);
    });
    R("rest/v4/events/rules", "6.1", "POST", kBearer, [this](Ctx& c) {
        if (!c.requireAdmin() || !c.parseBodyObject()) return;
        std::lock_guard lock(mutex_);
        json saved;
        int status = 200;
        // The id comes from the body when it is a string; otherwise writeModernRule gets "" and
        // makes a new GUID.
        auto err =
            writeModernRule(c.body.contains("id") && c.body["id"].is_string() ? c.body["id"].get<std::string>() : "",
                            c.body, true, saved, status);
        // writeModernRule sets status 409 for an id already in use; other failures are answered
        // with its status and "invalidParameter".
        if (!err.empty()) return c.error(status, status == 409 ? "conflict" : "invalidParameter", err);
        c.sendObject(saved);
    });
    R("rest/v4/events/rules/*", "6.1", "GET", kBearer, [this](Ctx& c) {
        std::lock_guard lock(mutex_);
        RuleRecord* r = findRule(c.caps[0]);
        if (!r) return c.error(404, "notFound", "Event rule not found: " + c.caps[0]);
        c.sendObject(r->modern);
    });
    auto patchRule = [this](Ctx& c) {
        if (!c.requireAdmin() || !c.parseBodyObject()) return;
        std::lock_guard lock(mutex_);
        // PUT resets the stored modern rule to its defaults before merging the body, so fields it
        // omits return to their defaults; PATCH merges into the current rule.
        if (c.req.method == "PUT") {
            RuleRecord* r = findRule(c.caps[0]);
            if (!r) return c.error(404, "notFound", "Event rule not found: " + c.caps[0]);
            r->modern = modernRuleDefaults(r->id);
        }
        json saved;
        int status = 200;
        auto err = writeModernRule(c.caps[0], c.body, false, saved, status);
        if (!err.empty()) return c.error(status, status == 404 ? "notFound" : "invalidParameter", err);
        c.sendObject(saved);
    };
    R("rest/v4/events/rules/*", "6.1", "PATCH", kBearer, patchRule);
    R("rest/v4/events/rules/*", "6.1", "PUT", kBearer, patchRule);
    R("rest/v4/events/rules/*", "6.1", "DELETE", kBearer, [this](Ctx& c) {
        if (!c.requireAdmin()) return;
        std::lock_guard lock(mutex_);
        if (!removeRule(c.caps[0])) return c.error(404, "notFound", "Event rule not found: " + c.caps[0]);
        c.sendRaw(204, "", "application/json");
    });
    // The body's fields raise a generic event exactly as the legacy createEvent does, and the
    // answer is an empty object.
    R("rest/v4/events/generic", "6.1", "POST", kBearer, [this](Ctx& c) {
        if (!c.parseBodyObject()) return;
        raiseGenericEvent("rest/v4/events/generic", c.body);
        c.send(200, json::object());
    });
    // jsonRpc reads the raw request body itself and uses the caller filled in by the
    // authentication wrapper.
    R("jsonrpc", "6.1", "POST", kBearer, [this](Ctx& c) { jsonRpc(c); });

    // ---- Web pages: rest/v2 (the "parameters" form), rest/v3 from 6.1, rest/v4 from 6.2.
    webPageRoutes("rest/v2/webPages", "", 2);
    webPageRoutes("rest/v3/webPages", "6.1", 3);
    webPageRoutes("rest/v4/webPages", "6.2", 4);

    // ---- The server's proxy.
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        R("proxy/*/*/**", "", m, kBearerOrBasic, [this](Ctx& c) { proxy(c); });
}

// Adds list, get, create, patch and delete routes for web pages under base. gen selects the body
// form: up to 2, certificateCheck and proxyDomainAllowList travel inside "parameters"; from 3 they
// are top-level members. Every route authenticates by bearer token only and answers
// "Authentication required" on any failure.
void Sim::webPageRoutes(const std::string& base, const std::string& minVersion, int gen) {
    auto wrap = [this](Handler h) {
        return [this, h](Ctx& c) {
            c.caller = authenticate(c.req, false);
            if (!c.caller.ok) {
                c.res.set_header("WWW-Authenticate", "Bearer realm=\"VMS\"");
                c.error(401, "unauthorized", "Authentication required");
                return;
            }
            h(c);
        };
    };
    // Applies the members of a create or patch body in this generation's form.
    auto apply = [gen](json& page, const json& body) -> std::string {
        // apply writes into page while it validates, so callers pass a fresh page on create or a
        // copy on patch; on an error that partly changed object is dropped.
        for (const char* key : {"name", "url", "parentId"}) {
            if (!body.contains(key)) continue;
            if (!body[key].is_string()) return std::string("Invalid parameter '") + key + "'";
            std::string v = body[key].get<std::string>();
            // An empty parentId is stored as "", meaning no parent; any other value must be a GUID
            // and is stored braced.
            if (std::string(key) == "parentId" && !v.empty()) {
                if (!parseGuid(v)) return "Invalid parameter 'parentId'";
                v = bracedGuid(v);
            }
            page[key] = v;
        }
        if (body.contains("parameters")) {
            if (!body["parameters"].is_object()) return "Invalid parameter 'parameters'";
            for (auto it = body["parameters"].begin(); it != body["parameters"].end(); ++it) {
                // In the older form proxyDomainAllowList may be JSON array text or an array, and
                // either ends up as the page's top-level list.
                if (gen <= 2 && it.key() == "proxyDomainAllowList") {
                    json v = it->is_string() ? json::parse(it->get<std::string>(), nullptr, false) : *it;
                    if (!v.is_array()) return "Invalid parameter 'parameters.proxyDomainAllowList'";
                    page["proxyDomainAllowList"] = v;
                } else if (gen <= 2 && it.key() == "certificateCheck") {
                    // A string counts as true unless it is empty or "0", so "yes" gives true and
                    // "0" gives false.
                    page["certificateCheck"] = it->is_boolean() ? it->get<bool>()
                                                                : (it->is_string() && !it->get<std::string>().empty() &&
                                                                   it->get<std::string>() != "0");
                } else {
                    page["parameters"][it.key()] = *it;
                }
            }
        }
        // Here the two members are read at the top level; a null list clears it to an empty array,
        // and any element that is not a string rejects it.
        if (gen >= 3) {
            if (body.contains("certificateCheck")) {
                if (!body["certificateCheck"].is_boolean()) return "Invalid parameter 'certificateCheck'";
                page["certificateCheck"] = body["certificateCheck"];
            }
            if (body.contains("proxyDomainAllowList")) {
                const json& l = body["proxyDomainAllowList"];
                if (l.is_null()) {
                    page["proxyDomainAllowList"] = json::array();
                } else {
                    if (!l.is_array() || !std::all_of(l.begin(), l.end(), [](const json& e) { return e.is_string(); }))
                        return "Invalid parameter 'proxyDomainAllowList'";
                    page["proxyDomainAllowList"] = l;
                }
            }
        }
        return {};
    };
    addRoute(base, minVersion, "GET", wrap([this, gen](Ctx& c) {
                 json list = json::array();
                 {
                     std::lock_guard lock(mutex_);
                     for (const auto& p : pages_) list.push_back(pageOut(p, gen));
                 }
                 c.sendList(list);
             }));
    addRoute(base + "/*", minVersion, "GET", wrap([this, gen](Ctx& c) {
                 std::lock_guard lock(mutex_);
                 json* p = findPage(c.caps[0]);
                 if (!p) return c.error(404, "notFound", "Web page not found: " + c.caps[0]);
                 c.sendObject(pageOut(*p, gen));
             }));
    addRoute(base, minVersion, "POST", wrap([this, gen, apply](Ctx& c) {
                 if (!c.requireAdmin() || !c.parseBodyObject()) return;
                 // name and url are required only when creating; their types are checked by apply.
                 if (!c.body.contains("name") || !c.body.contains("url"))
                     return c.error(400, "missingParameter", "Missing required parameter: name, url");
                 std::lock_guard lock(mutex_);
                 std::string id = newGuid();
                 // A client-chosen id must parse as a GUID and must not already be used (409); an
                 // empty id is ignored and a new GUID is used.
                 if (c.body.contains("id") && c.body["id"].is_string() && !c.body["id"].get<std::string>().empty()) {
                     auto g = parseGuid(c.body["id"].get<std::string>());
                     if (!g) return c.error(400, "invalidParameter", "Invalid parameter 'id'");
                     if (findPage(*g)) return c.error(409, "conflict", "Web page already exists: " + *g);
                     id = *g;
                 }
                 // New pages start with certificate checking on, an empty allow list and no
                 // parent; the stored id is braced.
                 json page = {{"id", "{" + id + "}"},
                              {"name", ""},
                              {"url", ""},
                              {"parentId", ""},
                              {"certificateCheck", true},
                              {"proxyDomainAllowList", json::array()},
                              {"parameters", json::object()}};
                 auto err = apply(page, c.body);
                 if (!err.empty()) return c.error(400, "invalidParameter", err);
                 pages_.push_back(page);
                 c.sendObject(pageOut(page, gen));
             }));
    auto patch = [this, gen, apply](Ctx& c) {
        if (!c.requireAdmin() || !c.parseBodyObject()) return;
        std::lock_guard lock(mutex_);
        json* p = findPage(c.caps[0]);
        if (!p) return c.error(404, "notFound", "Web page not found: " + c.caps[0]);
        // The change is applied to a copy and written back only when every member was valid.
        json page = *p;
        auto err = apply(page, c.body);
        if (!err.empty()) return c.error(400, "invalidParameter", err);
        *p = page;
        c.sendObject(pageOut(page, gen));
    };
    addRoute(base + "/*", minVersion, "PATCH", wrap(patch));
    addRoute(base + "/*", minVersion, "DELETE", wrap([this](Ctx& c) {
                 if (!c.requireAdmin()) return;
                 std::lock_guard lock(mutex_);
                 // An id that does not parse leaves g empty, which the lambda treats as no match,
                 // giving 404.
                 auto g = parseGuid(c.caps[0]);
                 auto it = std::find_if(pages_.begin(), pages_.end(),
                                        [&](const json& p) { return g && parseGuid(p.value("id", "")) == g; });
                 if (it == pages_.end()) return c.error(404, "notFound", "Web page not found: " + c.caps[0]);
                 pages_.erase(it);
                 c.sendRaw(204, "", "application/json");
             }));
}

// ---------------------------------------------------------------------------------------------------------------
// Rules

void Sim::putRule(RuleRecord* existing, const std::string& id, json legacy, json modern) {
    // existing must point into rules_ and come from findRule under the same hold of mutex_;
    // without it a new record is appended.
    if (existing) {
        existing->legacy = std::move(legacy);
        existing->modern = std::move(modern);
    } else {
        rules_.push_back(RuleRecord{id, std::move(legacy), std::move(modern)});
    }
}

bool Sim::removeRule(const std::string& id) {
    auto g = parseGuid(id);
    // Records store the unbraced GUID, so the parsed id is compared with it; an id that does not
    // parse matches nothing.
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const RuleRecord& r) { return g && r.id == *g; });
    if (it == rules_.end()) return false;
    rules_.erase(it);
    return true;
}

// Validates the legacy body, merges it onto the existing legacy rule or onto defaults, then
// derives the modern form from that result merged with the existing modern rule. A blank or
// whitespace id creates a new rule; a GUID updates that rule or creates it when absent. JSON
// errors thrown while merging become an error message, and since putRule comes last nothing is
// stored.
std::string Sim::saveLegacyRule(const json& body, json& saved) {
    std::string idText = body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
    std::string id;
    if (trim(idText).empty()) {
        id = newGuid();
    } else {
        auto g = parseGuid(idText);
        if (!g) return "Invalid parameter 'id': " + idText;
        id = *g;
    }
    for (const char* key : {"comment", "eventType", "actionType", "eventState", "schedule"})
        if (body.contains(key) && !body[key].is_string()) return std::string("Invalid parameter '") + key + "'";
    for (const char* key : {"disabled", "system"})
        if (body.contains(key) && !body[key].is_boolean()) return std::string("Invalid parameter '") + key + "'";
    // actionParams and eventCondition may be an object, an empty string, or a string holding JSON
    // object text.
    for (const char* key : {"actionParams", "eventCondition"}) {
        if (!body.contains(key)) continue;
        const json& v = body[key];
        if (v.is_object()) continue;
        if (!v.is_string()) return std::string("Invalid parameter '") + key + "'";
        if (!v.get<std::string>().empty() && !json::parse(v.get<std::string>(), nullptr, false).is_object())
            return std::string("Invalid parameter '") + key + "': not a JSON object";
    }
    if (body.contains("aggregationPeriod") && !body["aggregationPeriod"].is_number_integer())
        return "Invalid parameter 'aggregationPeriod'";
    RuleRecord* existing = findRule(id);
    try {
        json l = mergeLegacyRule(existing ? existing->legacy : legacyRuleDefaults(id), body);
        l["id"] = "{" + id + "}";
        json m = modernFromLegacy(l, existing ? existing->modern : modernRuleDefaults(id));
        putRule(existing, id, l, std::move(m));
        saved = l;
    } catch (const json::exception& e) {
        return std::string("Invalid event rule: ") + e.what();
    }
    return {};
}

// Creates or updates a rule from a modern body and reports the outcome through status: a bad id
// gives 400 on create and 404 on update, an existing id on create gives 409, a missing rule on
// update gives 404, invalid members give 400, and success gives 200. A blank id on create gets a
// new GUID.
std::string Sim::writeModernRule(const std::string& idText, const json& body, bool create, json& saved, int& status) {
    std::string id;
    if (create && trim(idText).empty()) {
        id = newGuid();
    } else {
        auto g = parseGuid(idText);
        if (!g) {
            status = create ? 400 : 404;
            return create ? "Invalid parameter 'id': " + idText : "Event rule not found: " + idText;
        }
        id = *g;
    }
    RuleRecord* existing = findRule(id);
    if (create && existing) {
        status = 409;
        return "Event rule already exists: " + id;
    }
    if (!create && !existing) {
        status = 404;
        return "Event rule not found: " + idText;
    }
    // Set before validation so every later error return carries 400.
    status = 400;
    if (body.contains("enabled") && !body["enabled"].is_boolean()) return "Invalid parameter 'enabled'";
    if (body.contains("comment") && !body["comment"].is_string()) return "Invalid parameter 'comment'";
    for (const char* key : {"event", "action"})
        if (body.contains(key) && !body[key].is_object()) return std::string("Invalid parameter '") + key + "'";
    if (body.contains("schedule") && !body["schedule"].is_array() && !body["schedule"].is_null())
        return "Invalid parameter 'schedule'";
    // event.type and action.type are required only on create; an update keeps the stored ones
    // unless the body replaces them.
    if (create) {
        auto typeOf = [&](const char* key) {
            const json* t = jsonAtPath(body, std::string(key) + ".type");
            return t && t->is_string() ? t->get<std::string>() : std::string();
        };
        if (typeOf("event").empty()) return "Missing required parameter: event.type";
        if (typeOf("action").empty()) return "Missing required parameter: action.type";
    }
    try {
        json m = mergeModernRule(existing ? existing->modern : modernRuleDefaults(id), body);
        m["id"] = "{" + id + "}";
        // The legacy form is rebuilt from the merged modern rule, so both forms change together
        // or, when a merge throws, neither does.
        json l = legacyFromModern(m, existing ? existing->legacy : legacyRuleDefaults(id));
        putRule(existing, id, std::move(l), m);
        saved = m;
    } catch (const json::exception& e) {
        return std::string("Invalid event rule: ") + e.what();
    }
    status = 200;
    return {};
}

// Answers JSON-RPC 2.0 requests about event rules. Text that is not JSON gives a parse error with
// HTTP 400; an empty batch gives one Invalid Request error. Each request is then handled in turn,
// and a request without an id is a notification that gets no answer except when it is not a valid
// request at all. If nothing is left to answer, the reply is an empty 200.
void Sim::jsonRpc(Ctx& c) {
    json body = json::parse(c.req.body, nullptr, false);
    if (body.is_discarded()) {
        c.send(400,
               json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}});
        return;
    }
    const bool batch = body.is_array();
    if (batch && body.empty()) {
        c.send(
            200,
            json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}});
        return;
    }
    json requests = batch ? body : json::array({body});
    json responses = json::array();
    for (const auto& r : requests) {
        // The answer's id is null when the request has none or is not an object.
        json id = r.is_object() && r.contains("id") ? r["id"] : json(nullptr);
        auto fail = [&](int code, const std::string& message, const json& data = nullptr) {
            json e = {{"code", code}, {"message", message}};
            if (!data.is_null()) e["data"] = data;
            responses.push_back(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", e}});
        };
        if (!r.is_object() || r.value("jsonrpc", json()) != "2.0" || !r.contains("method") ||
            !r["method"].is_string()) {
            fail(-32600, "Invalid Request");
            continue;
        }
        const bool notification = !r.contains("id");
        const std::string method = r["method"].get<std::string>();
        const json params = r.value("params", json::object());
        json result;
        std::string err;
        int status = 200;
        // Wraps a REST-style error, with its numeric code from errorCode, as the data member of a
        // JSON-RPC error.
        auto restError = [](int st, const std::string& message) {
            std::string errorId = st == 404   ? "notFound"
                                  : st == 403 ? "forbidden"
                                  : st == 409 ? "conflict"
                                              : "invalidParameter";
            return json{{"error", std::to_string(errorCode(errorId))}, {"errorId", errorId}, {"errorString", message}};
        };
        // Only these three methods change rules and need an admin caller.
        const bool write = method == "rest.v4.events.rules.update" || method == "rest.v4.events.rules.create" ||
                           method == "rest.v4.events.rules.delete";
        if (!params.is_object()) {
            if (!notification) fail(-32602, "Invalid params");
            continue;
        }
        if (write && !c.caller.admin) {
            if (!notification) fail(-32603, "Forbidden", restError(403, "Forbidden"));
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            std::string idText =
                params.contains("id") && params["id"].is_string() ? params["id"].get<std::string>() : "";
            if (method == "rest.v4.events.rules.update") {
                // The id selects the rule and is removed from the patch so it is not merged into
                // the rule.
                json patch = params;
                patch.erase("id");
                err = writeModernRule(idText, patch, false, result, status);
            } else if (method == "rest.v4.events.rules.create") {
                err = writeModernRule(idText, params, true, result, status);
            } else if (method == "rest.v4.events.rules.delete") {
                if (!removeRule(idText)) {
                    status = 404;
                    err = "Event rule not found: " + idText;
                } else {
                    // A successful delete answers with a null result.
                    result = nullptr;
                }
            } else if (method == "rest.v4.events.rules.get" || method == "rest.v4.events.rules.one") {
                RuleRecord* rec = findRule(idText);
                if (!rec) {
                    status = 404;
                    err = "Event rule not found: " + idText;
                } else {
                    result = rec->modern;
                }
            } else if (method == "rest.v4.events.rules.list" || method == "rest.v4.events.rules.all") {
                result = json::array();
                for (const auto& rec : rules_) result.push_back(rec.modern);
            } else {
                if (!notification) fail(-32601, "Method not found: " + method);
                continue;
            }
        }
        if (notification) continue;
        if (!err.empty()) {
            // A missing rule maps to -32602 (invalid params); other failures map to -32603.
            fail(status == 404 ? -32602 : -32603, err, restError(status, err));
            continue;
        }
        // Results pass through stripDefaults before they are sent.
        responses.push_back(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", stripDefaults(result)}});
    }
    if (responses.empty()) {
        c.sendRaw(200, "", "application/json");
        return;
    }
    // A single request is answered with a bare object, a batch with an array.
    c.send(200, batch ? responses : responses[0]);
}

// ---------------------------------------------------------------------------------------------------------------
// Events and actions

json Sim::raiseGenericEvent(const std::string& via, const json& fields) {
    // Caption, description and source are taken as text from the fields, so numbers or objects are
    // compared in their JSON form.
    json event = {{"type", "generic"},
                  {"via", via},
                  {"time", nowIso()},
                  {"caption", fieldText(fields, "caption")},
                  {"description", fieldText(fields, "description")},
                  {"source", fieldText(fields, "source")},
                  {"matchedRules", json::array()}};
    std::vector<std::pair<std::string, json>> toRun;
    int64_t seq;
    {
        std::lock_guard lock(mutex_);
        // The sequence number and the rule matching are done under the lock, so each event sees
        // one consistent set of rules.
        seq = ++eventSeq_;
        event["seq"] = seq;
        for (const auto& r : rules_) {
            const json& m = r.modern;
            if (!m.value("enabled", true)) continue;
            const json* type = jsonAtPath(m, "event.type");
            if (!type || *type != "generic") continue;
            const json ev = m.value("event", json::object());
            // An enabled generic rule matches only when all three conditions match; a missing
            // condition becomes an empty object, which is checked as containsKeywords with an
            // empty value.
            if (!isTextCheckMatch(ev.value("caption", json::object()), event["caption"]) ||
                !isTextCheckMatch(ev.value("description", json::object()), event["description"]) ||
                !isTextCheckMatch(ev.value("source", json::object()), event["source"]))
                continue;
            event["matchedRules"].push_back("{" + r.id + "}");
            toRun.emplace_back(r.id, m);
        }
        events_.push_back(event);
        // pendingActions_ grows by the number of matched rules before any action is posted, and
        // each posted task lowers it once its action has run.
        pendingActions_ += static_cast<int64_t>(toRun.size());
    }
    for (auto& [id, rule] : toRun) {
        // Actions are posted after the lock is released and get their own copies of the rule and
        // the event, so they run on actionQueue_ without touching rules_.
        actionQueue_.post([this, id = id, rule = rule, event, seq] {
            runAction(id, rule, event, seq);
            --pendingActions_;
        });
    }
    return event;
}

// Runs one rule's action for an event and returns the record it appended to actions_. HTTP actions
// really send a request; notification and log types are only recorded as shown; any other type is
// recorded as skipped.
json Sim::runAction(const std::string& ruleId, const json& m, const json& event, int64_t eventSeq) {
    const json act = m.value("action", json::object());
    const std::string type = act.value("type", "");
    json record = {{"ruleId", "{" + ruleId + "}"}, {"eventSeq", eventSeq}, {"type", type}, {"time", nowIso()}};
    // Replaces the placeholders {event.caption}, {event.description}, {event.source}, {event.type}
    // and {event.time} with the event's values.
    auto fill = [&](std::string text) {
        text = replaceAll(text, "{event.caption}", event.value("caption", ""));
        text = replaceAll(text, "{event.description}", event.value("description", ""));
        text = replaceAll(text, "{event.source}", event.value("source", ""));
        text = replaceAll(text, "{event.type}", event.value("type", ""));
        text = replaceAll(text, "{event.time}", event.value("time", ""));
        return text;
    };
    if (type == "http" || type == "siteHttp") {
        const std::string content = fill(act.value("content", ""));
        std::string method = act.value("method", "");
        // With method empty or "auto", empty content sends GET and any content sends POST.
        if (method.empty() || method == "auto") method = content.empty() ? "GET" : "POST";
        std::string contentType = act.value("contentType", "");
        // With contentType empty or "auto", content that parses as JSON is sent as
        // application/json and anything else as text/plain; empty content does not parse, so it is
        // text/plain.
        if (contentType.empty() || contentType == "auto")
            contentType = json::parse(content, nullptr, false).is_discarded() ? "text/plain" : "application/json";
        std::string url, authHeader;
        if (type == "http") {
            url = act.value("url", "");
            const json auth = act.value("auth", json::object());
            const std::string login = auth.value("login", ""), password = auth.value("password", "");
            auto parsed = parseUrl(url);
            std::string ulogin = login, upassword = password;
            // Credentials in the URL are used only when the action's own login is empty; a Basic
            // header is added when either the login or the password is non-empty.
            if (parsed && parsed->hasUserInfo && login.empty()) {
                ulogin = parsed->user;
                upassword = parsed->password;
            }
            if (!ulogin.empty() || !upassword.empty()) authHeader = "Basic " + base64Encode(ulogin + ":" + upassword);
            record["login"] = ulogin;
        } else {
            std::string endpoint = act.value("endpoint", "");
            // siteHttp calls this simulator itself over TLS with a newly minted internal token;
            // the leading "/" of the endpoint is optional, so "rest/v2/devices" and
            // "/rest/v2/devices" give the same URL.
            url = "https://127.0.0.1:" + std::to_string(port_) + (startsWith(endpoint, "/") ? "" : "/") + endpoint;
            authHeader = "Bearer " + mintInternalToken();
            record["endpoint"] = endpoint;
        }
        json result = executeHttp(method, url, content, contentType, authHeader);
        // The HTTP outcome, status, bodies and any error are merged into the record.
        record.update(result);
    } else if (type == "desktopNotification" || type == "showPopupAction" || type == "pushNotification" ||
               type == "writeToLog") {
        record["outcome"] = "ok";
        record["note"] = "shown";
    } else {
        record["outcome"] = "skipped";
        record["note"] = "action type not simulated";
    }
    // The lock is taken only to number and store the record, after any HTTP call has finished.
    std::lock_guard lock(mutex_);
    record["seq"] = ++actionSeq_;
    actions_.push_back(record);
    return record;
}

// Creates a session for the owner (the last user marked isOwner if several), valid for 300 seconds
// and marked internal; with no owner the user id and name are empty.
std::string Sim::mintInternalToken() {
    std::lock_guard lock(mutex_);
    json* owner = nullptr;
    for (auto& u : users_)
        if (u.value("isOwner", false)) owner = &u;
    Session s;
    s.token = "vms-" + replaceAll(serverId_, "-", "") + "-" + randomText(32);
    s.userId = owner ? *parseGuid(owner->value("id", "")) : "";
    s.username = owner ? owner->value("name", "") : "";
    s.createdMs = nowMs();
    s.expiresInS = 300;
    s.internal = true;
    sessions_[s.token] = s;
    return s.token;
}

json Sim::executeHttp(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& contentType, const std::string& authHeader) {
    json out = {{"method", method}, {"requestBody", body}, {"contentType", contentType}};
    auto parsed = parseUrl(url);
    if (!parsed) {
        out["url"] = url;
        out["outcome"] = "failed";
        out["error"] = "invalid URL";
        return out;
    }
    out["url"] = parsed->scheme + "://" + parsed->host + ":" + std::to_string(parsed->port) + parsed->pathAndQuery;
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        out["outcome"] = "failed";
        out["error"] = "unsupported scheme " + parsed->scheme;
        return out;
    }
    if (parsed->host != "127.0.0.1" && parsed->host != "localhost") {
        out["outcome"] = "failed";
        out["error"] = "host not reachable from the simulator (only 127.0.0.1): " + parsed->host;
        return out;
    }
    httplib::Headers headers = {{"X-Nxsim-Origin", "action"}};
    if (!authHeader.empty()) headers.emplace("Authorization", authHeader);
    std::unique_ptr<httplib::ClientImpl> cli;
    if (parsed->scheme == "https") {
        auto ssl = std::make_unique<httplib::SSLClient>("127.0.0.1", parsed->port);
        // Server certificate verification is turned off, so the simulator's own self-signed
        // certificate is accepted.
        ssl->enable_server_certificate_verification(false);
        cli = std::move(ssl);
    } else {
        cli = std::make_unique<httplib::ClientImpl>("127.0.0.1", parsed->port);
    }
    // The path is sent as written, without encoding it again.
    cli->set_url_encode(false);
    cli->set_connection_timeout(5, 0);
    cli->set_read_timeout(60, 0);
    cli->set_write_timeout(10, 0);
    httplib::Result res{nullptr, httplib::Error::Unknown};
    const std::string& path = parsed->pathAndQuery;
    if (method == "GET")
        res = cli->Get(path.c_str(), headers);
    else if (method == "DELETE")
        res = cli->Delete(path.c_str(), headers, body, contentType.c_str());
    else if (method == "PUT")
        res = cli->Put(path.c_str(), headers, body, contentType.c_str());
    else if (method == "PATCH")
        res = cli->Patch(path.c_str(), headers, body, contentType.c_str());
    else
        res = cli->Post(path.c_str(), headers, body, contentType.c_str());
    if (!res) {
        out["outcome"] = "failed";
        out["error"] = "request failed: " + httplib::to_string(res.error());
        return out;
    }
    out["status"] = res->status;
    // At most 4096 bytes of the response body are kept; a status outside 200..299 is recorded as
    // failed with an error such as "HTTP 500".
    out["responseBody"] = res->body.size() > 4096 ? res->body.substr(0, 4096) : res->body;
    out["outcome"] = res->status >= 200 && res->status < 300 ? "ok" : "failed";
    if (res->status < 200 || res->status >= 300) out["error"] = "HTTP " + std::to_string(res->status);
    return out;
}

// Handles proxy/{scheme}/{server}/{rest}: caps hold the scheme, the target server and the
// remaining path. Only a braced GUID naming this server is forwarded; another known server gives
// 502 and an unknown one 404. The request goes back to this simulator over TLS whatever the
// scheme, keeping the method, body and Authorization header, and the upstream status, body and
// content type are passed back.
void Sim::proxy(Ctx& c) {
    const std::string scheme = c.caps[0];
    const std::string target = c.caps[1];
    const std::string rest = c.caps[2];
    if (scheme != "https-insecure" && scheme != "https" && scheme != "http")
        return c.error(404, "notFound", "Unsupported proxy scheme: " + scheme);
    auto g = parseGuid(target);
    // The target must start with '{', so an unbraced GUID is refused even when it parses.
    if (!g || target.front() != '{')
        return c.error(404, "notFound", "Proxy target is not a server of this system: " + target);
    {
        std::lock_guard lock(mutex_);
        if (*g != serverId_) {
            bool known = std::any_of(servers_.begin(), servers_.end(),
                                     [&](const json& s) { return parseGuid(s.value("id", "")) == g; });
            if (!known) return c.error(404, "notFound", "Server not found: " + target);
            return c.error(502, "serviceUnavailable", "Server " + target + " is not reachable");
        }
    }
    // The rest of the target as it was sent (still encoded, with its query).
    std::string forwarded = "/" + rest;
    {
        // The raw target keeps its encoding and query, so the path after the fourth '/' is
        // forwarded: "/proxy/https/{id}/rest/v2/devices?x=1" becomes "/rest/v2/devices?x=1".
        size_t pos = 0;
        const std::string& raw = c.req.target;
        for (int slashes = 0; pos < raw.size() && slashes < 4; ++pos)
            if (raw[pos] == '/') ++slashes;
        if (pos <= raw.size() && pos > 0 && raw[pos - 1] == '/') forwarded = "/" + raw.substr(pos);
    }
    httplib::SSLClient cli("127.0.0.1", port_);
    cli.enable_server_certificate_verification(false);
    cli.set_url_encode(false);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(60, 0);
    httplib::Headers headers = {{"X-Nxsim-Origin", "proxy"}};
    // Passing the Authorization header on makes the forwarded request authenticate as the same
    // caller.
    if (c.req.has_header("Authorization")) headers.emplace("Authorization", c.req.get_header_value("Authorization"));
    const std::string& path = forwarded;
    std::string ctype = c.req.get_header_value("Content-Type");
    if (ctype.empty()) ctype = "application/json";
    httplib::Result res{nullptr, httplib::Error::Unknown};
    const std::string& m = c.req.method;
    if (m == "GET")
        res = cli.Get(path.c_str(), headers);
    else if (m == "DELETE")
        res = cli.Delete(path.c_str(), headers, c.req.body, ctype.c_str());
    else if (m == "PUT")
        res = cli.Put(path.c_str(), headers, c.req.body, ctype.c_str());
    else if (m == "PATCH")
        res = cli.Patch(path.c_str(), headers, c.req.body, ctype.c_str());
    else
        res = cli.Post(path.c_str(), headers, c.req.body, ctype.c_str());
    // Only a transport failure gives 502; any HTTP status from the forwarded request is passed
    // back unchanged.
    if (!res) return c.error(502, "serviceUnavailable", "Proxy request failed: " + httplib::to_string(res.error()));
    std::string rtype = res->get_header_value("Content-Type");
    c.sendRaw(res->status, res->body, rtype.empty() ? "application/json" : rtype);
}

// Fires the first soft-trigger rule selected by ruleId or, without one, by triggerName, records
// the event and runs the action at once on the calling thread, returning the action record. Unlike
// generic events, the action does not go through actionQueue_ or pendingActions_.
json Sim::pressSoftTrigger(const json& body, int& status) {
    const std::string ruleId = body.value("ruleId", "");
    const std::string name = body.value("triggerName", "");
    json rule;
    std::string id;
    json event = {{"type", "softTrigger"}, {"via", "softTrigger"}, {"time", nowIso()}};
    int64_t seq = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : rules_) {
            const json* type = jsonAtPath(r.modern, "event.type");
            if (!type || *type != "softTrigger") continue;
            const json* trig = jsonAtPath(r.modern, "event.triggerName");
            // With a ruleId only its GUID is compared and triggerName is ignored.
            bool match = !ruleId.empty() ? parseGuid(ruleId) == r.id
                                         : (trig && trig->is_string() && trig->get<std::string>() == name);
            if (!match) continue;
            // A disabled rule named by ruleId gives 409, while one matched by name is skipped so a
            // later enabled rule with the same name can fire.
            if (!r.modern.value("enabled", true)) {
                if (!ruleId.empty()) {
                    status = 409;
                    return json{{"error", "soft trigger rule is disabled"}};
                }
                continue;
            }
            rule = r.modern;
            id = r.id;
            break;
        }
        if (id.empty()) {
            status = 404;
            return json{{"error", "no enabled soft trigger rule matches"}};
        }
        seq = ++eventSeq_;
        event["seq"] = seq;
        event["ruleId"] = "{" + id + "}";
        // The trigger name is copied from the rule, or "" when the rule has none.
        event["triggerName"] =
            jsonAtPath(rule, "event.triggerName") ? *jsonAtPath(rule, "event.triggerName") : json("");
        event["user"] = body.value("user", "");
        event["cameraId"] = body.value("cameraId", "");
        event["matchedRules"] = json::array({"{" + id + "}"});
        events_.push_back(event);
    }
    status = 200;
    return runAction(id, rule, event, seq);
}

}  // namespace nxsim
