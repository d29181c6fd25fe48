#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

// Helpers shared by the fuzz targets.
namespace rivo::fuzz {

// A property every input must keep; a broken one is reported as a crash with the input.
#define RIVO_FUZZ_CHECK(condition)                                                             \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Formats every record at Debug level (so the log formatting sees the inputs too) and keeps
// the lines of the current run in `lines` instead of writing them out.
inline std::vector<std::string>& captureLogs() {
    static std::vector<std::string> lines;
    static const bool installed = [] {
        log::replace(std::make_shared<const log::Logger>(log::Level::Debug,
                                                         [](std::string_view line) { lines.emplace_back(line); }));
        return true;
    }();
    (void)installed;
    return lines;
}

}  // namespace rivo::fuzz
