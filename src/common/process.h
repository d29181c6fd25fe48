#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// Other programs, run as child processes without a shell.
namespace rivo {

// Searches the directories of PATH for an executable regular file of that name.
[[nodiscard]] Result<std::string> lookPath(std::string_view name);

// Runs `program` (found on the search path unless it holds a "/") with `args` (no shell: each
// argument goes to it as it is), standard input from /dev/null, and waits for it. Its standard
// output and error together (the last 64 KiB). The program is killed when the calling thread
// ends (the process killed, say). Errors: the lookup's, "fork: %w", "wait: %w".
struct ProcessResult {
    int exitStatus = -1;  // the exit status; -1 when it ended by a signal
    int signal = 0;
    std::string output{};
};
[[nodiscard]] Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace rivo
