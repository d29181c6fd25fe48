#pragma once

#include <string>

namespace rivo::automation {

// A rule group linked to a timer: applied when the timer starts, when it ends, or both.
struct TimerRuleGroup {
    std::string ID;  // equal to RuleGroup
    std::string RuleGroup;
    bool Start = false;
    bool Stop = false;
};

}  // namespace rivo::automation
