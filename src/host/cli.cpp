/*
 * Parses the program's arguments against one static table that maps each flag name to a field of
 * `Options` through a small accessor, so the parser, the option listing and the help text share no
 * per-flag code. `parseCommandLine` fills an `Options`, and `selectCommand` then picks one command
 * from its switches by a fixed priority. Long and short names are separate table rows with
 * separate fields. `installPort` and `installDirectory` reconcile each long/short pair afterwards.
 */
#include "host/cli.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

namespace rivo::host {
namespace {

// One table row. `isSwitch` says which accessor is set: `boolField` for switches, `textField` for
// valued flags; `defaultValue` is used only when listing options.
struct Flag {
    const char* usage;
    bool isSwitch;
    std::function<bool*(Options&)> boolField;
    std::function<std::string*(Options&)> textField;
    std::string defaultValue;
};

// The member pointer is a template argument, so each lambda returns that field's address in
// whatever `Options` it is given. The "false" default is never printed, because the listing skips
// defaults of switches.
template <bool Options::*F>
Flag switchFlag(const char* usage) {
    return {usage, true, [](Options& o) { return &(o.*F); }, nullptr, "false"};
}
template <std::string Options::*F>
Flag textFlag(const char* usage, std::string def) {
    return {usage, false, nullptr, [](Options& o) { return &(o.*F); }, std::move(def)};
}

// Built once on first use. A map gives lookup by exact name and the name-sorted order of
// `optionDefaults`.
const std::map<std::string, Flag>& flags() {
    static const std::map<std::string, Flag> table = {
        {"help", switchFlag<&Options::help>("Show help message and exit")},
        {"h", switchFlag<&Options::h>("Show help message and exit")},
        {"version", switchFlag<&Options::version>("Show version information and exit")},
        {"v", switchFlag<&Options::v>("Show version information and exit")},
        {"port", textFlag<&Options::port>("Specify the port to listen on", DefaultPort)},
        {"p", textFlag<&Options::p>("Specify the port to listen on", DefaultPort)},
        {"install-directory", textFlag<&Options::installDirectory>("Install directory", install::defaultInstallDirectory())},
        {"d", textFlag<&Options::d>("Install directory", install::defaultInstallDirectory())},
        {"install", switchFlag<&Options::install>("Install as a Windows service")},
        {"i", switchFlag<&Options::i>("Install as a Windows service")},
        {"nx-user", textFlag<&Options::nxUser>("NX username to seed on first Windows install", "")},
        {"nx-password", textFlag<&Options::nxPassword>("NX password to seed on first Windows install", "")},
        {"nx-port", textFlag<&Options::nxPort>("NX API port to seed on first Windows install", DefaultNxPort)},
        {"deb-seed-config", switchFlag<&Options::debSeedConfig>(
                                "DEB postinst: seed first-install config.json and print NX Client recipe")},
        {"config-file", textFlag<&Options::configFile>("config.json path for --deb-seed-config", "")},
        {"uninstall", switchFlag<&Options::uninstall>("Uninstall the Windows service")},
        {"u", switchFlag<&Options::u>("Uninstall the Windows service")},
        {"start", switchFlag<&Options::start>("Start the Windows service")},
        {"s", switchFlag<&Options::s>("Start the Windows service")},
        {"stop", switchFlag<&Options::stop>("Stop the Windows service")},
        {"t", switchFlag<&Options::t>("Stop the Windows service")},
        {"restart", switchFlag<&Options::restart>("Restart the Windows service")},
        {"r", switchFlag<&Options::r>("Restart the Windows service")},
    };
    return table;
}

// Only these twelve spellings are accepted; "yes" or "TrUe" give nullopt, which the caller reports
// as a parse error.
std::optional<bool> parseBool(const std::string& s) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* y : yes)
        if (s == y) return true;
    for (const char* n : no)
        if (s == n) return false;
    return std::nullopt;
}

// Escapes quotes and backslashes; a"b becomes "a\"b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

