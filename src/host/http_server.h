#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace rivo::host {

// The program's web server: one handler for every path and method, on a thread of its own.
// Connections are served by workers started as they are needed (up to 64 at once, further
// connections queue); a worker idle for `idleWorkerExit` leaves unless it is one of the last two.
class HttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit HttpServer(Handler handler, std::chrono::milliseconds idleWorkerExit = std::chrono::seconds(30));
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts serving on `host`:`port` on a thread of its own. When serving cannot start or
    // ends with an error, that thread logs Error "HTTP server error" and ends; the caller
    // is not stopped on that account.
    void start(const std::string& host, int port);
    // Blocks until the server accepts connections or has given up; true when listening.
    bool waitListening();

    // Stops accepting connections and waits up to `limit` for running requests to end.
    // Error "context deadline exceeded" when they outlast it: they then go on running on the
    // serving thread, so what the handler uses must outlive them (in practice: the process
    // ends without destroying it).
    [[nodiscard]] Status shutdown(std::chrono::milliseconds limit);

private:
    // Shared with the serving thread, which may outlive this object when requests outlast
    // the shutdown limit.
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace rivo::host
