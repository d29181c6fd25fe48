// The real executable, started in a temporary folder of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "automation/schedule_store.h"
#include "storage/database.h"
#include "support/nxsim.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "timelapse/timelapse_archive_repo.h"
#include "timelapse/timelapse_export.h"
#include "timelapse/timelapse_export_repo.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::testing {
namespace {

// Every call to start launches a fresh process from the same copied executable in the same folder.
// A later start therefore finds the config and database that an earlier run left behind, which the
// restart tests rely on.
struct Instance {
    TempDir dir;
    // Members are initialised in declaration order, so `dir` already exists when this initialiser
    // copies the executable into it. Moving `exe` above `dir` would hand installCopy a folder that
    // has not been made yet.
    std::filesystem::path exe = installCopy(RIVO_BINARY_PATH, dir.path());

    // The config is written in the body, after both members are set up. Tests that check the
    // defaults pass "{}".
    explicit Instance(const std::string& configJson) { writeFile(dir / "etc/config.json", configJson); }
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args = {}) {
        return std::make_unique<ChildProcess>(exe, args, dir.path());
    }
};

// Both ports are written as JSON strings because the program rejects a bare number (see
// BadStartUpInputEndsWithItsMessage). For example, config(8080) gives {"Port": "8080", "NxPort":
// "<another free port>", "debug": "false"}.
std::string config(int port, const std::string& debug = "false") {
    // The Nx port points at a port nobody listens on, so Nx requests fail at once.
    return "{\"Port\": \"" + std::to_string(port) + "\", \"NxPort\": \"" + std::to_string(freePort()) +
           "\", \"debug\": \"" + debug + "\"}";
}

// The positions of `lines` in `text`, which must appear in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    // `at` is the end of the previous match, and each search starts there, so every line must come
    // after the one before it. For example, in "a b a" the lines {"b", "a"} pass: b is found at 2,
    // so at becomes 3, and a is found at 4. The lines {"a", "b", "b"} fail on the third.
    size_t at = 0;
    for (const auto& l : lines) {
        size_t found = text.find(l, at);
        // A failed ASSERT inside this void helper returns only from the helper, not from the test.
        // The message prints the whole text so the real order can be seen.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << text;
        at = found + l.size();
    }
}

// One instance is started, checked through its folders and the memory-stats endpoint, then used to
// make a second instance fail on the same port. The first is then stopped with SIGINT.
TEST(Process, ServesRefusesASecondInstanceAndShutsDownInOrder) {
    int port = freePort();
    Instance first(config(port));
    auto proc = first.start();
    ASSERT_TRUE(proc->waitForServing(port)) << proc->out() << proc->err();
    EXPECT_NE(proc->out().find("address=http://127.0.0.1:" + std::to_string(port)), std::string::npos);
    for (const char* dir : {"etc", "var", "var/backup"}) EXPECT_TRUE(std::filesystem::is_directory(first.dir / dir));
    // The database file exists as soon as the program serves, before any request touches it.
    EXPECT_TRUE(std::filesystem::exists(first.dir / "var/vavozaz.db"));

    httplib::Client http("127.0.0.1", port);
    auto stats = http.Get("/memory-stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->status, 200);
    EXPECT_EQ(stats->get_header_value("Content-Type"), "application/json");
    ASSERT_FALSE(stats->body.empty());
    // The body must end with a newline; checking for emptiness first keeps back() defined.
    EXPECT_EQ(stats->body.back(), '\n');
    // ordered_json keeps the fields in the order they were sent, so begin().key() checks that
    // "alloc" is the first field and not just present.
    auto json = nlohmann::ordered_json::parse(stats->body);
    EXPECT_EQ(json.begin().key(), "alloc");
    // The exact field count and array lengths pin the shape of the reply, so adding or dropping a
    // field fails here.
    EXPECT_EQ(json.size(), 35u);
    EXPECT_EQ(json["pauseNs"].size(), 256u);
    EXPECT_EQ(json["pauseEnd"].size(), 256u);
    EXPECT_EQ(json["memoryLimit"], 52428800u);
    EXPECT_GE(json["numGoroutine"].get<int>(), 1);
    auto again = http.Get("/memory-stats");
    ASSERT_TRUE(again);
    // Two replies in a row must report the same gcPercent.
    EXPECT_EQ(nlohmann::json::parse(again->body)["gcPercent"], json["gcPercent"]);
    auto post = http.Post("/memory-stats", "", "text/plain");
    ASSERT_TRUE(post);
    // Only GET is served here; a POST gets 405 with a plain-text body.
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->body, "Method not allowed");

    // The second instance has its own folder and database, so the port is the only thing the two
    // share. It must exit with status 1 and log which port was taken.
    Instance second(config(port));
    auto other = second.start();
    EXPECT_EQ(other->wait(), 1);
    EXPECT_NE(other->out().find("msg=\"Configured port is not available - application will not start\" port=" +
                                std::to_string(port)),
              std::string::npos)
        << other->out();

    // SIGINT must lead to exit status 0 and the shutdown messages below, in this order.
    proc->signal(SIGINT);
    EXPECT_EQ(proc->wait(), 0);
    expectInOrder(proc->out(), {
                                   "msg=\"Received shutdown signal\" signal=interrupt",
                                   "msg=\"Starting graceful shutdown...\"",
                                   "msg=\"Shutting down HTTP server...\"",
                                   "msg=\"HTTP server shutdown completed\"",
                                   "msg=\"Waiting for goroutines to finish...\"",
                                   "msg=\"Closing database connection...\"",
                                   "msg=\"Database connection closed\"",
                                   "msg=\"Graceful shutdown completed\"",
                               });
}

