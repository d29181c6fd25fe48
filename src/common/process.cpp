/*
 * Finds and runs an outside program as a child process without a shell, and captures its standard
 * output and error together. lookPath walks PATH, and runProcess uses it only when the name has no
 * slash. runProcess then forks, gives the child /dev/null as input and one pipe as both output and
 * error, and execs. The parent drains the pipe until end of file, keeping only the newest 64 KiB,
 * then reaps the child and reports its exit status or the signal that ended it.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/text.h"

namespace rivo {

namespace {

// The most output kept. The read loop lets the buffer grow to twice this before cutting it back,
// so trimming happens rarely.
constexpr std::size_t kMaxProcessOutput = 64 * 1024;

std::string errnoText(int errnum) { return std::generic_category().message(errnum); }

}  // namespace

Result<std::string> lookPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    // An unset PATH acts as an empty one.
    std::string_view dirs = path ? path : "";
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry, including a wholly empty PATH, means the current directory, so
        // "/usr/bin::/bin" tries /usr/bin/x, then ./x, then /bin/x.
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + std::string(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return Error::notFound("exec: " + quote(name) + ": executable file not found in $PATH");
}

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args) {
    std::string path = program;
    if (program.find('/') == std::string::npos) {
        auto found = lookPath(program);
        if (!found) return found.error();
        path = *found;
    }
    std::vector<char*> argv;
    // argv[0] is the name as given, not the resolved path.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        // errno is saved first, since close may overwrite it.
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return Error("fork: " + errnoText(err));
    }
    if (pid == 0) {
        // Only calls that are safe between fork and exec. The program dies with the thread that
        // started it, so a killed service leaves no encoder running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal will ever come, so the
        // child quits with 127.
        if (::getppid() != parent) ::_exit(127);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) ::_exit(127);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ProcessResult result;
    char buf[8192];
    // The loop ends on end of file, which comes only once every copy of the write end is closed;
    // that is why the parent closes its own copy just above.
    while (true) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
        // Once past 128 KiB the buffer is cut back to its last 64 KiB, so memory stays bounded
        // however much the program prints.
        if (result.output.size() > 2 * kMaxProcessOutput)
            result.output.erase(0, result.output.size() - kMaxProcessOutput);
    }
    ::close(fds[0]);
    if (result.output.size() > kMaxProcessOutput) result.output.erase(0, result.output.size() - kMaxProcessOutput);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error("wait: " + errnoText(errno));
    }
    // exitStatus stays -1 and signal stays 0 unless the matching case holds.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace rivo
