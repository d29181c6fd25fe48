#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.h"

// The starting configuration of a first installation: the Nx credentials from the command line
// or the console, the file written once and never overwritten, the Linux package's seeding and
// the recipe for adding the web page to the Nx client by hand.
namespace rivo::install {

struct FirstInstallCreds {
    std::string Username;
    std::string Password;
    std::string NxPort;
    bool empty() const { return Username.empty() && Password.empty() && NxPort.empty(); }
};

// The trimmed port, or the default Nx port when that is empty.
std::string defaultNxInstallPort(std::string_view port);

// The console the credentials are asked on: lines read from `inputFd` (at most 65536 bytes
// each), prompts written to `out`; a secret is read with the terminal's echo off.
struct InstallConsole {
    int inputFd = 0;
    bool isTerminal = false;
    std::ostream* out = nullptr;
};

// Given credentials when `explicitFlag` (any of them was on the command line); else asked on
// the console when it is a terminal (Enter at the user name skips the rest); else none.
FirstInstallCreds resolveNxInstallCreds(std::string_view user, std::string_view password, std::string_view nxPort,
                                        bool explicitFlag, const InstallConsole& console);

// None when the configuration file exists (an installation keeps its configuration); else
// `resolveNxInstallCreds`.
FirstInstallCreds firstInstallNxCreds(const std::filesystem::path& configPath, std::string_view user,
                                      std::string_view password, std::string_view nxPort, bool explicitFlag,
                                      const InstallConsole& console);

// Writes the configuration file when it does not exist: one line of JSON, keys in alphabetical
// order ("NxPort" when any credential is given, "Password", "Port", "Username"), readable by its
// owner only as it may hold the password until the first start moves it into the encrypted
// store. Whether it was written. Errors: "create config directory: %w", "create config.json:
// %w", "write config.json: %w".
[[nodiscard]] Result<bool> writeFirstInstallConfig(const std::filesystem::path& configPath,
                                                   std::string_view listenPort, const FirstInstallCreds& creds);

// The trimmed "Port" of an existing configuration file; empty when it cannot be read.
std::string portFromInstallConfig(const std::filesystem::path& configPath);

// The lines that tell how to add the program's web page to the Nx client by hand.
std::string nxClientWebPageRecipe(std::string_view listenPort);

// True when the text, trimmed and lower-cased, is "1", "yes" or "true".
bool linuxDebUpgradeFromEnv(std::string_view text);

// Whether the package seeds the credentials, else why not: "config-exists", "upgrade" or
// "noninteractive" (the frontend, trimmed, in any letter case).
struct DebSeedDecision {
    bool seed = false;
    std::string skipReason;
};
DebSeedDecision linuxDebShouldSeedCreds(std::string_view frontend, bool upgrade, bool configExists);

struct DebSeedResult {
    bool written = false;
    bool credsSeeded = false;
    std::string skipReason;
};

// The Linux package's seeding: writes the configuration (with the credentials only when the
// decision allows; given credentials are seeded in the non-interactive mode too) and prints the
// recipe, with the port of an existing file where it has one.
[[nodiscard]] Result<DebSeedResult> seedLinuxDebInstall(std::ostream& out, std::string_view frontend, bool upgrade,
                                                        const std::filesystem::path& configPath,
                                                        std::string_view listenPort, const FirstInstallCreds& creds);

}  // namespace rivo::install
