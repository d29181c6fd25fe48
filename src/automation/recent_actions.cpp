/*
 * Keeps the bounded, newest-first list of recent automation actions behind one mutex, with its
 * on/off switch and bound held in the settings store. initTimerLogging seeds missing settings and
 * loads the bound before writing the first entry. logRecentAction checks the switch on every call,
 * adds to the front and trims from the back. setMaxRecentActions changes the bound both in memory
 * and in settings.
 */
#include "automation/recent_actions.h"

#include <algorithm>
#include <ctime>

#include "common/log.h"
#include "storage/setting_keys.h"
#include "storage/settings_store.h"

namespace rivo::automation {

void RecentActions::logRecentAction(std::string_view timerId, std::string_view action, std::string_view ruleGroup,
                                    bool success) {
    // Any value other than exactly "true", including an empty one, turns recording off.
    if (settings_.getSetting(storage::keys::kRecentActionsLogging) != "true") {
        log::debug("Recent actions logging is disabled");
        return;
    }
    // The timestamp is the clock's wall time, truncated to whole seconds.
    RecentAction entry{
        localTimestamp(std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count()),
        std::string(timerId), std::string(action), std::string(ruleGroup), success};
    std::size_t total = 0;
    {
        std::lock_guard lock(mutex_);
        actions_.push_front(std::move(entry));
        // A bound of zero or less, for example from setMaxRecentActions(0), is replaced by the
        // default before trimming, and the replacement is kept.
        if (maxRecentActions_ <= 0) maxRecentActions_ = storage::kDefaultMaxRecentActions;
        while (actions_.size() > static_cast<std::size_t>(maxRecentActions_)) actions_.pop_back();
        total = actions_.size();
    }
    log::debug("Logged recent action", {{"timerId", timerId},
                                        {"action", action},
                                        {"ruleGroup", ruleGroup},
                                        {"success", success},
                                        {"totalActions", total}});
}

std::vector<RecentAction> RecentActions::getRecentActions(std::size_t limit) const {
    std::lock_guard lock(mutex_);
    // limit is clamped to the list size, so a larger limit returns every entry and 0 returns none.
    auto end = actions_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, actions_.size()));
    return {actions_.begin(), end};
}

void RecentActions::setMaxRecentActions(int limit) {
    {
        std::lock_guard lock(mutex_);
        maxRecentActions_ = limit;
    }
    // The setting is stored outside the lock, so the lock covers only the list and the bound.
    storage::setMaxRecentActions(settings_, limit);
}

int RecentActions::maxRecentActions() const {
    std::lock_guard lock(mutex_);
    return maxRecentActions_;
}

void RecentActions::initTimerLogging() {
    if (settings_.getSetting(storage::keys::kRecentActionsLogging).empty())
        settings_.createSetting(storage::keys::kRecentActionsLogging, "true");
    if (settings_.getSetting(storage::keys::kMaxRecentActions).empty())
        settings_.createSetting(storage::keys::kMaxRecentActions, "20");
    const int limit = storage::getMaxRecentActions(settings_);
    {
        std::lock_guard lock(mutex_);
        maxRecentActions_ = limit;
    }
    // This entry is recorded only when the logging setting reads exactly "true"; it was just
    // seeded with that value if it was empty.
    logRecentAction("System", "Recent Actions Logging Initialized", "System", true);
    log::info("Recent actions logging initialized",
              {{"enabled", settings_.getSetting(storage::keys::kRecentActionsLogging)}, {"maxActions", limit}});
}

}  // namespace rivo::automation
