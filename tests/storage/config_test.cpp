/*
 * Tests that starting storage with initSQLite merges the JSON config file with settings already in
 * the database and with defaults, and keeps the file in step with the store. Each test builds a
 * fresh var/etc layout in a temporary directory, may seed settings through a SqliteSettingsStore
 * as an earlier run would, and writes config.json. It then starts storage and checks the resulting
 * settings, the raw encrypted rows, the rewritten file's bytes and permissions, and the captured
 * log lines. The password is followed across restarts: it moves from the file into the store,
 * encrypted under passwordKeyMaterial, and stays sealed when that material is lost. Bad or
 * unreadable files must stop start-up and leave the file untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "storage/config.h"
#include "storage/crypto.h"
#include "storage/db.h"
#include "storage/settings_store.h"
#include "storage/storage_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace rivo::storage {
namespace {

namespace fs = std::filesystem;
using rivo::testing::execOrFail;
using rivo::testing::LogCapture;
using rivo::testing::readFile;
using rivo::testing::scalarOf;
using rivo::testing::TempDir;
using rivo::testing::writeFile;

// Fixed key material used for seeding, for written config files and for decryptPassword checks, so
// a password sealed by seed or by a first start can be proven readable with it.
const std::string kKeyMaterial = "6f1c2a7e-90b4-4c1d-8e2f-3a5b7c9d0e1f";
// Shape of generated key material: hyphen-separated alphanumeric groups of 8, 4, 4, 4 and 12
// characters, used to check that start-up generated the material itself.
const std::regex kGuidShape("[A-Za-z0-9]{8}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{12}");

class ConfigStart : public ::testing::Test {
protected:
    // Tests also call SetUp by hand inside loops after wiping var and etc, so it must only create
    // the directories and reset paths.
    void SetUp() override {
        fs::create_directories(dir / "var");
        fs::create_directories(dir / "etc");
        // No config file is created here, so a test starts without one unless it writes one.
        paths = {dir / "var" / "vavozaz.db", dir / "etc" / "config.json"};
    }

    // Writes settings through a store over the database, as an earlier run would have.
    void seed(const std::map<std::string, std::string>& values, const std::string& keyMaterial = kKeyMaterial) {
        auto db = Database::open(paths.dbFile);
        ASSERT_TRUE(db) << db.error().message();
        // The schema must exist before the store can write rows.
        createSchema(**db);
        auto handle = std::make_shared<DbHandle>(*db);
        // The store encrypts Password under keyMaterial, so passing other material seeds a
        // password that only that material can read.
        SqliteSettingsStore store(handle, keyMaterial);
        for (const auto& [k, v] : values) store.createSetting(k, v);
        // Closing lets the later start open the database afresh and see the seeded rows.
        ASSERT_TRUE((*db)->close());
    }

    // Records a failure and returns an empty Storage when start-up fails, so callers check
    // s.settings with ASSERT_TRUE before using it.
    Storage start() {
        auto storage = initSQLite(paths);
        EXPECT_TRUE(storage) << storage.error().message();
        return storage ? *storage : Storage{};
    }

    // Used to prove that rewriting config.json leaves no temporary or backup files beside it.
    std::vector<std::string> etcEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "etc")) names.push_back(e.path().filename().string());
        return names;
    }

    // Reads the value column directly, bypassing the store's decryption, so encrypted passwords
    // can be compared byte for byte. A missing row gives "<missing>", which is distinct from an
    // empty stored value.
    std::string storedRaw(Storage& s, std::string_view key) {
        auto stmt = s.db->get()->prepare("SELECT value FROM settings WHERE key = ?");
        EXPECT_TRUE(stmt);
        stmt->bind(1, key);
        return *stmt->step() ? stmt->columnText(0) : "<missing>";
    }

    TempDir dir;
    StoragePaths paths;
};

TEST_F(ConfigStart, FileValuesStoredValuesAndDefaultsMerge) {
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        std::map<std::string, std::string> stored;
        std::map<std::string, std::string> want;  // Username, Port, NxPort, debug
    };
    const std::map<std::string, std::string> defaults = {
        {"Username", "admin"}, {"Port", "8080"}, {"NxPort", "7001"}, {"debug", "false"}};
    // Builds an expected map from the defaults with some keys overridden; for example,
    // with({{"Port", "9090"}}) gives Username admin, Port 9090, NxPort 7001 and debug false.
    auto with = [&](std::map<std::string, std::string> changes) {
        auto m = defaults;
        for (auto& [k, v] : changes) m[k] = v;
        return m;
    };
    // A non-empty file value beats the stored one unless it equals the default, in which case the
    // stored value wins. Empty file values yield, and keys match regardless of letter case. An
    // exact-case key beats a differently cased one in either order, and unknown keys are ignored.
    const Case cases[] = {
        {"no file, empty store", "", {}, defaults},
        {"empty object", "{}", {}, defaults},
        {"file port beats stored port", R"({"Port": "9090"})", {{"Port", "9191"}}, with({{"Port", "9090"}})},
        {"default port yields to stored", R"({"Port": "8080"})", {{"Port", "9191"}}, with({{"Port", "9191"}})},
        {"default user yields to stored",
         R"({"Username": "admin"})",
         {{"Username", "operator"}},
         with({{"Username", "operator"}})},
        {"default debug yields to stored", R"({"debug": "false"})", {{"debug", "true"}}, with({{"debug", "true"}})},
        {"file values win",
         R"({"Username": "bob", "NxPort": "7002", "debug": "true"})",
         {{"Username", "alice"}, {"NxPort", "7003"}, {"debug", "warn"}},
         with({{"Username", "bob"}, {"NxPort", "7002"}, {"debug", "true"}})},
        {"empty file values yield",
         R"({"Username": "", "Port": ""})",
         {{"Username", "alice"}, {"Port", "9191"}},
         with({{"Username", "alice"}, {"Port", "9191"}})},
        {"keys in any letter case",
         R"({"port": "9292", "USERNAME": "bob", "Debug": "debug"})",
         {},
         with({{"Port", "9292"}, {"Username", "bob"}, {"debug", "debug"}})},
        {"exact key wins (after)", R"({"port": "1111", "Port": "2222"})", {}, with({{"Port", "2222"}})},
        {"exact key wins (before)", R"({"Port": "2222", "port": "1111"})", {}, with({{"Port", "2222"}})},
        {"hostile values kept as they are",
         R"({"Username": "o'brien \"x\" <b> ../ \u00fc", "unknown": "ignored"})",
         {},
         with({{"Username", "o'brien \"x\" <b> ../ \xc3\xbc"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping both directories and rerunning SetUp gives each case no database and no file.
        fs::remove_all(dir / "var");
        fs::remove_all(dir / "etc");
        SetUp();
        if (!c.stored.empty()) seed(c.stored);
        if (!c.file.empty()) {
            std::string file = c.file;
            // Inserts passwordKeyMaterial as the first member so a seeded password stays readable:
            // "{}" becomes an object with only that member, and {"Port": "9090"} gets it followed
            // by a comma before Port.
            file.insert(1, "\"passwordKeyMaterial\": \"" + kKeyMaterial + "\"" + (file == "{}" ? "" : ", "));
            writeFile(paths.configFile, file);
        }

        Storage s = start();
        ASSERT_TRUE(s.settings);
        std::map<std::string, std::string> got;
        // Only the four default keys are compared, so a key such as "unknown" must not leak into
        // them.
        for (const auto& [key, _] : defaults) got[key] = s.settings->getSetting(key);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(s.settings->getSetting("Password"), "");
        EXPECT_NE(storedRaw(s, "Password"), "") << "the empty password is stored encrypted";
        // Even when the file was rewritten, only config.json may remain in etc.
        EXPECT_EQ(etcEntries(), std::vector<std::string>{"config.json"});
    }
}

// With no file, start-up writes one holding Port 8080 and freshly generated key material in an
// exact two-space layout, with mode 0644.
TEST_F(ConfigStart, AMissingFileIsCreatedWithPortAndKeyMaterial) {
    Storage s = start();
    ASSERT_TRUE(s.settings);
    std::smatch m;
    const std::string content = readFile(paths.configFile);
    // The capture group takes the generated key material so it can be checked against kGuidShape
    // and the store.
    const std::regex shape("\\{\n  \"Port\": \"8080\",\n  \"passwordKeyMaterial\": \"([^\"]*)\"\n\\}");
    ASSERT_TRUE(std::regex_match(content, m, shape)) << content;
    EXPECT_TRUE(std::regex_match(m[1].str(), kGuidShape)) << m[1];
    EXPECT_EQ(s.settings->keyMaterial(), m[1].str());
    EXPECT_EQ(fs::status(paths.configFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // Another installation gets other key material; this one keeps its own.
    TempDir other;
    fs::create_directories(other / "etc");
    // A second installation with its own directories must generate different material.
    auto otherStart = initSQLite({other / "db", other / "etc" / "config.json"});
    ASSERT_TRUE(otherStart);
    EXPECT_NE(otherStart->settings->keyMaterial(), s.settings->keyMaterial());
    // Closing before the restart lets the next start open the database; that start must not
    // rewrite a file that already holds material.
    ASSERT_TRUE(s.db->get()->close());
    Storage again = start();
    EXPECT_EQ(readFile(paths.configFile), content);
}

TEST_F(ConfigStart, KeyMaterialIsAddedToAFileWithoutIt) {
    const std::string before = "{\n  \"Port\": \"9000\",\n  \"extra\": \"keep \\u00e9\",\n  \"debug\": \"warn\"\n}";
    writeFile(paths.configFile, before);
    Storage s = start();
    ASSERT_TRUE(s.settings);
    const std::string material = s.settings->keyMaterial();
    EXPECT_TRUE(std::regex_match(material, kGuidShape)) << material;
    EXPECT_EQ(readFile(paths.configFile),
              "{\n  \"Port\": \"9000\",\n  \"extra\": \"keep \xc3\xa9\",\n  \"debug\": \"warn\",\n"
              "  \"passwordKeyMaterial\": \"" +
                  material + "\"\n}");
    EXPECT_EQ(s.settings->getSetting("Port"), "9000");
}

TEST_F(ConfigStart, ThePasswordMovesFromTheFileIntoTheStore) {
    const std::string password = "pa$$ \"w0rd\" ü";
    // The file holds the password with JSON escapes, and the store must decode it to exactly the
    // password string.
    writeFile(paths.configFile,
              "{\n  \"Username\": \"bob\",\n  \"Password\": \"pa$$ \\\"w0rd\\\" \xc3\xbc\",\n"
              "  \"passwordKeyMaterial\": \"" +
                  kKeyMaterial + "\",\n  \"extra\": \"keep\"\n}");
    // Mode 0600 is set so the check below can show that rewriting keeps the file's permissions.
    fs::permissions(paths.configFile, fs::perms::owner_read | fs::perms::owner_write);

    LogCapture logs;
    Storage s = start();
    ASSERT_TRUE(s.settings);
    EXPECT_EQ(s.settings->getSetting("Password"), password);
    const std::string raw = storedRaw(s, "Password");
    // The raw row must not contain the plaintext.
    EXPECT_EQ(raw.find("w0rd"), std::string::npos);
    EXPECT_TRUE(decryptPassword(raw, kKeyMaterial)) << raw;
    // Only the Password member is removed; the others keep their order and formatting.
    EXPECT_EQ(readFile(paths.configFile), "{\n  \"Username\": \"bob\",\n  \"passwordKeyMaterial\": \"" + kKeyMaterial +
                                              "\",\n  \"extra\": \"keep\"\n}");
    EXPECT_EQ(fs::status(paths.configFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(etcEntries(), std::vector<std::string>{"config.json"});
    // The log names the key that moved but never its value.
    EXPECT_TRUE(logs.contains("Setting Password from config.json"));
    EXPECT_EQ(logs.all().find("w0rd"), std::string::npos) << logs.all();

    // From now on the stored password is the fallback.
    ASSERT_TRUE(s.db->get()->close());
    // The file no longer has a Password, so the stored one is now read back.
    Storage again = start();
    EXPECT_EQ(again.settings->getSetting("Password"), password);
    EXPECT_EQ(again.settings->getSetting("Username"), "bob");
}

// Runs the merge steps directly against a store whose database is already closed, so its writes or
// reads fail. The password must then stay in the file, and the log must explain why without
// showing the value.
TEST_F(ConfigStart, ThePasswordStaysInTheFileWhenTheStoreCannotKeepIt) {
    const std::string content = R"({"Password": "pw-in-file", "Port": "9000"})";
    writeFile(paths.configFile, content);
    auto db = Database::open(paths.dbFile);
    ASSERT_TRUE(db);
    createSchema(**db);
    auto handle = std::make_shared<DbHandle>(*db);
    // The handle wraps the database closed here, so every store call made through it fails.
    ASSERT_TRUE((*db)->close());
    SqliteSettingsStore store(handle, kKeyMaterial);

    LogCapture logs;
    ConfigFile file;
    file.Password = "pw-in-file";
    // mergeConfig combines the file with what the store holds; populateSettings writes the result
    // and removes Password from the file only once the store is seen to hold it.
    populateSettings(store, mergeConfig(file, store), paths.configFile, file);
    EXPECT_EQ(readFile(paths.configFile), content);
    EXPECT_TRUE(logs.contains("Failed to write setting") || logs.contains("Failed to read setting"));
    EXPECT_TRUE(logs.contains("msg=\"Password not removed from config file: the settings store does not hold it\""));
    EXPECT_EQ(logs.all().find("pw-in-file"), std::string::npos);
}

// The password is seeded under kKeyMaterial but start-up is given other material, so decryption
// fails, the failure is logged, and the password reads as empty.
TEST_F(ConfigStart, OtherKeyMaterialReadsThePasswordAsEmpty) {
    seed({{"Password", "secret"}});
    writeFile(paths.configFile, R"({"passwordKeyMaterial": "00000000-1111-2222-3333-444444444444"})");
    LogCapture logs;
    Storage s = start();
    ASSERT_TRUE(s.settings);
    EXPECT_TRUE(
        logs.contains("level=ERROR msg=\"Password decryption failed\" err=\"cipher: message authentication failed\""))
        << logs.all();
    EXPECT_EQ(s.settings->getSetting("Password"), "");
}

// Without its key material the stored password cannot be read; it must not be replaced by an
// empty one, so that restoring the key material brings it back, and the administrator is told
// what to do. A newly entered password is stored under the new material.
TEST_F(ConfigStart, LostKeyMaterialKeepsTheStoredPassword) {
    struct Case {
        const char* name;
        std::string config;  // the file at the second start
        // The phrase the log uses to say why the current material cannot open the stored password.
        const char* keyMaterial;
    };
    const Case cases[] = {
        {"removed", R"({"Port": "9000"})", "missing from the file, new material was made"},
        {"emptied", R"({"Port": "9000", "passwordKeyMaterial": ""})", "missing from the file, new material was made"},
        {"file lost", "", "missing from the file, new material was made"},
        {"altered", R"({"Port": "9000", "passwordKeyMaterial": "00000000-1111-2222-3333-444444444444"})",
         "differs from the one the password was stored with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the WAL and shared-memory files along with the database gives each case an
        // empty store.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(paths.dbFile.string() + suffix);
        writeFile(paths.configFile,
                  R"({"Password": "Sim-Admin-1", "Port": "9000", "passwordKeyMaterial": ")" + kKeyMaterial + "\"}");
        std::string sealed;
        {
            // The first start moves the password out of the file and seals it under kKeyMaterial;
            // sealed keeps the raw row for comparison.
            Storage first = start();
            ASSERT_TRUE(first.settings);
            ASSERT_EQ(first.settings->getSetting("Password"), "Sim-Admin-1");
            sealed = storedRaw(first, "Password");
            ASSERT_TRUE(first.db->get()->close());
        }

        // An empty config means the file itself is deleted before the second start.
        if (c.config.empty()) {
            fs::remove(paths.configFile);
        } else {
            writeFile(paths.configFile, c.config);
        }
        LogCapture logs;
        Storage second = start();
        ASSERT_TRUE(second.settings);
        // Whether the material was regenerated or altered, the second start runs with material
        // other than the sealing one.
        EXPECT_NE(second.settings->keyMaterial(), kKeyMaterial);
        // The sealed row must survive unchanged so restoring kKeyMaterial would bring the password
        // back.
        EXPECT_EQ(storedRaw(second, "Password"), sealed) << "the stored password is kept as it was";
        EXPECT_TRUE(decryptPassword(sealed, kKeyMaterial));
        EXPECT_EQ(second.settings->getSetting("Password"), "");
        EXPECT_TRUE(
            logs.contains("level=ERROR msg=\"The stored Nx password cannot be decrypted with the password key "
                          "material of config.json and is kept as it is\" key=Password"))
            << logs.all();
        EXPECT_TRUE(logs.contains(std::string("keyMaterial=\"") + c.keyMaterial +
                                  "\" action=\"enter the Nx password again on the status page\""))
            << logs.all();
        EXPECT_EQ(second.settings->getSetting("Port"), "9000");

        // A password entered again is stored under the new key material and survives a restart
        // without another complaint.
        second.settings->createSetting("Password", "Sim-Admin-1");
        EXPECT_EQ(second.settings->getSetting("Password"), "Sim-Admin-1");
        EXPECT_TRUE(decryptPassword(storedRaw(second, "Password"), second.settings->keyMaterial()));
        ASSERT_TRUE(second.db->get()->close());
        LogCapture again;
        Storage third = start();
        ASSERT_TRUE(third.settings);
        EXPECT_EQ(third.settings->getSetting("Password"), "Sim-Admin-1");
        EXPECT_FALSE(again.contains("level=ERROR")) << again.all();
        ASSERT_TRUE(third.db->get()->close());
    }
}

TEST_F(ConfigStart, ABadFileStopsStartAndStaysAsItWas) {
    struct Case {
        const char* name;
        std::string content;
        std::string want;
    };
    // Every error carries this prefix from the two outer start-up stages.
    const std::string prefix = "failed to initialize database: failed to load configuration: ";
    // The values look like secrets so the checks can show that neither errors nor logs echo file
    // content. Byte offsets count from 1 and point one past the end when input stops early: the
    // cut-short text is 23 bytes and fails at byte 24, and " " fails at byte 2.
    const Case cases[] = {
        {"bare number", R"({"Username": "bob", "Password": "s3cr3t-Pw", "Port": 8080})",
         prefix + "configuration value of \"Port\" is not a string (number)"},
        {"null value", R"({"Username": null})", prefix + "configuration value of \"Username\" is not a string (null)"},
        {"unknown key with an object", R"({"extra": {"Password": "s3cr3t-Pw"}})",
         prefix + "configuration value of \"extra\" is not a string (object)"},
        {"not an object", R"(["s3cr3t-Pw"])", prefix + "configuration file is not a JSON object"},
        {"cut short", R"({"Password": "s3cr3t-Pw)", prefix + "invalid JSON in configuration file at byte 24"},
        {"not JSON", "s3cr3t-Pw", prefix + "invalid JSON in configuration file at byte 1"},
        {"empty", " ", prefix + "invalid JSON in configuration file at byte 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(paths.configFile, c.content);
        LogCapture logs;
        auto s = initSQLite(paths);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.want);
        EXPECT_TRUE(logs.contains("msg=\"Failed to unmarshal config JSON\""));
        EXPECT_EQ(logs.all().find("s3cr3t"), std::string::npos) << logs.all();
        // A rejected file is left byte for byte as it was, with nothing written beside it.
        EXPECT_EQ(readFile(paths.configFile), c.content);
        EXPECT_EQ(etcEntries(), std::vector<std::string>{"config.json"});
    }
}

TEST_F(ConfigStart, UnreadableOrUnwritableFilesAreErrors) {
    // Making the config path a directory makes the read fail.
    fs::create_directories(paths.configFile);
    LogCapture logs;
    auto unreadable = initSQLite(paths);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Failed to read config file\" err=")) << logs.all();
    EXPECT_EQ(unreadable.error().message(), "failed to initialize database: failed to load configuration: read " +
                                                paths.configFile.string() + ": is a directory");

    // Without a place for the key material nothing could be stored encrypted.
    fs::remove_all(dir / "etc");
    auto unwritable = initSQLite(paths);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().message(),
              "failed to initialize database: failed to load configuration: failed to store password key material: "
              "open " +
                  paths.configFile.string() + ": no such file or directory");
}

TEST_F(ConfigStart, MigrateDebugSettingFillsOnlyAMissingRow) {
    writeFile(paths.configFile, R"({"debug": "true", "passwordKeyMaterial": ")" + kKeyMaterial + "\"}");
    Storage s = start();
    ASSERT_TRUE(s.settings);
    auto db = s.db->get();

    // An existing debug row must block the migration.
    s.settings->createSetting("debug", "warn");
    {
        LogCapture logs;
        migrateDebugSetting(*db, *s.settings, paths.configFile);
        EXPECT_EQ(s.settings->getSetting("debug"), "warn");
        EXPECT_FALSE(logs.contains("Migrated debug setting"));
    }

    // Once the row is deleted, the migration refills it from the file's debug value.
    execOrFail(*db, "DELETE FROM settings WHERE key = 'debug'");
    LogCapture logs;
    migrateDebugSetting(*db, *s.settings, paths.configFile);
    EXPECT_EQ(s.settings->getSetting("debug"), "true");
    EXPECT_TRUE(logs.contains("level=INFO msg=\"Migrated debug setting from config.json\""));
    // The migration inserts one row, never a duplicate.
    EXPECT_EQ(scalarOf(*db, "SELECT count(*) FROM settings WHERE key = 'debug'"), "1");
}

}  // namespace
}  // namespace rivo::storage
