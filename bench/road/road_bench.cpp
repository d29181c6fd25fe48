// The main road with the real program against the simulator at 6.4.
//
// 1. Latency from a soft-trigger press to the last rule switched, for a group of R rules
//    (default 20): the press runs the trigger rule, the generic event, the handler rule and the
//    callback into the program, which applies the group in one batch before it answers; the
//    simulator is idle when the last rule is switched. The time is split as
//      Nx time   = the same press for a group without rules (the Nx server's own chain) plus
//                  the group's batch sent straight to the server,
//      Rivo time = the rest (reading the callback, the group and building the batch).
// 2. The same press with the action history switched off and on, alternating in one run: the
//    medians, their difference and the noise (median absolute deviation of the presses).
// 3. Rivo's own share of a callback: the callback that applies the group of R rules, posted to
//    the program over a kept-alive connection as the Nx server posts it, against the same batch
//    sent straight to the simulator over the Nx client's kept-alive connection, alternating:
//    both medians and the difference.
// 4. C concurrent callbacks (default 200) spread over 20 groups, posted straight to the
//    program as the Nx server would: throughput and errors.
// Usage: rivo_road_bench [R=20] [presses=10] [C=200] [callbacks in section 3=100]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../bench_util.h"
#include "common/log.h"
#include "nx/nx_client.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using rivo::bench::Clock;
using rivo::bench::median;
using rivo::bench::millisSince;

std::string ruleId(int i) { return rivo::bench::ruleId("c0000000", i); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "road bench: %s\n", what.c_str());
    std::exit(1);
}

// A logged-in browser session with the program.
struct Rivo {
    httplib::Client http;
    httplib::Headers cookie;

    explicit Rivo(int port) : http("127.0.0.1", port) {
        http.set_read_timeout(60, 0);
        auto res = http.Post("/login.html",
                             "username=" + std::string(rivo::testing::NxSim::kAdminUser) +
                                 "&password=" + rivo::testing::NxSim::kAdminPassword,
                             "application/x-www-form-urlencoded");
        if (!res || !res->has_header("Set-Cookie")) fail("login refused");
        std::string set = res->get_header_value("Set-Cookie");
        cookie = {{"Cookie", set.substr(0, set.find(';'))}};
    }
    void get(const std::string& target) {
        auto res = http.Get(target, cookie);
        if (!res || res->status >= 400) fail("GET " + target + " failed");
    }
    void post(const std::string& target, const std::string& form) {
        auto res = http.Post(target, cookie, form, "application/x-www-form-urlencoded");
        if (!res || res->status >= 400) fail("POST " + target + " failed");
    }
    void saveGroup(const std::string& name, const std::vector<std::string>& ids) {
        std::string form = "profile_name=" + name;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            form += "&rule_include=" + ids[i];
            if (i % 2 == 0) form += "&rule_enable=" + ids[i];
        }
        auto res = http.Post("/profiles.html", cookie, form, "application/x-www-form-urlencoded");
        if (!res || res->status != 200) fail("saving group " + name + " failed");
    }
};

