// Applying a user roster of N members (default 500) against the simulator at 6.4: the Nx
// requests per member and Rivo's own time per member beside the Nx round trips, measured by
// replaying the very requests of the apply as raw HTTPS calls on one kept-alive connection in
// the same run. The same for the member picker of the roster form over N + the fixture's users.
// Usage: rivo_roster_bench [N=500] [applies=1]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_replay.h"
#include "../bench_util.h"
#include "common/log.h"
#include "nx/nx.h"
#include "nx/nx_client.h"
#include "roster/user_roster.h"
#include "roster/user_roster_apply.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"
#include "web/pages/user_roster_pages.h"

namespace {

using json = nlohmann::json;
using rivo::bench::Clock;
using rivo::bench::millisSince;
using rivo::bench::replay;

// The kind of an Nx request, for the per-member counts.
std::string kindOf(const json& r) {
    // Checks run in order and the first match wins, so a path such as
    // ".../users?permissions=GlobalAdminPermission" counts as "admin check" and not as "user
    // list". Only the method separates the last two cases: a GET of ".../users/abc" counts as
    // "user list". A request without a method or path falls through to "other".
    const std::string method = r.value("method", "");
    const std::string path = r.value("path", "");
    if (path.find("login/sessions") != std::string::npos) return "session";
    if (path.find("permissions=GlobalAdminPermission") != std::string::npos) return "admin check";
    if (method == "PATCH" && path.find("/users/") != std::string::npos) return "user update";
    if (method == "GET" && path.find("/users") != std::string::npos) return "user list";
    return "other";
}

// The requests of one measured run, by kind.
std::string breakdown(const json& requests) {
    // std::map keeps the kinds in alphabetical order, so the text is stable from run to run, for
    // example "2 session, 500 user update".
    std::map<std::string, int> kinds;
    for (const auto& r : requests) ++kinds[kindOf(r)];
    std::string out;
    // The separator goes in only once something has been written, so the first kind has no leading
    // comma.
    for (const auto& [kind, n] : kinds) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
    return out;
}


// The wall time of one measured call, with the client requests the simulator saw during it.
struct Run {
    double ms = 0;
    json requests;
};

// Runs `work` once and collects the Nx requests it made.
template <typename F>
Run measure(rivo::testing::NxSim& sim, F&& work) {
    // Clearing first means only the requests made by `work` are collected and later replayed, not
    // the ones from the session warm-up or an earlier run.
    sim.clearRequests();
    auto start = Clock::now();
    work();
    Run run;
    // The time is taken before the filtering below, so filtering is not counted as Rivo's time.
    run.ms = millisSince(start);
    run.requests = json::array();
    // Only requests the client sent are kept, and the simulator's own "/_sim/" control paths are
    // dropped, so the replay repeats exactly the Nx traffic of the work.
    for (auto& r : sim.requests())
        if (r.value("origin", "") == "client" && !r.value("path", "").starts_with("/_sim/"))
            run.requests.push_back(std::move(r));
    return run;
}

// `raw` is the total replay time. Rivo's own time is run.ms minus raw. For example, 500 members,
// 1000 ms and 800 ms raw give 2.000, 1.600 and 0.400 ms per member, with a ratio of 1.25.
void report(const char* what, int members, const Run& run, double raw) {
    const double n = members;
    std::printf("%s: %zu Nx requests, %.2f per member (%s)\n", what, run.requests.size(), run.requests.size() / n,
                breakdown(run.requests).c_str());
    std::printf("  per member: Rivo %.3f ms, raw HTTPS round trips %.3f ms, Rivo's own %.3f ms; Rivo / raw %.2f\n",
                run.ms / n, raw / n, (run.ms - raw) / n, run.ms / raw);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the check below rejects that with status 2.
    const int members = argc > 1 ? std::atoi(argv[1]) : 500;
    const int applies = argc > 2 ? std::atoi(argv[2]) : 1;
    if (members <= 0 || applies <= 0) {
        std::fprintf(stderr, "usage: %s [N] [applies]\n", argv[0]);
        return 2;
    }
    rivo::log::setLevel(rivo::log::Level::Error);
    rivo::testing::TempDir dir;
    auto db = rivo::bench::openBenchDatabase(dir / "bench.db");

    rivo::testing::NxSim sim({.version = "6.4", .fixture = {}});
    json users = json::array();
    // Names are padded to four digits, so i = 7 gives "bench.user.0007". Every third user (i = 0,
    // 3, 6, ...) is ldap, which is 167 of 500.
    for (int i = 0; i < members; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "bench.user.%04d", i);
        users.push_back({{"name", name},
                         {"password", "Bench-User-1"},
                         {"type", i % 3 == 0 ? "ldap" : "local"},
                         {"isEnabled", true},
                         {"permissions", "GlobalViewLivePermission"}});
    }
    // The simulator answers with a status and an array of the users it added. Either 200 or 201 is
    // accepted.
    auto [status, added] = sim.control("POST", "users", users);
    if (status != 200 && status != 201) {
        std::fprintf(stderr, "could not add the users: status %d\n", status);
        return 1;
    }
    rivo::roster::UserRoster roster{"Bench", {}};
    int toDisable = 0;
    // Members follow the added records in order. Even indices stay enabled and odd ones are
    // disabled, so 500 members give 250 to disable and 5 give 2.
    for (std::size_t i = 0; i < added.size(); ++i) {
        rivo::roster::UserRosterMember m;
        m.UserID = added[i].value("id", "");
        m.Enabled = i % 2 == 0;
        toDisable += !m.Enabled;
        roster.Members.push_back(m);
    }
    // The size check makes sure the simulator returned one record per requested user before the
    // roster is stored.
    if (roster.Members.size() != static_cast<std::size_t>(members) || !rivo::roster::createUserRoster(*db, roster)) {
        std::fprintf(stderr, "could not store the roster\n");
        return 1;
    }

