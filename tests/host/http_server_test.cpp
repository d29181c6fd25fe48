#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it has fallen to `limit` or below, or after five seconds; a thread
// that has finished its work takes a moment to be gone.
std::size_t threadCountSettledTo(std::size_t limit) {
    std::size_t n = threadCount();
    for (int i = 0; i < 100 && n > limit; ++i) {
        std::this_thread::sleep_for(50ms);
        n = threadCount();
    }
    return n;
}

// A burst of fresh connections, each held in the handler until all of them are in, is served
// side by side; once it is over, the workers it started leave again.
TEST(HttpServer, ServesABurstSideBySideAndReleasesItsWorkers) {
    constexpr int kVisitors = 40;
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    auto server = std::make_unique<HttpServer>(
        [&](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex);
            ++inside;
            cv.notify_all();
            bool all = cv.wait_for(lock, 10s, [&] { return inside >= kVisitors; });
            res.set_content(all ? "together" : "alone", "text/plain");
        },
        200ms);
    const int port = testing::freePort();
    const std::size_t before = threadCount();
    server->start("127.0.0.1", port);
    ASSERT_TRUE(server->waitListening());

    std::atomic<int> together{0};
    std::vector<std::thread> visitors;
    for (int i = 0; i < kVisitors; ++i) {
        visitors.emplace_back([&] {
            httplib::Client http("127.0.0.1", port);
            http.set_read_timeout(20, 0);
            if (auto res = http.Get("/"); res && res->status == 200 && res->body == "together") ++together;
        });
    }
    for (auto& v : visitors) v.join();
    EXPECT_EQ(together, kVisitors);

    // The serving thread and the two idle workers stay.
    EXPECT_LE(threadCountSettledTo(before + 3), before + 3);
    EXPECT_TRUE(server->shutdown(5s));
    EXPECT_EQ(threadCountSettledTo(before), before);
}

}  // namespace
}  // namespace rivo::host
