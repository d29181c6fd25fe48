/*
 * Reads the JSON configuration file into a ConfigFile, creating the file or adding generated
 * password key material when needed, then merges it with the defaults of Config and the values
 * held in a settings store. Every key lookup goes through matchKey, so keys match exactly first
 * and otherwise regardless of letter case. The table kMergedFields ties each Config member to its
 * ConfigFile member and setting key, and it drives both mergeConfig and populateSettings.
 * populateSettings takes the ConfigFile from readConfigFile, since that record decides whether the
 * password may leave the file.
 */
#include "storage/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/log.h"
#include "storage/crypto.h"
#include "storage/files.h"
#include "storage/setting_keys.h"

namespace rivo::storage {
namespace {

using Json = nlohmann::ordered_json;

// Name under which generated material is written; it is read back through matchKey like any other
// key.
constexpr std::string_view kKeyMaterialKey = "passwordKeyMaterial";

// The four-iterator std::equal also compares lengths, so "Port" equals "PORT" but not "Port ".
// Bytes pass through unsigned char because std::tolower of a negative char is undefined.
bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Dumps the text as a JSON string with non-ASCII escaped, so a key shows quoted in an error
// message: a key of a"b appears as "a\"b".
std::string jsonQuoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(-1, ' ', true); }

// The file's JSON object. Every value must be a string; parse errors name a byte offset,
// never the text around it, since the file may hold a password.
Result<Json> parseConfigObject(const std::string& content) {
    Json object;
    try {
        object = Json::parse(content);
    } catch (const Json::parse_error& e) {
        // Only the offset goes into the message; the exception's own text is not used.
        return Error("invalid JSON in configuration file at byte " + std::to_string(e.byte));
    } catch (const Json::exception&) {
        // Any other library exception raised while parsing is reported without detail.
        return Error("invalid JSON in configuration file");
    }
    if (!object.is_object()) return Error("configuration file is not a JSON object");
    // Stops at the first value that is not a string: {"Port": 8080} gives 'configuration value of
    // "Port" is not a string (number)', since type_name names the JSON type.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->is_string()) {
            return Error("configuration value of " + jsonQuoted(it.key()) + " is not a string (" + it->type_name() +
                         ")");
        }
    }
    return object;
}

// The key of `object` that holds the value of `name`: the exact key when present, else the
// last one equal to it without regard to letter case.
std::optional<std::string> matchKey(const Json& object, std::string_view name) {
    std::optional<std::string> found;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // An exact key wins at once, even after a folded match: for keys "port" and "Port" with
        // name "Port" the result is "Port"; for "port" and "PORT" alone it is "PORT".
        if (it.key() == name) return it.key();
        if (equalFold(it.key(), name)) found = it.key();
    }
    return found;
}

// An absent key gives an empty string; get<std::string> cannot fail here because parseConfigObject
// rejected every non-string value.
std::string stringValue(const Json& object, std::string_view name) {
    auto key = matchKey(object, name);
    return key ? object.at(*key).get<std::string>() : std::string();
}

// Two-space indent with non-ASCII kept as is; invalid UTF-8 is replaced instead of throwing.
// ordered_json keeps the keys in the file's order.
std::string dumpConfig(const Json& object) { return object.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> readConfigObject(const std::filesystem::path& path) {
    auto content = readWholeFile(path);
    if (!content) return content.error();
    return parseConfigObject(*content);
}

// A usable key material has at least one ASCII letter or digit; anything else would give a
// key of zero bytes.
bool usableKeyMaterial(std::string_view material) { return !sanitizeHardwareID(material, false).empty(); }

// Generates key material and writes it into the file's object (every other key kept).
Result<std::string> provisionKeyMaterial(const std::filesystem::path& path, Json& object) {
    auto material = generateKeyMaterial();
    if (!material) return material.error();
    // Writes over an existing key in its own letter case, such as an empty "PasswordKeyMaterial",
    // so the file never holds two spellings; otherwise kKeyMaterialKey is added.
    object[matchKey(object, kKeyMaterialKey).value_or(std::string(kKeyMaterialKey))] = *material;
    // The material is returned only once the file holds it; on a write failure the caller gets the
    // error and the material is not used.
    if (auto st = writeFileAtomic(path, dumpConfig(object)); !st) return st.error();
    log::info("Generated password key material for the settings store", {{"filename", path.string()}});
    return material;
}

}  // namespace

