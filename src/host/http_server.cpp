#include "host/http_server.h"

#include <httplib.h>

#include <cstring>
#include <exception>

#include "common/json_error.h"
#include "common/log.h"

namespace rivo::host {

enum class ServeState { Idle, Listening, Failed, Done };

struct HttpServer::Shared {
    httplib::Server server;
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

HttpServer::HttpServer(Handler handler) : shared_(std::make_shared<Shared>()) {
    // Plain address reuse only: a second process must not be able to share the port.
    shared_->server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    shared_->server.set_tcp_nodelay(true);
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
