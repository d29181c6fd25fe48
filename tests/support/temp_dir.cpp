/*
 * Temporary folders and small file helpers for tests. TempDir creates a uniquely named folder
 * under the system temporary directory and removes it with its content on destruction; writeFile,
 * readFile and filesBelow create, read and list files inside such folders.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace rivo::testing {

TempDir::TempDir() {
    // A name nobody has taken, made by this process alone (create_directory fails on an
    // existing one); the same on every platform the tests are built for.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        // Two random 32-bit values give 16 hex digits; a taken name makes create_directory return
        // false and another is tried, up to 100 times.
        std::snprintf(name, sizeof name, "rivo-test-%08x%08x", random(), random());
        const auto candidate = std::filesystem::temp_directory_path() / name;
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> filesBelow(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    // Iteration stops at the first error, so a missing root yields an empty list.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).generic_string());
    // Sorted so the result does not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace rivo::testing
