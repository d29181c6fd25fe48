/*
 * Derives the program's folder layout from the executable's location and creates the etc, var and
 * backup folders, logging and stopping at the first failure.
 */
#include "host/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/log.h"

namespace rivo::host {

Paths pathsFor(const std::filesystem::path& executablePath) {
    Paths p;
    p.executablePath = executablePath;
    p.executableDir = executablePath.parent_path();
    p.etcDir = p.executableDir / "etc";
    p.varDir = p.executableDir / "var";
    p.backupDir = p.varDir / "backup";
    p.configFile = p.etcDir / "config.json";
    p.dbFile = p.varDir / "vavozaz.db";
    return p;
}

Paths discoverPaths() {
    std::error_code ec;
    // The kernel's link to the running binary; if it cannot be read, the name rivo is made
    // absolute against the working directory instead.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute("rivo");
    return pathsFor(exe);
}

namespace {

// mkdir -p with mode 0755 for each missing level.
bool makeFolder(const std::filesystem::path& dir, std::string& err) {
    std::filesystem::path built;
    // Builds the path one component at a time, e.g. /opt/x/etc tries /, /opt, /opt/x, then
    // /opt/x/etc; levels that already exist give EEXIST and are passed over.
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
            err = "mkdir " + built.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    // EEXIST also comes back when a plain file holds the name, so the final level must be checked
    // to be a directory.
    if (!std::filesystem::is_directory(dir)) {
        err = "mkdir " + dir.string() + ": not a directory";
        return false;
    }
    return true;
}

}  // namespace

bool createFolders(const Paths& paths) {
    const struct {
        const std::filesystem::path& dir;
        const char* message;
    } folders[] = {
        {paths.etcDir, "Failed to create config directory"},
        {paths.varDir, "Failed to create database directory"},
        {paths.backupDir, "Failed to create backup directory"},
    };
    // Stops at the first folder that fails; later ones are not tried.
    for (const auto& f : folders) {
        std::string err;
        if (!makeFolder(f.dir, err)) {
            log::error(f.message, {{"err", err}});
            return false;
        }
    }
    return true;
}

}  // namespace rivo::host
