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
// 4. Load at 50 connections, with throughput, errors and the latency distribution, each beside a
//    peer measured in the same run: 5·C page views of the timer list by logged-in operators over
//    kept-alive connections, beside the same bytes served by a bare HTTP server; C callbacks
//    (default 200) spread over 20 groups of one rule, a connection each as the Nx server posts
//    them, beside the same one-rule batches sent straight to the simulator.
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

// What a load run measured: requests per second, failures and the latency of every request.
struct LoadResult {
    double perSecond = 0;
    int errors = 0;
    std::vector<double> latencies;  // ms, sorted
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * sorted.size()))];
}

// `total` requests spread over `connections` threads; `makeWorker(w)` gives thread w its request
// function (called with the request's number, true when it succeeded).
template <class MakeWorker>
LoadResult runLoad(int connections, int total, MakeWorker makeWorker) {
    std::atomic<int> next{0}, errors{0};
    std::vector<std::vector<double>> perThread(connections);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int w = 0; w < connections; ++w) {
        threads.emplace_back([&, w] {
            auto request = makeWorker(w);
            for (int i = next++; i < total; i = next++) {
                const auto begin = Clock::now();
                if (!request(i)) ++errors;
                perThread[w].push_back(millisSince(begin));
            }
        });
    }
    for (auto& t : threads) t.join();
    LoadResult result;
    result.perSecond = total * 1000.0 / millisSince(start);
    result.errors = errors;
    for (auto& v : perThread) result.latencies.insert(result.latencies.end(), v.begin(), v.end());
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

void printLoadHeader() {
    std::printf("%-40s %10s %7s %8s %8s %8s %8s %8s\n", "at 50 connections", "per s", "errors", "mean", "p50", "p90",
                "p99", "max ms");
}

void printLoad(const char* what, const LoadResult& r, const LoadResult* peer, const char* peerName) {
    auto row = [](const char* name, const LoadResult& x) {
        double sum = 0;
        for (double v : x.latencies) sum += v;
        std::printf("%-40s %10.1f %7d %8.2f %8.2f %8.2f %8.2f %8.2f\n", name, x.perSecond, x.errors,
                    x.latencies.empty() ? 0 : sum / x.latencies.size(), percentile(x.latencies, 50),
                    percentile(x.latencies, 90), percentile(x.latencies, 99),
                    x.latencies.empty() ? 0 : x.latencies.back());
    };
    row(what, r);
    if (!peer) return;
    row(peerName, *peer);
    std::printf("%-40s %10.3f\n", "  throughput ratio to the peer", r.perSecond / peer->perSecond);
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

    // Load at 50 connections.
    for (int g = 0; g < 20; ++g) web.saveGroup("G" + std::to_string(g), {ids[g]});
    constexpr int kConnections = 50;
    printLoadHeader();
    // Page views by logged-in operators over kept-alive connections, as browsers make them, beside
    // the same bytes served by a bare HTTP server.
    auto view = web.http.Get("/timers.html", web.cookie);
    if (!view || view->status != 200) fail("timer list failed");
    const std::string viewBody = view->body;
    const LoadResult views = runLoad(kConnections, callbacks * 5, [&](int) {
        auto http = std::make_shared<httplib::Client>("127.0.0.1", port);
        http->set_keep_alive(true);
        http->set_read_timeout(60, 0);
        return [http, cookie = web.cookie](int) {
            auto res = http->Get("/timers.html", cookie);
            return res && res->status == 200 && res->body.find("logout") != std::string::npos;
        };
    });
    {
        // Served as the program serves: a worker per connection and a backlog for the burst.
        httplib::Server bare;
        socket_t bareSocket = INVALID_SOCKET;
        bare.set_socket_options([&](socket_t sock) { bareSocket = sock; });
        bare.new_task_queue = [] { return new httplib::ThreadPool(64); };
        bare.set_keep_alive_max_count(100);
        bare.set_tcp_nodelay(true);
        bare.Get("/timers.html", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(viewBody, "text/html; charset=utf-8");
        });
        const int barePort = bare.bind_to_any_port("127.0.0.1");
        ::listen(bareSocket, 128);
        std::thread serving([&] { bare.listen_after_bind(); });
        while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const LoadResult bareViews = runLoad(kConnections, callbacks * 5, [&](int) {
            auto http = std::make_shared<httplib::Client>("127.0.0.1", barePort);
            http->set_keep_alive(true);
            http->set_read_timeout(60, 0);
            return [http](int) {
                auto res = http->Get("/timers.html");
                return res && res->status == 200;
            };
        });
        bare.stop();
        serving.join();
        printLoad("page views: the timer list", views, &bareViews, "the same bytes from a bare server");
    }
    // Callbacks over 20 groups of one rule, a connection each as the Nx server makes them, beside
    // the same one-rule batches sent straight to the simulator over the shared pool.
    const LoadResult posted = runLoad(kConnections, callbacks, [&](int) {
        return [port](int i) {
            httplib::Client nxSide("127.0.0.1", port);
            nxSide.set_read_timeout(60, 0);
            const std::string body = R"({"module": "eventRules", "name_action": "G)" + std::to_string(i % 20) + "\"}";
            auto res = nxSide.Post("/api/v1/?callback", body, "application/json");
            if (!res || res->status != 200) {
                std::fprintf(
                    stderr, "failed callback: %s\n",
                    res ? ("status " + std::to_string(res->status)).c_str() : httplib::to_string(res.error()).c_str());
                return false;
            }
            return true;
        };
    });
    const LoadResult directBatches = runLoad(kConnections, callbacks, [&](int) {
        return [&](int i) { return client.SetRulesEnabled({{ids[i % 20], i % 2 == 0}}).AllOK(); };
    });
    printLoad("callbacks over 20 groups", posted, &directBatches, "the same batches sent directly");
    const std::string out = rivoProcess.out();
    std::size_t incomplete = 0;
    for (std::size_t at = out.find("Rule Group apply incomplete"); at != std::string::npos;
         at = out.find("Rule Group apply incomplete", at + 1))
        ++incomplete;
    std::printf("groups applied incompletely: %zu\n", incomplete);
    rivoProcess.signal(SIGTERM);
    rivoProcess.wait();
    return views.errors == 0 && posted.errors == 0 && incomplete == 0 ? 0 : 1;
}
