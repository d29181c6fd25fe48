#include "host/memory_stats.h"

#include <malloc.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace rivo::host {
namespace {

// A "Name:   value" line of /proc/self/status, as a number (kB values are turned into bytes).
std::uint64_t procStatus(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::uint64_t value = std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
        return line.find("kB") != std::string::npos ? value * 1024 : value;
    }
    return 0;
}

const int kNumCPU = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

}  // namespace

// Mapping onto glibc's allocator (mallinfo2) and /proc/self/status:
//   alloc, heapAlloc, heapInuse = bytes in use (uordblks + hblkhd: arena chunks plus mmapped blocks)
//   heapSys                     = bytes the allocator holds from the system (arena + hblkhd)
//   heapIdle                    = free bytes kept in the arenas (fordblks)
//   heapReleased                = releasable bytes at the top of the main arena (keepcost)
//   heapObjects                 = mmapped blocks plus chunks in use is not counted by glibc: hblks only
//   stackInuse, stackSys        = the main thread's stack (VmStk)
//   sys                         = the process's resident size (VmRSS)
//   otherSys                    = resident bytes outside the heap (sys - heapSys, floor 0)
//   numGoroutine                = the process's threads; numCPU = processors at start
//   memoryLimit, gcPercent      = the soft limit and target the process keeps (no collector)
// totalAlloc, mallocs, frees, lookups and every collector figure are not kept by the C
// allocator and report zero.
MemoryStats collectMemoryStats() {
    MemoryStats s;
    struct mallinfo2 mi = mallinfo2();
    s.alloc = s.heapAlloc = s.heapInuse = mi.uordblks + mi.hblkhd;
    s.heapSys = mi.arena + mi.hblkhd;
    s.heapIdle = mi.fordblks;
    s.heapReleased = mi.keepcost;
    s.heapObjects = mi.hblks;
    s.stackInuse = s.stackSys = procStatus("VmStk");
    s.sys = procStatus("VmRSS");
    s.otherSys = s.sys > s.heapSys ? s.sys - s.heapSys : 0;
    s.numCPU = kNumCPU;
    s.numGoroutine = static_cast<int>(std::max<std::uint64_t>(1, procStatus("Threads")));
    return s;
}

std::string memoryStatsJson(const MemoryStats& s) {
    nlohmann::ordered_json j;
    j["alloc"] = s.alloc;
    j["totalAlloc"] = s.totalAlloc;
    j["sys"] = s.sys;
    j["lookups"] = s.lookups;
    j["mallocs"] = s.mallocs;
    j["frees"] = s.frees;
    j["heapAlloc"] = s.heapAlloc;
    j["heapSys"] = s.heapSys;
    j["heapIdle"] = s.heapIdle;
    j["heapInuse"] = s.heapInuse;
    j["heapReleased"] = s.heapReleased;
    j["heapObjects"] = s.heapObjects;
    j["stackInuse"] = s.stackInuse;
    j["stackSys"] = s.stackSys;
    j["mSpanInuse"] = s.mSpanInuse;
    j["mSpanSys"] = s.mSpanSys;
    j["mCacheInuse"] = s.mCacheInuse;
    j["mCacheSys"] = s.mCacheSys;
    j["buckHashSys"] = s.buckHashSys;
    j["gcSys"] = s.gcSys;
    j["otherSys"] = s.otherSys;
    j["nextGC"] = s.nextGC;
    j["lastGC"] = s.lastGC;
    j["numGC"] = s.numGC;
    j["numForcedGC"] = s.numForcedGC;
    j["gcCPUFraction"] = s.gcCPUFraction;
    j["enableGC"] = s.enableGC;
    j["debugGC"] = s.debugGC;
    j["pauseTotalNs"] = s.pauseTotalNs;
    j["pauseNs"] = s.pauseNs;
    j["pauseEnd"] = s.pauseEnd;
    j["numCPU"] = s.numCPU;
    j["numGoroutine"] = s.numGoroutine;
    j["memoryLimit"] = s.memoryLimit;
    j["gcPercent"] = s.gcPercent;
    std::string text = j.dump();
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    out += '\n';
    return out;
}

void applyMemoryTuning() {
    // Few arenas and an early trim keep the resident size near what is really in use.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace rivo::host
