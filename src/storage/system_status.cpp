/*
 * Assembles the status record for pages from the settings store and the backup folder listing, and
 * formats the build's version text. Backup names are split into installation and manual lists,
 * keeping the order the listing gives them. Setting values are copied as stored, with empty text
 * for any key that is missing.
 */
#include "storage/system_status.h"

#include <utility>

#include "common/log.h"
#include "storage/setting_keys.h"

namespace rivo::storage {
namespace {

#if defined(_WIN32)
// The operating system word is fixed at compile time from the compiler's predefined platform
// macros.
constexpr const char* kOsWord = "windows";
#elif defined(__APPLE__)
constexpr const char* kOsWord = "darwin";
#elif defined(__linux__)
constexpr const char* kOsWord = "linux";
#elif defined(__FreeBSD__)
constexpr const char* kOsWord = "freebsd";
#else
constexpr const char* kOsWord = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
// The architecture word is chosen the same way, with a separate test for each compiler's macro
// naming.
constexpr const char* kArchWord = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArchWord = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArchWord = "386";
#elif defined(__arm__)
constexpr const char* kArchWord = "arm";
#else
constexpr const char* kArchWord = "unknown";
#endif

}  // namespace

// Joins `RIVO_VERSION`, the OS word and the architecture word with "-", then appends " / " and
// `RIVO_BUILD_DATE`.
std::string rivoVersionText() {
    return std::string(RIVO_VERSION) + "-" + kOsWord + "-" + kArchWord + " / " + RIVO_BUILD_DATE;
}

systemStatus getSystemDb(SettingsStore& store, const std::filesystem::path& backupDir) {
    systemStatus status;
    auto backups = getBackupFiles(backupDir);
    // On a listing failure every backup list stays empty, but the settings part of the record is
    // still filled.
    if (!backups) {
        log::error("Failed to get backup files", {{"err", backups.error()}});
    } else {
        status.BackupFiles = std::move(*backups);
    }
    for (const std::string& name : status.BackupFiles) {
        (isInstallationBackup(name) ? status.InstallationBackupFiles : status.ManualBackupFiles).push_back(name);
    }

    // Only keys without secrets are read here; the password and bearer token are never fetched for
    // the record.
    status.NxUsername = store.getSetting(keys::kUsername);
    status.NxPort = store.getSetting(keys::kNxPort);
    status.RIVOPort = store.getSetting(keys::kPort);
    status.Debug = store.getSetting(keys::kDebug);
    status.RuleFilter = store.getSetting(keys::kRulePrefix);
    status.HardwareID = store.getSetting(keys::kHardwareId);
    status.NxStatus = store.getSetting(keys::kNxStatus);
    status.RecentActionsLogging = store.getSetting(keys::kRecentActionsLogging);
    status.MaxRecentActions = store.getSetting(keys::kMaxRecentActions);
    status.RivoVersion = rivoVersionText();
    return status;
}

}  // namespace rivo::storage
