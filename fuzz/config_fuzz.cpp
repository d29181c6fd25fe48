// config.json as an operator or a package may leave it: loaded over a settings store, then
// read again and stripped of its password as at start-up.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "fuzz_support.h"
#include "storage/config.h"
#include "support/fake_settings.h"

namespace {

using namespace rivo;
namespace fs = std::filesystem;

// A folder of this process for the file, in memory where the system offers it (the loader
// syncs what it writes); removed at exit.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string pattern = (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string()) +
                              "/rivo-config-fuzz-XXXXXX";
        RIVO_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void writeFile(const fs::path& path, std::string_view content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    RIVO_FUZZ_CHECK(f != nullptr);
    RIVO_FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), f) == content.size());
    RIVO_FUZZ_CHECK(std::fclose(f) == 0);
}

bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The password values of the file that no log record may carry. Only values that cannot be
// mistaken for a message, a time stamp, a number or another logged value are checked: eight
// characters or more, with a letter and a digit, and no blank, quote, "=" or backslash (which
// the log would escape).
std::vector<std::string> checkedSecrets(std::string_view content, const std::vector<std::string>& innocent) {
    const auto object = nlohmann::ordered_json::parse(content, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return {};
    std::vector<std::string> secrets, others = innocent;
    for (auto it = object.begin(); it != object.end(); ++it) {
        others.push_back(it.key());
        if (!it->is_string()) continue;
        (equalFold(it.key(), "Password") ? secrets : others).push_back(it->get<std::string>());
    }
    std::erase_if(secrets, [&](const std::string& s) {
        const auto has = [&](int (*kind)(int)) {
            return std::any_of(s.begin(), s.end(), [&](unsigned char c) { return kind(c) != 0; });
        };
        const bool shaped =
            s.size() >= 8 && has(::isalpha) && has(::isdigit) && s.find_first_of(" \t\r\n\"=\\") == std::string::npos;
        return !shaped ||
               std::any_of(others.begin(), others.end(), [&](const std::string& o) { return o.find(s) != o.npos; });
    });
    return secrets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchDir dir;
    const fs::path path = dir.path / "config.json";
    auto& logs = fuzz::captureLogs();
    logs.clear();

    const std::string_view content = fuzz::text(data, size);
    writeFile(path, content);
    testing::FakeSettings store{{"Username", "operator"}, {"NxPort", "7443"}};
    const auto config = storage::loadConfig(path, store);
    if (config) {
        // Whatever was accepted once reads again, now with usable key material.
        const auto file = storage::readConfigFile(path);
        RIVO_FUZZ_CHECK(file.ok());
        RIVO_FUZZ_CHECK(!file->passwordKeyMaterial.empty());
        if (!file->Password.empty()) {
            // Taking the password out of the file keeps every other value.
            RIVO_FUZZ_CHECK(storage::removePasswordFromConfigFile(path).ok());
            const auto after = storage::readConfigFile(path);
            RIVO_FUZZ_CHECK(after.ok());
            RIVO_FUZZ_CHECK(after->Password.empty());
            RIVO_FUZZ_CHECK(after->Username == file->Username && after->Port == file->Port &&
                            after->NxPort == file->NxPort && after->Debug == file->Debug &&
                            after->passwordKeyMaterial == file->passwordKeyMaterial);
        }
    }

    const storage::Config defaults;
    const std::vector<std::string> innocent = {path.string(), "operator",      "7443",        defaults.Username,
                                               defaults.Port, defaults.NxPort, defaults.Debug};
    for (const auto& secret : checkedSecrets(content, innocent)) {
        for (const auto& line : logs) {
            const std::string_view record = std::string_view(line).substr(std::min(line.find(' '), line.size()));
            RIVO_FUZZ_CHECK(record.find(secret) == std::string_view::npos);
        }
    }
    return 0;
}
