/*
 * Writes a time-stamped last message to standard error and ends the process at once with status 1.
 */
#include "common/fatal.h"

#include "common/text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace rivo {

std::string fatalPrefix(long long unixSeconds) { return formatLocalTime(unixSeconds, "%Y/%m/%d %H:%M:%S "); }

void fatal(std::string_view text) {
    std::string line = fatalPrefix(static_cast<long long>(std::time(nullptr)));
    line.append(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    // Standard output is flushed first, so earlier records appear before the final message.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace rivo
