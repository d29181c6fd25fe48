/*
 * Implements the in-memory settings fake. Every read and write goes through one mutex, and each
 * write both replaces the current value and adds it to the end of that key's write history.
 */
#include "support/fake_settings.h"

namespace rivo::testing {

FakeSettings::FakeSettings(std::initializer_list<std::pair<const std::string, std::string>> values)
    : values_(values.begin(), values.end()) {}

std::string FakeSettings::getSetting(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // An unknown key reads as an empty string, the same as a key stored with an empty value.
    return it == values_.end() ? std::string() : it->second;
}

void FakeSettings::createSetting(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::string(value);
    writes_[std::string(key)].emplace_back(value);
}

std::vector<std::string> FakeSettings::writes(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = writes_.find(key);
    return it == writes_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace rivo::testing
