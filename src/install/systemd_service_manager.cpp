/*
 * Runs services through systemd: each service is the unit file NAME.service in unitDir_, and its
 * restart settings go in the drop-in NAME.service.d/recovery.conf. State changes go through the
 * injected systemctl call. Names are checked against a fixed character set before any path or
 * command is built from them. Definitions become unit text with values escaped for systemd's
 * specifier and quoting rules, and the executable is read back by parsing ExecStart. Each change
 * to unit files is followed by daemon-reload, and start and stop pass --no-block so they return
 * without waiting.
 */
#include "install/systemd_service_manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/text.h"
#include "storage/files.h"

namespace rivo::install {

namespace fs = std::filesystem;

namespace {

// The last line of the text that is not blank.
std::string lastLine(std::string_view text) {
    // "inactive\nfailed\n" is trimmed to "inactive\nfailed", giving "failed".
    text = trimSpace(text);
    const auto cut = text.find_last_of('\n');
    return std::string(trimSpace(cut == std::string_view::npos ? text : text.substr(cut + 1)));
}

bool validUnitName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        // Only letters, digits and - _ . @ are allowed, so a name never holds '/' and unitPath
        // stays inside unitDir_.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '@';
    });
}

Status checkName(std::string_view name) {
    if (!validUnitName(name)) return Error::badInput("invalid service name " + quote(name));
    return okStatus();
}

// A value that ends at the end of its line and takes "%" as the start of a specifier.
Result<std::string> unitValue(std::string_view value) {
    // A line break would end the value and start a new unit line.
    if (value.find_first_of("\r\n") != std::string_view::npos)
        return Error::badInput("unit value " + quote(value) + " holds a line break");
    std::string out;
    for (char c : value) {
        // Each '%' is doubled so systemd reads it literally: "50% load" becomes "50%% load".
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// The name of the account that owns `path`; empty for root or when it cannot be told.
std::string ownerOf(const fs::path& path) {
    struct stat st {};
    // A file owned by root, or a path that cannot be checked, gives an empty name, so the unit has
    // no User= line.
    if (::stat(path.c_str(), &st) != 0 || st.st_uid == 0) return {};
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // A uid with no account entry is written as its number.
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) != 0 || !found) return std::to_string(st.st_uid);
    return found->pw_name;
}

ServiceState stateOfActive(std::string_view word) {
    if (word == "active") return ServiceState::Running;
    if (word == "activating" || word == "reloading") return ServiceState::StartPending;
    if (word == "deactivating") return ServiceState::StopPending;
    // "failed" counts as stopped, so waits on a service that crashed also end.
    if (word == "inactive" || word == "failed") return ServiceState::Stopped;
    return ServiceState::Other;
}

}  // namespace

