#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/defaults.h"
#include "common/result.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "storage/settings_store.h"

namespace rivo::storage {

// The configuration record, with its defaults.
struct Config {
    std::string Username = "admin";
    std::string Password;
    std::string Port = DefaultPort;
    std::string NxPort = DefaultNxPort;
    std::string Debug = "false";
};

// The values found in the configuration file; empty when a key is absent or empty. Keys
// match without regard to letter case (an exact match wins); unknown keys are ignored.
struct ConfigFile {
    std::string Username;
    std::string Password;
    std::string Port;
    std::string NxPort;
    std::string Debug;
    std::string passwordKeyMaterial;
    // The file had no usable key material, so new material was made and written into it.
    bool keyMaterialGenerated = false;
};

// Steps 1-4 of loading the configuration: reads and parses the file at `path`. A missing
// file is created (0644) holding "Port" and a generated "passwordKeyMaterial"; a file without
// key material gets a generated one written into it (every other key kept). Files are
// written atomically (temporary file, then rename). Errors: the file cannot be read, is not
// a JSON object, holds a value that is not a string, or the key material cannot be stored.
// No error text or log record carries the file's content.
[[nodiscard]] Result<ConfigFile> readConfigFile(const std::filesystem::path& path);

// Steps 5-7: the file's values over the defaults, then the stored values where the result
// still equals the default. Logs as the loader does, never the password.
Config mergeConfig(const ConfigFile& file, SettingsStore& store);

// `loadConfig(path)`: readConfigFile, then mergeConfig with `store`.
[[nodiscard]] Result<Config> loadConfig(const std::filesystem::path& path, SettingsStore& store);

// Writes the merged record into the store ("Username", "Password", "Port", "NxPort",
// "debug", in this order, even when empty); then, when the file held a non-empty password,
// rewrites the file without it (every other key kept, two-space indent, atomically).
// A stored password that cannot be decrypted (the key material was lost or changed) is not
// overwritten by an empty one: it is kept, and an Error tells the administrator to enter
// the Nx password again on the status page.
void populateSettings(SqliteSettingsStore& store, const Config& config, const std::filesystem::path& path,
                      const ConfigFile& file);

// Removes every "Password" key (any letter case) from the file, keeping all other keys.
[[nodiscard]] Status removePasswordFromConfigFile(const std::filesystem::path& path);

// Start-up step: when no "debug" row exists, stores the file's non-empty Debug value.
void migrateDebugSetting(Database& db, SettingsStore& store, const std::filesystem::path& configFile);

}  // namespace rivo::storage
