#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace rivo::testing {

// The program's callback endpoint as the Nx server sees it: plain HTTP on 127.0.0.1 and a
// free port, recording every POST.
class CallbackReceiver {
public:
    struct Hit {
        std::string target;
        std::string body;
    };

    CallbackReceiver() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                hits_.push_back({req.target, req.body});
            }
            cv_.notify_all();
            res.status = 200;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~CallbackReceiver() {
        server_.stop();
        thread_.join();
    }
    CallbackReceiver(const CallbackReceiver&) = delete;
    CallbackReceiver& operator=(const CallbackReceiver&) = delete;

    int port() const { return port_; }

    // Waits (at most 10 s) until `count` requests arrived; returns all that arrived.
    std::vector<Hit> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hits_.size() >= count; });
        return hits_;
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
