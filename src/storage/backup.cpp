#include "storage/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "storage/files.h"
#include "storage/schema.h"

namespace rivo::storage {
namespace fs = std::filesystem;

namespace {

// Copies in progress are written as ".rivo-backup-<uuid>.tmp" (SQLite may add "-journal",
// "-wal" or "-shm" beside it): hidden, and never ending in ".db", so never listed.
constexpr std::string_view kTempPrefix = ".rivo-backup-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kCompanions[] = {"-journal", "-wal", "-shm"};

// The tables every database of the program has had from the start; later tables may be
// missing from an older backup and are created when it is restored.
constexpr std::string_view kBaseTables[] = {"profile", "settings"};

// Backups and restores of this process run one at a time, so that the clean-up of stale
// copies never meets a copy of this process in progress. Other processes' copies are told
// apart by the lock their writer holds on them.
std::mutex& maintenanceMutex() {
    static std::mutex mutex;
    return mutex;
}

Status ensureDirectory(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return okStatus();
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
    if (!fs::is_directory(dir, ec)) return osError("mkdir", dir, ENOTDIR);
    return okStatus();
}

void syncDirectory(const fs::path& dir) {
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Local time as YYYY-MM-DD_hh-mm-ss.
std::string fileStamp(const Clock& clock) {
    return formatLocalTime(std::chrono::system_clock::to_time_t(clock.wallNow()), "%Y-%m-%d_%H-%M-%S");
}

// A copy in progress: created empty (0666 before the mask) and locked, removed with its
// companions unless it was kept under its final name.
class TempFile {
public:
    static Result<std::unique_ptr<TempFile>> create(const fs::path& dir) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto id = newRandomUUID();
            if (!id) return id.error();
            fs::path path = dir / (std::string(kTempPrefix) + *id + std::string(kTempSuffix));
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) return osError("create", path, errno);
            // Another process's clean-up may have taken the file before it was locked.
            struct stat byFd {};
            struct stat byName {};
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &byFd) == 0 && ::stat(path.c_str(), &byName) == 0 &&
                byFd.st_ino == byName.st_ino && byFd.st_dev == byName.st_dev) {
                return std::unique_ptr<TempFile>(new TempFile(std::move(path), fd));
            }
            ::close(fd);
        }
        return Error("create " + dir.string() + ": temporary file taken away");
    }

    ~TempFile() {
        if (!kept_) {
            for (std::string_view companion : kCompanions) ::unlink((path_.string() + std::string(companion)).c_str());
            ::unlink(path_.c_str());
        }
        ::close(fd_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const fs::path& path() const { return path_; }

    // Syncs the content (whoever wrote it) and renames the file to `target`.
    Status keepAs(const fs::path& target) {
        if (::fsync(fd_) != 0) return osError("sync", path_, errno);
        if (::rename(path_.c_str(), target.c_str()) != 0) return osError("rename " + path_.string(), target, errno);
        kept_ = true;
        syncDirectory(target.parent_path());
        return okStatus();
    }

private:
    TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    fs::path path_;
    int fd_;
    bool kept_ = false;
};

// Removes the copies that a backup or restore left when its process died: those whose lock
// can be taken.
void removeStaleTemporaries(const fs::path& dir) {
    std::error_code ec;
    std::vector<std::string> copies, companions;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(kTempPrefix)) continue;
        (name.ends_with(kTempSuffix) ? copies : companions).push_back(std::move(name));
    }
    for (const std::string& name : copies) {
        const fs::path path = dir / name;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            for (std::string_view companion : kCompanions) ::unlink((path.string() + std::string(companion)).c_str());
            if (::unlink(path.c_str()) == 0) log::debug("Removed an unfinished backup copy", {{"file", path.string()}});
        }
        ::close(fd);
    }
    for (const std::string& name : companions) {
        for (std::string_view companion : kCompanions) {
            if (!name.ends_with(companion)) continue;
            const std::string owner = name.substr(0, name.size() - companion.size());
            if (owner.ends_with(kTempSuffix) && !fs::exists(dir / owner, ec)) ::unlink((dir / name).c_str());
        }
    }
}

// A consistent copy of the whole database at one moment, written to `target` through a
// temporary file. Readers and writers go on meanwhile (the copy reads one snapshot).
Status writeSnapshot(Database& live, const fs::path& dir, const fs::path& target) {
    auto file = TempFile::create(dir);
    if (!file) return file.error();
    {
        auto vacuum = live.prepare("VACUUM INTO ?");
        if (!vacuum) return vacuum.error();
        vacuum->bind(1, (*file)->path().string());
        if (auto st = vacuum->run(); !st) return st;
    }
    return (*file)->keepAs(target);
}

