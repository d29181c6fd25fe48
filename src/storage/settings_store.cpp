/*
 * Stores settings as text rows of the `settings` table and seals the password and session token
 * with the store's key material. It also reads the numeric settings, falling back to fixed
 * defaults. Each call takes the database from the handle and runs its own statements.
 * `createSetting` reads the current row first, both to choose between update and insert and to
 * skip a value that has not changed. The numeric readers go through `parseNonNegative`, so a
 * hand-edited or damaged value reaches callers as a default, never as a bad number.
 */
#include "storage/settings_store.h"

#include <charconv>
#include <limits>

#include "common/log.h"
#include "storage/crypto.h"
#include "storage/setting_keys.h"

namespace rivo::storage {
namespace {

// Used when the handle has no open database, so that case goes through the same logging and
// early-return paths as a failed prepare.
Error noDatabase() { return Error("sql: database is closed"); }

}  // namespace

bool isEncryptedSetting(std::string_view key) { return key == keys::kPassword || key == keys::kBearerToken; }

SqliteSettingsStore::SqliteSettingsStore(std::shared_ptr<const DbHandle> db, std::string keyMaterial)
    : db_(std::move(db)), keyMaterial_(std::move(keyMaterial)) {}

// Reads the first matching row and opens it only for the encrypted keys. An encrypted key whose
// stored text is empty comes back empty without any decryption attempt.
std::string SqliteSettingsStore::getSetting(std::string_view key) {
    auto db = db_->get();
    auto stmt = db ? db->prepare("SELECT value FROM settings WHERE key = ? LIMIT 1;") : Result<Statement>(noDatabase());
    if (!stmt) {
        log::error("Error querying settings", {{"err", stmt.error()}});
        return {};
    }
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) {
        log::error("Error querying settings", {{"err", row.error()}});
        return {};
    }
    // No row means the key was never written: empty, and nothing is logged.
    if (!*row) return {};
    std::string value = stmt->columnText(0);
    if (!isEncryptedSetting(key) || value.empty()) return value;

    auto plain = decryptPassword(value, keyMaterial_);
    if (!plain) {
        log::error("Password decryption failed", {{"err", plain.error()}});
        return {};
    }
    return std::move(*plain);
}

// Nothing is written when the read step fails; the value is then lost and only logged.
void SqliteSettingsStore::createSetting(std::string_view key, std::string_view value) {
    const bool sealed = isEncryptedSetting(key);
    auto db = db_->get();
    bool exists = false;
    {
        auto stmt =
            db ? db->prepare("SELECT value FROM settings WHERE key = ? LIMIT 1;") : Result<Statement>(noDatabase());
        if (!stmt) {
            log::error("Failed to read setting", {{"key", key}, {"err", stmt.error()}});
            return;
        }
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row) {
            log::error("Failed to scan setting", {{"key", key}, {"err", row.error()}});
            return;
        }
        // Decides between UPDATE and INSERT below. A row whose value is NULL still counts as
        // existing, so it is updated, not duplicated.
        exists = *row;
        // A value that is already stored is not written again: start-up and the identity
        // refresh store mostly unchanged values, and every write is a commit to disk. A sealed
        // value counts as stored when it opens to the same text with the current key.
        if (exists && !stmt->isNull(0)) {
            const std::string current = stmt->columnText(0);
            if (!sealed && current == value) return;
            if (sealed)
                if (auto opened = decryptPassword(current, keyMaterial_); opened && *opened == value) return;
        }
    }

    std::string stored(value);
    if (sealed) {
        auto encrypted = encryptPassword(value, keyMaterial_);
        if (!encrypted) {
            log::error("Password encryption failed", {{"err", encrypted.error()}});
            return;
        }
        stored = std::move(*encrypted);
    }

    // `db` is not null here: a missing database already returned at the failed prepare above.
    Status written;
    if (exists) {
        auto stmt = db->prepare("UPDATE settings SET value=? WHERE key=?");
        written = stmt ? stmt->bind(1, stored).bind(2, key).run() : Status(stmt.error());
    } else {
        auto stmt = db->prepare("INSERT INTO settings (ID, key, value) VALUES(NULL, ?, ?);");
        written = stmt ? stmt->bind(1, key).bind(2, stored).run() : Status(stmt.error());
    }
    if (!written) log::error("Failed to write setting", {{"key", key}, {"err", written.error()}});
}

// Gives true only for a non-empty stored value of an encrypted key that fails to decrypt. A
// missing row, NULL, empty text or any database error gives false.
bool SqliteSettingsStore::holdsUndecryptable(std::string_view key) {
    if (!isEncryptedSetting(key)) return false;
    auto db = db_->get();
    auto stmt = db ? db->prepare("SELECT value FROM settings WHERE key = ? LIMIT 1;") : Result<Statement>(noDatabase());
    if (!stmt) return false;
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row || !*row || stmt->isNull(0)) return false;
    const std::string value = stmt->columnText(0);
    return !value.empty() && !decryptPassword(value, keyMaterial_);
}

// "+42" gives 42; "-3", "4x", "+" and "" give nothing. A number beyond int64 fails in `from_chars`
// and also gives nothing.
std::optional<std::int64_t> parseNonNegative(std::string_view digits) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
    return n;
}

int getMaxRecentActions(SettingsStore& store) {
    // A negative limit cannot size a list; it counts as no number.
    const auto n = parseNonNegative(store.getSetting(keys::kMaxRecentActions));
    // "0" gives 0, while "3000000000" is above the int range and falls back to 20.
    if (!n || *n > std::numeric_limits<int>::max()) return kDefaultMaxRecentActions;
    return static_cast<int>(*n);
}

HistoryRetention getHistoryRetention(SettingsStore& store) {
    HistoryRetention r;
    // A day count above 36500 keeps the 365-day default instead of the stored number.
    if (auto days = parseNonNegative(store.getSetting(keys::kHistoryMaxAgeDays)); days && *days <= 36500)
        r.maxAgeDays = static_cast<int>(*days);
    // Any non-negative int64 is taken as the row limit, including 0.
    if (auto rows = parseNonNegative(store.getSetting(keys::kHistoryMaxRows))) r.maxRows = *rows;
    return r;
}

// A negative `n` is stored as written, and `getMaxRecentActions` then reads it back as the default
// 20.
void setMaxRecentActions(SettingsStore& store, int n) {
    store.createSetting(keys::kMaxRecentActions, std::to_string(n));
}

}  // namespace rivo::storage
