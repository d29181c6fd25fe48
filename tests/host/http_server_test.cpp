#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/http_server.h"
#include "support/process.h"

namespace rivo::host {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, ARequestOutlastingTheShutdownLimitOutlivesTheServerObject) {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    auto server = std::make_unique<HttpServer>([&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        res.set_content("late", "text/plain");
    });
    const int port = testing::freePort();
    server->start("127.0.0.1", port);
    ASSERT_TRUE(server->waitListening());

    std::optional<int> answered;
    std::thread visitor([&] {
        httplib::Client http("127.0.0.1", port);
        if (auto res = http.Get("/slow")) answered = res->status;
    });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    auto st = server->shutdown(100ms);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
    // The object goes while its request still runs; the request then ends on the serving
    // thread, which keeps what it uses (ASan watches).
    server.reset();
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    cv.notify_all();
    visitor.join();
    EXPECT_EQ(answered, 200);
}

}  // namespace
}  // namespace rivo::host
