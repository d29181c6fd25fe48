/*
 * File helpers over POSIX calls, each failing call becoming an "<op> <path>: <reason>" error
 * through osError. Reads gather a whole file in 8 KiB chunks, and writes go through writeAll,
 * which loops over partial writes and retries calls cut short by a signal. The atomic write and
 * the copy both sync their data before closing, and renameOrCopyFile falls back to copyFile when a
 * rename crosses volumes.
 */
#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace rivo::storage {

Error osError(std::string_view op, const std::filesystem::path& path, int errnum) {
    std::string reason = std::strerror(errnum);
    // Only the first letter is lowered, e.g. "No such file or directory" becomes "no such file or
    // directory".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Error(std::string(op) + " " + path.string() + ": " + reason);
}

namespace {

Status writeAll(int fd, std::string_view content, const std::filesystem::path& path) {
    while (!content.empty()) {
        // write may take fewer bytes than asked; the rest stays in content and is offered again on
        // the next pass.
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return okStatus();
}

}  // namespace

Result<std::string> readWholeFile(const std::filesystem::path& path, FileReadFailure* failure) {
    if (failure) *failure = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // errno is saved before close or anything else can change it; only ENOENT marks the file
        // as missing.
        if (failure) *failure = {true, err == ENOENT};
        return osError("open", path, err);
    }
    std::string content;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return osError("read", path, err);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t newMode) {
    // An existing file's permission bits win (07777 drops the file-type bits); newMode applies
    // only when stat fails, e.g. when the file does not exist yet.
    mode_t mode = newMode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

    std::string tmp = path.string() + ".tmp-XXXXXX";
    // mkostemp fills in the six X's in place and creates the file exclusively; being beside path,
    // the later rename stays on one volume.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return osError("create", tmp, errno);

    Status result = writeAll(fd, content, tmp);
    if (result && ::fchmod(fd, mode) != 0) result = osError("chmod", tmp, errno);
    if (result && ::fsync(fd) != 0) result = osError("sync", tmp, errno);
    // close runs even after an earlier failure so the descriptor is not leaked; its own error is
    // kept only when nothing failed before.
    if (::close(fd) != 0 && result) result = osError("close", tmp, errno);
    if (result && ::rename(tmp.c_str(), path.c_str()) != 0) result = osError("rename", tmp, errno);
    if (!result) {
        ::unlink(tmp.c_str());
        return result;
    }
    // Make the rename itself durable.
    std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Failing to open or sync the folder is ignored: the rename has already put the new content in
    // place.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return okStatus();
}

Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return osError("open", source, errno);
    struct stat from {};
    if (::fstat(in, &from) != 0) {
        int err = errno;
        ::close(in);
        return osError("stat", source, err);
    }
    // Not truncated at open: the destination may be the source under another name.
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return osError("open", destination, err);
    }
    Status result;
    struct stat to {};
    if (::fstat(out, &to) != 0) {
        result = osError("stat", destination, errno);
    } else if (from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
        result = Error("copy " + source.string() + " " + destination.string() + ": same file");
    } else if (::ftruncate(out, 0) != 0) {
        result = osError("truncate", destination, errno);
    }
    // The 64 KiB loop runs only while no step has failed, so a stat, same-file or truncate error
    // skips it entirely.
    std::vector<char> buf(1 << 16);
    while (result) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = osError("read", source, errno);
            break;
        }
        if (n == 0) break;
        result = writeAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), destination);
    }
    if (result && ::fsync(out) != 0) result = osError("sync", destination, errno);
    if (::close(out) != 0 && result) result = osError("close", destination, errno);
    ::close(in);
    return result;
}

bool isCrossDeviceRenameError(int errnum) { return errnum == EXDEV; }

bool isCrossDeviceRenameError(const Error& err) {
    std::string text = err.message();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("cross-device") != std::string::npos;
}

Status renameOrCopyFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (::rename(source.c_str(), destination.c_str()) == 0) return okStatus();
    int errnum = errno;
    Error renameError = osError("rename " + source.string(), destination, errnum);
    // The errno test covers the system's cross-device error; the text test also accepts a reason
    // that mentions "cross-device" in any case.
    if (!isCrossDeviceRenameError(errnum) && !isCrossDeviceRenameError(renameError)) return renameError;
    if (auto st = copyFile(source, destination); !st) return st;
    // When the unlink fails, the copy stays at the destination and the source remains as well.
    if (::unlink(source.c_str()) != 0) return osError("remove", source, errno);
    return okStatus();
}

}  // namespace rivo::storage
