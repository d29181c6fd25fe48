/*
 * Exercises the history page and the home board produced by HistoryModule, using a fresh database,
 * a recording Nx client and a timer runtime. SetUp builds the module from those parts. get sends
 * /history.html to handleHistoryGet and every other path to handleIndexGet, either as the
 * logged-in user "ops" or as a visitor. record writes one history entry. The tests cover
 * filtering, paging, escaping and CSV export of recorded actions, whole-day date ranges, and how
 * the board rates each rule group against the mirrored Nx rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/profile_store.h"
#include "automation/timer_runtime.h"
#include "nx/rule_mirror.h"
#include "storage/action_history.h"
#include "storage/storage_fixture.h"
#include "support/recording_nx.h"
#include "web/pages/history_pages.h"

namespace rivo::web {
namespace {

const std::string kDoor = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kAlarm = "aaaaaaaa-0000-4000-8000-000000000002";

nx::UnifiedEventRule mirrored(std::string id, std::string comment, bool enabled) {
    nx::UnifiedEventRule u;
    u.ID = std::move(id);
    u.Comment = std::move(comment);
    u.Enabled = enabled;
    return u;
}

// Builds a rule-group member that wants the rule with this id enabled when wanted is true, or
// disabled when it is false.
nx::EventRulesJson member(const std::string& id, bool wanted) {
    nx::EventRulesJson r;
    r.ID = id;
    r.RivoActivated = true;
    r.RivoEnabled = wanted;
    return r;
}

// Counts occurrences, overlapping ones included, because each search restarts one character after
// the previous hit; the tests use it to count rows by a marker cell.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class HistoryPages : public testing::FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        handle = std::make_unique<storage::DbHandle>(db);
        history = std::make_unique<storage::ActionHistory>([this] { return db; });
        // The module is built from handle, nx, history and runtime. Because it is declared after
        // them, it is destroyed before them.
        module = std::make_unique<HistoryModule>(HistoryModule{*handle, nx, *history, runtime, Templates::embedded()});
    }

    WebResponse get(const std::string& target, bool isAuthUser = true) {
        WebRequest r = makeRequest("GET", target);
        WebResponse response;
        // Logged-out requests carry an empty user name; the remaining context field stays default.
        RequestContext c{r, response, {}, isAuthUser, isAuthUser ? "ops" : ""};
        if (r.path == "/history.html")
            handleHistoryGet(*module, c);
        else
            handleIndexGet(*module, c);
        return response;
    }

    // Every entry shares actor "ops" and action "Apply Rule Group", so the tests vary only source,
    // item, target, outcome and time.
    void record(std::string source, std::string item, std::string target, bool success, std::int64_t at = 0) {
        storage::HistoryEntry e;
        e.AtMillis = at;
        e.Source = std::move(source);
        e.Actor = "ops";
        e.Item = std::move(item);
        e.Action = "Apply Rule Group";
        e.Target = std::move(target);
        e.Success = success;
        history->record(std::move(e));
    }

    testing::RecordingNx nx;
    automation::timerRuntime runtime;
    std::unique_ptr<storage::DbHandle> handle;
    std::unique_ptr<storage::ActionHistory> history;
    std::unique_ptr<HistoryModule> module;
};

TEST_F(HistoryPages, FiltersPagesAndEscapesWhatWasRecorded) {
    // Sixty entries in all: 55 successful button applies, one failed page apply with markup in its
    // target, and 4 schedule runs. Together they fill a first page of 50 rows and a second page of
    // 10.
    for (int i = 0; i < 55; ++i) record("button", "rule group", "G" + std::to_string(i), true);
    record("page", "rule group", "<script>alert(1)</script>", false);
    for (int i = 0; i < 4; ++i) record("schedule", "schedule", "S" + std::to_string(i), true);

    WebResponse first = get("/history.html");
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("60 actions"), std::string::npos);
    EXPECT_NE(first.body.find("Page 1 of 2"), std::string::npos);
    EXPECT_EQ(count(first.body, "<td class=\"text-nowrap\">"), 50u);
    // The recorded target comes back escaped and never as a live tag.
    EXPECT_NE(first.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(first.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(first.body.find("href=\"/history.html?page=2\""), std::string::npos);

    struct Case {
        const char* query;
        std::size_t rows;
        const char* shows;
    };
    // Worked cases: source=schedule keeps its 4 rows; outcome=failed keeps only the page entry;
    // page combined with success matches nothing. With item=schedule, page 7 lies past the end yet
    // still shows the 4 rows as page 1 of 1. An unknown source (%3Cx%3E) or an impossible date is
    // ignored with a notice, which leaves the first 50 of 60 rows.
    const Case cases[] = {
        {"page=2", 10, "Page 2 of 2"},
        {"source=schedule", 4, "4 actions"},
        {"outcome=failed", 1, "1 actions"},
        {"source=page&outcome=success", 0, "No actions recorded"},
        {"item=schedule&page=7", 4, "Page 1 of 1"},
        {"source=%3Cx%3E", 50, "Unknown source ignored"},
        {"from=2026-02-30", 50, "Invalid date ignored"},
        {"to=1999-01-01", 0, "0 actions"},
    };
    // The to bound of 1999-01-01 yields 0 rows, so the test expects entries recorded with the
    // default at of 0 to be dated after that day.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        WebResponse page = get(std::string("/history.html?") + c.query);
        EXPECT_EQ(count(page.body, "<td class=\"text-nowrap\">"), c.rows);
        EXPECT_NE(page.body.find(c.shows), std::string::npos);
    }
    // The paging links keep the filter.
    WebResponse filtered = get("/history.html?source=button");
    // Filter parameters follow page in the link, with & escaped as &amp; inside the attribute; the
    // CSV link carries the same filter.
    EXPECT_NE(filtered.body.find("href=\"/history.html?page=2&amp;source=button\""), std::string::npos);
    EXPECT_NE(filtered.body.find("href=\"/history.html?csv&amp;source=button\""), std::string::npos);

    EXPECT_EQ(get("/history.html", false).body.find("G1"), std::string::npos) << "nothing without login";
}

TEST_F(HistoryPages, DateRangeTakesWholeLocalDays) {
    // Builds local midnight of 16 December 2026: tm_mon counts from 0 and tm_year from 1900, and
    // tm_isdst of -1 lets mktime decide daylight saving.
    struct tm day {};
    day.tm_year = 2026 - 1900;
    day.tm_mon = 11;
    day.tm_mday = 16;
    day.tm_isdst = -1;
    const std::int64_t midnight = static_cast<std::int64_t>(std::mktime(&day)) * 1000;
    // Entries sit one second either side of the day's bounds. "before" and "after" fall outside,
    // while "first" at midnight and "last" one second before the next midnight fall inside, so
    // from and to naming the same date cover the whole local day.
    record("page", "timer", "before", true, midnight - 1000);
    record("page", "timer", "first", true, midnight);
    record("page", "timer", "last", true, midnight + 24LL * 3600 * 1000 - 1000);
    record("page", "timer", "after", true, midnight + 24LL * 3600 * 1000 + 1000);
    WebResponse page = get("/history.html?from=2026-12-16&to=2026-12-16");
    EXPECT_NE(page.body.find("2 actions"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find(">first<"), std::string::npos);
    EXPECT_NE(page.body.find(">last<"), std::string::npos);
    EXPECT_EQ(page.body.find(">after<"), std::string::npos);
}

TEST_F(HistoryPages, CsvHoldsTheFilteredRows) {
    // A target starting with = is written with a leading apostrophe, so spreadsheets read it as
    // text.
    record("page", "rule group", "=cmd()", false);
    record("button", "rule group", "Arm", true);
    WebResponse csv = get("/history.html?csv&source=page");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.contentType, "text/csv; charset=utf-8");
    EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"rivo-history.csv\"");
    // Two line ends: one header row plus the single page entry, since source=page drops the button
    // row. Each row ends in CRLF after a trailing empty field.
    EXPECT_EQ(count(csv.body, "\r\n"), 2u) << csv.body;
    EXPECT_NE(csv.body.find(",page,ops,rule group,Apply Rule Group,'=cmd(),failed,\r\n"), std::string::npos)
        << csv.body;
    EXPECT_EQ(csv.body.find("Arm"), std::string::npos);
}

TEST_F(HistoryPages, TheBoardShowsWhatHoldsWithOneNxRead) {
    // Mirrors two Nx rules: "Door motion" enabled and "Alarm <siren>" disabled.
    nx::createDbRulesFromUnified(*db, {mirrored(kDoor, "Door motion", true), mirrored(kAlarm, "Alarm <siren>", false)},
                                 "");
    struct Group {
        const char* name;
        std::vector<nx::EventRulesJson> members;
        const char* effect;
    };
    // Each group's effect compares what its members want with the mirrored state. Arm wants both
    // rules on but Alarm is off, giving 1 of 2. Disarm matches both. Flip matches neither. Gone
    // matches Door, but its second id is not mirrored, so it also gives 1 of 2 and is flagged as
    // no longer on the server. An empty group shows "no rules".
    const Group groups[] = {
        {"Arm", {member(kDoor, true), member(kAlarm, true)}, "partly (1 of 2)"},
        {"Disarm", {member(kDoor, true), member(kAlarm, false)}, "in effect"},
        {"Flip", {member(kDoor, false), member(kAlarm, true)}, "not in effect"},
        {"Gone", {member(kDoor, true), member("aaaaaaaa-0000-4000-8000-00000000dead", true)}, "partly (1 of 2)"},
        {"Hollow", {}, "no rules"},
    };
    for (const auto& g : groups) automation::saveProfile(*db, automation::Profile{g.name, g.name, 1, g.members});
    record("page", "rule group", "Arm", true);
    // The first field is shown as the remaining time: 90 s renders as 1m 30s, and 3725 s renders
    // as 1h 02m 05s (3600 + 120 + 5), with minutes padded to two digits once hours appear.
    runtime.addEvent({90, "Arm_stop", "Porch", false});
    runtime.addEvent({3725, "Disarm", "Gate", false});

    WebResponse home = get("/");
    // All five groups are rated from a single Nx refresh, not one refresh per group.
    EXPECT_EQ(nx.refreshes, 1);
    for (const auto& g : groups) {
        SCOPED_TRACE(g.name);
        const auto row = home.body.find("<tr data-group=\"" + std::string(g.name) + "\">");
        ASSERT_NE(row, std::string::npos);
        const std::string cells = home.body.substr(row, home.body.find("</tr>", row) - row);
        EXPECT_NE(cells.find(">" + std::string(g.effect) + "<"), std::string::npos) << cells;
    }
    EXPECT_NE(home.body.find("Differ: Alarm &lt;siren&gt;"), std::string::npos);
    EXPECT_NE(home.body.find("Differ: aaaaaaaa-0000-4000-8000-00000000dead (no longer on the server)"),
              std::string::npos);
    EXPECT_NE(home.body.find(", page (ops)"), std::string::npos) << "the last apply, by whom and from where";
    EXPECT_NE(home.body.find(">Porch 1m 30s<"), std::string::npos);
    EXPECT_NE(home.body.find(">Gate 1h 02m 05s<"), std::string::npos);

    WebResponse visitor = get("/", false);
    EXPECT_EQ(visitor.body.find("id=\"board\""), std::string::npos);
    EXPECT_EQ(nx.refreshes, 1) << "no Nx read for a visitor";
}

}  // namespace
}  // namespace rivo::web