// Presses the trigger of `group` and waits until the simulator has run every action.
double press(rivo::testing::NxSim& sim, const std::string& group) {
    auto start = Clock::now();
    auto [status, record] = sim.pressSoftTriggerByName(group);
    if (status != 200) fail("press of " + group + " answered " + std::to_string(status));
    auto [idle, body] = sim.control("GET", "idle?timeoutMs=30000");
    if (idle != 200) fail("simulator did not become idle");
    return millisSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int rules = argc > 1 ? std::atoi(argv[1]) : 20;
    const int presses = argc > 2 ? std::atoi(argv[2]) : 10;
    const int callbacks = argc > 3 ? std::atoi(argv[3]) : 200;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 100;
    if (rules <= 0 || presses <= 0 || callbacks <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [R] [presses] [C] [callbacks]\n", argv[0]);
        return 2;
    }
    rivo::log::setLevel(rivo::log::Level::Error);
    rivo::testing::TempDir dir;
    rivo::testing::NxSim sim({.version = "6.4", .fixture = {}});

    // The group's rules, created in the server by the Nx client.
    rivo::testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                         {"Username", rivo::testing::NxSim::kAdminUser},
                                         {"Password", rivo::testing::NxSim::kAdminPassword},
                                         {"NxVersion", "6.4"}};
    rivo::nx::Transport transport;
    rivo::nx::httpNxClient client(settings, transport);
    std::vector<std::string> ids;
    std::vector<rivo::nx::RuleEnabledUpdate> batch;
    for (int i = 0; i < std::max(rules, 20); ++i) {
        auto rule = std::make_shared<rivo::nx::ModernEventRule>();
        rule->ID = ruleId(i);
        rule->Comment = "road rule " + std::to_string(i);
        rule->Event.Type = "generic";
        rule->Action.Type = "desktopNotification";
        if (!client.CreateEventRule({rule, nullptr})) fail("could not create rule " + std::to_string(i));
        ids.push_back(rule->ID);
        if (i < rules) batch.push_back({rule->ID, i % 2 == 0});
    }

    const int port = rivo::testing::freePort();
    auto program = rivo::testing::installCopy(RIVO_BINARY_PATH, dir / "rivo");
    std::filesystem::create_directories(dir / "rivo" / "etc");
    {
        std::FILE* f = std::fopen((dir / "rivo" / "etc" / "config.json").c_str(), "w");
        std::fprintf(f, R"({"Port": "%d", "NxPort": "%d", "Username": "%s", "Password": "%s"})", port, sim.port(),
                     rivo::testing::NxSim::kAdminUser, rivo::testing::NxSim::kAdminPassword);
        std::fclose(f);
    }
    rivo::testing::ChildProcess rivoProcess(program, {}, dir / "rivo");
    httplib::Client probe("127.0.0.1", port);
    for (int i = 0; i < 600 && !probe.Get("/memory-stats"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Rivo web(port);
    web.get("/profiles.html?new");  // mirror refresh and the handler rule
    web.saveGroup("Road", std::vector<std::string>(ids.begin(), ids.begin() + rules));
    web.saveGroup("Empty", {});
    web.get("/api/v1/?eventrules&create&id=Road");
    web.get("/api/v1/?eventrules&create&id=Empty");

    press(sim, "Road");  // warms the connections
    press(sim, "Empty");
    std::vector<double> full, chain, direct;
    for (int i = 0; i < presses; ++i) {
        full.push_back(press(sim, "Road"));
        chain.push_back(press(sim, "Empty"));
        auto start = Clock::now();
        if (!client.SetRulesEnabled(batch).AllOK()) fail("direct batch failed");
        direct.push_back(millisSince(start));
    }
    const double total = median(full), nxChain = median(chain), nxBatch = median(direct);
    std::printf(
        "press to %d rules switched (6.4, median of %d): %7.1f ms = Nx %7.1f ms (trigger chain %.1f + batch "
        "%.1f) + Rivo %7.1f ms\n",
        rules, presses, total, nxChain + nxBatch, nxChain, nxBatch, std::max(0.0, total - nxChain - nxBatch));

    // The history write off and on, alternating so that both see the same machine.
    std::vector<double> off, on;
    for (int i = 0; i < presses; ++i) {
        web.post("/logging-config.html", "historyLogging=false");
        off.push_back(press(sim, "Road"));
        web.post("/logging-config.html", "historyLogging=true");
        on.push_back(press(sim, "Road"));
    }
    auto spread = [](const std::vector<double>& v) {
        const double m = median(v);
        std::vector<double> dev;
        for (double x : v) dev.push_back(std::abs(x - m));
        return median(dev);
    };
    const double offMs = median(off), onMs = median(on);
    std::printf(
        "press with the history write off %7.2f ms, on %7.2f ms (median of %d each): difference %+.2f ms, "
        "on/off %.3f; noise (median absolute deviation) off %.2f ms, on %.2f ms\n",
        offMs, onMs, presses, onMs - offMs, onMs / offMs, spread(off), spread(on));

    // The callback against the batch it sends, alternating.
    {
        httplib::Client nxSide("127.0.0.1", port);
        nxSide.set_keep_alive(true);
        nxSide.set_tcp_nodelay(true);  // headers and body leave at once, as one request
        nxSide.set_read_timeout(60, 0);
        std::vector<double> callback, batchOnly;
        for (int i = 0; i < rounds + 5; ++i) {
            auto start = Clock::now();
            auto res = nxSide.Post("/api/v1/?callback", R"({"module": "eventRules", "name_action": "Road"})",
                                   "application/json");
            const double cb = millisSince(start);
            if (!res || res->status != 200) fail("callback failed");
            start = Clock::now();
            if (!client.SetRulesEnabled(batch).AllOK()) fail("direct batch failed");
            const double direct = millisSince(start);
            if (i < 5) continue;  // warm-up
            callback.push_back(cb);
            batchOnly.push_back(direct);
        }
        std::printf(
            "callback applying %d rules: %7.3f ms; the same batch sent directly: %7.3f ms (median of %d, "
            "alternating); Rivo's own share %+.3f ms\n",
            rules, median(callback), median(batchOnly), rounds, median(callback) - median(batchOnly));
    }

    // Concurrent callbacks over 20 groups of one rule each.
    for (int g = 0; g < 20; ++g) web.saveGroup("G" + std::to_string(g), {ids[g]});
    std::atomic<int> next{0}, errors{0};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < std::min(callbacks, 50); ++w) {
        workers.emplace_back([&] {
            httplib::Client nxSide("127.0.0.1", port);
            nxSide.set_read_timeout(60, 0);
            for (int i = next++; i < callbacks; i = next++) {
                std::string body = R"({"module": "eventRules", "name_action": "G)" + std::to_string(i % 20) + "\"}";
                auto res = nxSide.Post("/api/v1/?callback", body, "application/json");
                if (!res || res->status != 200) {
                    if (errors++ == 0)
                        std::fprintf(stderr, "first failed callback: %s\n",
                                     res ? ("status " + std::to_string(res->status)).c_str()
                                         : httplib::to_string(res.error()).c_str());
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    const double elapsed = millisSince(start);
    std::printf("%d concurrent callbacks for 20 groups: %7.1f ms, %6.1f callbacks/s, %d errors\n", callbacks, elapsed,
                callbacks * 1000.0 / elapsed, errors.load());
    const std::string out = rivoProcess.out();
    std::size_t incomplete = 0;
    for (std::size_t at = out.find("Rule Group apply incomplete"); at != std::string::npos;
         at = out.find("Rule Group apply incomplete", at + 1))
        ++incomplete;
    std::printf("groups applied incompletely: %zu\n", incomplete);
    rivoProcess.signal(SIGTERM);
    rivoProcess.wait();
    return errors.load() == 0 && incomplete == 0 ? 0 : 1;
}
