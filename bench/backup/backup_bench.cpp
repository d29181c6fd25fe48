// Backups and a restore while the program serves: the real App in this process against the
// simulator at 6.4, with client threads that view pages and post the Nx callback (a rule group
// of four rules applied in one batch). After a warm-up the same load runs alone and beside ten
// backups and the restore of one of them, in turns; each run beside the maintenance is reported
// as a ratio against the mean of the runs alone before and after it. Every request must succeed
// and every backup must pass the integrity check.
// Usage: rivo_backup_bench [MB=16] [threads=4] [seconds alone=3] [rounds=3]
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../bench_util.h"
#include "automation/profile_store.h"
#include "common/clock.h"
#include "common/log.h"
#include "host/app.h"
#include "nx/event_rules.h"
#include "storage/backup.h"
#include "storage/db.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rivo::bench::Clock;
using rivo::bench::millisSince;

// Prints the reason to stderr and ends the process with status 1. Hammer threads still running are
// not joined first.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "backup bench: %s\n", what.c_str());
    std::exit(1);
}

// A request as the HTTP server hands it to the App, from a program on this host.
httplib::Response send(rivo::host::App& app, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& cookie = "",
                       const std::string& contentType = "") {
    httplib::Request req;
    req.method = method;
    req.target = target;
    // The path is the target cut at its first '?'. For example, "/api/v1/?callback" has the path
    // "/api/v1/".
    req.path = target.substr(0, target.find('?'));
    req.body = body;
    req.remote_addr = "127.0.0.1";
    req.local_port = 8123;
    req.headers.emplace("Host", "127.0.0.1:8123");
    if (!cookie.empty()) req.headers.emplace("Cookie", cookie);
    if (!contentType.empty()) req.headers.emplace("Content-Type", contentType);
    httplib::Response res;
    // The App's handler fills res synchronously, so the response is complete when send returns.
    app.requestHandler(req, res);
    return res;
}

// The first answer of "PRAGMA integrity_check" on a file, through a read-only connection.
std::string integrityOf(const fs::path& path) {
    sqlite3* conn = nullptr;
    std::string verdict = "cannot open";
    // A file that cannot be opened read-only leaves the verdict "cannot open".
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // Only the first row is read. When the file is sound, integrity_check answers with the
        // single row "ok"; otherwise the first problem or the error message becomes the verdict.
        if (sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        else
            verdict = sqlite3_errmsg(conn);
        // sqlite3_finalize and sqlite3_close both accept a null handle, so they run whichever step
        // failed.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(conn);
    return verdict;
}

// Client threads sending a mix of page views and Nx callbacks until stopped.
class Hammer {
public:
    // The threads start sending as soon as the constructor runs; timing starts only after
    // construction.
    Hammer(rivo::host::App& app, std::string cookie, int threads) : app_(app), cookie_(std::move(cookie)) {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { run(t); });
    }
    // Joining in the destructor keeps a Hammer from leaving running threads behind. stop() skips
    // threads already joined, so calling it twice does no harm.
    ~Hammer() { stop(); }

    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    long served() const { return served_; }
    long failed() const { return failed_; }
    double slowestMs() const {
        std::lock_guard lock(mutex_);
        return slowestMs_;
    }

private:
    void run(int t) {
        // Each thread starts its cycle at its own index, so with 4 threads all four requests are
        // in flight from the start. Thread 2, for example, sends schedule, callback, profiles,
        // timers, and so on until stop_ is set.
        for (long i = t; !stop_; ++i) {
            const auto start = Clock::now();
            httplib::Response res;
            switch (i % 4) {
                case 0: res = send(app_, "GET", "/profiles.html", "", cookie_); break;
                case 1: res = send(app_, "GET", "/timers.html", "", cookie_); break;
                case 2: res = send(app_, "GET", "/schedule.html", "", cookie_); break;
                default:
                    // The callback carries no cookie, so it is served as the Nx server's call
                    // rather than as a logged-in user's.
                    res = send(app_, "POST", "/api/v1/?callback", R"({"module":"eventRules","name_action":"Bench"})",
                               "", "application/json");
            }
            const double ms = millisSince(start);
            // One lock guards the slowest time. Counting under it as well keeps served, failed and
            // slowest consistent with each other.
            std::lock_guard lock(mutex_);
            slowestMs_ = std::max(slowestMs_, ms);
            if (res.status == 200) {
                served_++;
            } else if (failed_++ == 0) {
                std::fprintf(stderr, "first failed request: case %ld answered %d\n", i % 4, res.status);
            }
        }
    }

    rivo::host::App& app_;
    std::string cookie_;
    std::atomic<bool> stop_{false};
    std::atomic<long> served_{0}, failed_{0};
    mutable std::mutex mutex_;
    double slowestMs_ = 0;
    std::vector<std::thread> threads_;
};

