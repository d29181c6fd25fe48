// nxsim: a simulator of the Nx Witness server API for tests, benchmarks and demos. See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "sim.h"
#include "tls.h"

namespace nxsim {
extern const char* const kDefaultFixture;
}

namespace {

namespace fs = std::filesystem;

// Worker threads for connections, started as needed up to a limit (a kept-alive connection holds its worker
// until it closes). Every accepted connection passes through enqueue(), which counts it. The pool outlives the
// server object so that a quick exit never waits for idle keep-alive connections.
class ConnectionPool {
public:
    // Threads are started with mutex_ held because spawnLocked updates threads_ and idle_, which
    // the workers also read and change under that mutex.
    ConnectionPool(size_t initial, size_t limit, std::atomic<uint64_t>& counter) : limit_(limit), counter_(counter) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < initial; ++i) spawnLocked();
    }
    // Every connection is counted in the shared counter as it arrives, before any worker takes it.
    // A thread is added only when queued jobs outnumber idle workers and fewer than limit_ threads
    // exist; at the limit the job waits in jobs_ until a worker finishes a connection. For
    // example, with 4 idle workers and a 5th queued job, one more thread starts.
    void enqueue(std::function<void()> fn) {
        ++counter_;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
            if (idle_ < jobs_.size() && threads_ < limit_) spawnLocked();
        }
        cv_.notify_one();
    }

private:
    // Workers loop forever and are detached, so none is ever joined; main leaves through _exit
    // instead of waiting for them.
    void spawnLocked() {
        ++threads_;
        ++idle_;  // counted as idle from now, so that a burst does not start more threads than it needs
        std::thread([this] {
            for (bool first = true;; first = false) {
                std::function<void()> fn;
                {
                    std::unique_lock lock(mutex_);
                    // The first pass was already counted as idle by spawnLocked; each later pass
                    // marks the worker idle again after its previous job returned.
                    if (!first) ++idle_;
                    cv_.wait(lock, [this] { return !jobs_.empty(); });
                    --idle_;
                    fn = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // The job runs outside the lock, so a long-lived kept-alive connection holds only
                // its own worker.
                fn();
            }
        }).detach();
    }

    const size_t limit_;
    std::atomic<uint64_t>& counter_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    size_t threads_ = 0;
    size_t idle_ = 0;
};

// Lets the HTTP server hand each accepted connection to the single shared pool. shutdown does
// nothing, so stopping the server never waits for workers still holding connections.
class PoolQueue : public httplib::TaskQueue {
public:
    explicit PoolQueue(ConnectionPool& pool) : pool_(pool) {}
    void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
    void shutdown() override {}

private:
    ConnectionPool& pool_;
};

// The HTTP library listens with a short backlog; bursts of parallel connects (a client pool warming up) would
// see dropped SYNs and one-second retries. Listening again on the bound socket raises the backlog.
void widenBacklog(int port) {
    // Descriptors 3 to 4095 are all probed, since the listening socket is not reached through the
    // server object. Closed descriptors and non-sockets fail getsockname and are skipped; only an
    // IPv4 socket bound to this port that is already listening gets listen again with a backlog of
    // 512.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
            ntohs(addr.sin_port) != port)
            continue;
        int accepting = 0;
        socklen_t optLen = sizeof accepting;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optLen) == 0 && accepting) ::listen(fd, 512);
    }
}

void usage() {
    std::cout
        << "usage: nxsim [--port N] [--version X] [--fixture FILE] [--storage-dir DIR]... [--keep-alive-seconds N]"
           " [--verbose]\n"
           "  --port N          port on 127.0.0.1 (0 picks a free one; default 0); printed on the first line\n"
           "  --version X       the Nx server version to simulate (default 6.2)\n"
           "  --fixture FILE    JSON fixture with the initial state (default: the built-in fixture)\n"
           "  --storage-dir DIR folder for the local storages (repeatable; default: a temporary folder)\n"
           "  --keep-alive-seconds N  how long an idle kept-alive connection stays open (default 30); the\n"
           "                    server then closes it, over TLS with a close alert first\n"
           "  --verbose         log every request to standard error\n";
}

}  // namespace

