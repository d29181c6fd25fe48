#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "storage/database.h"

namespace rivo::storage {

// The backups are the regular files in the backup folder whose names end with ".db". Those of
// the installation tooling begin with "vavozaz_install_"; all others count as manual ones.
bool isInstallationBackup(std::string_view name);

// The names of the backups in `backupDir` (created with 0755 when missing), newest
// modification time first; a file removed while listing is left out. Errors: "failed to
// create backup directory: %w", "failed to read backup directory: %w".
[[nodiscard]] Result<std::vector<std::string>> getBackupFiles(const std::filesystem::path& backupDir);

// Writes a consistent copy of the live database to "vavozaz_backup_" + local time as
// YYYY-MM-DD_hh-mm-ss + ".db" (a backup of the same second replaces it). The copy is made
// under a temporary name that is never listed, synced and then renamed, so an interrupted
// backup leaves no file under a backup's name. Writers are not held up by it. Errors:
// "failed to create backup directory: %w", "failed to create database backup: %w".
[[nodiscard]] Status backupDatabase(const DbHandle& db, const std::filesystem::path& backupDir,
                                    const Clock& clock = Clock::system());

// Replaces the content of the live database with the backup `name`, which must be one of
// `getBackupFiles` ("backup file not found: <path>" otherwise). The backup must be a sound
// SQLite file with the program's tables (refused otherwise, before anything changes); the
// current content is first saved as "pre_restore_backup_" + local time + ".db" (a failure is
// logged and the restore goes on). The content is copied into the open database in one write
// transaction: other users of the handle wait for it and then see the restored data. A
// failure leaves the database as it was: "failed to restore database: %w".
[[nodiscard]] Status restoreDatabase(const DbHandle& db, const std::filesystem::path& backupDir, std::string_view name,
                                     const Clock& clock = Clock::system());

// Deletes the backups of one group: kind "" all, "manual" or "installation". A file that
// cannot be deleted is logged and the purge goes on; only a listing error is returned.
[[nodiscard]] Status purgeBackupFiles(const std::filesystem::path& backupDir, std::string_view kind);

}  // namespace rivo::storage
