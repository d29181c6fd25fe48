#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/schema.h"
#include "support/temp_dir.h"

namespace rivo::testing {

// A fresh database file with the schema, in a temporary folder.
class FreshDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = storage::Database::open(dir / "test.db");
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
        storage::createSchema(*db);
    }

    TempDir dir;
    std::shared_ptr<storage::Database> db;
};

// The first column of every row of `sql`, as text.
inline std::vector<std::string> columnOf(storage::Database& db, storage::Sql sql) {
    std::vector<std::string> out;
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return out;
    while (true) {
        auto row = stmt->step();
        EXPECT_TRUE(row) << row.error().message();
        if (!row || !*row) break;
        out.push_back(stmt->columnText(0));
    }
    return out;
}

// The first column of the first row of `sql`, as text; empty when there is no row.
inline std::string scalarOf(storage::Database& db, storage::Sql sql) {
    auto rows = columnOf(db, sql);
    return rows.empty() ? std::string() : rows.front();
}

inline void execOrFail(storage::Database& db, storage::Sql sql) {
    auto st = db.exec(sql);
    ASSERT_TRUE(st) << st.error().message();
}

}  // namespace rivo::testing
