#pragma once

#include <string>
#include <vector>

#include <httplib.h>

#include "sim.h"

namespace nxsim {

// One request being answered by a route handler.
struct Ctx {
    Sim& sim;
    const httplib::Request& req;
    httplib::Response& res;
    std::string path;               // without the leading "/"
    std::vector<std::string> caps;  // the segments matched by "*" (and the rest matched by "**")
    Caller caller;
    json body;

    // Parses the body as JSON into `body`; answers 400 and returns false when it is not JSON.
    bool parseBody();
    bool parseBodyObject();
    void send(int status, const json& value);
    void sendRaw(int status, const std::string& body, const std::string& contentType);
    void error(int status, const std::string& errorId, const std::string& message);
    bool requireAdmin();
    std::string param(const std::string& key) const;
    bool hasParam(const std::string& key) const { return req.has_param(key); }
    // Applies the REST list queries: field filters, "_orderBy", "_with", "_keepDefault", "_pretty".
    void sendList(json items);
    void sendObject(const json& object);
    json shape(const json& object) const;
};

int errorCode(const std::string& errorId);

}  // namespace nxsim
