#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "storage/settings_store.h"

namespace rivo::automation {

// One thing the automation did: rule groups applied by timers, schedule executions,
// roster applications, the start-up entry.
struct RecentAction {
    std::string Timestamp;  // local time, YYYY-MM-DD hh:mm:ss
    std::string TimerId;    // the timer, schedule or roster that acted
    std::string Action;
    std::string RuleGroup;  // the target or detail
    bool Success = false;
};

// The in-memory list of recent actions, newest first, bounded by `maxRecentActions`. One
// lock guards the list and the bound; it is never held across anything but the list.
class RecentActions {
public:
    explicit RecentActions(storage::SettingsStore& settings, const Clock& clock = Clock::system())
        : settings_(settings), clock_(clock) {}

    // Records an entry while the setting "recentActionsLogging" is exactly "true", dropping
    // the oldest entries beyond the bound (20 when the bound is not positive).
    void logRecentAction(std::string_view timerId, std::string_view action, std::string_view ruleGroup, bool success);
    // A copy of the first `limit` entries (all when there are fewer).
    std::vector<RecentAction> getRecentActions(std::size_t limit) const;
    // Sets the bound and stores it under "maxRecentActions"; the list is cut at the next entry.
    void setMaxRecentActions(int limit);
    int maxRecentActions() const;
    // Once at start-up: stores the default settings where they are missing, reads the bound
    // and records the start-up entry.
    void initTimerLogging();

private:
    storage::SettingsStore& settings_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::deque<RecentAction> actions_;
    int maxRecentActions_ = storage::kDefaultMaxRecentActions;
};

using rivo::localTimestamp;

}  // namespace rivo::automation
