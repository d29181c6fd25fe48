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

// Copies the bytes of `source` to `destination`, which is created (permission bits 0666
// before the process's mask) or truncated; the copy is on disk when this returns. Errors read
// "<op> <path>: <reason>"; copying a file onto itself is refused before anything is written.
[[nodiscard]] Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Moves a file, also to another volume: a rename, or when the volumes differ a copy
// (`copyFile`) followed by removing the source, returning the first error of those two.
// Other rename errors are returned as they are ("rename <source> <destination>: <reason>").
[[nodiscard]] Status renameOrCopyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// True for the system's "cross-device link" error, or an error whose text, lower-cased,
// contains "cross-device".
bool isCrossDeviceRenameError(int errnum);
bool isCrossDeviceRenameError(const Error& err);

}  // namespace rivo::storage
