#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "storage/database.h"
#include "storage/settings_store.h"

namespace rivo::storage {

struct StoragePaths {
    std::filesystem::path dbFile;      // DB_FILE: "var/vavozaz.db" beside the executable
    std::filesystem::path configFile;  // CONFIG_FILE: "etc/config.json" beside the executable
};

// What start-up gets back: the database handle and the settings store over it.
struct Storage {
    std::shared_ptr<DbHandle> db;
    std::shared_ptr<SqliteSettingsStore> settings;
};

// The start-up sequence of the storage: open the database, journal mode WAL, the schema,
// the rule-id migration, the configuration file (with its key material) merged into the
// settings. Errors: "failed to initialize database: %w" around "failed to open database:
// %w", "failed to ping database: %w" or "failed to load configuration: %w". Schema and
// migration failures are fatal (status 1).
[[nodiscard]] Result<Storage> initSQLite(const StoragePaths& paths);

}  // namespace rivo::storage
