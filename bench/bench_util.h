#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/schema.h"

// Small helpers shared by the benchmarks.
namespace rivo::bench {

using Clock = std::chrono::steady_clock;

inline double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The middle value (0 for none).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A kB figure of /proc/self/status ("VmRSS", "VmHWM"); -1 when missing.
inline long statusKb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// Resets the peak resident size ("VmHWM") to the current one; false where the kernel does not allow it.
inline bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// A canonical rule id numbered `i` under a prefix of eight hex digits.
inline std::string ruleId(const char* prefix, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-0000-4000-8000-%012d", prefix, i);
    return buf;
}

// The same id in the braces the Nx server writes around it.
inline std::string bracedRuleId(const char* prefix, int i) {
    std::string id = "{";
    id += ruleId(prefix, i);
    id += '}';
    return id;
}

// A fresh database with the program's schema at `path`; the benchmark ends (status 1) when it
// cannot be opened.
inline std::shared_ptr<storage::Database> openBenchDatabase(const std::filesystem::path& path) {
    auto db = storage::Database::open(path);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        std::exit(1);
    }
    storage::createSchema(**db);
    return *db;
}

}  // namespace rivo::bench
