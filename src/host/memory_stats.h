#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace rivo::host {

// The soft memory limit and collection target the process reports (set at start).
inline constexpr std::uint64_t kMemoryLimitBytes = 52428800;  // 50 MiB
inline constexpr int kGcPercent = 50;

// Memory figures of the process in the shape the diagnostics endpoint reports. Figures
// that belong to a collecting memory manager have no counterpart in the C allocator and
// stay zero; see collectMemoryStats for the mapping.
struct MemoryStats {
    std::uint64_t alloc = 0, totalAlloc = 0, sys = 0, lookups = 0, mallocs = 0, frees = 0;
    std::uint64_t heapAlloc = 0, heapSys = 0, heapIdle = 0, heapInuse = 0, heapReleased = 0, heapObjects = 0;
    std::uint64_t stackInuse = 0, stackSys = 0, mSpanInuse = 0, mSpanSys = 0, mCacheInuse = 0, mCacheSys = 0;
    std::uint64_t buckHashSys = 0, gcSys = 0, otherSys = 0, nextGC = 0, lastGC = 0;
    std::uint32_t numGC = 0, numForcedGC = 0;
    double gcCPUFraction = 0;
    bool enableGC = false, debugGC = false;
    std::uint64_t pauseTotalNs = 0;
    std::array<std::uint64_t, 256> pauseNs{}, pauseEnd{};
    int numCPU = 1;
    int numGoroutine = 1;
    std::uint64_t memoryLimit = kMemoryLimitBytes;
    int gcPercent = kGcPercent;
};

// Reads the allocator's and the process's figures; changes nothing.
MemoryStats collectMemoryStats();

// The record as one JSON object with its keys in the fixed order, HTML-sensitive
// characters escaped, followed by a newline.
std::string memoryStatsJson(const MemoryStats& stats);

// Applies the process's memory tuning at start (allocator arenas kept few, so the
// resident size stays small beside the Nx server).
void applyMemoryTuning();

}  // namespace rivo::host