TEST(Process, DebugListensOnAllInterfacesAndStopsOnTerminate) {
    int port = freePort();
    Instance inst(config(port, "true"));
    auto proc = inst.start({"--port", "1"});  // the port option does not change where it serves
    ASSERT_TRUE(proc->waitForServing(port)) << proc->out() << proc->err();
    EXPECT_NE(proc->out().find("address=http://0.0.0.0:" + std::to_string(port)), std::string::npos);
    proc->signal(SIGTERM);
    EXPECT_EQ(proc->wait(), 0);
    // SIGTERM is logged by its name "terminated", while SIGINT above is logged as "interrupt".
    EXPECT_NE(proc->out().find("signal=terminated"), std::string::npos);
}

TEST(Process, ARequestOutlastingTheShutdownLimitIsAbandonedAndTheProcessEndsWithStatusZero) {
    NxSim sim;
    const int port = freePort();
    // Real credentials and the simulator's port let the login page reach the Nx side, so the
    // injected delays can hold the request there.
    Instance inst("{\"Port\": \"" + std::to_string(port) + "\", \"NxPort\": \"" + std::to_string(sim.port()) +
                  "\", \"Username\": \"" + NxSim::kAdminUser + "\", \"Password\": \"" + NxSim::kAdminPassword + "\"}");
    auto proc = inst.start();
    ASSERT_TRUE(proc->waitForServing(port)) << proc->out() << proc->err();

    // The login page looks the visitor's session up in the Nx server and then asks for its
    // administrators; each answer comes 20 s late, so the request runs for 40 s.
    const std::string token = sim.login();
    // Each of the two faults delays one matching request by 20 s. Together they keep the request
    // busy for about 40 s, longer than the 30 s shutdown limit measured below.
    sim.injectFault({{"endpoint", "rest/*/login/sessions/*"},
                     {"method", "GET"},
                     {"type", "delay"},
                     {"delayMs", 20000},
                     {"times", 1}});
    sim.injectFault({{"endpoint", "rest/*/users"}, {"type", "delay"}, {"delayMs", 20000}, {"times", 1}});
    std::optional<int> answered;
    std::thread visitor([&] {
        httplib::Client http("127.0.0.1", port);
        // 120 s outlasts the 40 s of delays, so the client's own timeout cannot explain a missing
        // answer.
        http.set_read_timeout(std::chrono::seconds(120));
        auto res = http.Get("/login.html", {{"Cookie", std::string("rivo-runtime-guid=") + token}});
        if (res) answered = res->status;
    });
    // A fault given for one request leaves the list once it is hit: the request is held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Two faults were injected; once the list holds one, the session lookup has been hit and is
    // being delayed. The 20 s deadline bounds the wait if the request never arrives.
    while (sim.control("GET", "faults").second.size() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sim.control("GET", "faults").second.size(), 1u) << proc->out();

    // Timing starts at the signal, so `stopped` measures only the shutdown.
    const auto stopAt = std::chrono::steady_clock::now();
    proc->signal(SIGTERM);
    EXPECT_EQ(proc->wait(std::chrono::seconds(90)), 0) << proc->out() << proc->err();
    const auto stopped = std::chrono::steady_clock::now() - stopAt;
    visitor.join();
    // The request got its 30 s, and the process did not wait for its answer.
    EXPECT_GE(stopped, std::chrono::seconds(29));
    // The process exits before the handler finishes, so the visitor gets no response. `*answered`
    // is evaluated only when the check fails, which is exactly when it holds a value.
    EXPECT_FALSE(answered) << *answered;
    expectInOrder(proc->out(), {
                                   "msg=\"Received shutdown signal\" signal=terminated",
                                   "msg=\"Starting graceful shutdown...\"",
                                   "msg=\"Shutting down HTTP server...\"",
                                   "level=ERROR msg=\"HTTP server shutdown error\" err=\"context deadline exceeded\"",
                                   "msg=\"Waiting for goroutines to finish...\"",
                                   "level=WARN msg=\"Requests still running: leaving the database open and ending "
                                   "the process\"",
                               });
    // Nothing is closed or destroyed under the running request.
    EXPECT_EQ(proc->out().find("Closing database connection..."), std::string::npos) << proc->out();
    EXPECT_EQ(proc->out().find("Graceful shutdown completed"), std::string::npos) << proc->out();
    // A sanitizer report or undefined-behaviour message on stderr would show that something was
    // freed or torn down under the abandoned request.
    EXPECT_EQ(proc->err().find("Sanitizer"), std::string::npos) << proc->err();
    EXPECT_EQ(proc->err().find("runtime error"), std::string::npos) << proc->err();

    // The database left open serves the next start, which stops in the normal order.
    auto again = inst.start();
    ASSERT_TRUE(again->waitForServing(port)) << again->out() << again->err();
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0);
    expectInOrder(again->out(), {
                                    "msg=\"HTTP server shutdown completed\"",
                                    "msg=\"Database connection closed\"",
                                    "msg=\"Graceful shutdown completed\"",
                                });
}

