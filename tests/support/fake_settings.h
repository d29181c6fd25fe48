#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/settings.h"

namespace rivo::testing {

// An in-memory settings store. It also remembers every value written under each key, so
// a test can tell "left unchanged" from "written again with the same value".
class FakeSettings : public storage::SettingsStore {
public:
    FakeSettings() = default;
    FakeSettings(std::initializer_list<std::pair<const std::string, std::string>> values);

    std::string getSetting(std::string_view key) override;
    void createSetting(std::string_view key, std::string_view value) override;

    // The values written under `key` through createSetting, oldest first.
    std::vector<std::string> writes(std::string_view key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
    std::map<std::string, std::vector<std::string>, std::less<>> writes_;
};

}  // namespace rivo::testing
