#pragma once

#include <string>
#include <vector>

#include "nx/nx.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"

namespace rivo::nx {

// The Nx routines wired to a running simulator: settings point at its port and hold the
// administrator account and the simulated version; no token is stored yet.
struct SimClient {
    explicit SimClient(const std::string& version = "6.2", TransportOptions options = {})
        : sim({.version = version, .fixture = {}}),
          settings{{"NxPort", std::to_string(sim.port())},
                   {"Username", testing::NxSim::kAdminUser},
                   {"Password", testing::NxSim::kAdminPassword},
                   {"NxVersion", version}},
          transport(options),
          api(settings, transport) {}

    // Stores a live token, so that requests pass without a login first.
    std::string logIn() {
        std::string token = sim.login();
        settings.createSetting("BearerToken", token);
        seen();
        return token;
    }

    // A live session token of a plain user (not the program's own), as a browser holds it.
    std::string visitorToken() {
        std::string token = sim.login(testing::NxSim::kUser, testing::NxSim::kUserPassword);
        seen();
        return token;
    }

    // What the simulator received since the last call, one "METHOD target status" per request.
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const auto& r : sim.requests(lastSeq_)) {
            lastSeq_ = r.value("seq", lastSeq_);
            out.push_back(r.value("method", "") + " " + r.value("path", "") + " " +
                          std::to_string(r.value("status", -1)));
        }
        return out;
    }

    testing::NxSim sim;
    testing::FakeSettings settings;
    Transport transport;
    NxApi api;

private:
    std::int64_t lastSeq_ = 0;
};

// `seen` with an unanswered request's automatic repeat folded into one entry: a kept-alive
// connection that dies without an answer is tried once more on a fresh connection.
inline std::vector<std::string> withoutRetry(std::vector<std::string> seen) {
    if (seen.size() == 2 && seen[0] == seen[1] && seen[0].ends_with(" 0")) seen.pop_back();
    return seen;
}

}  // namespace rivo::nx
