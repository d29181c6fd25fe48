#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace rivo::testing {

// A child process whose standard output and error go to files, for tests of the real
// executables. Killed (SIGKILL) if still running when the object goes away.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& outputDir);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until standard output contains `text`; false when the process ended or the
    // limit passed first.
    bool waitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits for the "Server starting" line and then until `port` on 127.0.0.1 takes
    // connections: the line is written just before the server binds its port.
    bool waitForServing(int port, std::chrono::seconds limit = std::chrono::seconds(60));
    void signal(int sig);
    // Waits for the end; the exit status, or -1 when the limit passed (or it died by a signal).
    int wait(std::chrono::seconds limit = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::filesystem::path outFile_, errFile_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Copies the executable into `dir` so that its files ("etc", "var") live there.
std::filesystem::path installCopy(const std::filesystem::path& executable, const std::filesystem::path& dir);

}  // namespace rivo::testing
