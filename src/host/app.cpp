#include "host/app.h"

#include <httplib.h>

#include "automation/profile_enable.h"
#include "automation/timer_repo.h"
#include "common/fatal.h"
#include "common/log.h"
#include "host/memory_stats.h"
#include "nx/server_hwid.h"
#include "storage/setting_keys.h"
#include "web/handlers.h"
#include "web/profile_pages.h"
#include "web/schedule_pages.h"
#include "web/timer_pages.h"

namespace rivo::host {

App::App(Paths paths, storage::Storage storage)
    : paths_(std::move(paths)),
      storage_(std::move(storage)),
      nx_(*storage_.settings, transport_),
      softTriggers_(*storage_.settings),
      recentActions_(*storage_.settings),
      templates_(web::Templates::embedded()) {
    nx_.setRuleMirror(storage_.db);
    nx_.setSoftTriggerHandlerEnsure(
        [this] { softTriggers_.EnsureHandler(nx_, settings().getSetting(storage::keys::kHardwareId)); });
    router_ = std::make_unique<web::Router>(web::WebDeps{
        .settings = *storage_.settings,
        .nx = nx_,
        .login = [this](std::string_view user,
                        std::string_view password) { return nx_.api().refreshBearerToken(user, password); },
        .nxServerUrl = [this] { return nx_.api().getNxServerURL(); },
        .backupDir = paths_.backupDir,
        .templates = templates_,
    });
    schedules_ = std::make_unique<automation::ScheduleService>(
        automation::ScheduleDeps{
            .db = *storage_.db,
            .nx = nx_,
            .settings = *storage_.settings,
            .recentActions = recentActions_,
            .timerNames =
                [this] {
                    std::vector<std::string> names;
                    for (const auto& t : automation::getTimers(*database())) names.push_back(t.TimerId);
                    return names;
                },
            .timerExists =
                [this](std::string_view id) { return !automation::getTimer(*database(), id).TimerId.empty(); },
            .enableTimerWithContext = [this](std::string_view id,
                                             std::string_view context) { startTimer(id, context); },
        },
        tasks_);
    installHandlers();
}

App::~App() = default;

std::shared_ptr<storage::Database> App::database() const {
    auto db = storage_.db->get();
    if (!db) fatal("database is not open");
    return db;
}

automation::ProfileDeps App::profileDeps(storage::Database& db) { return automation::ProfileDeps{db, nx_}; }

automation::TimerDeps App::timerDeps(storage::Database& db) { return automation::TimerDeps{db, nx_}; }

automation::TimerRuntimeDeps App::timerRuntimeDeps(storage::Database& db) {
    return automation::TimerRuntimeDeps{db, nx_, timerRuntime_, recentActions_};
}

void App::startTimer(std::string_view timerId, std::string_view context) {
    auto db = database();
    auto deps = timerRuntimeDeps(*db);
    automation::enableTimerWithContext(deps, timerId, context);
}

void App::startScheduler() {
    schedules_->startScheduler();
    automation::startTimerTicks(tasks_, shutdown_,
                                {.tick =
                                     [this] {
                                         auto db = database();
                                         auto deps = timerRuntimeDeps(*db);
                                         automation::tickTimers(deps);
                                     },
                                 .onShutdown = [this] { schedules_->stopScheduler(); }});
}

void App::installHandlers() {
    web::Router& router = *router_;
    router.setHandler("handleProfilesGet", [this](web::RequestContext& c) {
        auto db = database();
        automation::ProfileDeps profiles = profileDeps(*db);
        web::ProfilePageDeps deps{profiles, settings()};
        web::handleProfilesGet(deps, *templates_, c);
    });
    router.setHandler("handleProfilesPost", [this](web::RequestContext& c) {
        auto db = database();
        automation::ProfileDeps profiles = profileDeps(*db);
        web::ProfilePageDeps deps{profiles, settings()};
        web::handleProfilesPost(deps, *templates_, c);
    });

    auto timerPage = [this](void (*page)(web::TimerPageDeps&, const web::Templates&, web::RequestContext&)) {
        return [this, page](web::RequestContext& c) {
            auto db = database();
            automation::TimerDeps timers = timerDeps(*db);
            web::TimerPageDeps deps{timers, timerRuntime_, recentActions_};
            page(deps, *templates_, c);
        };
    };
    router.setHandler("handleTimersGet", timerPage(web::handleTimersGet));
    router.setHandler("handleTimersPost", timerPage(web::handleTimersPost));
    router.setHandler("handleTimerStatusGet", timerPage(web::handleTimerStatusGet));
    auto schedulePage = [this](void (*page)(web::SchedulePageDeps&, const web::Templates&, web::RequestContext&)) {
        return [this, page](web::RequestContext& c) {
            web::SchedulePageDeps deps{*schedules_};
            page(deps, *templates_, c);
        };
    };
    router.setHandler("handleScheduleGet", schedulePage(web::handleScheduleGet));
    router.setHandler("handleSchedulePost", schedulePage(web::handleSchedulePost));
    router.setHandler("handleScheduleStatusGet", schedulePage(web::handleScheduleStatusGet));

    web::ApiActions api;
    api.thumbnail = [this](std::string_view id) { return nx_.Thumbnail(id); };
    api.applyRuleGroup = [this](std::string_view id) { automation::enableProfile(*database(), nx_, id); };
    api.createRuleGroupTrigger = [this](std::string_view id) {
        if (Status st = softTriggers_.Create(nx_, id, {}, "eventRules"); !st)
            log::error("Creating Soft Trigger", {{"err", st.error()}});
    };
    api.createTimerTrigger = [this](std::string_view id) {
        if (Status st = softTriggers_.Create(nx_, id, {}, "timers"); !st)
            log::error("Creating timer Soft Trigger", {{"err", st.error()}});
    };
    api.startTimer = [this](std::string_view id, std::string_view context) { startTimer(id, context); };
    api.queueTimerEvent = [this](const automation::timerRule& t) { automation::addTimerEvent(timerRuntime_, t); };
    api.applySchedule = [this](std::string_view id) {
        if (schedules_->getSchedule(id).ScheduleId.empty()) return;
        log::info("Manually executing schedule", {{"scheduleId", id}});
        schedules_->applyScheduleNow(id);
    };
    router.setHandler("handleAPIV1Get",
                      [api](web::RequestContext& c) { web::handleAPIV1Get(api, c.response, c.request); });
    router.setHandler("handleAPIV1Post",
                      [api](web::RequestContext& c) { web::handleAPIV1Post(api, c.response, c.request); });
}

void App::refreshServerIdentity() { nx::refreshServerIdentity(nx_, settings()); }

void App::setLogLevel() { log::setLevel(log::levelFromSetting(settings().getSetting(storage::keys::kDebug))); }

void App::requestHandler(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/memory-stats") {
        memoryStatsHandler(req, res);
        return;
    }
    web::WebRequest request = web::makeRequest(req.method, req.target);
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    request.cookieHeader = req.get_header_value("Cookie");
    request.contentType = req.get_header_value("Content-Type");
    request.body = req.body;
    request.remoteAddr = req.remote_addr;
    request.localPort = req.local_port;
    web::WebResponse answer = router_->handle(request);
    res.status = answer.status;
    for (auto& [name, value] : answer.headers) res.headers.emplace(std::move(name), std::move(value));
    if (!answer.contentType.empty()) res.set_header("Content-Type", answer.contentType);
    res.body = std::move(answer.body);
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
