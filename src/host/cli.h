#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/defaults.h"
#include "common/result.h"
#include "install/platform.h"

namespace rivo::host {

// The parsed command line. Long and short names are separate options with values of their
// own; `given` holds every name that appeared on the command line.
struct Options {
    bool help = false, h = false;
    bool version = false, v = false;
    bool install = false, i = false;
    bool uninstall = false, u = false;
    bool start = false, s = false;
    bool stop = false, t = false;
    bool restart = false, r = false;
    bool debSeedConfig = false;
    std::string port = DefaultPort, p = DefaultPort;
    std::string installDirectory = install::defaultInstallDirectory(), d = install::defaultInstallDirectory();
    std::string nxUser, nxPassword, nxPort = DefaultNxPort;
    std::string configFile;
    std::set<std::string> given;
};

enum class Command { Help, Version, DebSeedConfig, Install, Uninstall, Start, Stop, Restart, Serve };

// Parses the arguments after the program name: one or two leading dashes, a value after
// "=" or as the next argument, switches take an optional "=true"/"=false". Parsing stops at
// the first argument that is not an option, or after "--". Errors read like
// "flag provided but not defined: -x" or "flag needs an argument: -port".
[[nodiscard]] Result<Options> parseCommandLine(const std::vector<std::string>& args);

// The first command set, in the order help, version, deb-seed-config, install, uninstall,
// start, stop, restart; Serve when none is.
Command selectCommand(const Options& options);

// Every option with its help text and default, as printed after a parse error.
std::string optionDefaults();

// The help text, one entry per line. The administrator note and the service control lines
// depend on the platform's answers.
std::vector<std::string> helpLines(bool isAdmin, bool serviceExists);

// The install command's port: "port", unless it still reads the default and "p" differs.
std::string installPort(const Options& options);
// The install command's folder: "install-directory", or "d" when the former was given empty.
std::string installDirectory(const Options& options);

}  // namespace rivo::host
