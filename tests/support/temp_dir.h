#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rivo::testing {

// A fresh folder under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& content);
// The whole content of `path`, or empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Every regular file below `root`, relative to it ("/" between folders), sorted; empty when
// `root` does not exist.
std::vector<std::string> filesBelow(const std::filesystem::path& root);

}  // namespace rivo::testing
