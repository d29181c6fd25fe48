/*
 * Builds the storage at start-up: opens the database, creates the schema and normalises rule ids
 * (both end the process on failure), then reads the configuration file and merges it into a
 * settings store over a shared handle.
 */
#include "storage/db.h"

#include "storage/config.h"
#include "storage/schema.h"

namespace rivo::storage {

Result<Storage> initSQLite(const StoragePaths& paths) {
    auto opened = Database::open(paths.dbFile);
    if (!opened) return wrap(opened.error(), "failed to initialize database");
    std::shared_ptr<Database> db = *opened;

    createSchema(*db);
    migrateRuleIDsToCanonical(*db);

    // From here on the database is open, so a configuration failure closes it before the doubly
    // wrapped error goes back.
    auto fail = [&db](const Error& err) -> Result<Storage> {
        (void)db->close();
        return wrap(wrap(err, "failed to load configuration"), "failed to initialize database");
    };
    auto file = readConfigFile(paths.configFile);
    if (!file) return fail(file.error());

    Storage storage;
    storage.db = std::make_shared<DbHandle>(db);
    storage.settings = std::make_shared<SqliteSettingsStore>(storage.db, file->passwordKeyMaterial);
    Config config = mergeConfig(*file, *storage.settings);
    populateSettings(*storage.settings, config, paths.configFile, *file);
    return storage;
}

}  // namespace rivo::storage
