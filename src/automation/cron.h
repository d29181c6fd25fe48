#pragma once

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

// Five-field cron expressions: minute (0-59), hour (0-23), day of month (1-31), month
// (1-12, JAN-DEC) and day of week (0-6 with 0 = Sunday, SUN-SAT), names in any case. A field
// is a comma-separated list of terms; a term is "*" or "?", a number or a range "a-b",
// optionally followed by "/step" (a single number with a step runs to the field's maximum).
// When both day fields are restricted a day qualifies if either matches, otherwise both must.
// A leading "TZ=<zone>" or "CRON_TZ=<zone>" evaluates the expression in that zone, otherwise
// in the host's local zone.
//
// Daylight-saving changes, in the expression's zone:
// - An expression whose hour field is "*" follows the clock: wall times skipped by a forward
//   change do not occur, wall times repeated by a backward change occur on both passes.
// - Any other expression runs at fixed wall times: a time skipped by a forward change runs
//   once, at the first minute after the change; a repeated time runs once, on its first pass.
namespace rivo::automation {

using CronTime = date::sys_seconds;

// "No occurrence": the next time of an expression that matches nothing within five years.
inline constexpr CronTime kCronZeroTime{date::sys_days{date::year{1} / 1 / 1}};

// The host's local time zone; null when the system has no usable zone data (then UTC).
const date::time_zone* hostTimeZone();

class CronSchedule {
public:
    // The first whole minute strictly after `after` that the expression matches, or
    // kCronZeroTime when none falls within five years of it.
    CronTime next(CronTime after) const;
    // The zone the expression is evaluated in; null means UTC.
    const date::time_zone* zone() const { return zone_; }

private:
    friend Result<CronSchedule> parseCron(std::string_view expression, const date::time_zone* local);
    using LocalMinutes = date::local_time<std::chrono::minutes>;

    bool dayMatches(date::local_days day) const;
    // The first matching local minute from `from` on, or a value past `limit` when none.
    LocalMinutes firstMatch(LocalMinutes from, LocalMinutes limit) const;
    // The instants at which the matching local minute runs (none, one or two).
    int instantsOf(LocalMinutes m, CronTime out[2]) const;

    std::uint64_t minutes_ = 0;
    std::uint32_t hours_ = 0;
    std::uint32_t daysOfMonth_ = 0;
    std::uint16_t months_ = 0;
    std::uint8_t daysOfWeek_ = 0;
    bool anyHour_ = false;
    bool anyDayOfMonth_ = false;
    bool anyDayOfWeek_ = false;
    const date::time_zone* zone_ = nullptr;
};

// Parses an expression; `local` is the zone used without a "TZ=" prefix (null: UTC). Errors
// carry the parser's texts, such as "expected exactly 5 fields, found 4: 0 0 * *" or
// "end of range (7) above maximum (6): 7".
[[nodiscard]] Result<CronSchedule> parseCron(std::string_view expression,
                                             const date::time_zone* local = hostTimeZone());

// The first occurrence of `cronExpr` after `now`; `local` as in parseCron.
[[nodiscard]] Result<CronTime> NextCronRun(std::string_view cronExpr, CronTime now,
                                           const date::time_zone* local = hostTimeZone());
// The occurrence at which a schedule skipping `skipCount` occurrences really runs: the first
// after `now`, then `skipCount` times the one after the previous.
[[nodiscard]] Result<CronTime> ScheduledTime(std::string_view cronExpr, int skipCount, CronTime now,
                                             const date::time_zone* local = hostTimeZone());
// The current time, in whole seconds.
CronTime cronNow();

// `t` in `zone` (null: UTC) as YYYY-MM-DD hh:mm:ss; the zero time is "0001-01-01 00:00:00".
std::string formatCronTime(CronTime t, const date::time_zone* zone = hostTimeZone());

}  // namespace rivo::automation