// A capture killed in the middle leaves no picture in the tree; the next start removes what its
// staging folder holds.
TEST(Process, AKilledCaptureLeavesNoPictureAndItsStagingGoesAtTheNextStart) {
    // The timelapse and schedule are written straight into the program's database while it runs.
    // An enable request then triggers a capture, which is held on one camera and killed halfway
    // through.
    NxSim sim;
    const int port = freePort();
    Instance inst("{\"Port\": \"" + std::to_string(port) + "\", \"NxPort\": \"" + std::to_string(sim.port()) +
                  "\", \"Username\": \"" + NxSim::kAdminUser + "\", \"Password\": \"" + NxSim::kAdminPassword + "\"}");
    auto proc = inst.start();
    ASSERT_TRUE(proc->waitForServing(port)) << proc->out() << proc->err();

    // Only this camera's image endpoint is delayed (its id appears in the fault pattern), so the
    // other camera's capture finishes and is staged.
    const std::string lobby = "{5b7d9f1b-3d4f-4b6d-8e8a-0c2e4a6c8e0a}";
    const std::filesystem::path storage = sim.storageDir() / "main";
    {
        // The handle is closed at the end of this block before the schedule is enabled, so the
        // test does not hold the database during the run.
        auto db = storage::Database::open(inst.dir / "var/vavozaz.db");
        ASSERT_TRUE(db) << db.error().message();
        timelapse::Timelapse t;
        t.TimelapseId = "Site";
        t.StorageId = "{6c8e0a2c-4e5a-4c7e-9f9b-1d3f5b7d9f1b}";
        t.StoragePath = storage.string() + "/";
        t.Cameras = {{"{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}", "Entrance"}, {lobby, "Lobby"}};
        ASSERT_TRUE(timelapse::createTimelapse(**db, t));
        automation::Schedule snap;
        snap.ScheduleId = "Snap";
        // This cron expression matches only 03:00 on 1 January, so the capture watched below
        // follows the enable request rather than the clock.
        snap.CronString = "0 3 1 1 *";
        snap.Targets = {automation::newScheduleTarget("timelapse", "Site", true)};
        automation::saveSchedule(**db, snap);
        ASSERT_TRUE((*db)->close());
    }
    // The second camera's picture comes late: the run waits with the first camera staged.
    sim.injectFault({{"endpoint", "rest/*/devices/*5b7d9f1b-3d4f-4b6d-8e8a-0c2e4a6c8e0a*/image"},
                     {"type", "delay"},
                     {"delayMs", 60000},
                     {"times", 0}});
    const std::string token = sim.login();
    std::thread operatorBrowser([&] {
        httplib::Client http("127.0.0.1", port);
        http.set_read_timeout(std::chrono::seconds(90));
        (void)http.Get("/api/v1/?schedule&enable&id=Snap", {{"Cookie", "rivo-runtime-guid=" + token}});
    });
    const std::filesystem::path site = storage / "timelapse/Site";
    // The error_code overloads make a missing staging folder count as zero instead of throwing. A
    // bool added to a size_t adds 1 for each .jpg.
    auto stagedPictures = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(site / ".capture-staging", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            n += it->path().extension() == ".jpg";
        return n;
    };
    auto treePictures = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(site, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Skipping recursion into .capture-staging keeps staged files out of the tree count.
            // Only pictures that reached their final place are counted.
            if (it->path().filename() == ".capture-staging") it.disable_recursion_pending();
            n += it->path().extension() == ".jpg";
        }
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop waits until two pictures are staged, bounded by 30 s, before the kill.
    while (stagedPictures() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(stagedPictures(), 2u) << proc->out();

    // SIGKILL gives the program no chance to clean up, so only start-up recovery can remove the
    // staged files.
    proc->signal(SIGKILL);
    proc->wait();
    operatorBrowser.join();
    // Nothing was moved out of staging, and both staged files survive the kill.
    EXPECT_EQ(treePictures(), 0u);
    EXPECT_EQ(stagedPictures(), 2u);

    // Without clearing the faults, the next run could hang on the same camera again.
    sim.clearFaults();
    auto again = inst.start();
    ASSERT_TRUE(again->waitForServing(port)) << again->out() << again->err();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stagedPictures() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stagedPictures(), 0u) << again->out();
    // The staging folder itself stays, but start-up recovery empties it.
    EXPECT_TRUE(std::filesystem::is_empty(site / ".capture-staging"));
    EXPECT_EQ(treePictures(), 0u);
    EXPECT_NE(again->out().find("msg=\"Removed stale capture staging run dir\""), std::string::npos) << again->out();
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0);
}

