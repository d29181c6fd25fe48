#pragma once

#include <memory>

#include "automation/timer_runtime.h"
#include "nx/nx_client.h"
#include "storage/action_history.h"
#include "storage/database.h"
#include "web/html.h"
#include "web/router.h"

// The action history page ("/history.html", with its CSV export) and the start page, whose
// board shows operators what is in effect now.
namespace rivo::web {

struct HistoryModule {
    const storage::DbHandle& db;
    nx::NxClient& nx;
    storage::ActionHistory& history;
    const automation::timerRuntime& runtime;
    std::shared_ptr<const Templates> templates;
};

// Rows per page of the history, and the most rows one CSV export holds.
inline constexpr std::int64_t kHistoryPageRows = 50;
inline constexpr std::int64_t kHistoryCsvRows = 100000;

// "/history.html": the rows of the filter in the query (source, item, outcome, from, to as
// YYYY-MM-DD local dates, both days included), newest first, a page at a time ("page", from 1);
// with the key "csv" the same rows as a CSV download.
void handleHistoryGet(HistoryModule& m, RequestContext& c);

// "/" and "/index.html": the start page; for an operator with the board of rule groups (in
// effect or not, after one read of the Nx rule list, and their last apply) and running timers.
void handleIndexGet(HistoryModule& m, RequestContext& c);

void installHistoryPages(Router& router, HistoryModule module);

}  // namespace rivo::web
