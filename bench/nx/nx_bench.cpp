// Authenticated GETs to the Nx simulator through nxAPIRequest: N sequential, then N spread
// over several threads, then a few with a fresh pool per request for contrast. Reports
// requests per second and the TLS connections opened, counted by the Nx client and by the
// simulator. Usage: rivo_nx_bench [N=500] [threads=8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "nx/nx.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEndpoint = "rest/v2/servers/this/info?_with=id,version";

// curlConnects comes from the transport's counter and simConnections from the simulator's, both as
// differences over one run.
struct Run {
    int ok = 0;
    double seconds = 0;
    long curlConnects = 0;
    unsigned long long simConnections = 0;
};

// The rate counts only successful requests: 500 ok in 0.25 s gives 2000 req/s.
void report(const std::string& name, int requests, const Run& r) {
    std::printf("%-36s %6d requests  %5d ok  %9.1f req/s  new TLS connections: Nx client %ld, simulator %llu\n",
                name.c_str(), requests, r.ok, r.ok / r.seconds, r.curlConnects, r.simConnections);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    // Usage errors exit with 2, a simulator that does not answer with 1.
    if (n <= 0 || threads <= 0) {
        std::fprintf(stderr, "usage: %s [N] [threads]\n", argv[0]);
        return 2;
    }
    // Only warnings and above are logged, so routine log lines stay out of the report.
    rivo::log::setLevel(rivo::log::Level::Warn);

    rivo::testing::NxSim sim({.version = "6.2", .fixture = {}});
    rivo::testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                         {"Username", rivo::testing::NxSim::kAdminUser},
                                         {"Password", rivo::testing::NxSim::kAdminPassword},
                                         {"NxVersion", "6.2"}};
    rivo::nx::Transport transport;
    rivo::nx::NxApi api(settings, transport);
    if (api.getNxAPI(kEndpoint).status != 200) {  // logs in and warms the pool
        std::fprintf(stderr, "the simulator did not answer\n");
        return 1;
    }

    // Counters are read before and after the body, so the connections from the warm-up request are
    // not counted.
    auto measure = [&](auto&& body) {
        Run r;
        long curl0 = transport.connectionsOpened();
        auto sim0 = sim.connections();
        auto start = Clock::now();
        r.ok = body();
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.curlConnects = transport.connectionsOpened() - curl0;
        r.simConnections = sim.connections() - sim0;
        return r;
    };

    std::printf("Nx simulator on port %d, N=%d, %d threads\n", sim.port(), n, threads);
    Run sequential = measure([&] {
        int ok = 0;
        // The comparison adds 1 per status 200 and 0 otherwise.
        for (int i = 0; i < n; ++i) ok += api.getNxAPI(kEndpoint).status == 200;
        return ok;
    });
    report("sequential, shared pool", n, sequential);

    Run concurrent = measure([&] {
        std::atomic<int> ok{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                // Thread t takes requests t, t + threads, …; with n = 500 and 8 threads, threads 0
                // to 3 make 63 requests each and threads 4 to 7 make 62.
                for (int i = t; i < n; i += threads) ok += api.getNxAPI(kEndpoint).status == 200;
            });
        }
        for (auto& th : pool) th.join();
        return ok.load();
    });
    report("concurrent x" + std::to_string(threads) + ", shared pool", n, concurrent);

    // The per-request run is capped at 200 requests.
    const int fresh = std::min(n, 200);
    long freshCurl = 0;
    Run unpooled = measure([&] {
        int ok = 0;
        for (int i = 0; i < fresh; ++i) {
            // A new Transport and NxApi on each iteration, so nothing is shared between requests.
            rivo::nx::Transport own;
            rivo::nx::NxApi single(settings, own);
            ok += single.getNxAPI(kEndpoint).status == 200;
            // These connections are opened on each iteration's own transport, which the shared
            // counter read by measure() does not see; the sum replaces curlConnects afterwards.
            freshCurl += own.connectionsOpened();
        }
        return ok;
    });
    unpooled.curlConnects = freshCurl;
    report("sequential, fresh pool per request", fresh, unpooled);
    std::printf("(simulator counts include at most one control connection per run)\n");
    // The exit status is 0 only when every request of all three runs answered 200.
    return sequential.ok == n && concurrent.ok == n && unpooled.ok == fresh ? 0 : 1;
}
