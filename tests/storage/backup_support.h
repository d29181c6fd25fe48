#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "storage/backup.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/temp_dir.h"

namespace rivo::testing {

// Runs SQL text on a database file through a connection of its own (creating the file), for
// backups made by hand.
inline void execOnFile(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* conn = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK) sqlite3_close(conn);
    ASSERT_EQ(opened, SQLITE_OK) << path;
    char* message = nullptr;
    const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The rows of a query on a database file, read through a read-only connection of its own;
// each row's columns joined by "|".
inline std::vector<std::string> rowsOfFile(const std::filesystem::path& path, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return {"open failed"};
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        rows.push_back(std::string("error: ") + sqlite3_errmsg(conn));
    } else {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                row += (c ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) rows.push_back(std::string("error: ") + sqlite3_errmsg(conn));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return rows;
}

// Every row of every table of a database file, as text, tables by name.
inline std::string dumpOfFile(const std::filesystem::path& path) {
    std::string out;
    for (const std::string& table :
         rowsOfFile(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        out += "[" + table + "]\n";
        for (const std::string& row : rowsOfFile(path, "SELECT * FROM \"" + table + "\" ORDER BY rowid"))
            out += row + "\n";
    }
    return out;
}

// The first answer of "PRAGMA integrity_check" on a database file ("ok" for a sound one).
inline std::string integrityOfFile(const std::filesystem::path& path) {
    auto rows = rowsOfFile(path, "PRAGMA integrity_check");
    return rows.empty() ? "no answer" : rows.front();
}

// Local time as the backup names carry it.
inline std::string fileStampOf(Clock::WallTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

// A live database (schema, WAL) in a temporary folder, its handle and a backup folder beside it.
class LiveDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = storage::Database::open(dbFile());
        ASSERT_TRUE(opened) << opened.error().message();
        storage::createSchema(**opened);
        handle = std::make_unique<storage::DbHandle>(*opened);
    }

    std::filesystem::path dbFile() const { return dir / "vavozaz.db"; }
    storage::Database& live() { return *handle->get(); }

    void setSetting(const std::string& key, const std::string& value) {
        auto stmt = live().prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
        ASSERT_TRUE(stmt) << stmt.error().message();
        stmt->bind(1, key).bind(2, value);
        auto st = stmt->run();
        ASSERT_TRUE(st) << st.error().message();
    }

    // The setting's value read on the live handle ("<none>" when missing).
    std::string setting(const std::string& key) {
        auto stmt = live().prepare("SELECT value FROM settings WHERE key = ?");
        if (!stmt) return "error: " + stmt.error().message();
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row) return "error: " + row.error().message();
        return *row ? stmt->columnText(0) : "<none>";
    }

    // Fills `lists` with about `bytes` of random text, so that copies take a while.
    void addBulk(int bytes) {
        auto st = live().exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO lists (listName, value) SELECT 'bulk', hex(randomblob(500)) FROM n");
        ASSERT_TRUE(st) << st.error().message();
        for (int done = 1000000; done < bytes; done += 1000000) {
            st = live().exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                "INSERT INTO lists (listName, value) SELECT 'bulk', hex(randomblob(500)) FROM n");
            ASSERT_TRUE(st) << st.error().message();
        }
    }

    TempDir dir;
    const std::filesystem::path backupDir = dir / "backup";
    std::unique_ptr<storage::DbHandle> handle;
    // 2026-03-14 12:00:00 UTC; the names carry its local time.
    ManualClock clock{Clock::WallTime{std::chrono::seconds(1773489600)}};
};

}  // namespace rivo::testing