struct Rate {
    long served = 0, failed = 0;
    double ms = 0;
    double slowestMs = 0;
    // Requests per second over the measured wall time. For example, 6,000 served in 3,000 ms gives
    // 2,000 per second.
    double perSecond() const { return served * 1000.0 / ms; }
};

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 16;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int aloneSeconds = argc > 3 ? std::atoi(argv[3]) : 3;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    // A size of 0 is allowed and adds no bulk data; threads, seconds and rounds must be at least
    // 1.
    if (megabytes < 0 || threads <= 0 || aloneSeconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [MB] [threads] [seconds alone] [rounds]\n", argv[0]);
        return 2;
    }
    rivo::log::setLevel(rivo::log::Level::Error);
    rivo::testing::NxSim sim({.version = "6.4", .fixture = {}});
    rivo::testing::TempDir dir;
    const rivo::host::Paths paths = rivo::host::pathsFor(dir / "rivo");
    if (!rivo::host::createFolders(paths)) fail("folders");
    // The config points the App at the simulator's port with its admin account, so the App logs in
    // to the simulator like any Nx server.
    rivo::testing::writeFile(paths.configFile, "{\"NxPort\": \"" + std::to_string(sim.port()) + "\", \"Username\": \"" +
                                                   rivo::testing::NxSim::kAdminUser + "\", \"Password\": \"" +
                                                   rivo::testing::NxSim::kAdminPassword + "\"}");
    auto storage = rivo::storage::initSQLite({paths.dbFile, paths.configFile});
    if (!storage) fail(storage.error().message());
    rivo::host::App app(paths, std::move(*storage));
    app.setLogLevel();
    // Set again after app.setLogLevel, so that only errors are logged during the runs whatever
    // level the App chose.
    rivo::log::setLevel(rivo::log::Level::Error);
    app.refreshServerIdentity();

    // A rule group of four rules at the server, applied by every callback.
    rivo::automation::Profile group{"Bench", "Bench", 1, {}};
    for (int i = 0; i < 4; ++i) {
        auto rule = std::make_shared<rivo::nx::ModernEventRule>();
        rule->ID = rivo::bench::ruleId("b0000000", i);
        rule->Comment = "backup bench rule " + std::to_string(i);
        rule->Event.Type = "generic";
        rule->Action.Type = "desktopNotification";
        // The rules are created at the simulator through the App's own client, then recorded as
        // members of the group.
        if (!app.nx().CreateEventRule({rule, nullptr})) fail("could not create rule " + std::to_string(i));
        rivo::nx::EventRulesJson member;
        member.ID = rule->ID;
        member.RivoActivated = true;
        // RivoEnabled alternates from rule to rule, while every member is RivoActivated.
        member.RivoEnabled = i % 2 == 0;
        group.Rules.push_back(member);
    }
    // The mirror must hold the new rules before the group that names them is saved and applied.
    if (!app.nx().RefreshRules()) fail("the rule mirror could not be filled");
    auto db = app.db().current();
    rivo::automation::saveProfile(*db, group);
    // Each pass inserts 1,000 rows of hex(randomblob(500)), that is 1,000 characters each, about 1
    // MB of text. So MB = 16 adds about 16 MB.
    for (int done = 0; done < megabytes; ++done) {
        auto st = db->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO lists (listName, value) SELECT 'bulk', hex(randomblob(500)) FROM n");
        if (!st) fail(st.error().message());
    }

    auto login = send(app, "POST", "/login.html",
                      std::string("username=") + rivo::testing::NxSim::kAdminUser +
                          "&password=" + rivo::testing::NxSim::kAdminPassword,
                      "", "application/x-www-form-urlencoded");
    // Without a Set-Cookie header the login counts as refused.
    const std::string setCookie = login.get_header_value("Set-Cookie");
    if (setCookie.empty()) fail("login refused: status " + std::to_string(login.status));
    // Only "name=value" before the first ';' is sent back, as a browser would send it.
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    for (const char* page : {"/profiles.html", "/timers.html", "/schedule.html"}) {
        auto res = send(app, "GET", page, "", cookie);
        // A page that answers 200 but shows no logout link means the session was not accepted.
        if (res.status != 200 || res.body.find("/login.html?logout") == std::string::npos)
            fail(std::string("view of ") + page + " failed or not logged in");
    }
    // One callback before any timing proves the group can be applied at all.
    if (send(app, "POST", "/api/v1/?callback", R"({"module":"eventRules","name_action":"Bench"})", "",
             "application/json")
            .status != 200)
        fail("the callback failed");

    auto alone = [&] {
        Hammer hammer(app, cookie, threads);
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(aloneSeconds));
        // Stopping before reading the clock makes the elapsed time include waiting for the last
        // requests in flight.
        hammer.stop();
        return Rate{hammer.served(), hammer.failed(), millisSince(start), hammer.slowestMs()};
    };
    // Ten backups, one second apart by the clock so that each keeps its own name, then the
    // restore of the third of them, beside the load.
    rivo::ManualClock clock(std::chrono::system_clock::now());
    std::vector<double> backupMs, restoreMs;
    // The backups run one after another in this thread while the hammer's threads keep sending
    // requests; the measured time ends only after the restore.
    auto beside = [&] {
        Hammer hammer(app, cookie, threads);
        auto start = Clock::now();
        std::vector<std::string> made;
        for (int i = 0; i < 10; ++i) {
            // Each advance moves the clock on by one second before a backup, so that each backup
            // gets its own name.
            clock.advance(std::chrono::seconds(1));
            auto one = Clock::now();
            if (auto st = rivo::storage::backupDatabase(app.db(), paths.backupDir, clock); !st)
                fail(st.error().message());
            backupMs.push_back(millisSince(one));
            auto listed = rivo::storage::getBackupFiles(paths.backupDir);
            if (!listed || listed->empty()) fail("the backup is not listed");
            // The first name listed is kept as this backup's name, for the restore below.
            made.push_back(listed->front());
        }
        clock.advance(std::chrono::seconds(1));
        auto one = Clock::now();
        // made[2] is the third of the ten backups made in this call.
        if (auto st = rivo::storage::restoreDatabase(app.db(), paths.backupDir, made[2], clock); !st)
            fail(st.error().message());
        restoreMs.push_back(millisSince(one));
        hammer.stop();
        return Rate{hammer.served(), hammer.failed(), millisSince(start), hammer.slowestMs()};
    };

    std::printf(
        "database %.1f MB, %d client threads; each runs /profiles.html, /timers.html, /schedule.html and the "
        "Nx callback in turn\n",
        static_cast<double>(fs::file_size(paths.dbFile)) / (1 << 20), threads);
    (void)alone();  // warms the pools, the caches and the simulator's sessions
    long served = 0, failed = 0;
    auto note = [&](const char* what, const Rate& r) {
        served += r.served;
        failed += r.failed;
        std::printf("  %-34s %6ld requests in %6.0f ms, %6.1f requests/s, slowest request %5.0f ms\n", what, r.served,
                    r.ms, r.perSecond(), r.slowestMs);
    };
    // Each round's ratio needs an alone run on each side. This one serves as the first "before";
    // each round's following alone run becomes the next round's "before".
    Rate previous = alone();
    note("alone", previous);
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const Rate during = beside();
        note("beside 10 backups and a restore", during);
        const Rate next = alone();
        note("alone", next);
        // The run beside maintenance is compared with the mean of the alone runs around it. For
        // example, 1,700 requests/s beside, against 2,000 before and 1,800 after, gives 1,700 /
        // 1,900 = 0.89.
        ratios.push_back(during.perSecond() / ((previous.perSecond() + next.perSecond()) / 2));
        previous = next;
    }
    std::printf("throughput beside backups and restore / alone (the runs around it):");
    for (double r : ratios) std::printf(" %.2f", r);
    std::sort(ratios.begin(), ratios.end());
    // After sorting, index size / 2 is the middle value for an odd count and the upper of the two
    // middle values for an even count.
    std::printf("; median %.2f\n", ratios[ratios.size() / 2]);
    std::printf("requests served %ld, requests failed %ld\n", served, failed);

    bool sound = true;
    auto listed = rivo::storage::getBackupFiles(paths.backupDir);
    if (!listed) fail(listed.error().message());
    int bad = 0;
    for (const std::string& name : *listed) {
        // Every file in the backup folder is checked, including those the restore added.
        const std::string verdict = integrityOf(paths.backupDir / name);
        if (verdict != "ok") {
            sound = false;
            // Only the first five failing files are printed, but every failure clears sound.
            if (bad++ < 5) std::printf("  %s: integrity_check %s\n", name.c_str(), verdict.c_str());
        }
    }
    // The size printed is that of the first listed file.
    std::printf("backups %zu (%d backups and %d safety copies), each %.1f MB: %s\n", listed->size(), 10 * rounds,
                rounds, static_cast<double>(fs::file_size(paths.backupDir / listed->front())) / (1 << 20),
                sound ? "every one passes integrity_check" : "SOME FAIL integrity_check");
    std::sort(backupMs.begin(), backupMs.end());
    std::sort(restoreMs.begin(), restoreMs.end());
    // Medians by index after sorting, as for the ratios. With one restore per round, the restore
    // median comes from just rounds values, 3 by default.
    std::printf("backup median %.0f ms (slowest %.0f ms); restore median %.0f ms (with its checks and safety copy)\n",
                backupMs[backupMs.size() / 2], backupMs.back(), restoreMs[restoreMs.size() / 2]);
    // Status 0 needs every request served, every backup sound and exactly 11 files per round: 10
    // backups plus the safety copy the restore makes.
    return failed == 0 && sound && listed->size() == static_cast<std::size_t>(11 * rounds) ? 0 : 1;
}
