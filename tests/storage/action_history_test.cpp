/*
 * Tests the action history store on a fresh database. Entries queued by record reach the
 * actionHistory table only on flush. list returns them newest first under a filter, with offset
 * and limit, and count agrees with list for every filter. prune trims by age and by row count.
 * Failed writes are counted as lost and logged once. A schema check reopens a database that lost
 * the table, and the CSV export quotes fields and defuses a leading formula sign.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "storage/action_history.h"
#include "storage/db.h"
#include "storage/storage_fixture.h"
#include "support/log_capture.h"

namespace rivo::storage {
namespace {

using rivo::testing::execOrFail;
using rivo::testing::FreshDatabase;
using rivo::testing::LogCapture;
using rivo::testing::scalarOf;
using rivo::testing::TempDir;
using namespace std::chrono_literals;

// Milliseconds in a day. The tests place entries whole days before the clock's time so that the
// age filters and pruning split them cleanly.
constexpr std::int64_t kDay = 24LL * 3600 * 1000;

class History : public FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        // The lambda reads the fixture's db each time it is called. The base SetUp must run first
        // so that db exists before the history is built.
        history = std::make_unique<ActionHistory>([this] { return db; }, clock);
    }
    // Actor, action and target are fixed. The default AtMillis of 0 is what lets an entry take the
    // clock's time when recorded.
    HistoryEntry entry(std::string source, std::string item, bool success, std::int64_t at = 0) {
        HistoryEntry e;
        e.AtMillis = at;
        e.Source = std::move(source);
        e.Actor = "ops";
        e.Item = std::move(item);
        e.Action = "Apply Rule Group";
        e.Target = "Night";
        e.Success = success;
        return e;
    }
    // Target of every listed row in order, at most 100 from the first. A failed list reports its
    // error and yields an empty vector, so the caller's comparison fails with a message.
    std::vector<std::string> targetsOf(const HistoryFilter& f) {
        std::vector<std::string> out;
        auto rows = history->list(f, 0, 100);
        EXPECT_TRUE(rows) << rows.error().message();
        if (rows)
            for (const auto& r : *rows) out.push_back(r.Target);
        return out;
    }

    // The tests repeat this same millisecond count as their now, so both must change together.
    ManualClock clock{ManualClock::WallTime{std::chrono::milliseconds(1'765'000'000'000)}};
    std::unique_ptr<ActionHistory> history;
};

TEST_F(History, RecordedEntriesWaitForTheFlushThenListNewestFirstByFilter) {
    const std::int64_t now = 1'765'000'000'000;
    auto a = entry("page", "rule group", true, now - 3 * kDay);
    a.Target = "a";
    auto b = entry("button", "rule group", false, now - 2 * kDay);
    b.Target = "b";
    b.FailedIds = {"{rule-1}", "{rule-2}"};
    auto c = entry("timer", "timer", true);  // stamped with the clock's time
    c.Target = "c";
    // a and b are three and two days old and c is stamped now, so newest first gives c, b, a.
    for (auto* e : {&a, &b, &c}) history->record(*e);
    EXPECT_EQ(scalarOf(*db, "SELECT COUNT(*) FROM actionHistory"), "0") << "nothing is written while recording";
    ASSERT_TRUE(history->flush());
    EXPECT_EQ(targetsOf({}), (std::vector<std::string>{"c", "b", "a"}));

    auto rows = history->list({}, 0, 10);
    ASSERT_TRUE(rows);
    // c was recorded with AtMillis 0, so its stored time equals the clock's now.
    EXPECT_EQ((*rows)[0].AtMillis, now);
    EXPECT_EQ((*rows)[1].FailedIds, (std::vector<std::string>{"{rule-1}", "{rule-2}"}));
    EXPECT_EQ((*rows)[1].Source, "button");
    EXPECT_FALSE((*rows)[1].Success);

    struct Case {
        const char* name;
        HistoryFilter filter;
        std::vector<std::string> want;
    };
    // FromMillis is inclusive and ToMillis exclusive. b sits exactly at now minus two days, so it
    // is kept by from and dropped by before.
    const Case cases[] = {
        {"by source", {.Source = "button"}, {"b"}},
        {"by item", {.Item = "rule group"}, {"b", "a"}},
        {"failed only", {.Success = false}, {"b"}},
        {"succeeded only", {.Success = true}, {"c", "a"}},
        {"from", {.FromMillis = now - 2 * kDay}, {"c", "b"}},
        {"before", {.ToMillis = now - 2 * kDay}, {"a"}},
        {"nothing", {.Source = "schedule"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(targetsOf(c.filter), c.want);
        // valueOr(-1) turns a count error into a mismatch instead of a silent zero.
        EXPECT_EQ(history->count(c.filter).valueOr(-1), static_cast<std::int64_t>(c.want.size()));
    }
    // Paging: one row from the second on.
    auto page = history->list({}, 1, 1);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].Target, "b");
}

TEST_F(History, RetentionKeepsTheNewestRowsAndDropsOldOnes) {
    const std::int64_t now = 1'765'000'000'000;
    for (int i = 0; i < 5000; ++i) {
        // Entry i is (5000 - i) seconds before now, so target 4999 is the newest and target 0 the
        // oldest.
        auto e = entry("schedule", "schedule", true, now - (5000 - i) * 1000);
        e.Target = std::to_string(i);
        history->record(e);
    }
    ASSERT_TRUE(history->flush());
    // With age 0 only the row limit acts: of 5000 rows, keeping 1000 deletes 4000.
    auto pruned = history->prune(0, 1000);
    ASSERT_TRUE(pruned) << pruned.error().message();
    EXPECT_EQ(*pruned, 4000);
    EXPECT_EQ(scalarOf(*db, "SELECT COUNT(*) FROM actionHistory"), "1000");
    // target is stored as text, so it is cast to compare numerically; the smallest survivor must
    // be 4000.
    EXPECT_EQ(scalarOf(*db, "SELECT MIN(CAST(target AS INTEGER)) FROM actionHistory"), "4000");

    history->record(entry("page", "rule group", true, now - 40 * kDay));
    ASSERT_TRUE(history->flush());
    // Before this there are 1001 rows, and only the 40-day entry is older than 30 days. After it
    // goes, 1000 rows remain, which a limit of 1000 keeps, so the second prune deletes nothing.
    EXPECT_EQ(history->prune(30, 0).valueOr(-1), 1) << "rows older than 30 days go";
    EXPECT_EQ(history->prune(30, 1000).valueOr(-1), 0);
}

TEST_F(History, AFailedWriteIsLoggedOnceAndCountedAndNeverThrown) {
    // Dropping the table makes every flush fail. Three entries over two flushes are all counted
    // lost, while the failure is logged only once.
    execOrFail(*db, "DROP TABLE actionHistory");
    LogCapture logs;
    history->record(entry("page", "rule group", true));
    history->record(entry("page", "rule group", true));
    EXPECT_FALSE(history->flush());
    history->record(entry("page", "rule group", true));
    EXPECT_FALSE(history->flush());
    EXPECT_EQ(history->lostEntries(), 3u);
    int logged = 0;
    for (const auto& line : logs.lines()) logged += line.find("History write failed") != std::string::npos;
    EXPECT_EQ(logged, 1);

    // A full queue pushes out its oldest entries.
    for (std::size_t i = 0; i < ActionHistory::kMaxQueued + 5; ++i) history->record(entry("api", "timer", true));
    EXPECT_EQ(history->lostEntries(), 3u + 5u);
}

// initSQLite on a file missing actionHistory must create it empty and keep the existing timer row.
TEST(HistorySchema, AnOlderDatabaseGetsTheTableAndKeepsItsRows) {
    TempDir dir;
    std::filesystem::create_directories(dir / "var");
    std::filesystem::create_directories(dir / "etc");
    const StoragePaths paths{dir / "var" / "vavozaz.db", dir / "etc" / "config.json"};
    {
        auto first = initSQLite(paths);
        ASSERT_TRUE(first) << first.error().message();
        auto db = first->db->get();
        execOrFail(*db, "DROP TABLE actionHistory");
        execOrFail(*db, "INSERT INTO timer (timerId, hr, min, sec, retrigger) VALUES ('Night', 1, 2, 3, 0)");
        // The first connection is closed before the second initSQLite, so it holds nothing on the
        // file.
        const Status closed = db->close();
        ASSERT_TRUE(closed) << closed.error().message();
    }
    auto second = initSQLite(paths);
    ASSERT_TRUE(second) << second.error().message();
    auto db = second->db->get();
    EXPECT_EQ(scalarOf(*db, "SELECT COUNT(*) FROM actionHistory"), "0");
    EXPECT_EQ(scalarOf(*db, "SELECT timerId FROM timer"), "Night");
}

// Fields with a comma, quote or newline are quoted with inner quotes doubled, and a field starting
// with = gets a leading apostrophe. A failed outcome is written as failed, FailedIds are joined by
// a space, and rows end in CRLF.
TEST(HistoryCsv, QuotedFieldsAndNoFormulas) {
    HistoryEntry e;
    e.AtMillis = 0;
    e.Source = "page";
    e.Actor = "=HYPERLINK(\"x\")";
    e.Item = "rule group";
    e.Action = "Apply, now";
    e.Target = "line\nbreak";
    e.Success = false;
    e.FailedIds = {"a", "b"};
    const std::string csv = historyCsv({e});
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "time,source,actor,item,action,target,outcome,failed");
    EXPECT_NE(csv.find(",page,\"'=HYPERLINK(\"\"x\"\")\",rule group,\"Apply, now\",\"line\nbreak\",failed,a b\r\n"),
              std::string::npos)
        << csv;
}

}  // namespace
}  // namespace rivo::storage
