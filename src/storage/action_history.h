#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "storage/database.h"

// The lasting history of what was applied, by whom and from where: one row per recorded action
// in the table "actionHistory". Recording never waits for the database: entries are queued and
// written by a background flush, so a slow or failing write cannot delay or fail the action.
namespace rivo::storage {

// Where an action came from.
inline constexpr std::string_view kHistoryPage = "page";      // an operator on a page
inline constexpr std::string_view kHistoryButton = "button";  // a soft-trigger button in the Nx client
inline constexpr std::string_view kHistoryTimer = "timer";
inline constexpr std::string_view kHistorySchedule = "schedule";
inline constexpr std::string_view kHistoryApi = "api";  // the "/api/v1/" endpoint
inline constexpr std::string_view kHistorySystem = "system";

struct HistoryEntry {
    std::int64_t Id = 0;
    std::int64_t AtMillis = 0;  // Unix time in milliseconds; the time of recording when 0
    std::string Source;         // one of the sources above
    std::string Actor;          // the operator's Nx user name, or the timer, schedule or roster that acted
    std::string Item;           // what kind of thing acted or was acted on ("rule group", "timer", ...)
    std::string Action;
    std::string Target;
    bool Success = false;
    std::vector<std::string> FailedIds;  // for a partial outcome: what did not take
};

// Which rows a listing takes; empty or absent fields take every row.
struct HistoryFilter {
    std::string Source{};
    std::string Item{};
    std::optional<bool> Success{};
    std::int64_t FromMillis = 0;  // at or after
    std::int64_t ToMillis = 0;    // before
    std::string Target{};         // exactly this target
};

class ActionHistory {
public:
    // At most this many entries wait for the flush; a further one pushes out the oldest, which
    // is counted as a failed write.
    static constexpr std::size_t kMaxQueued = 10000;

    // `db` gives the database in use (a restore replaces it), or null while none is open.
    using CurrentDatabase = std::function<std::shared_ptr<Database>()>;
    explicit ActionHistory(CurrentDatabase db, const Clock& clock = Clock::system())
        : db_(std::move(db)), clock_(clock) {}

    // Queues the entry. Never blocks on the database and never fails.
    void record(HistoryEntry entry);

    // Writes the queued entries in one transaction. A failure keeps nothing of this batch:
    // it is logged (once until a write succeeds again) and its entries are counted as lost.
    // While no database is open the entries wait.
    Status flush();

    // Deletes the rows recorded before `maxAgeDays` days ago (none when 0 or less) and all
    // but the newest `maxRows` (none when 0 or less). The number of rows deleted.
    [[nodiscard]] Result<std::int64_t> prune(int maxAgeDays, std::int64_t maxRows);

    // The rows of the filter, newest first, `limit` from `offset` on.
    [[nodiscard]] Result<std::vector<HistoryEntry>> list(const HistoryFilter& filter, std::int64_t offset,
                                                         std::int64_t limit);
    [[nodiscard]] Result<std::int64_t> count(const HistoryFilter& filter);

    // Entries lost: failed writes and entries pushed out of a full queue.
    std::uint64_t lostEntries() const { return lost_.load(); }

private:
    CurrentDatabase db_;
    const Clock& clock_;
    std::mutex mutex_;
    std::deque<HistoryEntry> queue_;
    std::atomic<std::uint64_t> lost_{0};
    bool failing_ = false;  // a failure was logged; the next one is not
};

// The rows as CSV (RFC 4180): a header line, then one line per row; the time as local
// YYYY-MM-DD hh:mm:ss. A field that a spreadsheet would take as a formula is prefixed with "'".
std::string historyCsv(const std::vector<HistoryEntry>& rows);

// Who or what set an action going: the source (one of the history sources: page, button,
// timer, schedule, api, system) and the actor (the operator's Nx user name on a page or an
// API call, the timer or schedule that acted; empty for a button, whose presser Nx does not tell).
struct ActionOrigin {
    std::string Source;
    std::string Actor;
};

// Where actions go into the lasting history; unset records nothing. Recording only queues,
// so it never delays or fails the action.
using HistoryRecorder = std::function<void(HistoryEntry)>;

// The kinds of things the history names.
inline constexpr std::string_view kItemRuleGroup = "rule group";
inline constexpr std::string_view kItemTimer = "timer";
inline constexpr std::string_view kItemSchedule = "schedule";
inline constexpr std::string_view kItemUserRoster = "user roster";
inline constexpr std::string_view kItemTimelapse = "timelapse";
inline constexpr std::string_view kItemSoftTrigger = "soft trigger";
inline constexpr std::string_view kItemArchive = "archive";
inline constexpr std::string_view kItemExport = "export";
inline constexpr std::string_view kItemSnapshots = "snapshots";

inline constexpr std::string_view kApplyRuleGroupAction = "Apply Rule Group";
inline constexpr std::string_view kStartTimerAction = "Start Timer";
inline constexpr std::string_view kCreateSoftTriggerAction = "Create Soft Trigger";

// Records one action; nothing when `history` is unset.
void recordHistory(const HistoryRecorder& history, const ActionOrigin& origin, std::string_view item,
                   std::string_view action, std::string_view target, bool success,
                   std::vector<std::string> failedIds = {});

}  // namespace rivo::storage