Result<std::int64_t> pageSizeOf(Database& db) {
    auto stmt = db.prepare("PRAGMA page_size");
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return Error("no page size");
    return stmt->columnInt64(0);
}

// Rewrites the database with another page size (the live database, in WAL mode, can only
// take a copy of its own page size).
Status setPageSize(Database& db, std::int64_t size) {
    struct PageSize {
        std::int64_t size;
        Sql sql;
    };
    static constexpr PageSize kSizes[] = {
        {512, "PRAGMA journal_mode=DELETE; PRAGMA page_size=512; VACUUM;"},
        {1024, "PRAGMA journal_mode=DELETE; PRAGMA page_size=1024; VACUUM;"},
        {2048, "PRAGMA journal_mode=DELETE; PRAGMA page_size=2048; VACUUM;"},
        {4096, "PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM;"},
        {8192, "PRAGMA journal_mode=DELETE; PRAGMA page_size=8192; VACUUM;"},
        {16384, "PRAGMA journal_mode=DELETE; PRAGMA page_size=16384; VACUUM;"},
        {32768, "PRAGMA journal_mode=DELETE; PRAGMA page_size=32768; VACUUM;"},
        {65536, "PRAGMA journal_mode=DELETE; PRAGMA page_size=65536; VACUUM;"},
    };
    auto it = std::find_if(std::begin(kSizes), std::end(kSizes), [size](const PageSize& p) { return p.size == size; });
    if (it == std::end(kSizes)) return Error("unsupported page size " + std::to_string(size));
    if (auto st = db.exec(it->sql); !st) return st;
    auto now = pageSizeOf(db);
    if (!now) return now.error();
    if (*now != size) return Error("the page size stayed " + std::to_string(*now));
    return okStatus();
}

// A private copy of a backup, checked and made ready to be copied into the live database.
struct Staged {
    std::unique_ptr<TempFile> file;
    std::shared_ptr<Database> db;

    Staged() = default;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() {
        if (db) (void)db->close();  // before the file and its companions go
    }
};

// Copies the backup aside and checks it: a database that passes the integrity check and has
// the base tables. The missing later tables are created and the page size made the live
// database's. Refusals are errors of kind BadInput; nothing outside the copy changes.
Result<std::unique_ptr<Staged>> stageBackup(const fs::path& dir, const fs::path& backupPath, std::string_view name,
                                            std::int64_t pageSize) {
    auto staged = std::make_unique<Staged>();
    auto file = TempFile::create(dir);
    if (!file) return wrap(file.error(), "failed to restore database");
    staged->file = std::move(*file);
    if (auto st = copyFile(backupPath, staged->file->path()); !st) {
        std::error_code ec;
        if (!fs::exists(backupPath, ec)) return Error::notFound("backup file not found: " + backupPath.string());
        return wrap(st.error(), "failed to restore database");
    }

    const std::string label = "backup file " + std::string(name);
    auto opened = Database::open(staged->file->path());
    if (!opened) return Error::badInput(label + " is not a usable database: " + opened.error().message());
    staged->db = *opened;
    Database& db = *staged->db;

    std::string verdict;
    {
        auto check = db.prepare("PRAGMA integrity_check");
        auto row = check ? check->step() : Result<bool>(check.error());
        if (!row)
            verdict = row.error().message();
        else
            verdict = *row ? check->columnText(0) : "no answer";
    }
    if (verdict != "ok") return Error::badInput(label + " failed the integrity check: " + verdict);

    std::vector<std::string> tables;
    {
        auto list = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
        if (!list) return Error::badInput(label + " is not a usable database: " + list.error().message());
        while (true) {
            auto row = list->step();
            if (!row) return Error::badInput(label + " is not a usable database: " + row.error().message());
            if (!*row) break;
            tables.push_back(list->columnText(0));
        }
    }
    for (std::string_view table : kBaseTables) {
        if (std::find(tables.begin(), tables.end(), table) == tables.end())
            return Error::badInput(label + " is not a Rivo database: it has no table " + std::string(table));
    }

    if (auto st = createTables(db); !st) return wrap(st.error(), "failed to restore database");
    auto size = pageSizeOf(db);
    if (!size) return wrap(size.error(), "failed to restore database");
    if (*size != pageSize) {
        if (auto st = setPageSize(db, pageSize); !st) return wrap(st.error(), "failed to restore database");
    }
    return staged;
}