    rivo::testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                         {"Username", rivo::testing::NxSim::kAdminUser},
                                         {"Password", rivo::testing::NxSim::kAdminPassword},
                                         {"NxVersion", "6.4"}};
    rivo::nx::Transport transport;
    rivo::nx::httpNxClient client(settings, transport);
    rivo::roster::NxClientRosterNx nx(client);
    rivo::roster::RosterDeps deps{*db, nx, settings, nullptr};

    std::printf("roster of %d members (%d to disable) on a simulated 6.4 server\n", members, toDisable);
    // Opens the pool's connection and the session, as a serving program has them.
    if (!client.RefreshSession() || !client.ListUsers()) {
        std::fprintf(stderr, "the simulator does not answer\n");
        return 1;
    }
    // Each apply runs the same stored roster and is reported on its own. There is no warm-up
    // round.
    for (int i = 0; i < applies; ++i) {
        rivo::nx::RuleApplyResult result;
        // `result` lives outside the lambda so it can be checked after measure returns.
        Run run = measure(sim, [&] { result = rivo::roster::applyUserRoster(deps, "Bench"); });
        if (!result.AllOK()) {
            std::fprintf(stderr, "apply answered %s\n", result.Outcome.c_str());
            return 1;
        }
        // The replay returns the total milliseconds of sending the same requests as raw calls, or
        // a negative value on failure.
        const double raw = replay(sim.port(), run.requests);
        if (raw < 0) {
            std::fprintf(stderr, "the raw replay of the apply failed\n");
            return 1;
        }
        report("apply", members, run, raw);
    }

    std::vector<rivo::roster::UserRosterMember> rows;
    Run picker = measure(sim, [&] { rows = rivo::web::buildUserRosterPicker(deps, roster); });
    const double raw = replay(sim.port(), picker.requests);
    // An empty picker counts as a failure. This also keeps report from dividing by a member count
    // of zero.
    if (raw < 0 || rows.empty()) {
        std::fprintf(stderr, "the member picker failed\n");
        return 1;
    }
    // The picker's row count, not N, is the divisor, because the picker lists the fixture's users
    // as well as the roster's.
    report("member picker (edit form)", static_cast<int>(rows.size()), picker, raw);
    return 0;
}
