/*
 * Splits dotted version strings into signed integer parts and compares them in two ways.
 * compareNxVersionParts pads the shorter list with zeros and compares every position.
 * isNxVersionAtLeast compares at most the first two parts, then falls back to the number of parts.
 * Both go through versionParts, which turns each dot-separated piece into a number or 0.
 */
#include "nx/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"

namespace rivo::nx {
namespace {

// A decimal integer with an optional sign; anything else, or an overflow, is 0.
std::int64_t versionPart(std::string_view s) {
    // One leading '+' is dropped by hand because from_chars accepts only '-'; a second '+', as in
    // "++5", or an empty piece gives 0.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return 0;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A piece with trailing text, such as "0-beta", is 0 even though its digits parse.
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return value;
}

std::vector<std::int64_t> versionParts(std::string_view version) {
    std::vector<std::int64_t> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = version.find('.', start);
        // With no dot left, dot is npos and the substring runs to the end. An empty version yields
        // the single part 0, and "6." yields 6 and 0.
        parts.push_back(versionPart(version.substr(start, dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

int compareNxVersionParts(std::string_view currentVersion, std::string_view targetVersion) {
    auto current = versionParts(currentVersion);
    auto target = versionParts(targetVersion);
    std::size_t n = std::max(current.size(), target.size());
    current.resize(n, 0);
    target.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (current[i] > target[i]) return 1;
        if (current[i] < target[i]) return -1;
    }
    return 0;
}

bool isNxVersionAtLeast(std::string_view currentVersion, std::string_view targetVersion) {
    auto current = versionParts(currentVersion);
    auto target = versionParts(targetVersion);
    // Past major and minor only the part count decides: "6.1.5" against "6.1.9" is at least, since
    // both have three parts.
    std::size_t n = std::min({current.size(), target.size(), std::size_t{2}});
    for (std::size_t i = 0; i < n; ++i) {
        if (current[i] == target[i]) continue;
        bool greater = current[i] > target[i];
        log::debug("NX version comparison",
                   {{"current", currentVersion}, {"target", targetVersion}, {"result", greater ? "greater" : "less"}});
        return greater;
    }
    bool atLeast = current.size() >= target.size();
    log::debug("NX version comparison", {{"current", currentVersion}, {"target", targetVersion}, {"result", atLeast}});
    return atLeast;
}

}  // namespace rivo::nx
