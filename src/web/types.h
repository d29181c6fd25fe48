#pragma once

#include <string>
#include <vector>

#include "automation/profile_store.h"
#include "automation/recent_actions.h"
#include "automation/records.h"
#include "nx/event_rules.h"
#include "nx/records.h"
#include "storage/system_status.h"

namespace rivo::web {

// The data of every page; each page uses the fields it needs, the others stay empty.
struct HtmlOut {
    std::string Content;  // page mode, an id being edited, or the Nx address on the login page
    std::string Nav;
    storage::systemStatus Status;
    std::vector<automation::Profile> Profiles;
    std::vector<nx::EventRulesJson> Rules;
    std::vector<nx::camerasJson> Cameras;
    std::string Request;  // an option of the request, such as "showThumbnails"
    std::vector<nx::ServersJson> Servers;
    bool IsAuthUser = false;
    std::string Filter;  // the rule filter
    std::string Build;   // the Nx server's build
    std::vector<automation::Timer> Timers;
    std::vector<automation::TimerEvent> TimerEvents;
    std::vector<automation::RecentAction> RecentActions;
    std::string ErrorMessage;
    std::string SuccessMessage;
    std::vector<automation::Schedule> Schedules;
};

}  // namespace rivo::web