// A running program with the timelapse "Site" on the simulator's main storage, for job tests.
struct JobInstance {
    // Members initialise in order: `sim` before `port` and `inst`, because both the config string
    // and `site` read sim.port() and sim.storageDir().
    NxSim sim;
    int port = freePort();
    Instance inst{"{\"Port\": \"" + std::to_string(port) + "\", \"NxPort\": \"" + std::to_string(sim.port()) +
                  "\", \"Username\": \"" + NxSim::kAdminUser + "\", \"Password\": \"" + NxSim::kAdminPassword + "\"}"};
    std::filesystem::path site = sim.storageDir() / "main/timelapse/Site";
    std::unique_ptr<ChildProcess> proc;
    // The session token is filled on the first create and reused afterwards.
    std::string token;

    void start() {
        proc = inst.start();
        ASSERT_TRUE(proc->waitForServing(port)) << proc->out() << proc->err();
    }
    // The program makes its database at its first start; the timelapse is added between two runs.
    void addTimelapse() {
        // With no database yet, one start and clean stop lets the program create it. The timelapse
        // is then written while the program is not running.
        if (!std::filesystem::exists(inst.dir / "var/vavozaz.db")) {
            start();
            proc->signal(SIGTERM);
            ASSERT_EQ(proc->wait(), 0) << proc->out() << proc->err();
        }
        auto db = storage::Database::open(inst.dir / "var/vavozaz.db");
        ASSERT_TRUE(db) << db.error().message();
        timelapse::Timelapse t;
        t.TimelapseId = "Site";
        t.StorageId = "{6c8e0a2c-4e5a-4c7e-9f9b-1d3f5b7d9f1b}";
        t.StoragePath = (sim.storageDir() / "main").string() + "/";
        t.Cameras = {{"{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}", "Entrance"}};
        ASSERT_TRUE(timelapse::createTimelapse(**db, t));
        ASSERT_TRUE((*db)->close());
    }
    // Queues a job through the gallery API; its id.
    std::string create(const std::string& action, const std::string& body) {
        // One login per JobInstance; later jobs reuse the same cookie.
        if (token.empty()) token = sim.login();
        httplib::Client http("127.0.0.1", port);
        auto res = http.Post("/api/v1/?" + action + "&name=Site", {{"Cookie", "rivo-runtime-guid=" + token}}, body,
                             "application/json");
        EXPECT_TRUE(res);
        if (!res) return {};
        // 202 means the job was queued, not finished.
        EXPECT_EQ(res->status, 202) << res->body;
        auto j = nlohmann::json::parse(res->body);
        // The reply carries the id either under "job" or at the top level; both shapes are
        // accepted.
        return j.contains("job") ? j["job"]["jobId"].get<std::string>() : j["jobId"].get<std::string>();
    }
    // Waits (bounded) until some file below `dir` passes `test`.
    bool waitForFile(const std::filesystem::path& dir, const std::function<bool(const std::filesystem::path&)>& test,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
        // The tree is rescanned every millisecond until the deadline, so a short-lived temporary
        // file can still be caught.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file() && test(it->path())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Kills the program, starts it again (the recovery runs before it serves) and stops it.
    void killAndRestart() {
        // The program is killed mid-job, started again (waitForServing means its recovery ran),
        // then stopped with SIGTERM so the database is closed before the test reads it.
        proc->signal(SIGKILL);
        proc->wait();
        start();
        proc->signal(SIGTERM);
        EXPECT_EQ(proc->wait(), 0);
    }
    // SQLite's integrity_check returns a single row "ok" on a sound database. An empty string here
    // means the open, prepare or step failed.
    std::string integrity() {
        auto db = storage::Database::open(inst.dir / "var/vavozaz.db");
        EXPECT_TRUE(db);
        if (!db) return {};
        auto stmt = (*db)->prepare("PRAGMA integrity_check;");
        EXPECT_TRUE(stmt);
        // valueOr(false) treats both a failed step and a step without a row as no result.
        if (!stmt || !stmt->step().valueOr(false)) return {};
        return stmt->columnText(0);
    }
};

TEST(Process, AnArchiveKilledWhileItsZipIsWrittenFailsAtTheNextStartAndKeepsEveryPicture) {
    JobInstance job;
    // Enough pictures that the zip takes a moment to write.
    std::vector<std::string> pictures;
    // 160 pictures of 1 MiB each, named by hour and minute. For example, i = 75 gives
    // "2024_03_09_01_15_00" (75/60 = 1, 75%60 = 15), so the names run from 00_00 to 02_39.
    for (int i = 0; i < 160; ++i) {
        char run[32];
        std::snprintf(run, sizeof run, "2024_03_09_%02d_%02d_00", i / 60, i % 60);
        const std::string rel = std::string("Entrance/hi/2024/03/09/") + run + ".jpg";
        // 1 << 20 is 1,048,576 bytes. Each file is filled with one letter cycling a to z.
        writeFile(job.site / rel, std::string(1 << 20, static_cast<char>('a' + i % 26)));
        pictures.push_back(rel);
    }
    job.addTimelapse();
    job.start();
    const std::string id = job.create("timelapseArchiveCreate", R"({"scope":"day","day":"2024-03-09"})");
    ASSERT_FALSE(id.empty());
    // The zip writer's temporary file beside the partial zip.
    ASSERT_TRUE(job.waitForFile(job.site / "archives/.partial", [&](const std::filesystem::path& p) {
        // rfind with position 0 is a prefix test: it matches any file whose name starts with
        // "<id>.zip", such as the writer's temporary file.
        return p.filename().string().rfind(id + ".zip", 0) == 0;
    })) << job.proc->out();
    job.killAndRestart();

    auto db = storage::Database::open(job.inst.dir / "var/vavozaz.db");
    ASSERT_TRUE(db);
    auto row = timelapse::getTimelapseArchiveJob(**db, id);
    ASSERT_TRUE(row) << row.error().message();
    // After the restart the interrupted job must be marked failed, with this exact message and a
    // completion time.
    EXPECT_EQ(row->Status, "failed");
    EXPECT_EQ(row->ErrorMessage, "interrupted by service restart");
    EXPECT_FALSE(row->CompletedAt.empty());
    ASSERT_TRUE((*db)->close());
    // No partial zip, temporary file or finished archive may remain.
    EXPECT_TRUE(filesBelow(job.site / "archives").empty());
    auto left = filesBelow(job.site);
    // The expected list is sorted before the element-by-element comparison, so its order must
    // match the order filesBelow returns.
    std::sort(pictures.begin(), pictures.end());
    EXPECT_EQ(left, pictures);
    // A database killed during the job must still pass integrity_check after the restart.
    EXPECT_EQ(job.integrity(), "ok");
}

TEST(Process, AnExportKilledWhileFfmpegRunsFailsAtTheNextStartAndLeavesNoVideo) {
    JobInstance job;
    // The pictures and the export both need ffmpeg on PATH.
    ASSERT_TRUE(rivo::lookPath("ffmpeg")) << "ffmpeg is needed (scripts/setup.sh installs it)";
    for (int i = 0; i < 4; ++i) {
        const std::filesystem::path out =
            job.site / "Entrance/hi/2024/03/09" / ("2024_03_09_07_0" + std::to_string(i) + "_00.jpg");
        std::filesystem::create_directories(out.parent_path());
        // Each picture is one frame of ffmpeg's generated test pattern at 1920x1080; 07_00 to
        // 07_03 give four frames.
        auto made = rivo::runProcess("ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                                     "testsrc2=size=1920x1080:rate=1", "-frames:v", "1", out.string()});
        ASSERT_TRUE(made && made->exitStatus == 0);
    }
    // The snapshot is taken before the program runs, so any file the export leaves under `site`
    // makes the later comparison fail.
    const auto pictures = filesBelow(job.site);
    job.addTimelapse();
    job.start();
    // Two minutes of full-size video: ffmpeg is busy for a good while.
    const std::string id = job.create(
        "timelapseExportCreate", R"({"scope":"timelapse","options":{"resolution":"hi","targetDurationSeconds":120}})");
    ASSERT_FALSE(id.empty());
    // An .mp4 in the job's own partial folder shows that ffmpeg has started writing.
    ASSERT_TRUE(job.waitForFile(job.site / "exports/.partial" / id, [](const std::filesystem::path& p) {
        return p.extension() == ".mp4";
    })) << job.proc->out();
    job.killAndRestart();

    auto db = storage::Database::open(job.inst.dir / "var/vavozaz.db");
    ASSERT_TRUE(db);
    auto row = timelapse::getTimelapseExportJob(**db, id);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Status, "failed");
    EXPECT_EQ(row->ErrorMessage, "interrupted by service restart");
    ASSERT_TRUE((*db)->close());
    EXPECT_TRUE(filesBelow(job.site / "exports").empty());
    EXPECT_EQ(filesBelow(job.site), pictures);
    EXPECT_EQ(job.integrity(), "ok");
    // The encoder went with the killed program.
    bool encoderLeft = false;
    // Any process whose command line contains the job id counts as a surviving encoder.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string cmdline = readFile(entry.path() / "cmdline");
        if (cmdline.find(id) != std::string::npos) encoderLeft = true;
    }
    EXPECT_FALSE(encoderLeft);
}

