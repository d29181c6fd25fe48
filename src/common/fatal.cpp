#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace rivo {

std::string fatalPrefix(long long unixSeconds) {
    std::time_t secs = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

void fatal(std::string_view text) {
    std::string line = fatalPrefix(static_cast<long long>(std::time(nullptr)));
    line.append(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace rivo
