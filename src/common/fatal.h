#pragma once

#include <string>
#include <string_view>

namespace rivo {

// Writes `text` to standard error after a local date and time prefix ("2006/01/02 15:04:05 "),
// flushes standard output and error, and ends the process with status 1 at once (no
// destructors run, so an open database transaction is never committed).
[[noreturn]] void fatal(std::string_view text);

// The prefix used by `fatal` for the given moment (seconds since 1970, local time).
std::string fatalPrefix(long long unixSeconds);

}  // namespace rivo