// Backslash and '"' get a backslash, and '%' and '$' are doubled: /opt/100%/rivo becomes
// "/opt/100%%/rivo" in quotes.
std::string systemdQuotePath(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

std::string systemdUnquotePath(std::string_view text) {
    text = trimSpace(text);
    // Unquoted text is taken up to the first space, so any arguments after it are dropped.
    if (text.size() < 2 || text.front() != '"') return std::string(text.substr(0, text.find(' ')));
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') break;
        // A backslash takes the next character as it is, and a doubled % or $ becomes one again,
        // which undoes systemdQuotePath.
        if (c == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else if ((c == '%' || c == '$') && i + 1 < text.size() && text[i + 1] == c) {
            out += c;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

Result<std::string> systemdUnitText(const ServiceDefinition& d) {
    if (d.executable.find_first_of("\r\n") != std::string::npos)
        return Error::badInput("executable path " + quote(d.executable) + " holds a line break");
    auto description = unitValue(d.displayName);
    if (!description) return description.error();
    auto directory = unitValue(d.workingDirectory);
    if (!directory) return directory.error();
    // With no account given, the service runs as the owner of its install folder; a folder owned
    // by svc gives User=svc.
    const std::string account = d.account.empty() ? ownerOf(d.workingDirectory) : d.account;
    auto user = unitValue(account);
    if (!user) return user.error();
    std::string text = "[Unit]\n"
                       "Description=" + *description + "\n"
                       "After=network-online.target\n"
                       "Wants=network-online.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "ExecStart=" + systemdQuotePath(d.executable) + "\n"
                       "WorkingDirectory=" + *directory + "\n";
    if (!user->empty()) text += "User=" + *user + "\n";
    // A stop lets the server finish its requests and background work (30 seconds at most).
    text += "KillSignal=SIGTERM\n"
            "TimeoutStopSec=40s\n";
    // WantedBy is what the later enable links from; without autoStart the unit is not enabled.
    if (d.autoStart) text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

std::string systemdRecoveryText(const ServiceRecovery& recovery, int systemdVersion) {
    // With the default {30, 60, 120} on version 254 or later, this writes RestartSec=30s,
    // RestartSteps=2 and RestartMaxDelaySec=120s. Earlier versions get only the fixed 30 s, and
    // empty delays also give 30 s with no steps.
    const auto& delays = recovery.restartDelaysSeconds;
    const int first = delays.empty() ? 30 : delays.front();
    const int last = delays.empty() ? first : delays.back();
    std::string text = "[Unit]\n"
                       "# Restarts never stop for good.\n"
                       "StartLimitIntervalSec=0\n"
                       "\n"
                       "[Service]\n"
                       "Restart=on-failure\n"
                       "RestartSec=" + std::to_string(first) + "s\n";
    // From version 254 systemd lengthens the delay in steps up to a maximum: with 30 s, two
    // steps and 120 s that is 30, 60 and 120 s.
    if (systemdVersion >= 254 && delays.size() > 1)
        text += "RestartSteps=" + std::to_string(delays.size() - 1) + "\nRestartMaxDelaySec=" + std::to_string(last) +
                "s\n";
    return text;
}

SystemdServiceManager::SystemdServiceManager(fs::path unitDir, fs::path runtimeDir, Systemctl systemctl)
    : unitDir_(std::move(unitDir)), runtimeDir_(std::move(runtimeDir)), systemctl_(std::move(systemctl)) {
    // With no command injected, this runs the systemctl program.
    if (!systemctl_) systemctl_ = [](const std::vector<std::string>& args) { return runProcess("systemctl", args); };
}

fs::path SystemdServiceManager::unitPath(std::string_view name) const {
    return unitDir_ / (std::string(name) + ".service");
}

Status SystemdServiceManager::run(const std::vector<std::string>& args) {
    auto ran = systemctl_(args);
    if (!ran) return ran.error();
    if (ran->exitStatus != 0) {
        // The last line of output becomes the reason; with no output it reads, for example, "exit
        // status 1".
        std::string why = lastLine(ran->output);
        if (why.empty()) why = "exit status " + std::to_string(ran->exitStatus);
        return Error("systemctl " + args.front() + ": " + why);
    }
    return okStatus();
}

int SystemdServiceManager::version() {
    // The first answer is cached, including 0 when systemctl fails or the text does not parse,
    // which selects the plain recovery text.
    if (version_ >= 0) return version_;
    version_ = 0;
    // "systemd 252 (252.38-1~deb12u1)"
    if (auto ran = systemctl_({"--version"}); ran && ran->exitStatus == 0)
        std::sscanf(ran->output.c_str(), "systemd %d", &version_);
    return version_;
}

Status SystemdServiceManager::connect() {
    std::error_code ec;
    // An existing runtimeDir_ directory is taken as the sign that systemd is running.
    if (!fs::is_directory(runtimeDir_, ec)) return Error("systemd is not running on this system");
    // Write access to unitDir_ stands in for the rights to change services.
    if (::access(unitDir_.c_str(), W_OK) != 0)
        return Error(unitDir_.string() + ": " + std::generic_category().message(errno));
    return okStatus();
}

Status SystemdServiceManager::open(std::string_view name) {
    if (Status ok = checkName(name); !ok) return ok;
    std::error_code ec;
    if (!fs::is_regular_file(unitPath(name), ec)) return Error("no unit " + unitPath(name).string());
    return okStatus();
}

Result<ServiceState> SystemdServiceManager::query(std::string_view name) {
    if (Status ok = checkName(name); !ok) return ok.error();
    // is-active answers with the state and a non-zero status for every state but "active".
    auto ran = systemctl_({"is-active", std::string(name)});
    if (!ran) return ran.error();
    // The exit status is not checked, and a word not listed in stateOfActive, or no output, gives
    // Other.
    return stateOfActive(lastLine(ran->output));
}

Result<ServiceState> SystemdServiceManager::sendStop(std::string_view name) {
    if (Status ok = checkName(name); !ok) return ok.error();
    // With --no-block, the state reported is the one right after the request, often StopPending
    // rather than Stopped.
    if (Status ok = run({"stop", "--no-block", std::string(name)}); !ok) return ok.error();
    return query(name);
}

Result<std::string> SystemdServiceManager::executable(std::string_view name) {
    if (Status ok = checkName(name); !ok) return ok.error();
    auto text = storage::readWholeFile(unitPath(name));
    if (!text) return text.error();
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trimSpace(rest.substr(0, end));
        // The first ExecStart= line wins, and 10 is the length of "ExecStart=".
        if (line.rfind("ExecStart=", 0) == 0) return systemdUnquotePath(line.substr(10));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // A unit with no ExecStart gives an empty path, which uninstall takes to mean there is nothing
    // to delete.
    return std::string();
}

Status SystemdServiceManager::remove(std::string_view name) {
    if (Status ok = checkName(name); !ok) return ok;
    // Disable runs first, while the unit file still exists for systemctl to find.
    if (Status ok = run({"disable", std::string(name)}); !ok) return ok;
    std::error_code ec;
    fs::remove_all(unitDir_ / (std::string(name) + ".service.d"), ec);
    if (ec) return Error("remove " + std::string(name) + ".service.d: " + ec.message());
    // A unit file that is already gone is not an error.
    if (!fs::remove(unitPath(name), ec) && ec) return Error("remove " + unitPath(name).string() + ": " + ec.message());
    // Reloading makes systemd drop the deleted unit and drop-in.
    return run({"daemon-reload"});
}

Status SystemdServiceManager::create(const ServiceDefinition& definition) {
    if (Status ok = checkName(definition.name); !ok) return ok;
    auto text = systemdUnitText(definition);
    if (!text) return text.error();
    // The unit file is written atomically with mode 0644, so systemd never reads half of it.
    if (Status ok = storage::writeFileAtomic(unitPath(definition.name), *text, 0644); !ok) return ok;
    if (Status ok = run({"daemon-reload"}); !ok) return ok;
    // Enable comes after the reload so systemd knows the new unit.
    if (definition.autoStart) return run({"enable", definition.name});
    return okStatus();
}

Status SystemdServiceManager::setRecovery(std::string_view name, const ServiceRecovery& recovery) {
    if (Status ok = checkName(name); !ok) return ok;
    const fs::path dir = unitDir_ / (std::string(name) + ".service.d");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("create " + dir.string() + ": " + ec.message());
    // version() decides which restart settings this systemd understands.
    if (Status ok = storage::writeFileAtomic(dir / "recovery.conf", systemdRecoveryText(recovery, version()), 0644);
        !ok)
        return ok;
    return run({"daemon-reload"});
}

Status SystemdServiceManager::start(std::string_view name) {
    if (Status ok = checkName(name); !ok) return ok;
    // With --no-block, start returns before the service is running, and a later failure does not
    // show up here.
    return run({"start", "--no-block", std::string(name)});
}

}  // namespace rivo::install
