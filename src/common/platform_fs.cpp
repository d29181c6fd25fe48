/*
 * Reports the bytes free to the calling user on the volume of a path. Windows uses
 * GetDiskFreeSpaceExA on the volume root; other systems use statvfs on the path itself. A failure
 * comes back as an Error carrying the system's message.
 */
#include "common/platform_fs.h"

#include <cctype>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/statvfs.h>
#endif

namespace rivo {

#ifdef _WIN32

namespace {

// "C:" or "\\server\share" at the start of `path`, empty when it has none.
std::string volumeName(const std::string& path) {
    // A drive letter, for example "C:\data" → "C:".
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return path.substr(0, 2);
    auto isSep = [](char c) { return c == '\\' || c == '/'; };
    // A UNC path needs at least five characters and two leading separators, as in "\\a\b".
    if (path.size() < 5 || !isSep(path[0]) || !isSep(path[1])) return {};
    std::size_t server = path.find_first_of("\\/", 2);
    // An empty server name, with a separator right after the leading pair, gives no volume.
    if (server == std::string::npos || server == 2) return {};
    std::size_t share = path.find_first_of("\\/", server + 1);
    // When no separator follows the share, substr takes the rest of the path: "\\srv\share\dir" →
    // "\\srv\share", and "\\srv\share" → itself.
    return path.substr(0, share);
}

}  // namespace

Result<std::uint64_t> filesystemFreeBytes(const std::string& path) {
    std::string volume = volumeName(path);
    // With no volume the current folder "." is queried; otherwise the trailing backslash makes the
    // root of the volume.
    std::string root = volume.empty() ? "." : volume + "\\";
    ULARGE_INTEGER freeToCaller{};
    if (!GetDiskFreeSpaceExA(root.c_str(), &freeToCaller, nullptr, nullptr))
        return Error(std::system_category().message(static_cast<int>(GetLastError())));
    return static_cast<std::uint64_t>(freeToCaller.QuadPart);
}

#else

Result<std::uint64_t> filesystemFreeBytes(const std::string& path) {
    struct statvfs info {};
    if (statvfs(path.empty() ? "." : path.c_str(), &info) != 0) return Error(std::generic_category().message(errno));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

#endif

}  // namespace rivo
