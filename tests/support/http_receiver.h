#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace rivo::testing {

// A plain HTTP server on 127.0.0.1 and a free port that records every POST it receives: the
// far end of the Nx server's HTTP actions, such as the program's callback endpoint.
class HttpReceiver {
public:
    struct Hit {
        std::string target;
        std::string body;
        std::string authorization;
    };

    HttpReceiver() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                hits_.push_back({req.target, req.body, req.get_header_value("Authorization")});
            }
            cv_.notify_all();
            res.status = 200;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HttpReceiver() {
        server_.stop();
        thread_.join();
    }
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    int port() const { return port_; }

    // Waits (at most 10 s) until `count` requests arrived; returns all that arrived.
    std::vector<Hit> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hits_.size() >= count; });
        return hits_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return hits_.size();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Hit> hits_;
};

}  // namespace rivo::testing
