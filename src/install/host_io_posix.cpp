/*
 * Reads console lines one byte at a time through read(), turning echo off for secrets, and writes
 * the first configuration file exclusively and durably. A failed write, sync or close deletes the
 * half-written file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "install/host_io.h"

namespace rivo::install {
namespace {

std::string errnoText(int errnum) { return std::generic_category().message(errnum); }

}  // namespace

std::optional<std::string> readInputLine(int fd) {
    return readLineFrom([fd](char& c) {
        while (true) {
            // Reads one byte per call and retries after a signal interruption; end of input (0)
            // and any other error both end the line.
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            return n == 1;
        }
    });
}

std::optional<std::string> readInputSecret(int fd) {
    termios saved{};
    // tcgetattr fails when fd is not a terminal, and the line is then read with no mode change.
    const bool terminal = ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the typed line break, so later output starts on a fresh line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSANOW, &quiet);
    }
    auto line = readInputLine(fd);
    if (terminal) ::tcsetattr(fd, TCSANOW, &saved);
    return line;
}

bool stdinIsTTY() {
    struct stat st {};
    return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

Result<bool> createConfigFile(const std::filesystem::path& path, std::string_view content) {
    // Exclusive: a file that appeared meanwhile is not overwritten either.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return Error("create config.json: " + errnoText(errno));
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close and unlink may overwrite it.
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return Error("write config.json: " + errnoText(err));
        }
        done += static_cast<std::size_t>(n);
    }
    int err = ::fsync(fd) == 0 ? 0 : errno;
    // An fsync error takes precedence over a close error, and either one deletes the file.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        return Error("write config.json: " + errnoText(err));
    }
    return true;
}

}  // namespace rivo::install
