#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "automation/records.h"

// Timer records for tests, and one text form of a stored timer to compare against.
namespace rivo::testing {

inline automation::TimerRuleGroup timerLink(std::string group, bool start, bool stop) {
    return {group, group, start, stop};
}

inline automation::Timer makeTimer(std::string id, int hr, int min, int sec, bool retrigger,
                                   std::vector<automation::TimerRuleGroup> groups) {
    automation::Timer t;
    t.TimerId = std::move(id);
    t.Hr = hr;
    t.Min = min;
    t.Sec = sec;
    t.Retrigger = retrigger;
    t.RulesGroups = std::move(groups);
    return t;
}

// "name h:m:s retrigger|once [group start stop,...]"; every link's ID must equal its group.
inline std::string describeTimer(const automation::Timer& t) {
    std::string out = t.TimerId + " " + std::to_string(t.Hr) + ":" + std::to_string(t.Min) + ":" +
                      std::to_string(t.Sec) + (t.Retrigger ? " retrigger [" : " once [");
    for (const auto& g : t.RulesGroups) {
        EXPECT_EQ(g.ID, g.RuleGroup);
        out += g.RuleGroup + (g.Start ? " start" : "") + (g.Stop ? " stop" : "") + ",";
    }
    return out + "]";
}

}  // namespace rivo::testing
