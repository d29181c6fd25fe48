#pragma once

#include <filesystem>

namespace rivo::host {

// Where the program's files live: always beside the executable, never below the working
// directory.
struct Paths {
    std::filesystem::path executablePath;
    std::filesystem::path executableDir;
    std::filesystem::path etcDir;      // "etc"
    std::filesystem::path varDir;      // "var"
    std::filesystem::path backupDir;   // "var" + "backup"
    std::filesystem::path configFile;  // CONFIG_FILE: "etc" + "config.json"
    std::filesystem::path dbFile;      // DB_FILE: "var" + "vavozaz.db"
};

// The paths below `executableDir`.
Paths pathsFor(const std::filesystem::path& executablePath);
// The paths of the running executable, as the operating system reports it.
Paths discoverPaths();

// Creates "etc", "var" and "var/backup" (mode 0755) with their parents. A failure logs
// "Failed to create config directory" (database, backup) with err and returns false.
bool createFolders(const Paths& paths);

}  // namespace rivo::host
