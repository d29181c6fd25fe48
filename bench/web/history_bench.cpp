// The action history at its limits: 5,000 actions recorded and flushed, pruned to a row limit of
// 1,000; then the first, a middle and a filtered page of "/history.html" and its CSV export,
// rendered through the page handler, each beside the plain read of the same rows from the
// database (the peer), with both medians and their ratio. Then the same at the default limit
// of 100,000 rows.
// Usage: rivo_history_bench [views]   (default 100 per case)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../bench_util.h"
#include "automation/timer_runtime.h"
#include "common/log.h"
#include "storage/action_history.h"
#include "storage/db.h"
#include "storage/schema.h"
#include "support/nx_client_stub.h"
#include "support/temp_dir.h"
#include "web/pages/history_pages.h"

using namespace rivo;
using BenchClock = bench::Clock;
using bench::median;
using bench::millisSince;

namespace {

// Every failed step ends the run with exit status 1, so a printed table only comes from runs in
// which every write, read and page succeeded.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "history bench: %s\n", what.c_str());
    std::exit(1);
}

// The fields cycle with i: the source takes i % 4, so 5,000 actions give 1,250 per source, and
// "operator" is the actor only on "page" entries. The target takes i % 20, and every tenth entry
// (i % 10 == 0) fails with one failed ID, so 500 of 5,000 fail.
void recordActions(storage::ActionHistory& history, int count) {
    static const char* sources[] = {"page", "button", "timer", "schedule"};
    for (int i = 0; i < count; ++i) {
        storage::HistoryEntry e;
        e.Source = sources[i % 4];
        e.Actor = i % 4 == 0 ? "operator" : "Night";
        e.Item = "rule group";
        e.Action = "Apply Rule Group";
        e.Target = "Group " + std::to_string(i % 20);
        e.Success = i % 10 != 0;
        if (!e.Success) e.FailedIds = {"aaaaaaaa-0000-4000-8000-000000000001"};
        history.record(std::move(e));
    }
    // The batch must reach the database before the caller counts, prunes or lists it, so a failed
    // flush stops the bench here.
    if (!history.flush()) fail("flush failed");
}

// Each view times two things on the same filter, offset and limit. The peer is `list` plus `count`
// straight from the history. The page is `handleHistoryGet` alone, with the request and context
// built before its clock starts. The printed ratio is median page over median peer, so 1.00 means
// the handler adds nothing to the read. Bytes is the body size of the last view.
void measure(web::HistoryModule& module, storage::ActionHistory& history, int views, const char* target,
             const storage::HistoryFilter& filter, std::int64_t offset, std::int64_t limit) {
    std::vector<double> page, peer;
    std::size_t bytes = 0;
    for (int i = 0; i < views; ++i) {
        auto start = BenchClock::now();
        auto rows = history.list(filter, offset, limit);
        auto total = history.count(filter);
        // Both reads must succeed, or the peer time would not cover a real read.
        if (!rows || !total) fail("read failed");
        peer.push_back(millisSince(start));

        web::WebRequest r = web::makeRequest("GET", target);
        web::WebResponse response;
        web::RequestContext c{r, response, {}, true, "operator"};
        start = BenchClock::now();
        web::handleHistoryGet(module, c);
        page.push_back(millisSince(start));
        if (response.status != 200) fail(std::string(target) + " answered " + std::to_string(response.status));
        bytes = response.body.size();
    }
    std::printf("%-44s %9.3f ms %9.3f ms %7.2f %9zu\n", target, median(page), median(peer), median(page) / median(peer),
                bytes);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 from atoi and ends the run with status 2 on the next line.
    const int views = argc > 1 ? std::atoi(argv[1]) : 100;
    if (views <= 0) return 2;
    // Only Error records are kept, so Debug and Info records of the history and handler are not
    // written while they run.
    log::setLevel(log::Level::Error);
    testing::TempDir dir;
    auto opened = storage::Database::open(dir / "vavozaz.db");
    if (!opened) fail(opened.error().message());
    std::shared_ptr<storage::Database> db = *opened;
    storage::createSchema(*db);
    storage::DbHandle handle(db);
    // The lambda captures `db` by reference, so `db` must outlive `history`; it is declared first
    // in this scope.
    storage::ActionHistory history([&] { return db; });
    testing::NxClientStub nx;
    automation::timerRuntime runtime;
    web::HistoryModule module{handle, nx, history, runtime, web::Templates::embedded()};

    auto start = BenchClock::now();
    recordActions(history, 5000);
    const double recordMs = millisSince(start);
    start = BenchClock::now();
    // 5,000 rows pruned to a limit of 1,000 should report 4,000 deleted, and the count below must
    // come back as exactly 1,000.
    auto pruned = history.prune(0, 1000);
    if (!pruned) fail(pruned.error().message());
    const double pruneMs = millisSince(start);
    const auto kept = history.count({}).valueOr(-1);
    std::printf("5000 actions recorded and written in %.1f ms; pruned to a limit of 1000 in %.1f ms: %lld rows "
                "deleted, %lld kept\n",
                recordMs, pruneMs, static_cast<long long>(*pruned), static_cast<long long>(kept));
    if (kept != 1000) fail("the limit was not kept");

    for (int rows : {1000, 100000}) {
        // Nothing is pruned between passes, so the second pass adds 99,000 rows to the 1,000 kept,
        // giving 100,000.
        if (rows > 1000) recordActions(history, rows - 1000);
        std::printf("\n%d rows, median of %d views: page through the handler, peer = the same rows read\n", rows,
                    views);
        std::printf("%-44s %12s %12s %7s %9s\n", "view", "page", "peer", "ratio", "bytes");
        measure(module, history, views, "/history.html", {}, 0, web::kHistoryPageRows);
        // Pages count from 1, so page 10 starts after nine full pages, at offset 9 ×
        // kHistoryPageRows.
        measure(module, history, views, "/history.html?page=10", {}, 9 * web::kHistoryPageRows, web::kHistoryPageRows);
        measure(module, history, views, "/history.html?source=button&outcome=failed",
                {.Source = "button", .Success = false}, 0, web::kHistoryPageRows);
        // The CSV export is viewed a tenth as often, and at least once: 100 views give 10, and 5
        // views give 1.
        measure(module, history, std::max(1, views / 10), "/history.html?csv&source=page", {.Source = "page"}, 0,
                web::kHistoryCsvRows);
    }
    return 0;
}
