#include "install/first_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/defaults.h"
#include "common/text.h"
#include "storage/files.h"

namespace rivo::install {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLineBytes = 65536;

// One line without its line break; nothing at the end of the input or for a line longer than
// the limit.
std::optional<std::string> readLine(int fd) {
    std::string line;
    bool tooLong = false;
    while (true) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (line.empty() && !tooLong) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        if (line.size() < kMaxLineBytes)
            line += c;
        else
            tooLong = true;
    }
    if (tooLong) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A line read with the terminal's echo off (but for the line break), restored afterwards.
std::optional<std::string> readSecretLine(int fd) {
    termios saved{};
    const bool terminal = ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSANOW, &quiet);
    }
    auto line = readLine(fd);
    if (terminal) ::tcsetattr(fd, TCSANOW, &saved);
    return line;
}

std::string errnoText(int errnum) { return std::generic_category().message(errnum); }

}  // namespace

std::string defaultNxInstallPort(std::string_view port) {
    const std::string_view trimmed = trimSpace(port);
    return trimmed.empty() ? std::string(DefaultNxPort) : std::string(trimmed);
}

bool stdinIsTTY() {
    struct stat st {};
    return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

FirstInstallCreds resolveNxInstallCreds(std::string_view user, std::string_view password, std::string_view nxPort,
                                        bool explicitFlag, const InstallConsole& console) {
    if (explicitFlag) return {std::string(user), std::string(password), defaultNxInstallPort(nxPort)};
    if (!console.isTerminal || !console.out) return {};
    std::ostream& out = *console.out;
    out << "Optional: NX credentials for the Rivo service user (Enter to skip).\n" << "NX username: " << std::flush;
    const auto name = readLine(console.inputFd);
    if (!name || trimSpace(*name).empty()) return {};
    out << "NX password: " << std::flush;
    // Taken as typed: a password may begin or end with a blank.
    const std::string secret = readSecretLine(console.inputFd).value_or("");
    out << "NX API port [" << DefaultNxPort << "]: " << std::flush;
    const std::string port(trimSpace(readLine(console.inputFd).value_or("")));
    return {std::string(trimSpace(*name)), secret, defaultNxInstallPort(port)};
}

FirstInstallCreds firstInstallNxCreds(const fs::path& configPath, std::string_view user, std::string_view password,
                                      std::string_view nxPort, bool explicitFlag, const InstallConsole& console) {
    std::error_code ec;
    if (fs::exists(configPath, ec)) return {};
    return resolveNxInstallCreds(user, password, nxPort, explicitFlag, console);
}

Result<bool> writeFirstInstallConfig(const fs::path& configPath, std::string_view listenPort,
                                     const FirstInstallCreds& creds) {
    struct stat st {};
    if (::lstat(configPath.c_str(), &st) == 0) return false;
    if (errno != ENOENT) return Error("stat config.json: " + errnoText(errno));
    std::error_code ec;
    fs::create_directories(configPath.parent_path(), ec);
    if (ec) return Error("create config directory: " + ec.message());
    nlohmann::json j = nlohmann::json::object();
    if (!creds.empty()) j["NxPort"] = defaultNxInstallPort(creds.NxPort);
    if (!creds.Password.empty()) j["Password"] = creds.Password;
    j["Port"] = std::string(listenPort);
    if (!creds.Username.empty()) j["Username"] = creds.Username;
    const std::string text = j.dump() + "\n";
    // Exclusive: a file that appeared since the check is not overwritten either.
    const int fd = ::open(configPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return Error("create config.json: " + errnoText(errno));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(configPath.c_str());
            return Error("write config.json: " + errnoText(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(configPath.c_str());
        return Error("write config.json: " + errnoText(err));
    }
    return true;
}

std::string portFromInstallConfig(const fs::path& configPath) {
    auto text = storage::readWholeFile(configPath);
    if (!text) return {};
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return {};
    const auto it = j.find("Port");
    if (it == j.end()) return {};
    if (it->is_string()) return std::string(trimSpace(it->get<std::string>()));
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

std::string nxClientWebPageRecipe(std::string_view listenPort) {
    std::string_view port = trimSpace(listenPort);
    if (port.empty()) port = DefaultPort;
    return "Rivo Web Page \xE2\x80\x94 if the page is not created automatically after the service connects, add it in "
           "the NX Client:\n"
           "  Name: Rivo\n"
           "  URL: http://127.0.0.1:" +
           std::string(port) +
           "\n"
           "  Proxy via this server: this local NX server\n"
           "  Proxy all requested contents: enabled";
}

bool linuxDebUpgradeFromEnv(std::string_view text) {
    const std::string v = toLowerAscii(trimSpace(text));
    return v == "1" || v == "yes" || v == "true";
}

DebSeedDecision linuxDebShouldSeedCreds(std::string_view frontend, bool upgrade, bool configExists) {
    if (configExists) return {false, "config-exists"};
    if (upgrade) return {false, "upgrade"};
    if (toLowerAscii(trimSpace(frontend)) == "noninteractive") return {false, "noninteractive"};
    return {true, ""};
}

Result<DebSeedResult> seedLinuxDebInstall(std::ostream& out, std::string_view frontend, bool upgrade,
                                          const fs::path& configPath, std::string_view listenPort,
                                          const FirstInstallCreds& creds) {
    std::string port(trimSpace(listenPort));
    if (port.empty()) port = DefaultPort;
    std::error_code ec;
    DebSeedDecision decision = linuxDebShouldSeedCreds(frontend, upgrade, fs::exists(configPath, ec));
    // The non-interactive mode means nobody could be asked; credentials handed over with the
    // installation were not asked for, and dropping them would leave the service unconnected.
    if (decision.skipReason == "noninteractive" && !creds.empty()) decision = {true, ""};
    const FirstInstallCreds seeded = decision.seed ? creds : FirstInstallCreds{};
    auto written = writeFirstInstallConfig(configPath, port, seeded);
    if (!written) return written.error();
    DebSeedResult result;
    result.written = *written;
    result.credsSeeded = *written && !seeded.empty();
    result.skipReason = decision.skipReason;
    if (decision.skipReason == "config-exists") {
        if (std::string existing = portFromInstallConfig(configPath); !existing.empty()) port = existing;
    }
    out << nxClientWebPageRecipe(port) << '\n';
    return result;
}

}  // namespace rivo::install