Result<Options> parseCommandLine(const std::vector<std::string>& args) {
    Options o;
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        // A lone "-" or any word without a leading dash ends parsing, and every argument after it
        // is ignored.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--"
        std::string name = arg.substr(dashes);
        // Rejects "---x" and "-=v".
        if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + arg);
        std::optional<std::string> value;
        // "--port=8080" splits into name "port" and value "8080"; "--port=" sets an empty value
        // and does not take the next argument.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto it = flags().find(name);
        if (it == flags().end()) return Error("flag provided but not defined: -" + name);
        const Flag& flag = it->second;
        // A switch gets a value only through "=". In "-install false", the switch is set true and
        // parsing stops at "false".
        if (flag.isSwitch) {
            bool on = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b) return Error("invalid boolean value " + quoted(*value) + " for -" + name + ": parse error");
                on = *b;
            }
            *flag.boolField(o) = on;
        } else {
            if (!value) {
                // A valued flag as the last argument, such as a trailing "-p", is an error.
                if (k + 1 >= args.size()) return Error("flag needs an argument: -" + name);
                // The next argument is taken whatever it looks like, so "-p -i" sets `p` to "-i"
                // and `-i` is not read as a switch.
                value = args[++k];
            }
            *flag.textField(o) = *value;
        }
        // Records the name as typed, so "p" and "port" are recorded separately. A repeated flag
        // overwrites its field: the last value wins.
        o.given.insert(name);
    }
    return o;
}

// Earlier checks win: "-i -h" selects Help, and "--install --uninstall" selects Install.
Command selectCommand(const Options& o) {
    if (o.help || o.h) return Command::Help;
    if (o.version || o.v) return Command::Version;
    if (o.debSeedConfig) return Command::DebSeedConfig;
    if (o.install || o.i) return Command::Install;
    if (o.uninstall || o.u) return Command::Uninstall;
    if (o.start || o.s) return Command::Start;
    if (o.stop || o.t) return Command::Stop;
    if (o.restart || o.r) return Command::Restart;
    return Command::Serve;
}

std::string optionDefaults() {
    std::string out;
    for (const auto& [name, flag] : flags()) {  // std::map: sorted by name
        std::string line = "  -" + name;
        if (!flag.isSwitch) line += " string";
        // Only "  -" plus a one-letter switch, such as "  -h" (4 chars), keeps its usage on the
        // same line after a tab. "  -p string" (11 chars) puts the usage on a new, indented line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += flag.usage;
        // Empty defaults are left out, so nx-user shows no "(default ...)".
        if (!flag.isSwitch && !flag.defaultValue.empty()) line += " (default " + quoted(flag.defaultValue) + ")";
        out += line + "\n";
    }
    return out;
}

// The text is fixed here and not generated from the flag table, so a new flag needs a line in both
// places.
std::vector<std::string> helpLines(bool isAdmin, bool serviceExists) {
    std::vector<std::string> lines = {
        "Rivo - A tool for managing and automating tasks in the NX environment.",
        "Usage: rivo [options]",
        "Options that take a value are specified in the format: --option value or -o value",
        "For example: rivo --install --port 8080",
        "Options:",
        "  -h, --help            \t\t\tShow this help message and exit",
        "  -v, --version        \t\t\tShow version information and exit",
    };
    if (!isAdmin)
        lines.emplace_back(
            "Note: You must run this program as an administrator to install or manage the Windows service.");
    const std::vector<std::string> rest = {
        "Windows service options:",
        "  -i, --install        \t\t\tInstall as a Windows service",
        "  -u, --uninstall      \t\t\tUninstall the Windows service",
        "Installer options:",
        std::string("  -p, --port <port>    \t\t\tSpecify the port to listen on (default: ") + DefaultPort + ")",
        std::string("  -d, --install-directory <path>\tInstall directory (default: ") + install::defaultInstallDirectory() + ")",
        "      --nx-user <user>\t\t\tNX username (first install only)",
        "      --nx-password <pass>\t\tNX password (first install only)",
        std::string("      --nx-port <port>\t\t\tNX API port (default: ") + DefaultNxPort + "; first install only)",
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    if (serviceExists) {
        lines.emplace_back("Service control options:");
        lines.emplace_back("  -s, --start       \t\t\tStart the Windows service");
        lines.emplace_back("  -t, --stop       \t\t\t\tStop the Windows service");
        lines.emplace_back("  -r, --restart       \t\t\tRestart the Windows service");
    }
    return lines;
}

std::string installPort(const Options& o) {
    // "-p 9000" alone leaves `port` at the default while `p` differs, so "9000" is returned. If
    // both names are given, `port` wins unless it was set to the default value itself.
    if (o.port == DefaultPort && o.p != DefaultPort) return o.p;
    return o.port;
}

// `installDirectory` is empty only when given empty, as in "--install-directory="; then `d` is
// used, which still holds the default unless "-d" was given.
std::string installDirectory(const Options& o) { return o.installDirectory.empty() ? o.d : o.installDirectory; }

}  // namespace rivo::host
