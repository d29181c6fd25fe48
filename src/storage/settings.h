#pragma once

#include <string>
#include <string_view>

namespace rivo::storage {

// The settings store: one text value per key. "Password" and "BearerToken" are kept
// encrypted, transparently to callers. A missing key, a read error or a value that cannot
// be decrypted reads as empty; write errors are logged, never returned.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::string getSetting(std::string_view key) = 0;
    virtual void createSetting(std::string_view key, std::string_view value) = 0;
};

}  // namespace rivo::storage
