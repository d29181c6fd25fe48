/*
 * Builds a first installation's configuration. Nx credentials come from the command line or a
 * console prompt, and none are gathered when a config file already exists. A new config.json is
 * written with the listen port and is never overwritten. The Linux package path decides from its
 * frontend, the upgrade flag and the file's presence whether to include credentials, then prints
 * the manual web-page recipe, using the port an existing file holds.
 */
#include "install/first_install.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/defaults.h"
#include "common/text.h"
#include "install/host_io.h"

namespace rivo::install {

namespace fs = std::filesystem;

std::string defaultNxInstallPort(std::string_view port) {
    const std::string_view trimmed = trimSpace(port);
    return trimmed.empty() ? std::string(DefaultNxPort) : std::string(trimmed);
}

FirstInstallCreds resolveNxInstallCreds(std::string_view user, std::string_view password, std::string_view nxPort,
                                        bool explicitFlag, const InstallConsole& console) {
    // Any credential flag on the command line wins: the given values are taken without prompting,
    // and only the port is trimmed and defaulted.
    if (explicitFlag) return {std::string(user), std::string(password), defaultNxInstallPort(nxPort)};
    // There is no prompt without both a terminal and an output stream, so unattended runs get no
    // credentials.
    if (!console.isTerminal || !console.out) return {};
    std::ostream& out = *console.out;
    out << "Optional: NX credentials for the Rivo service user (Enter to skip).\n" << "NX username: " << std::flush;
    const auto name = readInputLine(console.inputFd);
    // A failed read or a blank user name skips the password and port prompts as well.
    if (!name || trimSpace(*name).empty()) return {};
    out << "NX password: " << std::flush;
    // Taken as typed: a password may begin or end with a blank.
    const std::string secret = readInputSecret(console.inputFd).value_or("");
    out << "NX API port [" << DefaultNxPort << "]: " << std::flush;
    // A blank answer becomes the default Nx port through defaultNxInstallPort.
    const std::string port(trimSpace(readInputLine(console.inputFd).value_or("")));
    return {std::string(trimSpace(*name)), secret, defaultNxInstallPort(port)};
}

FirstInstallCreds firstInstallNxCreds(const fs::path& configPath, std::string_view user, std::string_view password,
                                      std::string_view nxPort, bool explicitFlag, const InstallConsole& console) {
    std::error_code ec;
    // An existing configuration is kept, so nothing is asked; if the check itself fails, exists
    // reports false and credentials are still resolved.
    if (fs::exists(configPath, ec)) return {};
    return resolveNxInstallCreds(user, password, nxPort, explicitFlag, console);
}

Result<bool> writeFirstInstallConfig(const fs::path& configPath, std::string_view listenPort,
                                     const FirstInstallCreds& creds) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at the path counts as existing
    // and nothing is written through it.
    const auto status = fs::symlink_status(configPath, ec);
    if (fs::exists(status)) return false;
    if (ec && ec != std::errc::no_such_file_or_directory) return Error("stat config.json: " + ec.message());
    fs::create_directories(configPath.parent_path(), ec);
    if (ec) return Error("create config directory: " + ec.message());
    nlohmann::json j = nlohmann::json::object();
    // NxPort is written whenever any credential is set, and defaulted when blank, e.g. a user name
    // alone still writes the default Nx port. nlohmann::json keeps its keys sorted, so the dump is
    // alphabetical whatever the insertion order.
    if (!creds.empty()) j["NxPort"] = defaultNxInstallPort(creds.NxPort);
    if (!creds.Password.empty()) j["Password"] = creds.Password;
    j["Port"] = std::string(listenPort);
    if (!creds.Username.empty()) j["Username"] = creds.Username;
    return createConfigFile(configPath, j.dump() + "\n");
}

std::string portFromInstallConfig(const fs::path& configPath) {
    std::ifstream in(configPath, std::ios::binary);
    if (!in) return {};
    // Parsing without exceptions yields a discarded value on malformed JSON, which then fails the
    // object test.
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return {};
    const auto it = j.find("Port");
    if (it == j.end()) return {};
    if (it->is_string()) return std::string(trimSpace(it->get<std::string>()));
    // An integer Port such as 8080 becomes "8080"; any other type gives empty.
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
    // The checks run in this order, so an upgrade over an existing file reports "config-exists".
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
    // Called even when not seeding, so a new file still gets the listen port; it returns false
    // when the file already exists.
    auto written = writeFirstInstallConfig(configPath, port, seeded);
    if (!written) return written.error();
    DebSeedResult result;
    result.written = *written;
    result.credsSeeded = *written && !seeded.empty();
    result.skipReason = decision.skipReason;
    if (decision.skipReason == "config-exists") {
        // The recipe then shows the port the existing file holds; when that is unreadable, the
        // given or default port is kept.
        if (std::string existing = portFromInstallConfig(configPath); !existing.empty()) port = existing;
    }
    out << nxClientWebPageRecipe(port) << '\n';
    return result;
}

}  // namespace rivo::install
