#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace rivo::storage {

Error osError(std::string_view op, const std::filesystem::path& path, int errnum) {
    std::string reason = std::strerror(errnum);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Error(std::string(op) + " " + path.string() + ": " + reason);
}

namespace {

Status writeAll(int fd, std::string_view content, const std::filesystem::path& path) {
    while (!content.empty()) {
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
    mode_t mode = newMode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

    std::string tmp = path.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return osError("create", tmp, errno);

    Status result = writeAll(fd, content, tmp);
    if (result && ::fchmod(fd, mode) != 0) result = osError("chmod", tmp, errno);
    if (result && ::fsync(fd) != 0) result = osError("sync", tmp, errno);
    if (::close(fd) != 0 && result) result = osError("close", tmp, errno);
    if (result && ::rename(tmp.c_str(), path.c_str()) != 0) result = osError("rename", tmp, errno);
    if (!result) {
        ::unlink(tmp.c_str());
        return result;
    }
    // Make the rename itself durable.
    std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return okStatus();
}

}  // namespace rivo::storage