Result<ConfigFile> readConfigFile(const std::filesystem::path& path) {
    log::debug("loadConfig called", {{"filename", path.string()}});
    log::debug("Default config initialized");

    FileReadFailure failure;
    auto content = readWholeFile(path, &failure);
    bool createdFile = false;
    // Only a missing file is created; an open or read failure of an existing file is returned as
    // it is.
    if (!content && failure.missing) {
        log::info("Config file not found. Creating file with minimal defaults.");
        createdFile = true;
        Json minimal = Json::object();
        minimal["Port"] = DefaultPort;
        // If generation fails, the file is written without material and the provisioning step
        // below tries again.
        if (auto material = generateKeyMaterial()) minimal[std::string(kKeyMaterialKey)] = *material;
        (void)writeFileAtomic(path, dumpConfig(minimal), 0644);
        // The new file is read back and parsed like any existing one, so the rest of the function
        // has a single path.
        content = readWholeFile(path);
        if (!content) {
            log::error("New config file not readable", {{"err", content.error()}});
            return wrap(content.error(), "failed to store password key material");
        }
    } else if (!content && failure.atOpen) {
        log::error("Failed to open config file", {{"filename", path.string()}, {"err", content.error()}});
        return content.error();
    } else if (!content) {
        log::error("Failed to read config file", {{"err", content.error()}});
        return content.error();
    }
    log::debug("Config file opened successfully", {{"filename", path.string()}});
    log::debug("Config file contents read", {{"size", content->size()}});

    auto object = parseConfigObject(*content);
    if (!object) {
        log::error("Failed to unmarshal config JSON", {{"err", object.error()}});
        return object.error();
    }
    log::debug("Config JSON unmarshaled successfully");

    ConfigFile file;
    file.Username = stringValue(*object, "Username");
    file.Password = stringValue(*object, "Password");
    file.Port = stringValue(*object, "Port");
    file.NxPort = stringValue(*object, "NxPort");
    file.Debug = stringValue(*object, "debug");
    file.passwordKeyMaterial = stringValue(*object, kKeyMaterialKey);
    // A newly created file counts as generated material, which populateSettings uses to explain a
    // stored password that cannot be decrypted.
    file.keyMaterialGenerated = createdFile;

    // Encrypted settings need the key material in the file before anything is written.
    if (!usableKeyMaterial(file.passwordKeyMaterial)) {
        // Every other key of the parsed object is written back along with the material, so the
        // password and ports stay in the file.
        auto material = provisionKeyMaterial(path, *object);
        if (!material) {
            log::error("Failed to store password key material", {{"err", material.error()}});
            return wrap(material.error(), "failed to store password key material");
        }
        file.passwordKeyMaterial = std::move(*material);
        file.keyMaterialGenerated = true;
    }
    return file;
}

namespace {

// One configuration value: where it lives in the record, the file and the store, and how
// its steps are logged. The password's value is never logged.
struct MergedField {
    // Member pointers, applied as config.*field and file.*fromFile by both loops of mergeConfig
    // and by populateSettings.
    std::string Config::*field;
    std::string ConfigFile::*fromFile;
    std::string_view settingKey;
    std::string_view fileMessage;
    std::string_view fallbackMessage;
    // Set only for the password; logValue then leaves the value out of the log record.
    bool secret;
};

// The order of this table is the order in which populateSettings writes the settings.
const MergedField kMergedFields[] = {
    {&Config::Username, &ConfigFile::Username, keys::kUsername, "Setting Username from config.json",
     "Using Username from database fallback", false},
    {&Config::Password, &ConfigFile::Password, keys::kPassword, "Setting Password from config.json",
     "Using Password from database fallback", true},
    {&Config::Port, &ConfigFile::Port, keys::kPort, "Setting Port from config.json",
     "Using Port from database fallback", false},
    {&Config::NxPort, &ConfigFile::NxPort, keys::kNxPort, "Setting NxPort from config.json",
     "Using NxPort from database fallback", false},
    {&Config::Debug, &ConfigFile::Debug, keys::kDebug, "Setting Debug from config.json",
     "Using Debug from database fallback", false},
};

void logValue(std::string_view msg, const MergedField& f, const std::string& value) {
    if (f.secret) {
        log::debug(msg);
    } else {
        log::debug(msg, {{"value", value}});
    }
}

}  // namespace

