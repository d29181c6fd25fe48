/*
 * Starts and watches executables under test as child processes. ChildProcess spawns the program
 * with standard input from /dev/null and output and errors into files in the given folder; the
 * wait methods then poll those files and waitpid without blocking, recording the exit status once
 * the child is reaped. signal and the destructor act only on a child not yet reaped. freePort and
 * installCopy prepare a port and an install folder for the program.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace rivo::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& outputDir)
    : outFile_(outputDir / "child.out"), errFile_(outputDir / "child.err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child before exec; truncating the files keeps output of an
    // earlier run in the same folder from satisfying waitForOutput.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts with no blocked signals, whatever this process blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // argv[0] is the program path, followed by args and a terminating null.
    std::vector<std::string> argvStore = {program.string()};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program.string());
}

ChildProcess::~ChildProcess() {
    // Only a child not yet reaped is killed, so a collected process id, which may belong to
    // another process by now, is never signalled.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string ChildProcess::out() const { return readFile(outFile_); }
std::string ChildProcess::err() const { return readFile(errFile_); }

// Each round reads the whole output file, then reaps without blocking; once the child is gone, one
// last read catches output written just before it exited, and that answer is final.
bool ChildProcess::waitForOutput(const std::string& text, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        if (!reaped_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                // The exit code, or -1 when the child died by a signal.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
        }
        if (reaped_) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ChildProcess::waitForServing(int port, std::chrono::seconds limit) {
    // The deadline is taken before waiting for the line, so the whole wait stays within `limit`.
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!waitForOutput("msg=\"Server starting\"", limit)) return false;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh socket per probe; a refused connect means the port is not bound yet, so it
        // retries every 20 ms.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ChildProcess::signal(int sig) {
    // After reaping, the id may belong to another process, so no signal is sent.
    if (!reaped_) ::kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child reaped earlier returns its recorded status at once; -1 means the limit passed or the
    // child died by a signal.
    return reaped_ ? status_ : -1;
}

int freePort() {
    // Binding to port 0 makes the kernel choose a free port, read back with getsockname; closing
    // the socket lets the program under test bind it, and it stays free only until something else
    // takes it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::filesystem::path installCopy(const std::filesystem::path& executable, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto target = dir / executable.filename();
    std::filesystem::copy_file(executable, target, std::filesystem::copy_options::overwrite_existing);
    // Adds owner read, write and execute so the copy can run; overwrite replaces a copy from an
    // earlier run.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    return target;
}

}  // namespace rivo::testing