int main(int argc, char** argv) {
    nxsim::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument as the option's value; a missing value ends the process
        // with status 2.
        auto next = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "nxsim: " << name << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // Both "--port=8443" and "--port 8443" work: the key is everything before the first '=',
        // and the value is the rest of that argument or, without '=', the next argument. A flag
        // written as "--verbose=x" still matches its key, and the value is ignored.
        auto eq = a.find('=');
        std::string key = a.substr(0, eq);
        auto value = [&](const char* name) { return eq != std::string::npos ? a.substr(eq + 1) : next(name); };
        if (key == "--port") {
            try {
                // std::stoi throws on text that does not start with a number, which becomes exit
                // status 2; "12ab" is taken as 12.
                options.port = std::stoi(value("--port"));
            } catch (...) {
                std::cerr << "nxsim: --port needs a number\n";
                return 2;
            }
        } else if (key == "--version") {
            options.version = value("--version");
        } else if (key == "--fixture") {
            options.fixturePath = value("--fixture");
        } else if (key == "--storage-dir") {
            options.storageDirs.emplace_back(value("--storage-dir"));
        } else if (key == "--keep-alive-seconds") {
            try {
                options.keepAliveSeconds = std::stoi(value("--keep-alive-seconds"));
            } catch (...) {
                std::cerr << "nxsim: --keep-alive-seconds needs a number\n";
                return 2;
            }
        } else if (key == "--verbose" || key == "-v") {
            options.verbose = true;
        } else if (key == "--help" || key == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "nxsim: unknown argument " << a << "\n";
            usage();
            return 2;
        }
    }

    // The fixture text is read whole, in binary mode, and is only parsed later by Sim::load.
    std::string fixtureText = nxsim::kDefaultFixture;
    if (!options.fixturePath.empty()) {
        std::ifstream in(options.fixturePath, std::ios::binary);
        if (!in) {
            std::cerr << "nxsim: cannot read fixture " << options.fixturePath << "\n";
            return 1;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        fixtureText = ss.str();
    }

    std::string ownedTemp;
    // Only a folder created here is remembered in ownedTemp, so folders given with --storage-dir
    // are never deleted by cleanup.
    if (options.storageDirs.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "nxsim-storage-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::cerr << "nxsim: cannot create a temporary storage folder\n";
            return 1;
        }
        ownedTemp = tmpl;
        options.storageDirs.emplace_back(tmpl);
    }
    // Errors are ignored, so a folder that already exists is fine.
    for (const auto& d : options.storageDirs) {
        std::error_code ec;
        fs::create_directories(d, ec);
    }

    // Signals are taken by one thread; every other thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask is set before any thread starts, so every worker and server thread inherits it and
    // only the signal thread's sigwait receives SIGINT and SIGTERM. SIGPIPE is ignored so that
    // writing to a socket the client has closed gives an error instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto cleanup = [&] {
        if (!ownedTemp.empty()) {
            std::error_code ec;
            fs::remove_all(ownedTemp, ec);
        }
    };

    nxsim::Sim sim(options, fixtureText);
    if (auto err = sim.load(); !err.empty()) {
        std::cerr << "nxsim: " << err << "\n";
        cleanup();
        return 1;
    }

    nxsim::SelfSigned tls;
    if (!nxsim::makeSelfSigned(tls)) {
        std::cerr << "nxsim: cannot create the TLS certificate\n";
        cleanup();
        return 1;
    }
    httplib::SSLServer server(tls.cert, tls.key);
    if (!server.is_valid()) {
        std::cerr << "nxsim: cannot set up the TLS server\n";
        cleanup();
        return 1;
    }
    // Starts with 4 workers and grows to at most 256; the pool counts each connection in
    // sim.acceptedConnections.
    auto* pool = new ConnectionPool(4, 256, sim.acceptedConnections);  // NOLINT: lives until the process exits
    // Each task queue the server asks for forwards to this same pool.
    server.new_task_queue = [pool] { return new PoolQueue(*pool); };
    // A client may reuse one connection for up to 100000 requests; it is closed after the
    // configured idle time.
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(options.keepAliveSeconds);
    server.set_tcp_nodelay(true);  // answers on kept-alive connections go out at once
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
    // Request bodies are limited to 64 MiB.
    server.set_payload_max_length(64 * 1024 * 1024);

    int port = options.port;
    // With port 0 the system chooses a free port and bind_to_any_port returns it; a result of zero
    // or less means binding failed.
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            std::cerr << "nxsim: cannot bind to 127.0.0.1\n";
            cleanup();
            return 1;
        }
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        std::cerr << "nxsim: cannot bind to 127.0.0.1:" << port << "\n";
        cleanup();
        return 1;
    }
    // The simulator is given the port actually bound, which differs from options.port when 0 was
    // asked for.
    sim.attach(server, port);
    // Runs after binding, when the socket is already listening, and before connections are
    // accepted.
    widenBacklog(port);

    // The first SIGINT or SIGTERM stops the server, which makes listen_after_bind return on the
    // main thread.
    std::thread signalThread([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        server.stop();
    });
    signalThread.detach();

    // The port is the only thing on standard output and is flushed at once, so a parent reading
    // the pipe learns it before requests are served.
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::cerr << "nxsim: serving https://127.0.0.1:" << port << "/ as Nx " << options.version << " (server "
              << sim.serverId() << ")" << std::endl;

    server.listen_after_bind();
    // Runs after the server has stopped and before the temporary storage folder is removed.
    sim.stopWorkers();
    cleanup();
    std::cerr << "nxsim: stopped" << std::endl;
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips static destructors and returns without waiting for detached workers still
    // holding kept-alive connections, so the streams are flushed by hand just before it.
    _exit(0);
}
