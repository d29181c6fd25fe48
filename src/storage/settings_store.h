#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"
#include "storage/settings.h"

namespace rivo::storage {

// True for the keys whose values are stored encrypted: "Password" and "BearerToken".
bool isEncryptedSetting(std::string_view key);

// The settings store over the `settings` table of the handle's current database. Every
// call reads or writes the table (no cache). Encrypted values use `keyMaterial`
// (the configuration file's passwordKeyMaterial). Safe for concurrent use.
class SqliteSettingsStore final : public SettingsStore {
public:
    SqliteSettingsStore(std::shared_ptr<const DbHandle> db, std::string keyMaterial);

    // The stored value (decrypted for the encrypted keys); empty when missing, NULL, on a
    // database error ("Error querying settings") or when decryption fails ("Password
    // decryption failed").
    std::string getSetting(std::string_view key) override;
    // Inserts or updates the value (encrypting first for the encrypted keys). Errors are
    // logged: "Password encryption failed", "Failed to read setting", "Failed to scan
    // setting", "Failed to write setting".
    void createSetting(std::string_view key, std::string_view value) override;

    // True when the key is an encrypted one and holds a value that cannot be decrypted with
    // this store's key material (other key material, or a damaged text). Nothing is logged.
    bool holdsUndecryptable(std::string_view key);

    const std::string& keyMaterial() const { return keyMaterial_; }

private:
    std::shared_ptr<const DbHandle> db_;
    std::string keyMaterial_;
};

inline constexpr int kDefaultMaxRecentActions = 20;

// "maxRecentActions" as a decimal number; 20 when empty or not a number.
int getMaxRecentActions(SettingsStore& store);
// Stores `n` in decimal under "maxRecentActions" (the App keeps its own copy of the number).
void setMaxRecentActions(SettingsStore& store, int n);

// How long the lasting history keeps its rows; 0 is no limit.
struct HistoryRetention {
    static constexpr int kDefaultMaxAgeDays = 365;
    static constexpr std::int64_t kDefaultMaxRows = 100000;
    int maxAgeDays = kDefaultMaxAgeDays;
    std::int64_t maxRows = kDefaultMaxRows;
};
// "historyMaxAgeDays" and "historyMaxRows"; the default for a value that is empty or not a
// number of zero or more.
HistoryRetention getHistoryRetention(SettingsStore& store);
// A decimal number of zero or more (an optional "+" in front), or nothing.
std::optional<std::int64_t> parseNonNegative(std::string_view text);

}  // namespace rivo::storage