TEST(Process, BadStartUpInputEndsWithItsMessage) {
    struct Case {
        const char* name;
        std::string configJson;
        std::string want;
    };
    // Each case must exit with status 1 and log `want`. The port is a string with a trailing
    // blank, six digits, a bare number, and truncated JSON.
    const Case cases[] = {
        {"trailing blank", "{\"Port\": \"8080 \"}",
         "Something's really wrong with the port number in config.json. Please check the settings."},
        {"six digits", "{\"Port\": \"123456\"}",
         "Something's really wrong with the port number in config.json. Please check the settings."},
        {"bare number", "{\"Port\": 8080}", "err=\"failed to initialize database: failed to load configuration: "},
        {"not json", "{\"Port\": ", "msg=\"Failed to initialize database\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh Instance, so no folder or database carries over from the previous
        // case.
        Instance inst(c.configJson);
        auto proc = inst.start();
        EXPECT_EQ(proc->wait(), 1);
        EXPECT_NE(proc->out().find(c.want), std::string::npos) << proc->out() << proc->err();
        // None of these starts may reach the point of logging "Server starting".
        EXPECT_EQ(proc->out().find("Server starting"), std::string::npos);
    }
}

TEST(Process, AFolderThatCannotBeCreatedEndsTheStart) {
    Instance inst("{}");
    // A plain file named var blocks creating the database folder.
    writeFile(inst.dir / "var", "a file where the database folder belongs");
    auto proc = inst.start();
    EXPECT_EQ(proc->wait(), 1);
    EXPECT_NE(proc->out().find("level=ERROR msg=\"Failed to create database directory\" err="), std::string::npos)
        << proc->out();
}

// The package's seeding entry: the first configuration once, the recipe every time, and the
// password moved into the encrypted store at the first start.
TEST(Process, DebSeedConfigWritesTheFirstConfigurationOnceAndPrintsTheRecipe) {
    Instance inst("{}");
    const auto configPath = inst.dir / "etc/config.json";
    // The config is removed to match a first install, where the seeding entry has nothing to read.
    std::filesystem::remove(configPath);
    ::unsetenv("DEBIAN_FRONTEND");
    ::unsetenv("RIVO_DEB_UPGRADE");
    const int port = freePort();
    // The password comes in the environment, as the package's scripts hand it over.
    ::setenv("RIVO_NX_PASSWORD", "Seed-Secret-1", 1);
    // The port and user come as options, while the password comes only through the environment.
    auto seed = inst.start({"--deb-seed-config", "--port", std::to_string(port), "--nx-user", "admin"});
    ASSERT_EQ(seed->wait(), 0) << seed->out() << seed->err();
    ::unsetenv("RIVO_NX_PASSWORD");
    const std::string url = "  URL: http://127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_NE(seed->out().find(url), std::string::npos) << seed->out();
    // The file is written with keys in sorted order and a trailing newline. NxPort takes "7001"
    // because no Nx port was given.
    EXPECT_EQ(readFile(configPath), "{\"NxPort\":\"7001\",\"Password\":\"Seed-Secret-1\",\"Port\":\"" +
                                        std::to_string(port) + "\",\"Username\":\"admin\"}\n");

    // A second seeding with another port and user leaves the existing file as it is, and prints
    // the URL of the port already configured.
    auto again = inst.start({"--deb-seed-config", "--port", "1", "--nx-user", "other"});
    ASSERT_EQ(again->wait(), 0);
    EXPECT_NE(again->out().find(url), std::string::npos) << "the recipe of the existing port: " << again->out();
    EXPECT_NE(readFile(configPath).find("Seed-Secret-1"), std::string::npos);

    auto server = inst.start();
    ASSERT_TRUE(server->waitForServing(port)) << server->out();
    // The first normal start moves the password out of config.json, and the log never shows it.
    EXPECT_EQ(readFile(configPath).find("Seed-Secret-1"), std::string::npos) << readFile(configPath);
    EXPECT_EQ(server->out().find("Seed-Secret-1"), std::string::npos);
}

TEST(Process, Commands) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string inOut, inErr, notInOut;
    };
    // Each case checks the exit status and substrings of stdout and stderr. An empty inOut or
    // inErr always matches, since find("") returns 0.
    const Case cases[] = {
        {{"-h"}, 0, "", "Usage: rivo [options]\n", "msg="},
        {{"-h", "-v"}, 0, "", "Options:\n", "msg=Version"},
        {{"-v"}, 0, "level=INFO msg=Version version=v0.8.4-beta buildDate=2026-09-08", "", ""},
        {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of ", "msg="},
        {{"--port"}, 2, "", "flag needs an argument: -port\n", "msg="},
        {{"--uninstall"}, 1, "msg=\"Failed to uninstall service\"", "", "successfully"},
        {{"-s"}, 1, "msg=\"Failed to start service\"", "", "successfully"},
    };
    Instance inst("{}");
    for (const auto& c : cases) {
        // The argument list is printed as the trace so a failure names its case.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto proc = inst.start(c.args);
        EXPECT_EQ(proc->wait(), c.status);
        EXPECT_NE(proc->out().find(c.inOut), std::string::npos) << proc->out();
        EXPECT_NE(proc->err().find(c.inErr), std::string::npos) << proc->err();
        // An empty notInOut is skipped, because find("") would always report a match.
        if (!c.notInOut.empty()) {
            EXPECT_EQ(proc->out().find(c.notInOut), std::string::npos) << proc->out();
        }
    }
}

}  // namespace
}  // namespace rivo::testing
