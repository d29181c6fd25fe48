#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/database.h"
#include "storage/schema.h"

// Small helpers shared by the benchmarks.
namespace rivo::bench {

using Clock = std::chrono::steady_clock;

inline double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A canonical rule id numbered `i` under a prefix of eight hex digits.
inline std::string ruleId(const char* prefix, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-0000-4000-8000-%012d", prefix, i);
    return buf;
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
