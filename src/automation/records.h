#pragma once

#include <string>
#include <utility>
#include <vector>

// The records of timers and schedules, shared by their storage, runtime and pages.
namespace rivo::automation {

// A rule group linked to a timer: applied when the timer starts, when it ends, or both.
struct TimerRuleGroup {
    std::string ID;  // equal to RuleGroup; the value the timer form's check boxes carry
    std::string RuleGroup;
    bool Start = false;
    bool Stop = false;
};

// A named countdown. `IsRunning` is not stored; it is filled for display.
struct Timer {
    std::string TimerId;
    int Hr = 0;
    int Min = 0;
    int Sec = 0;
    bool Retrigger = false;
    bool IsRunning = false;
    std::vector<TimerRuleGroup> RulesGroups;
};

// One pending event of the timer runtime. `RuleID` is the rule group to apply, ending in
// "_stop" for an end-of-countdown event; `TimerId` is empty for events queued from outside.
struct timerRule {
    int Counter = 0;         // "counter": ticks still to wait
    std::string RuleID;      // "ruleId"
    std::string TimerId;     // "timerId"
    bool Retrigger = false;  // "retrigger"
};

// A pending timer event as the status page shows it.
struct TimerEvent {
    std::string TimerId;
    std::string RuleID;
    int Counter = 0;
    bool Retrigger = false;
};

// What a schedule fires: "rulegroup", "timer", "timelapse" or "userroster" with the object's
// name or id. Stored targets are included; catalog entries are not until ticked.
struct ScheduleTarget {
    std::string TargetType;
    std::string TargetId;
    bool Include = false;
};

inline ScheduleTarget newScheduleTarget(std::string targetType, std::string targetId, bool include) {
    return ScheduleTarget{std::move(targetType), std::move(targetId), include};
}

// A named cron expression with a skip count and targets. `NextRun` and `ScheduledTime` are
// display times (local, YYYY-MM-DD hh:mm:ss), empty when the expression does not parse.
struct Schedule {
    std::string ScheduleId;
    std::string CronString;
    std::string NextRun;
    std::string ScheduledTime;
    int Skip = 0;
    std::vector<ScheduleTarget> Targets;
    bool EventOnly = false;
};

}  // namespace rivo::automation
