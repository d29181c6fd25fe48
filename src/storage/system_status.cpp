#include "storage/system_status.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "storage/files.h"
#include "storage/setting_keys.h"

namespace rivo::storage {
namespace {

#if defined(_WIN32)
constexpr const char* kOsWord = "windows";
#elif defined(__APPLE__)
constexpr const char* kOsWord = "darwin";
#elif defined(__linux__)
constexpr const char* kOsWord = "linux";
#elif defined(__FreeBSD__)
constexpr const char* kOsWord = "freebsd";
#else
constexpr const char* kOsWord = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchWord = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArchWord = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArchWord = "386";
#elif defined(__arm__)
constexpr const char* kArchWord = "arm";
#else
constexpr const char* kArchWord = "unknown";
#endif

Status ensureDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return okStatus();
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return osError("mkdir", dir, errno);
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return osError("mkdir", dir, ENOTDIR);
    }
    return okStatus();
}

}  // namespace

std::string rivoVersionText() {
    return std::string(RIVO_VERSION) + "-" + kOsWord + "-" + kArchWord + " / " + RIVO_BUILD_DATE;
}

bool isInstallationBackup(const std::string& name) { return name.starts_with("vavozaz_install_"); }

Result<std::vector<std::string>> listBackupFiles(const std::filesystem::path& backupDir) {
    if (auto st = ensureDirectory(backupDir); !st) return wrap(st.error(), "failed to create backup directory");

    std::error_code ec;
    std::filesystem::directory_iterator it(backupDir, ec);
    if (ec) return wrap(osError("open", backupDir, ec.value()), "failed to read backup directory");

    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code entryEc;
        if (!name.ends_with(".db") || !it->is_regular_file(entryEc) || it->is_symlink(entryEc)) continue;
        auto mtime = it->last_write_time(entryEc);
        if (entryEc) continue;  // removed while listing
        found.emplace_back(mtime, std::move(name));
    }
    if (ec) return wrap(osError("read", backupDir, ec.value()), "failed to read backup directory");

    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& f : found) names.push_back(std::move(f.second));
    return names;
}

systemStatus getSystemDb(SettingsStore& store, const std::filesystem::path& backupDir) {
    systemStatus status;
    auto backups = listBackupFiles(backupDir);
    if (!backups) {
        log::error("Failed to get backup files", {{"err", backups.error()}});
    } else {
        status.BackupFiles = std::move(*backups);
    }
    for (const std::string& name : status.BackupFiles) {
        (isInstallationBackup(name) ? status.InstallationBackupFiles : status.ManualBackupFiles).push_back(name);
    }

    status.NxUsername = store.getSetting(keys::kUsername);
    status.NxPort = store.getSetting(keys::kNxPort);
    status.RIVOPort = store.getSetting(keys::kPort);
    status.Debug = store.getSetting(keys::kDebug);
    status.RuleFilter = store.getSetting(keys::kRulePrefix);
    status.HardwareID = store.getSetting(keys::kHardwareId);
    status.NxStatus = store.getSetting(keys::kNxStatus);
    status.RecentActionsLogging = store.getSetting(keys::kRecentActionsLogging);
    status.MaxRecentActions = store.getSetting(keys::kMaxRecentActions);
    status.RivoVersion = rivoVersionText();
    return status;
}

}  // namespace rivo::storage
