// Start-up and idle footprint of the real program beside the simulator.
//
// 1. Start to listening: the time from starting the process until its port takes a connection,
//    found by trying to connect every 100 µs from this process (no helper program is started per
//    try). Measured with an existing database (the folder of an earlier run, holding a schedule,
//    so that the scheduler's start registers an entry) and with a new one (a fresh folder),
//    beside the same measure for a bare listener: this benchmark started again with
//    "--listen PORT", which only binds its port (the cost of starting any C++ program here).
// 2. Resident memory after 5 s idle: total, private (anonymous) and shared (file-backed) pages,
//    the bare listener's beside it, and the mappings that hold the most, by file.
// Usage: rivo_startup_bench [starts=15]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_util.h"
#include "automation/schedule_store.h"
#include "storage/database.h"
#include "support/nxsim.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using rivo::bench::Clock;
using rivo::bench::median;
using rivo::bench::millisSince;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "startup bench: %s\n", what.c_str());
    std::exit(1);
}

// Binds `port` on 127.0.0.1 and waits for SIGTERM, which ends it with status 0.
int listenOnly(int port) {
    ::signal(SIGTERM, [](int) { ::_exit(0); });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) return 1;
    for (;;) ::pause();
}

bool connects(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Milliseconds from starting `program` until `port` takes a connection; the process keeps running.
double timeToListening(std::unique_ptr<rivo::testing::ChildProcess>& child, const fs::path& program,
                       const std::vector<std::string>& args, const fs::path& dir, int port) {
    const auto start = Clock::now();
    child = std::make_unique<rivo::testing::ChildProcess>(program, args, dir);
    while (!connects(port)) {
        if (millisSince(start) > 30000) fail("no listening after 30 s; output:\n" + child->out() + child->err());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return millisSince(start);
}

void stop(std::unique_ptr<rivo::testing::ChildProcess>& child) {
    child->signal(SIGTERM);
    if (child->wait(std::chrono::seconds(30)) < 0) fail("did not end after SIGTERM");
    child.reset();
}

// A program folder: the executable and its configuration towards the simulator.
fs::path makeFolder(const fs::path& dir, const fs::path& rivo, int port, const rivo::testing::NxSim& sim) {
    fs::create_directories(dir / "etc");
    auto program = rivo::testing::installCopy(rivo, dir);
    std::ofstream(dir / "etc" / "config.json")
        << R"({"Port": ")" << port << R"(", "NxPort": ")" << sim.port() << R"(", "Username": ")"
        << rivo::testing::NxSim::kAdminUser << R"(", "Password": ")" << rivo::testing::NxSim::kAdminPassword << "\"}";
    return program;
}

// A schedule with a rule group target, as an operator would have made it.
void addSchedule(const fs::path& dbFile) {
    auto db = rivo::storage::Database::open(dbFile);
    if (!db) fail("cannot open " + dbFile.string() + ": " + db.error().message());
    rivo::automation::saveSchedule(**db, {.ScheduleId = "Nightly",
                                          .CronString = "0 22 * * *",
                                          .NextRun = {},
                                          .ScheduledTime = {},
                                          .Skip = 0,
                                          .Targets = {{.TargetType = "rulegroup", .TargetId = "Arm", .Include = true}},
                                          .EventOnly = false});
    if (rivo::automation::getSchedules(**db, rivo::automation::CronTime{}).size() != 1) fail("schedule not stored");
    (void)(*db)->close();
}

struct Memory {
    long rssKb = 0, anonKb = 0, fileKb = 0, shmemKb = 0;
};

Memory memoryOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        auto value = [&](const char* key) { return std::atol(line.c_str() + std::strlen(key) + 1); };
        if (line.starts_with("VmRSS:")) m.rssKb = value("VmRSS");
        if (line.starts_with("RssAnon:")) m.anonKb = value("RssAnon");
        if (line.starts_with("RssFile:")) m.fileKb = value("RssFile");
        if (line.starts_with("RssShmem:")) m.shmemKb = value("RssShmem");
    }
    return m;
}

// Resident kB per mapped file (anonymous mappings under their kind), largest first.
std::vector<std::pair<std::string, long>> residentByMapping(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> sums;
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            // "start-end perms offset dev inode   path"
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, current);
            if (current.empty()) current = "[anonymous]";
        } else if (line.starts_with("Rss:")) {
            sums[current] += std::atol(line.c_str() + 4);
        }
    }
    std::vector<std::pair<std::string, long>> out(sums.begin(), sums.end());
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--listen") return listenOnly(std::atoi(argv[2]));
    const int starts = argc > 1 ? std::atoi(argv[1]) : 15;
    if (starts <= 0) {
        std::fprintf(stderr, "usage: %s [starts]\n", argv[0]);
        return 2;
    }
    const fs::path self = fs::canonical("/proc/self/exe");
    rivo::testing::TempDir dir;
    rivo::testing::NxSim sim({.version = "6.4", .fixture = {}});
    std::unique_ptr<rivo::testing::ChildProcess> child;

    // A folder with a database from an earlier run.
    const int port = rivo::testing::freePort();
    const fs::path existing = dir / "existing";
    const fs::path program = makeFolder(existing, RIVO_BINARY_PATH, port, sim);
    timeToListening(child, program, {}, existing, port);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // its first identity refresh and web page
    stop(child);
    addSchedule(existing / "var" / "vavozaz.db");

    std::vector<double> withDb, newDb, bare;
    for (int i = 0; i < starts; ++i) {
        withDb.push_back(timeToListening(child, program, {}, existing, port));
        stop(child);

        const fs::path fresh = dir / ("fresh" + std::to_string(i));
        const int freshPort = rivo::testing::freePort();
        const fs::path freshProgram = makeFolder(fresh, RIVO_BINARY_PATH, freshPort, sim);
        newDb.push_back(timeToListening(child, freshProgram, {}, fresh, freshPort));
        stop(child);

        const int barePort = rivo::testing::freePort();
        bare.push_back(timeToListening(child, self, {"--listen", std::to_string(barePort)}, dir.path(), barePort));
        stop(child);
    }
    std::printf(
        "start to listening (median of %d): existing database %6.2f ms, new database %6.2f ms; "
        "a bare listener %5.2f ms; ratio to the bare listener %.2f (existing) %.2f (new)\n",
        starts, median(withDb), median(newDb), median(bare), median(withDb) / median(bare),
        median(newDb) / median(bare));

    // Idle footprint.
    timeToListening(child, program, {}, existing, port);
    const int barePort = rivo::testing::freePort();
    std::unique_ptr<rivo::testing::ChildProcess> bareChild;
    timeToListening(bareChild, self, {"--listen", std::to_string(barePort)}, dir.path(), barePort);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Memory m = memoryOf(child->pid()), b = memoryOf(bareChild->pid());
    std::printf(
        "resident after 5 s idle: %.1f MiB = private %.1f MiB + shared %.1f MiB (files %.1f, shmem %.1f); "
        "a bare listener %.1f MiB (private %.1f MiB)\n",
        m.rssKb / 1024.0, m.anonKb / 1024.0, (m.fileKb + m.shmemKb) / 1024.0, m.fileKb / 1024.0, m.shmemKb / 1024.0,
        b.rssKb / 1024.0, b.anonKb / 1024.0);
    std::printf("largest resident mappings:\n");
    auto mappings = residentByMapping(child->pid());
    for (std::size_t i = 0; i < mappings.size() && i < 16; ++i)
        std::printf("  %8.1f MiB  %s\n", mappings[i].second / 1024.0, mappings[i].first.c_str());
    stop(bareChild);
    stop(child);
    return 0;
}
