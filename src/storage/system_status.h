#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/backup.h"
#include "storage/settings.h"

namespace rivo::storage {

// The settings and status record that every page receives, built anew per request. It holds
// no secret: the Nx password never leaves the settings store for a page.
struct systemStatus {
    std::string NxUsername;
    std::string HardwareID;
    std::string NxPort;
    std::string RIVOPort;
    std::string Debug;
    std::string RuleFilter;
    std::string RuleFilterStyle;  // always empty
    std::string NxStatus;
    std::string RivoVersion;
    std::string RecentActionsLogging;
    std::string MaxRecentActions;
    std::vector<std::string> BackupFiles;              // newest first
    std::vector<std::string> InstallationBackupFiles;  // names beginning "vavozaz_install_"
    std::vector<std::string> ManualBackupFiles;        // the others
};

// "v0.8.4-beta-linux-amd64 / 2026-09-08": the build's version, operating system and
// processor architecture words, and build date.
std::string rivoVersionText();

// Builds the record from the store and the backup listing (`getBackupFiles`; a listing error logs Error
// "Failed to get backup files" and gives empty lists).
systemStatus getSystemDb(SettingsStore& store, const std::filesystem::path& backupDir);

}  // namespace rivo::storage
