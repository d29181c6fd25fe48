#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace rivo::storage {

// "<op> <path>: <reason>", the reason being the system's text for `errnum` in lower case.
Error osError(std::string_view op, const std::filesystem::path& path, int errnum);

// Where reading a file failed.
struct FileReadFailure {
    bool atOpen = false;   // opening failed (else reading)
    bool missing = false;  // the file does not exist
};

// The whole content of a file. Errors read "open <path>: <reason>" or "read <path>: <reason>";
// `failure` (when given) tells which.
[[nodiscard]] Result<std::string> readWholeFile(const std::filesystem::path& path, FileReadFailure* failure = nullptr);

// Replaces the file's content in one step: the bytes go to a temporary file in the same
// folder, which is synced and renamed over `path`, so a crash leaves either the old or the
// new content. An existing file keeps its permission bits; a new one gets `newMode`.
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& path, std::string_view content,
                                     mode_t newMode = 0644);

}  // namespace rivo::storage
