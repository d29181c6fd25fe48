#include "host/app.h"

#include <httplib.h>

#include "common/log.h"
#include "host/memory_stats.h"
#include "nx/server_hwid.h"

namespace rivo::host {

App::App(Paths paths, storage::Storage storage)
    : paths_(std::move(paths)), storage_(std::move(storage)), nx_(*storage_.settings, transport_) {}

App::~App() = default;

int App::maxRecentActions() const {
    std::lock_guard lock(mutex_);
    return maxRecentActions_;
}

void App::setMaxRecentActions(int n) {
    {
        std::lock_guard lock(mutex_);
        maxRecentActions_ = n;
    }
    storage::setMaxRecentActions(settings(), n);
}

void App::refreshServerIdentity() { nx::refreshServerIdentity(nx_, settings()); }

void App::setLogLevel() { log::setLevel(log::levelFromSetting(settings().getSetting("debug"))); }

void App::requestHandler(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/memory-stats") {
        memoryStatsHandler(req, res);
        return;
    }
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void memoryStatsHandler(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") {
        res.status = 405;
        res.set_content("Method not allowed", "text/plain; charset=utf-8");
        return;
    }
    res.status = 200;
    res.set_content(memoryStatsJson(collectMemoryStats()), "application/json");
}

}  // namespace rivo::host