// Copies the whole content of `source` into `live` with SQLite's online backup: one write
// transaction on the live file, which waits for other writers (busy timeout) and is rolled
// back as a whole when it fails.
Status copyInto(Database& live, Database& source) {
    return live.withConnection([&source](sqlite3* dest) {
        return source.withConnection([dest](sqlite3* src) -> Status {
            sqlite3_backup* backup = sqlite3_backup_init(dest, "main", src, "main");
            if (!backup) return Error(sqlite3_errmsg(dest));
            const int step = sqlite3_backup_step(backup, -1);
            const int finish = sqlite3_backup_finish(backup);
            if (step == SQLITE_DONE && finish == SQLITE_OK) return okStatus();
            return Error(sqlite3_errstr(step != SQLITE_DONE ? step : finish));
        });
    });
}

Error closedError() { return Error("sql: database is closed"); }

// The path a requested name would have in the backup folder.
fs::path pathInFolder(const fs::path& dir, std::string_view name) {
    const fs::path relative = fs::path(std::string(name)).relative_path();
    return relative.empty() ? dir : (dir / relative).lexically_normal();
}

}  // namespace

bool isInstallationBackup(std::string_view name) { return name.starts_with("vavozaz_install_"); }

Result<std::vector<std::string>> getBackupFiles(const fs::path& backupDir) {
    if (auto st = ensureDirectory(backupDir); !st) return wrap(st.error(), "failed to create backup directory");

    std::error_code ec;
    fs::directory_iterator it(backupDir, ec);
    if (ec) return wrap(osError("open", backupDir, ec.value()), "failed to read backup directory");

    std::vector<std::pair<fs::file_time_type, std::string>> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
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

Status backupDatabase(const DbHandle& db, const fs::path& backupDir, const Clock& clock) {
    if (auto st = ensureDirectory(backupDir); !st) return wrap(st.error(), "failed to create backup directory");
    std::lock_guard lock(maintenanceMutex());
    removeStaleTemporaries(backupDir);
    const fs::path path = backupDir / ("vavozaz_backup_" + fileStamp(clock) + ".db");
    auto live = db.get();
    Status st = live ? writeSnapshot(*live, backupDir, path) : Status(closedError());
    if (!st) return wrap(st.error(), "failed to create database backup");
    log::info("Database backup created successfully", {{"backupPath", path.string()}});
    return okStatus();
}

Status restoreDatabase(const DbHandle& db, const fs::path& backupDir, std::string_view name, const Clock& clock) {
    auto names = getBackupFiles(backupDir);
    if (!names) return names.error();
    if (std::find(names->begin(), names->end(), name) == names->end())
        return Error::notFound("backup file not found: " + pathInFolder(backupDir, name).string());
    const fs::path backupPath = backupDir / std::string(name);

    std::lock_guard lock(maintenanceMutex());
    auto live = db.get();
    if (!live) return wrap(closedError(), "failed to restore database");
    removeStaleTemporaries(backupDir);
    auto pageSize = pageSizeOf(*live);
    if (!pageSize) return wrap(pageSize.error(), "failed to restore database");
    auto staged = stageBackup(backupDir, backupPath, name, *pageSize);
    if (!staged) return staged.error();

    const fs::path safety = backupDir / ("pre_restore_backup_" + fileStamp(clock) + ".db");
    if (auto st = writeSnapshot(*live, backupDir, safety); !st)
        log::error("Failed to create pre-restore backup", {{"err", st.error()}});

    if (auto st = copyInto(*live, *(*staged)->db); !st) return wrap(st.error(), "failed to restore database");
    log::info("Database restored successfully", {{"backupPath", backupPath.string()}});
    return okStatus();
}

Status purgeBackupFiles(const fs::path& backupDir, std::string_view kind) {
    auto names = getBackupFiles(backupDir);
    if (!names) return names.error();
    int deleted = 0;
    for (const std::string& name : *names) {
        if (!kind.empty() && kind != (isInstallationBackup(name) ? "installation" : "manual")) continue;
        const fs::path path = backupDir / name;
        if (::unlink(path.c_str()) != 0) {
            log::error("Failed to delete backup file",
                       {{"file", path.string()}, {"err", osError("remove", path, errno)}});
            continue;
        }
        deleted++;
    }
    log::info(kind == "manual" ? "Manual backup purge complete" : "Full backup purge complete",
              {{"deletedCount", deleted}});
    return okStatus();
}

}  // namespace rivo::storage
