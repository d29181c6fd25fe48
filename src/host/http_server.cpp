#include "host/http_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <exception>
#include <system_error>

#include "common/json_error.h"
#include "common/log.h"

namespace rivo::host {
namespace {

// Connections served at once. A kept-alive connection holds its worker while it waits for the
// next request, so a fixed handful of workers would leave new visitors waiting behind idle
// browsers; further connections queue.
constexpr std::size_t kMaxWorkers = 64;
// Workers kept when idle.
constexpr std::size_t kIdleWorkers = 2;
// Pending connections the kernel holds for the accept loop (the library asks for 5, which a
// burst of clients overflows into retries and failed reads).
constexpr int kListenBacklog = 128;
// Requests on one kept-alive connection before it is closed, and the wait for the next one.
constexpr std::size_t kKeepAliveRequests = 100;
constexpr time_t kKeepAliveSeconds = 5;

// The server's connection workers: a thread is started when a connection finds none idle, up
// to kMaxWorkers, and leaves after `idleExit` without work, so a quiet service holds only
// kIdleWorkers threads whatever its busiest hour was.
class WorkerQueue final : public httplib::TaskQueue {
public:
    explicit WorkerQueue(std::chrono::milliseconds idleExit) : state_(std::make_shared<State>()) {
        state_->idleExit = idleExit;
    }

    void enqueue(std::function<void()> fn) override {
        bool spawn = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->jobs.push_back(std::move(fn));
            if (state_->idle < state_->jobs.size() && state_->threads < kMaxWorkers) {
                ++state_->threads;
                ++state_->idle;  // idle until it takes a job, so a burst starts no more threads than it needs
                spawn = true;
            }
        }
        state_->work.notify_one();
        if (spawn) startWorker();
    }

    // Lets the workers finish the queued connections and waits until every one has left.
    void shutdown() override {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->work.notify_all();
        state_->gone.wait(lock, [this] { return state_->threads == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable work, gone;
        std::deque<std::function<void()>> jobs;
        std::size_t threads = 0, idle = 0;
        bool stopping = false;
        std::chrono::milliseconds idleExit{};
    };

    void startWorker() {
        try {
            std::thread([state = state_] { run(*state); }).detach();
        } catch (const std::system_error& e) {
            log::error("HTTP worker not started", {{"err", e.what()}});
            std::unique_lock lock(state_->mutex);
            --state_->threads;
            --state_->idle;
            if (state_->threads > 0) return;  // the running workers take the connection
            // Without any worker the connection would wait forever: serve it here.
            auto job = std::move(state_->jobs.front());
            state_->jobs.pop_front();
            lock.unlock();
            job();
        }
    }

    static void run(State& state) {
        std::unique_lock lock(state.mutex);
        for (;;) {
            if (state.jobs.empty()) {
                if (state.stopping) break;
                bool woke =
                    state.work.wait_for(lock, state.idleExit, [&] { return !state.jobs.empty() || state.stopping; });
                if (!woke && state.threads > kIdleWorkers) break;
                continue;
            }
            auto job = std::move(state.jobs.front());
            state.jobs.pop_front();
            --state.idle;
            lock.unlock();
            job();
            job = nullptr;  // what the connection held goes before the worker waits again
            lock.lock();
            ++state.idle;
        }
        --state.idle;
        --state.threads;
        state.gone.notify_all();
    }

    std::shared_ptr<State> state_;
};

}  // namespace

enum class ServeState { Idle, Listening, Failed, Done };

struct HttpServer::Shared {
    httplib::Server server;
    socket_t listening = INVALID_SOCKET;  // the socket being bound, then listening
    std::mutex mutex;
    std::condition_variable cv;
    ServeState state = ServeState::Idle;

    void set(ServeState s) {
        {
            std::lock_guard lock(mutex);
            state = s;
        }
        cv.notify_all();
    }
};

HttpServer::HttpServer(Handler handler, std::chrono::milliseconds idleWorkerExit)
    : shared_(std::make_shared<Shared>()) {
    // Plain address reuse only: a second process must not be able to share the port.
    shared_->server.set_socket_options([shared = shared_.get()](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        shared->listening = sock;
    });
    shared_->server.set_tcp_nodelay(true);
    shared_->server.new_task_queue = [idleWorkerExit] { return new WorkerQueue(idleWorkerExit); };
    shared_->server.set_keep_alive_max_count(kKeepAliveRequests);
    shared_->server.set_keep_alive_timeout(kKeepAliveSeconds);
    // Every request goes to the one handler, whatever its path or method. The handler is
    // registered per method rather than before routing, so that request bodies are read.
    httplib::Server::Handler serve = [handler = std::move(handler)](const httplib::Request& req,
                                                                    httplib::Response& res) {
        try {
            handler(req, res);
        } catch (const std::exception& e) {
            log::error("Request handler failed", {{"path", req.path}, {"err", exceptionText(e)}});
            res = httplib::Response();
            res.status = 500;
            res.set_content("Internal server error", "text/plain; charset=utf-8");
        }
    };
    const std::string anyPath = ".*";
    shared_->server.Get(anyPath, serve);
    shared_->server.Post(anyPath, serve);
    shared_->server.Put(anyPath, serve);
    shared_->server.Patch(anyPath, serve);
    shared_->server.Delete(anyPath, serve);
    shared_->server.Options(anyPath, serve);
}

HttpServer::~HttpServer() {
    if (thread_.joinable()) {
        shared_->server.stop();
        thread_.join();
    }
}

void HttpServer::start(const std::string& host, int port) {
    thread_ = std::thread([shared = shared_, host, port] {
        if (!shared->server.bind_to_port(host, port)) {
            log::error("HTTP server error",
                       {{"err", "listen tcp " + host + ":" + std::to_string(port) + ": " + std::strerror(errno)}});
            shared->set(ServeState::Failed);
            return;
        }
        // Listening again on a listening socket only changes its backlog.
        if (::listen(shared->listening, kListenBacklog) != 0)
            log::warn("HTTP server backlog unchanged", {{"err", std::strerror(errno)}});
        shared->set(ServeState::Listening);
        shared->server.listen_after_bind();
        shared->set(ServeState::Done);
    });
}

bool HttpServer::waitListening() {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [this] { return shared_->state != ServeState::Idle; });
    return shared_->state == ServeState::Listening || shared_->state == ServeState::Done;
}

Status HttpServer::shutdown(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return {};
    waitListening();
    // The serving thread marks itself listening just before the accept loop starts; a stop
    // request in between would be lost, so wait for the loop to run.
    for (int i = 0; i < 200 && !shared_->server.is_running(); ++i) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->state != ServeState::Listening) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    shared_->server.stop();
    // The serving thread returns once every running request has been answered.
    std::unique_lock lock(shared_->mutex);
    bool done = shared_->cv.wait_for(lock, limit, [this] { return shared_->state != ServeState::Listening; });
    lock.unlock();
    if (!done) {
        thread_.detach();  // it ends with the last request, or with the process
        return Error("context deadline exceeded");
    }
    thread_.join();
    return {};
}

}  // namespace rivo::host
