/*
 * Covers the settings store and the code beneath it: Base64 coding, turning hardware-ID text into
 * a 16-byte password key, and sealing passwords with a random 12-byte nonce and a 16-byte
 * authentication tag. SqliteSettingsStore keeps one row per key in the settings table, seals the
 * Password and BearerToken values, and logs database and decryption failures instead of returning
 * them. The store reads through a DbHandle, so swapping the handle's database changes what later
 * calls see. The last tests list backup files by modification time and check how getSystemDb
 * splits them and copies settings into a systemStatus.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "storage/crypto.h"
#include "storage/settings_store.h"
#include "storage/storage_fixture.h"
#include "storage/system_status.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace rivo::storage {
namespace {

namespace fs = std::filesystem;
using rivo::testing::columnOf;
using rivo::testing::execOrFail;
using rivo::testing::FreshDatabase;
using rivo::testing::LogCapture;
using rivo::testing::scalarOf;
using rivo::testing::TempDir;
using rivo::testing::writeFile;

const std::string kKeyMaterial = "6f1c2a7e-90b4-4c1d-8e2f-3a5b7c9d0e";

TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Every 3 bytes become 4 characters, and 1 or 2 leftover bytes are padded with "==" or "=".
    // The last case includes a NUL and high bytes that map to '/' in the standard alphabet.
    const Case cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00?", 4), "//4APw=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        auto back = base64Decode(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.bytes);
    }
    struct Bad {
        const char* text;
        const char* want;
    };
    // Each error names the offset of the first bad byte. Unpadded "Zg" fails at 2, where padding
    // should start. '-' and '_' are not in the standard alphabet, so they fail at 4. Data after
    // padding fails at the first pad.
    const Bad bad[] = {
        {"Zg", "illegal base64 data at input byte 2"},       {"Z===", "illegal base64 data at input byte 1"},
        {"Zg=a", "illegal base64 data at input byte 2"},     {"Zm9v-_8=", "illegal base64 data at input byte 4"},
        {"Zg==Zg==", "illegal base64 data at input byte 2"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        auto r = base64Decode(b.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), b.want);
    }
}

TEST(PasswordKey, KeepsLettersAndDigitsOnly) {
    struct Case {
        const char* in;
        bool keepHyphen;
        const char* want;
    };
    // Only ASCII letters and digits survive, plus '-' when keepHyphen is set. Spaces, tabs,
    // punctuation, underscores and multi-byte characters are dropped, and case is kept.
    const Case cases[] = {
        {"{6F1C2A7E-90B4-4C1D}", false, "6F1C2A7E90B44C1D"},
        {"{6F1C2A7E-90B4-4C1D}", true, "6F1C2A7E-90B4-4C1D"},
        {"a b\t<c>/../\xc3\xa9"
         "d_",
         false, "abcd"},
        {"--", true, "--"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitizeHardwareID(c.in, c.keepHyphen), c.want);
    }

    // The key is the sanitized text without hyphens, padded with zero bytes to 16, so "a-b-c"
    // gives a, b, c and thirteen zeros.
    PasswordKey shortKey = derivePasswordKey("a-b-c");
    EXPECT_EQ(shortKey, (PasswordKey{'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Only the first sixteen letters and digits count.
    EXPECT_EQ(derivePasswordKey("6f1c2a7e-90b4-4c1d-8e2f"), derivePasswordKey("6f1c2a7e-90b4-4c1d-0000"));
    auto sealed = encryptPassword("pw", "6f1c2a7e-90b4-4c1d-8e2f");
    ASSERT_TRUE(sealed);
    // Key material that differs only in hyphens and past the sixteenth letter or digit opens the
    // same sealed text.
    EXPECT_EQ(decryptPassword(*sealed, "6f8b4d523a6c633e1920").valueOr("wrong"), "pw");
}

TEST(PasswordEncryption, RoundTripsWithAFreshNonceEveryTime) {
    const std::string texts[] = {"", "secret", "p\xc3\xa4ss \"w0rd\" '; --", std::string(1000, 'x')};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        std::set<std::string> nonces;
        for (int i = 0; i < 3; i++) {
            auto sealed = encryptPassword(text, kKeyMaterial);
            ASSERT_TRUE(sealed);
            auto raw = base64Decode(*sealed);
            ASSERT_TRUE(raw);
            // The sealed layout is a 12-byte nonce, then ciphertext as long as the text, then a
            // 16-byte tag. For example, "secret" gives 12 + 6 + 16 = 34 bytes before Base64.
            EXPECT_EQ(raw->size(), 12 + text.size() + 16);
            nonces.insert(raw->substr(0, 12));
            auto plain = decryptPassword(*sealed, kKeyMaterial);
            ASSERT_TRUE(plain) << plain.error().message();
            EXPECT_EQ(*plain, text);
        }
        // Three seals of one text gave three distinct nonces, so the nonce is neither fixed nor
        // derived from the text.
        EXPECT_EQ(nonces.size(), 3u);
    }
}

TEST(PasswordEncryption, RejectsOtherKeysAndDamagedTexts) {
    auto sealed = encryptPassword("secret", kKeyMaterial);
    ASSERT_TRUE(sealed);
    std::string flipped = *base64Decode(*sealed);
    // Byte 14 lies in the ciphertext, after the 12-byte nonce, so flipping one of its bits must
    // fail authentication rather than decrypt to other text.
    flipped[14] = static_cast<char>(flipped[14] ^ 1);

    struct Case {
        const char* name;
        std::string text;
        std::string keyMaterial;
        std::string want;
    };
    // 11 bytes and the empty string are reported as too short, while 20 bytes pass that check and
    // fail authentication. Bad Base64 is reported before any decryption is tried.
    const Case cases[] = {
        {"other key material", *sealed, "00000000-1111-2222-3333-4444444444", "cipher: message authentication failed"},
        {"damaged ciphertext", base64Encode(flipped), kKeyMaterial, "cipher: message authentication failed"},
        {"no tag", base64Encode(std::string(20, 'n')), kKeyMaterial, "cipher: message authentication failed"},
        {"short", base64Encode("0123456789a"), kKeyMaterial, "ciphertext too short"},
        {"empty", "", kKeyMaterial, "ciphertext too short"},
        {"not Base64", "secret!", kKeyMaterial, "illegal base64 data at input byte 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = decryptPassword(c.text, c.keyMaterial);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().message(), c.want);
    }
}

// The fixture's db is wrapped in a DbHandle shared with the store, so tests can swap the database
// under the store and still read raw rows through db.
class SettingsStoreTest : public FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        handle = std::make_shared<DbHandle>(db);
        store = std::make_unique<SqliteSettingsStore>(handle, kKeyMaterial);
    }

    // Takes Sql, so only literal queries can be passed.
    std::vector<std::string> rawValues(Sql sql) { return columnOf(*db, sql); }

    std::shared_ptr<DbHandle> handle;
    std::unique_ptr<SqliteSettingsStore> store;
};

TEST_F(SettingsStoreTest, InsertsThenUpdatesOneRowPerKey) {
    EXPECT_EQ(store->getSetting("rulePrefix"), "");
    // Three writes to one key leave a single row with the last value, and quotes and SQL text are
    // stored literally.
    store->createSetting("rulePrefix", "a'b\"c");
    store->createSetting("rulePrefix", "");
    store->createSetting("rulePrefix", "x; DROP TABLE settings");
    EXPECT_EQ(store->getSetting("rulePrefix"), "x; DROP TABLE settings");
    EXPECT_EQ(rawValues("SELECT value FROM settings WHERE key = 'rulePrefix'"),
              std::vector<std::string>{"x; DROP TABLE settings"});
    EXPECT_EQ(store->getSetting("ruleprefix"), "") << "keys match exactly";

    // A row inserted directly with a NULL value reads as "" and can still be overwritten by
    // createSetting.
    execOrFail(*db, "INSERT INTO settings (key, value) VALUES ('nullValue', NULL)");
    EXPECT_EQ(store->getSetting("nullValue"), "");
    store->createSetting("nullValue", "set");
    EXPECT_EQ(store->getSetting("nullValue"), "set");
}

TEST_F(SettingsStoreTest, EncryptsPasswordAndBearerToken) {
    for (const char* key : {"Password", "BearerToken"}) {
        SCOPED_TRACE(key);
        store->createSetting(key, "tok\xc3\xa9n");
        // A second write of the same text must leave the stored value unchanged, even though
        // sealing it again would use a new nonce.
        const std::string first = scalarOf(*db,
                                           "SELECT group_concat(value) FROM settings WHERE key IN "
                                           "('Password', 'BearerToken')");
        store->createSetting(key, "tok\xc3\xa9n");
        const std::string second = scalarOf(*db,
                                            "SELECT group_concat(value) FROM settings WHERE key IN "
                                            "('Password', 'BearerToken')");
        EXPECT_EQ(first, second) << "the same text is not sealed and written again";
        // The stored value does not contain the plain text.
        EXPECT_EQ(second.find("tok"), std::string::npos);
        EXPECT_EQ(store->getSetting(key), "tok\xc3\xa9n");
    }
    // Key matching is exact, so lowercase "password" is stored unsealed.
    store->createSetting("password", "clear");
    EXPECT_EQ(scalarOf(*db, "SELECT value FROM settings WHERE key = 'password'"), "clear");

    // A damaged stored value reads as empty.
    execOrFail(*db, "UPDATE settings SET value = 'AAAA' WHERE key = 'Password'");
    LogCapture logs;
    EXPECT_EQ(store->getSetting("Password"), "");
    // The decryption failure is logged at ERROR with the error text, and the read returns an empty
    // string.
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Password decryption failed\" err=\"ciphertext too short\""))
        << logs.all();
}

TEST_F(SettingsStoreTest, AValueAlreadyStoredIsNotWrittenAgain) {
    // The AFTER UPDATE trigger counts real UPDATEs on settings, so writes shows how often
    // createSetting changed an existing row. First inserts are not counted.
    execOrFail(*db,
               "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
               "CREATE TRIGGER counted AFTER UPDATE ON settings BEGIN UPDATE writes SET n = n + 1; END;");
    auto writes = [&] { return scalarOf(*db, "SELECT n FROM writes"); };
    store->createSetting("Port", "8080");
    store->createSetting("Port", "8080");
    store->createSetting("Password", "secret");
    store->createSetting("Password", "secret");
    EXPECT_EQ(writes(), "0");
    store->createSetting("Port", "8081");
    store->createSetting("Password", "other");
    // One real change on each key gives 2.
    EXPECT_EQ(writes(), "2");
    EXPECT_EQ(store->getSetting("Port"), "8081");
    EXPECT_EQ(store->getSetting("Password"), "other");

    // A stored value that does not open with this key, or a NULL, is written over.
    execOrFail(*db,
               "UPDATE settings SET value = 'AAAA' WHERE key = 'Password';"
               "INSERT INTO settings (key, value) VALUES ('nullValue', NULL); UPDATE writes SET n = 0;");
    store->createSetting("Password", "other");
    store->createSetting("nullValue", "");
    // Both rows were rewritten, because "AAAA" does not open with this key and NULL is not "",
    // giving 2.
    EXPECT_EQ(writes(), "2");
    EXPECT_EQ(store->getSetting("Password"), "other");
}

TEST_F(SettingsStoreTest, DatabaseErrorsAreLoggedNotThrown) {
    store->createSetting("Port", "8080");
    // Closing the shared database makes every store call fail: reads return "" and writes are only
    // logged.
    ASSERT_TRUE(db->close());
    LogCapture logs;
    EXPECT_EQ(store->getSetting("Port"), "");
    store->createSetting("Port", "9090");
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Error querying settings\" err=\"sql: database is closed\""));
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Failed to read setting\" key=Port err=\"sql: database is closed\""));

    // After a swap the store follows the handle's new database.
    auto reopened = Database::open(dir / "test.db");
    ASSERT_TRUE(reopened);
    // The reopened file still holds 8080, because the failed 9090 write never reached it.
    handle->swap(*reopened);
    EXPECT_EQ(store->getSetting("Port"), "8080");
}

TEST_F(SettingsStoreTest, MaxRecentActionsIsADecimalNumberOrTwenty) {
    struct Case {
        const char* stored;
        int want;
    };
    // A plain decimal within int range is accepted, including a leading '+' and 0. A '-' sign,
    // spaces, fractions, trailing text and overflow all fall back to 20.
    const Case cases[] = {
        {"", 20},    {"15", 15},  {"0", 0},    {"+7", 7},   {"-3", 20},
        {"abc", 20}, {"12x", 20}, {" 12", 20}, {"1.5", 20}, {"99999999999999", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        store->createSetting("maxRecentActions", c.stored);
        EXPECT_EQ(getMaxRecentActions(*store), c.want);
    }
    // The value is stored as decimal text.
    setMaxRecentActions(*store, 35);
    EXPECT_EQ(store->getSetting("maxRecentActions"), "35");
}

// Writes a one-byte file and sets its modification time age seconds in the past, so the listing
// order follows age rather than names.
void touch(const fs::path& path, std::chrono::seconds age) {
    writeFile(path, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(BackupFiles, NewestFirstAndGroupedByName) {
    TempDir dir;
    const fs::path backups = dir / "var" / "backup";
    fs::create_directories(backups);
    touch(backups / "vavozaz_install_2026-01-01.db", std::chrono::seconds(10));
    touch(backups / "vavozaz_backup_2026-01-02_10-00-00.db", std::chrono::seconds(20));
    touch(backups / "vavozaz_install_older.db", std::chrono::seconds(30));
    touch(backups / "pre_restore_backup_2026-01-01_09-00-00.db", std::chrono::seconds(40));
    touch(backups / "notes.txt", std::chrono::seconds(1));
    touch(backups / "archive.db.bak", std::chrono::seconds(1));
    fs::create_directories(backups / "folder.db");
    fs::create_symlink(backups / "vavozaz_install_older.db", backups / "link.db");

    // Only regular files ending in ".db" are listed: the .txt, the .db.bak, the folder named
    // folder.db and the symlink are left out. The rest come youngest first.
    auto names = getBackupFiles(backups);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names,
              (std::vector<std::string>{"vavozaz_install_2026-01-01.db", "vavozaz_backup_2026-01-02_10-00-00.db",
                                        "vavozaz_install_older.db", "pre_restore_backup_2026-01-01_09-00-00.db"}));

    LogCapture logs;
    rivo::testing::TempDir dbDir;
    auto db = Database::open(dbDir / "s.db");
    ASSERT_TRUE(db);
    // createSchema builds the tables, including settings, in this separate database file.
    createSchema(**db);
    SqliteSettingsStore store(std::make_shared<DbHandle>(*db), kKeyMaterial);
    const std::pair<const char*, const char*> settings[] = {
        {"Username", "bob"},        {"Password", "pw"},        {"NxPort", "7002"},
        {"Port", "9000"},           {"debug", "true"},         {"rulePrefix", "alarm"},
        {"HardwareID", "abc"},      {"nxstatus", "Connected"}, {"recentActionsLogging", "true"},
        {"maxRecentActions", "30"},
    };
    for (const auto& [k, v] : settings) store.createSetting(k, v);

    // getSystemDb splits the listing by name: files with the install prefix go to
    // InstallationBackupFiles and the others to ManualBackupFiles, each keeping the newest-first
    // order.
    systemStatus status = getSystemDb(store, backups);
    EXPECT_EQ(status.BackupFiles, *names);
    EXPECT_EQ(status.InstallationBackupFiles,
              (std::vector<std::string>{"vavozaz_install_2026-01-01.db", "vavozaz_install_older.db"}));
    EXPECT_EQ(status.ManualBackupFiles, (std::vector<std::string>{"vavozaz_backup_2026-01-02_10-00-00.db",
                                                                  "pre_restore_backup_2026-01-01_09-00-00.db"}));
    EXPECT_EQ(status.NxUsername, "bob");
    EXPECT_EQ(status.NxPort, "7002");
    EXPECT_EQ(status.RIVOPort, "9000");
    EXPECT_EQ(status.Debug, "true");
    EXPECT_EQ(status.RuleFilter, "alarm");
    // RuleFilterStyle has no setting here, so it reads as empty.
    EXPECT_EQ(status.RuleFilterStyle, "");
    EXPECT_EQ(status.HardwareID, "abc");
    EXPECT_EQ(status.NxStatus, "Connected");
    EXPECT_EQ(status.RecentActionsLogging, "true");
    EXPECT_EQ(status.MaxRecentActions, "30");
#if defined(__linux__) && defined(__x86_64__)
    // The version combines the build macros with a platform suffix, so it is checked only on
    // x86-64 Linux.
    EXPECT_EQ(status.RivoVersion, std::string(RIVO_VERSION) + "-linux-amd64 / " + RIVO_BUILD_DATE);
#endif
    EXPECT_FALSE(logs.contains("Failed to get backup files"));
}

TEST(BackupFiles, AMissingFolderIsCreatedAndAnUnusableOneIsReported) {
    TempDir dir;
    // A missing folder is created with permissions rwxr-xr-x and listed as empty.
    auto empty = getBackupFiles(dir / "var" / "backup");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(fs::status(dir / "var" / "backup").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);

    writeFile(dir / "file", "x");
    // A regular file in place of the folder makes the mkdir fail, and the message names that path.
    auto blocked = getBackupFiles(dir / "file");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(),
              "failed to create backup directory: mkdir " + (dir / "file").string() + ": not a directory");

    auto db = Database::open(dir / "s.db");
    ASSERT_TRUE(db);
    createSchema(**db);
    SqliteSettingsStore store(std::make_shared<DbHandle>(*db), kKeyMaterial);
    LogCapture logs;
    // getSystemDb logs the listing error at ERROR and leaves all three lists empty instead of
    // failing.
    systemStatus status = getSystemDb(store, dir / "file");
    EXPECT_TRUE(status.BackupFiles.empty() && status.InstallationBackupFiles.empty() &&
                status.ManualBackupFiles.empty());
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Failed to get backup files\" err=\"failed to create backup directory"))
        << logs.all();
}

}  // namespace
}  // namespace rivo::storage
