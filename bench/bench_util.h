#pragma once

#include <chrono>
#include <cstdio>
#include <string>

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

}  // namespace rivo::bench