// Works in two passes, so every file value is applied before any store lookup.
Config mergeConfig(const ConfigFile& file, SettingsStore& store) {
    const Config defaults;
    Config config;
    log::info("Applying config.json values to defaultConfig");
    for (const auto& f : kMergedFields) {
        const std::string& value = file.*f.fromFile;
        // An empty or absent file value leaves the default in place for the second pass.
        if (value.empty()) continue;
        config.*f.field = value;
        logValue(f.fileMessage, f, value);
    }

    log::debug("Checking database fallbacks for missing config.json values");
    for (const auto& f : kMergedFields) {
        // The test is against the default, not the file: a file whose "Port" equals DefaultPort
        // still takes a non-empty stored port, and the empty default password always asks the
        // store.
        if (config.*f.field != defaults.*f.field) continue;
        std::string stored = store.getSetting(f.settingKey);
        // An empty stored value never replaces the default.
        if (stored.empty()) continue;
        config.*f.field = stored;
        logValue(f.fallbackMessage, f, stored);
    }

    // The password is left out of this record.
    log::debug(
        "Final config after all processing",
        {{"username", config.Username}, {"port", config.Port}, {"nxPort", config.NxPort}, {"debug", config.Debug}});
    return config;
}

Result<Config> loadConfig(const std::filesystem::path& path, SettingsStore& store) {
    auto file = readConfigFile(path);
    if (!file) return file.error();
    return mergeConfig(*file, store);
}

// Writes each merged value through createSetting in table order; only the case below is skipped.
void populateSettings(SqliteSettingsStore& store, const Config& config, const std::filesystem::path& path,
                      const ConfigFile& file) {
    log::debug("Populating settings table with loaded config");
    for (const auto& f : kMergedFields) {
        const std::string& value = config.*f.field;
        // An empty password here only means the stored one could not be read; writing it
        // would destroy the one copy that the right key material can still open.
        if (f.secret && value.empty() && store.holdsUndecryptable(f.settingKey)) {
            // keyMaterialGenerated tells which cause applies: material made in this run, or
            // material present but different.
            const char* keyMaterial = file.keyMaterialGenerated ? "missing from the file, new material was made"
                                                                : "differs from the one the password was stored with";
            log::error(
                "The stored Nx password cannot be decrypted with the password key material of config.json "
                "and is kept as it is",
                {{"key", f.settingKey},
                 {"filename", path.string()},
                 {"keyMaterial", keyMaterial},
                 {"action", "enter the Nx password again on the status page"}});
            continue;
        }
        store.createSetting(f.settingKey, value);
    }

    // A file without a password, including one already moved, needs no rewrite.
    if (file.Password.empty()) return;
    // The file keeps the password until the store is known to hold it.
    if (store.getSetting(keys::kPassword) != file.Password) {
        log::error("Password not removed from config file: the settings store does not hold it",
                   {{"filename", path.string()}});
        return;
    }
    if (auto st = removePasswordFromConfigFile(path); !st) {
        log::error("Failed to remove password from config file", {{"filename", path.string()}, {"err", st.error()}});
        return;
    }
    log::info("Password moved from config file into the settings store", {{"filename", path.string()}});
}

// Reads the file again, so keys written since readConfigFile, such as provisioned key material,
// are kept.
Status removePasswordFromConfigFile(const std::filesystem::path& path) {
    auto object = readConfigObject(path);
    if (!object) return object.error();
    Json kept = Json::object();
    for (auto it = object->begin(); it != object->end(); ++it) {
        // Drops every letter-case variant, such as both "password" and "PASSWORD".
        if (!equalFold(it.key(), "Password")) kept[it.key()] = *it;
    }
    return writeFileAtomic(path, dumpConfig(kept));
}

void migrateDebugSetting(Database& db, SettingsStore& store, const std::filesystem::path& configFile) {
    // count stays zero when the query returns no row.
    std::int64_t count = 0;
    {
        // The statement holds its leased connection until this block ends, so that connection is
        // released before loadConfig runs.
        auto stmt = db.prepare("SELECT COUNT(*) FROM settings WHERE key = 'debug'");
        // A failed prepare is folded into row, so one check covers both failures.
        auto row = stmt ? stmt->step() : Result<bool>(stmt.error());
        if (!row) {
            log::error("Error checking debug setting", {{"err", row.error()}});
            return;
        }
        if (*row) count = stmt->columnInt64(0);
    }
    // An existing debug row, even one with an empty value, is never replaced.
    if (count != 0) return;

    // Loading may create the file or write key material into it, as readConfigFile does.
    auto config = loadConfig(configFile, store);
    // A load error or an empty Debug leaves the store without a debug row, so the check runs again
    // on the next start.
    if (!config || config->Debug.empty()) return;
    store.createSetting(keys::kDebug, config->Debug);
    log::info("Migrated debug setting from config.json");
}

}  // namespace rivo::storage
