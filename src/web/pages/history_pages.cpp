/*
 * Serves the action history page and the home board. handleHistoryGet reads and checks the filter
 * of the query, then either answers a CSV of up to kHistoryCsvRows rows or renders one page of
 * rows, with paging and CSV links that repeat the filter. handleIndexGet, for a logged-in user
 * only, refreshes the Nx rule list once, then shows each rule group with its effect and last
 * recorded action, and each running timer with the time it has left. Both handlers flush the
 * history before reading it. installHistoryPages puts one module in shared ownership for both
 * handlers.
 */
#include "web/pages/history_pages.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>

#include "automation/profile_enable.h"
#include "automation/profile_store.h"
#include "common/log.h"
#include "common/text.h"
#include "web/page_views.h"

namespace rivo::web {
namespace {

// The accepted source and item values; a query value outside them is dropped and reported.
constexpr std::array kSources = {storage::kHistoryPage,     storage::kHistoryButton, storage::kHistoryTimer,
                                 storage::kHistorySchedule, storage::kHistoryApi,    storage::kHistorySystem};
constexpr std::array kItems = {storage::kItemRuleGroup,  storage::kItemTimer,     storage::kItemSchedule,
                               storage::kItemUserRoster, storage::kItemTimelapse, storage::kItemSnapshots,
                               storage::kItemArchive,    storage::kItemExport,    storage::kItemSoftTrigger};

// Local midnight of a YYYY-MM-DD date, in Unix milliseconds; nothing for any other text.
std::optional<std::int64_t> localMidnight(std::string_view text) {
    // The shape is checked first: exactly "YYYY-MM-DD" with digits at the eight number positions,
    // so "2024-1-05" fails.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t len) {
        int n = 0;
        for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    std::tm tm{};
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    // -1 lets mktime decide whether daylight saving applies at that midnight.
    tm.tm_isdst = -1;
    // A rough range check; day 31 of a short month passes here and is caught after mktime.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
    // Day and month are saved because mktime rewrites tm in place when it normalizes.
    const int day = tm.tm_mday, month = tm.tm_mon;
    const std::time_t t = std::mktime(&tm);
    // mktime carries 31 February into March: such a date does not exist.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month) return std::nullopt;
    return static_cast<std::int64_t>(t) * 1000;
}

// Whole seconds only; integer division drops the milliseconds.
std::string localTime(std::int64_t millis) { return localTimestamp(millis / 1000); }

// The filter of the query, with the values as the form shows them again. A value outside the
// choices, or a date that is not one, filters nothing and is reported.
struct HistoryQuery {
    storage::HistoryFilter filter;
    std::string source, item, outcome, from, to;
    // Page 1 unless the query gives a number from 1 to 999999.
    std::int64_t page = 1;
    // Only the last problem found is kept; each failed check overwrites it.
    std::string problem;
};

template <typename Choices>
std::string choice(const RequestContext& c, std::string_view key, const Choices& choices, std::string& problem) {
    // An empty value means no filter and is no problem. An unknown one is cleared and sets
    // problem, so source=foo filters nothing and reports "Unknown source ignored".
    std::string value = c.request.queryValue(key);
    if (value.empty()) return value;
    if (std::find(choices.begin(), choices.end(), value) != choices.end()) return value;
    problem = "Unknown " + std::string(key) + " ignored";
    return {};
}

HistoryQuery readQuery(const RequestContext& c) {
    HistoryQuery q;
    q.source = choice(c, "source", kSources, q.problem);
    q.item = choice(c, "item", kItems, q.problem);
    q.outcome = choice(c, "outcome", std::array<std::string_view, 2>{"success", "failed"}, q.problem);
    q.filter.Source = q.source;
    q.filter.Item = q.item;
    // Success stays unset when no outcome is given, so both outcomes are listed.
    if (!q.outcome.empty()) q.filter.Success = q.outcome == "success";
    auto date = [&](std::string_view key, std::string& shown, std::int64_t& bound, bool endOfDay) {
        const std::string value = c.request.queryValue(key);
        if (value.empty()) return;
        auto midnight = localMidnight(value);
        if (!midnight) {
            q.problem = "Invalid date ignored: use YYYY-MM-DD";
            return;
        }
        shown = value;
        // The end of the "to" day is the next local midnight; a day of 23 or 25 hours included.
        bound =
            endOfDay ? localMidnight(localTime(*midnight + 26LL * 3600 * 1000).substr(0, 10)).value_or(0) : *midnight;
    };
    date("from", q.from, q.filter.FromMillis, false);
    date("to", q.to, q.filter.ToMillis, true);
    const std::string page = c.request.queryValue("page");
    // Non-numbers, 0, and values of a million or more leave page 1.
    if (auto n = storage::parseNonNegative(page); n && *n >= 1 && *n < 1'000'000) q.page = *n;
    return q;
}

// The query of the filter, for the paging and CSV links.
std::string filterQuery(const HistoryQuery& q) {
    std::string out;
    auto add = [&](std::string_view key, const std::string& value) {
        if (value.empty()) return;
        // Each non-empty value adds "&key=value" with the value escaped, so from=2024-01-02 and
        // to=2024-01-31 give "&from=2024-01-02&to=2024-01-31", which is appended after "page=N" or
        // "csv".
        out += "&" + std::string(key) + "=" + queryEscape(value);
    };
    add("source", q.source);
    add("item", q.item);
    add("outcome", q.outcome);
    add("from", q.from);
    add("to", q.to);
    return out;
}

TemplateData historyRow(const storage::HistoryEntry& e) {
    TemplateData d;
    put(d, "Time", localTime(e.AtMillis));
    put(d, "Source", templateText(e.Source));
    put(d, "Actor", templateText(e.Actor));
    put(d, "Item", templateText(e.Item));
    put(d, "Action", templateText(e.Action));
    put(d, "Target", templateText(e.Target));
    put(d, "Success", e.Success);
    std::string failed;
    // Failed ids are joined with ", "; none gives "".
    for (const auto& id : e.FailedIds) failed += (failed.empty() ? "" : ", ") + id;
    put(d, "Failed", templateText(failed));
    return d;
}

template <typename Choices>
TemplateData choiceList(const Choices& choices, const std::string& selected) {
    TemplateData list{TemplateData::type::list};
    for (std::string_view v : choices) {
        TemplateData d;
        put(d, "Value", std::string(v));
        // Marks the value the form shows again; an empty selection matches none of them.
        put(d, "Selected", v == selected);
        append(list, std::move(d));
    }
    return list;
}

// The text of a duration in seconds: "1h 02m 03s", "4m 05s", "6s".
std::string remaining(long long secs) {
    char buf[48];
    // After a larger unit, the smaller units are zero-padded: 3723 gives "1h 02m 03s", 245 gives
    // "4m 05s", and 6 gives "6s".
    if (secs >= 3600)
        std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", secs / 3600, secs % 3600 / 60, secs % 60);
    else if (secs >= 60)
        std::snprintf(buf, sizeof buf, "%lldm %02llds", secs / 60, secs % 60);
    else
        std::snprintf(buf, sizeof buf, "%llds", secs);
    return buf;
}

}  // namespace

void handleHistoryGet(HistoryModule& m, RequestContext& c) {
    // What was recorded a moment ago belongs on the page too.
    (void)m.history.flush();
    const HistoryQuery q = readQuery(c);
    if (c.request.hasQueryKey("csv")) {
        // The CSV ignores the page and takes up to kHistoryCsvRows rows from the start.
        auto rows = m.history.list(q.filter, 0, kHistoryCsvRows);
        if (!rows) {
            log::error("Failed to read the action history", {{"err", rows.error()}});
            c.response.status = 500;
            return;
        }
        c.response.status = 200;
        c.response.contentType = "text/csv; charset=utf-8";
        c.response.headers.emplace_back("Content-Disposition", "attachment; filename=\"rivo-history.csv\"");
        c.response.body = storage::historyCsv(*rows);
        return;
    }
    HtmlOut out = pageOut(c, "History");
    out.ErrorMessage = q.problem;
    auto total = m.history.count(q.filter);
    // A failed count is shown as 0, and its error becomes the rows' error below, so no listing is
    // tried.
    const std::int64_t count = total ? *total : 0;
    // Ceiling division, at least 1, so an empty history still has one page; kHistoryPageRows + 1
    // rows give 2 pages.
    const std::int64_t pages = std::max<std::int64_t>(1, (count + kHistoryPageRows - 1) / kHistoryPageRows);
    // A page past the end shows the last one.
    const std::int64_t page = std::min(q.page, pages);
    auto rows = total ? m.history.list(q.filter, (page - 1) * kHistoryPageRows, kHistoryPageRows)
                      : Result<std::vector<storage::HistoryEntry>>(total.error());
    if (!rows) {
        log::error("Failed to read the action history", {{"err", rows.error()}});
        // The page still renders, with no rows; the read error replaces any filter problem.
        out.ErrorMessage = "The history could not be read: " + rows.error().message();
    }
    const std::string query = filterQuery(q);
    out.set("Rows", templateList(rows ? *rows : std::vector<storage::HistoryEntry>{}, historyRow));
    out.set("RowCount", std::to_string(count));
    out.set("PageNumber", std::to_string(page));
    out.set("PageCount", std::to_string(pages));
    // Newer and older links appear only when such a page exists, and they repeat the filter so
    // paging keeps it.
    if (page > 1) out.set("NewerQuery", "page=" + std::to_string(page - 1) + query);
    if (page < pages) out.set("OlderQuery", "page=" + std::to_string(page + 1) + query);
    out.set("CsvQuery", "csv" + query);
    // Shown only when the history reports lost entries.
    if (const std::uint64_t lost = m.history.lostEntries(); lost > 0)
        out.set("LostEntries", std::to_string(lost) + " actions since the start could not be written to the history.");
    out.set("Sources", choiceList(kSources, q.source));
    out.set("Items", choiceList(kItems, q.item));
    out.set("OutcomeSuccess", q.outcome == "success");
    out.set("OutcomeFailed", q.outcome == "failed");
    out.set("From", templateText(q.from));
    out.set("To", templateText(q.to));
    m.templates->renderPage(c.response, "history.html", {}, std::move(out));
}

void handleIndexGet(HistoryModule& m, RequestContext& c) {
    HtmlOut out = pageOut(c, "Home");
    if (c.isAuthUser) {
        // One read of the Nx rule list for the whole board; when it fails the states are those
        // of the last list read, and the board says so.
        if (Status refreshed = m.nx.RefreshRules(); !refreshed)
            out.set("BoardWarning", "The Nx server could not be read: the states are those last seen.");
        (void)m.history.flush();
        // The database state is taken once, so every group on the board is read from the same
        // state.
        auto db = m.db.current();
        TemplateData groups{TemplateData::type::list};
        for (const auto& p : automation::getProfiles(*db)) {
            const automation::ProfileEffect effect = automation::profileEffect(*db, p.ProfileId);
            TemplateData d;
            put(d, "Name", templateText(p.ProfileId));
            setProfileEffect(d, effect);
            // Asks for the first entry the history lists for this rule group; if the read fails or
            // finds nothing, the Last fields are left out.
            auto last = m.history.list({.Item = std::string(storage::kItemRuleGroup), .Target = p.ProfileId}, 0, 1);
            if (last && !last->empty()) {
                const auto& e = last->front();
                put(d, "LastWhen", localTime(e.AtMillis));
                put(d, "LastSource", templateText(e.Source));
                put(d, "LastActor", templateText(e.Actor));
                put(d, "LastSuccess", e.Success);
            }
            append(groups, std::move(d));
        }
        out.set("BoardGroups", std::move(groups));
        // A timer runs while it has events counting down; it ends with its last one.
        std::map<std::string, long long> running;
        for (const auto& e : automation::queuedTimerRules(m.runtime))
            if (!e.TimerId.empty()) running[e.TimerId] = std::max<long long>(running[e.TimerId], e.Counter);
        TemplateData timers{TemplateData::type::list};
        // The std::map orders the timers by id.
        for (const auto& [id, secs] : running) {
            TemplateData d;
            put(d, "Name", templateText(id));
            // A negative counter shows as "0s".
            put(d, "Remaining", remaining(std::max<long long>(secs, 0)));
            append(timers, std::move(d));
        }
        out.set("BoardTimers", std::move(timers));
        out.set("HasBoardTimers", !running.empty());
    }
    m.templates->renderPage(c.response, "index.html", {}, std::move(out));
}

void installHistoryPages(Router& router, HistoryModule module) {
    // Both handler lambdas copy this shared_ptr, so the module lives as long as either installed
    // handler.
    auto shared = std::make_shared<HistoryModule>(std::move(module));
    router.install("handleHistoryGet", [shared](RequestContext& c) { handleHistoryGet(*shared, c); });
    router.install("handleIndexGet", [shared](RequestContext& c) { handleIndexGet(*shared, c); });
}

}  // namespace rivo::web
