/*
 * Parses five-field cron expressions into one bitmask per field and computes when they next run in
 * a time zone. parseCron trims the text, takes an optional "TZ="/"CRON_TZ=" zone, splits it into
 * five fields, and parseField/parseTerm OR each comma term's values into a Field's bits. The masks
 * and the "any" flags of hour and the two day fields are stored in a CronSchedule. next turns an
 * instant into local minutes, asks firstMatch for the next matching wall minute and maps it back
 * to an instant with instantsOf, searching a wider window near offset changes. NextCronRun and
 * ScheduledTime parse the expression and then call next.
 */
#include "automation/cron.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace rivo::automation {

namespace {

using namespace std::chrono_literals;
using LocalMinutes = date::local_time<std::chrono::minutes>;

struct Name {
    std::string_view text;
    int value;
};
constexpr std::array<Name, 12> kMonthNames = {{{"jan", 1},
                                               {"feb", 2},
                                               {"mar", 3},
                                               {"apr", 4},
                                               {"may", 5},
                                               {"jun", 6},
                                               {"jul", 7},
                                               {"aug", 8},
                                               {"sep", 9},
                                               {"oct", 10},
                                               {"nov", 11},
                                               {"dec", 12}}};
constexpr std::array<Name, 7> kDayNames = {
    {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}}};

// Inclusive range of one field; when names is set, parseValue tries that table before reading
// digits.
struct Bounds {
    int min;
    int max;
    const Name* names = nullptr;
    std::size_t nameCount = 0;
};
constexpr Bounds kMinute{0, 59};
constexpr Bounds kHour{0, 23};
constexpr Bounds kDayOfMonth{1, 31};
constexpr Bounds kMonth{1, 12, kMonthNames.data(), kMonthNames.size()};
constexpr Bounds kDayOfWeek{0, 6, kDayNames.data(), kDayNames.size()};

// How far apart the instants of one wall time can lie across an offset change.
constexpr auto kMaxOffsetSwing = 3h;
// next searches at most this far past the local moment it starts from, then reports kCronZeroTime.
constexpr auto kSearchSpan = date::years{5};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Always yields at least one part, and adjacent separators yield empty parts: "1,,2" gives "1",
// "", "2". An empty part later fails parseInt as invalid syntax.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Any run of blanks separates fields, so "0  9 * * *" with two spaces still has five fields.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !isBlank(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::string str(std::string_view s) { return std::string(s); }

// Accepts an optional sign and then decimal digits only. The range check runs after each digit, so
// the int64 never overflows: "-2147483648" reaches limit 2147483648 and passes, while "2147483648"
// exceeds 2147483647 and fails. Negative results are rejected later by the field bounds.
Result<int> parseInt(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    const bool wellFormed =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!wellFormed) return Error("failed to parse int from " + str(text) + ": invalid syntax");
    // The magnitude of the smallest int is one more than that of the largest.
    const std::int64_t limit = std::int64_t{std::numeric_limits<int>::max()} + (negative ? 1 : 0);
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > limit) return Error("failed to parse int from " + str(text) + ": value out of range");
    }
    return static_cast<int>(negative ? -value : value);
}

// Names must match over their full length, ignoring case: "JAN" and "Jan" give 1, but "january"
// falls through to parseInt and fails.
Result<int> parseValue(std::string_view text, const Bounds& b) {
    for (std::size_t i = 0; i < b.nameCount; ++i) {
        const auto& name = b.names[i];
        if (text.size() == name.text.size() &&
            std::equal(text.begin(), text.end(), name.text.begin(),
                       [](char a, char n) { return std::tolower(static_cast<unsigned char>(a)) == n; }))
            return name.value;
    }
    return parseInt(text);
}

// Bit v is set when value v matches; 64 bits hold minutes 0 to 59.
struct Field {
    std::uint64_t bits = 0;
    bool any = false;  // a "*" or "?" term without a step
};

// ORs into `field` rather than replacing it, so the comma terms of a field form a union. Example:
// "10-20/5" in minutes sets 10, 15 and 20, and "5/15" runs to 59 and sets 5, 20, 35 and 50.
Status parseTerm(std::string_view expr, const Bounds& b, Field& field) {
    auto rangeAndStep = split(expr, '/');
    if (rangeAndStep.size() > 2) return Error("too many slashes: " + str(expr));
    auto lowAndHigh = split(rangeAndStep[0], '-');
    if (lowAndHigh.size() > 2) return Error("too many hyphens: " + str(expr));

    int start = 0;
    int end = 0;
    // "?" is read exactly like "*".
    const bool star = lowAndHigh.size() == 1 && (lowAndHigh[0] == "*" || lowAndHigh[0] == "?");
    if (star) {
        start = b.min;
        end = b.max;
    } else {
        auto low = parseValue(lowAndHigh[0], b);
        if (!low) return low.error();
        start = end = *low;
        if (lowAndHigh.size() == 2) {
            auto high = parseValue(lowAndHigh[1], b);
            if (!high) return high.error();
            end = *high;
        }
    }
    int step = 1;
    if (rangeAndStep.size() == 2) {
        auto parsed = parseInt(rangeAndStep[1]);
        if (!parsed) return parsed.error();
        if (*parsed <= 0) return Error("step of range should be a positive number: " + str(expr));
        step = *parsed;
        if (!star && lowAndHigh.size() == 1) end = b.max;
    }
    // The bounds are checked after a step has widened `end`, so "70/5" still fails on its start of
    // 70.
    if (start < b.min)
        return Error("beginning of range (" + std::to_string(start) + ") below minimum (" + std::to_string(b.min) +
                     "): " + str(expr));
    if (end > b.max)
        return Error("end of range (" + std::to_string(end) + ") above maximum (" + std::to_string(b.max) +
                     "): " + str(expr));
    if (start > end)
        return Error("beginning of range (" + std::to_string(start) + ") beyond end of range (" + std::to_string(end) +
                     "): " + str(expr));
    // A step may be any positive int: one larger than the range matches the start alone.
    for (std::int64_t v = start; v <= end; v += step) field.bits |= std::uint64_t{1} << v;
    field.any = field.any || (star && step == 1);
    return okStatus();
}

// Stops at the first failing term and returns its error; bits from earlier terms are discarded.
Result<Field> parseField(std::string_view text, const Bounds& b) {
    Field field;
    for (auto term : split(text, ',')) {
        if (Status st = parseTerm(term, b, field); !st) return st.error();
    }
    return field;
}

bool has(std::uint64_t bits, unsigned v) { return (bits >> v) & 1u; }

// The smallest set bit at or above `from`, or -1.
int nextBit(std::uint64_t bits, unsigned from) {
    if (from >= 64) return -1;
    std::uint64_t rest = bits >> from;
    if (rest == 0) return -1;
    // Shifting drops the bits below `from`, and the count of trailing zeros is the offset from it.
    // Example: bits 5 and 20, from 6: the lowest bit left is 14 places up, so the result is 20.
    return static_cast<int>(from) + __builtin_ctzll(rest);
}

// Subtracting the UTC offset turns wall time into UTC: 09:00 at +02:00 gives 07:00 UTC.
CronTime toSys(LocalMinutes m, std::chrono::seconds offset) { return CronTime{m.time_since_epoch() - offset}; }

// A null zone is read as UTC. Flooring drops the seconds, so next, which starts one minute later,
// never returns the same minute as `after`.
LocalMinutes toLocal(const date::time_zone* zone, CronTime t) {
    auto local = zone ? zone->to_local(t) : date::local_seconds{t.time_since_epoch()};
    return date::floor<std::chrono::minutes>(local);
}

}  // namespace

// Looked up once, on first call. If current_zone throws it falls back to "Etc/UTC", and to null if
// that fails too.
const date::time_zone* hostTimeZone() {
    static const date::time_zone* const zone = []() -> const date::time_zone* {
        try {
            return date::current_zone();
        } catch (const std::exception&) {
        }
        try {
            return date::locate_zone("Etc/UTC");
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return zone;
}

// The zone name runs up to the first blank, as in "TZ=Europe/Berlin 0 9 * * *". Only the first
// matching prefix is used. A prefix with no blank after it takes the whole rest as the name and
// leaves no fields, so it fails with "found 0".
Result<CronSchedule> parseCron(std::string_view expression, const date::time_zone* local) {
    expression = trim(expression);
    if (expression.empty()) return Error("empty spec string");

    CronSchedule s;
    s.zone_ = local;
    for (std::string_view prefix : {"TZ=", "CRON_TZ="}) {
        if (!expression.starts_with(prefix)) continue;
        auto end = std::find_if(expression.begin(), expression.end(), isBlank) - expression.begin();
        std::string name(expression.substr(prefix.size(), end - prefix.size()));
        try {
            s.zone_ = date::locate_zone(name);
        } catch (const std::exception&) {
            return Error("provided bad location " + name + ": unknown time zone " + name);
        }
        expression = trim(expression.substr(end));
        break;
    }
    // Descriptors such as "@daily" are refused rather than expanded.
    if (expression.starts_with("@")) return Error("parser does not accept descriptors: " + str(expression));

    auto parts = fields(expression);
    if (parts.size() != 5)
        return Error("expected exactly 5 fields, found " + std::to_string(parts.size()) + ": " + str(expression));

    auto minute = parseField(parts[0], kMinute);
    if (!minute) return minute.error();
    auto hour = parseField(parts[1], kHour);
    if (!hour) return hour.error();
    auto dom = parseField(parts[2], kDayOfMonth);
    if (!dom) return dom.error();
    auto month = parseField(parts[3], kMonth);
    if (!month) return month.error();
    auto dow = parseField(parts[4], kDayOfWeek);
    if (!dow) return dow.error();

    // The field bounds limit which bits can be set (hours to 23, days to 31, months to 12,
    // weekdays to 6), so each narrowing cast keeps every set bit.
    s.minutes_ = minute->bits;
    s.hours_ = static_cast<std::uint32_t>(hour->bits);
    s.daysOfMonth_ = static_cast<std::uint32_t>(dom->bits);
    s.months_ = static_cast<std::uint16_t>(month->bits);
    s.daysOfWeek_ = static_cast<std::uint8_t>(dow->bits);
    s.anyHour_ = hour->any;
    s.anyDayOfMonth_ = dom->any;
    s.anyDayOfWeek_ = dow->any;
    return s;
}

// Uses the cron rule for the two day fields. "0 0 1 * MON" has both restricted, so it runs on the
// 1st and on every Monday. "0 0 1 * *" has an unrestricted weekday field, whose bits are all set,
// so only the 1st matters.
bool CronSchedule::dayMatches(date::local_days day) const {
    const date::year_month_day ymd{day};
    const bool domOk = has(daysOfMonth_, static_cast<unsigned>(ymd.day()));
    const bool dowOk = has(daysOfWeek_, date::weekday{day}.c_encoding());
    if (!anyDayOfMonth_ && !anyDayOfWeek_) return domOk || dowOk;
    return domOk && dowOk;
}

// Every miss jumps forward to the next possible candidate: a wrong month goes to the 1st of the
// next month, a wrong day to the next midnight, no later hour to the next day, a later hour to its
// minute 0, and no later minute to the next hour. Example: "30 9 * * *" from 09:45 finds no
// minute, moves to 10:00, finds no hour, moves to the next midnight and then returns 09:30.
CronSchedule::LocalMinutes CronSchedule::firstMatch(LocalMinutes from, LocalMinutes limit) const {
    LocalMinutes t = from;
    while (t <= limit) {
        const auto day = date::floor<date::days>(t);
        const date::year_month_day ymd{day};
        if (!has(months_, static_cast<unsigned>(ymd.month()))) {
            // Adding a month to December rolls over into January of the next year; "/ 1" picks the
            // first day.
            t = LocalMinutes{date::local_days{(ymd.year() / ymd.month() + date::months{1}) / 1}};
            continue;
        }
        if (!dayMatches(day)) {
            t = LocalMinutes{day + date::days{1}};
            continue;
        }
        const auto sinceMidnight = t - LocalMinutes{day};
        const auto hour = static_cast<unsigned>(sinceMidnight / 1h);
        const int h = nextBit(hours_, hour);
        if (h < 0) {
            t = LocalMinutes{day + date::days{1}};
            continue;
        }
        if (static_cast<unsigned>(h) != hour) {
            t = LocalMinutes{day} + std::chrono::hours{h};
            continue;
        }
        const auto minute = static_cast<unsigned>((sinceMidnight % 1h) / 1min);
        const int m = nextBit(minutes_, minute);
        if (m < 0) {
            // hour + 1 can be 24, which is the next day's midnight; the next iteration then
            // handles the new day.
            t = LocalMinutes{day} + std::chrono::hours{hour + 1};
            continue;
        }
        return LocalMinutes{day} + std::chrono::hours{hour} + std::chrono::minutes{m};
    }
    // Callers detect "no match" by testing for a result greater than `limit`.
    return limit + 1min;
}

// A wall time skipped by a forward change returns nothing when the hour field is "*". Otherwise it
// returns info.second.begin, the instant the new offset starts. A repeated wall time returns its
// earlier pass (the first offset), and also its later pass only when the hour field is "*".
int CronSchedule::instantsOf(LocalMinutes m, CronTime out[2]) const {
    if (!zone_) {
        out[0] = CronTime{m.time_since_epoch()};
        return 1;
    }
    const date::local_info info = zone_->get_info(m);
    switch (info.result) {
        case date::local_info::unique: out[0] = toSys(m, info.first.offset); return 1;
        case date::local_info::nonexistent:
            if (anyHour_) return 0;
            out[0] = info.second.begin;
            return 1;
        default:  // ambiguous
            out[0] = toSys(m, info.first.offset);
            if (!anyHour_) return 1;
            out[1] = toSys(m, info.second.offset);
            return 2;
    }
}

// The fast path is taken only when the candidate wall time has exactly one instant, with the same
// offset as `after`, and that instant falls before the current offset period ends. In that case no
// change lies between them. Example: in a zone at +00:00, after = 08:59:30 gives local 08:59, and
// "0 9 * * *" returns 09:00 at once.
CronTime CronSchedule::next(CronTime after) const {
    const LocalMinutes localAfter = toLocal(zone_, after);
    const LocalMinutes limit = date::floor<std::chrono::minutes>(localAfter + kSearchSpan);

    // Away from offset changes local time runs in step with real time: the first match after
    // the local moment is the answer.
    LocalMinutes m = firstMatch(localAfter + 1min, limit);
    if (m > limit) return kCronZeroTime;
    if (!zone_) return CronTime{m.time_since_epoch()};
    const date::sys_info current = zone_->get_info(after);
    const date::local_info candidate = zone_->get_info(m);
    if (candidate.result == date::local_info::unique && candidate.first.offset == current.offset) {
        const CronTime instant = toSys(m, current.offset);
        if (instant < current.end) return instant;
    }

    // Near a change, instants and wall times are not in the same order: look at every match
    // from a little before the local moment and keep the earliest instant after `after`.
    CronTime best = kCronZeroTime;
    bool found = false;
    // Starts three hours of wall time earlier, because after a backward change an earlier wall
    // time can belong to a later instant. Once a match lies more than kMaxOffsetSwing of wall time
    // past the local time of the best instant, the loop stops. If nothing is found, the zero time
    // is returned.
    for (m = firstMatch(localAfter - kMaxOffsetSwing, limit); m <= limit; m = firstMatch(m + 1min, limit)) {
        if (found && m > toLocal(zone_, best) + kMaxOffsetSwing) break;
        CronTime instants[2];
        const int n = instantsOf(m, instants);
        for (int i = 0; i < n; ++i) {
            if (instants[i] > after && (!found || instants[i] < best)) {
                best = instants[i];
                found = true;
            }
        }
    }
    return best;
}

Result<CronTime> NextCronRun(std::string_view cronExpr, CronTime now, const date::time_zone* local) {
    auto s = parseCron(cronExpr, local);
    if (!s) return s.error();
    return s->next(now);
}

// Each step searches after the previous occurrence and stops at the zero time, so a schedule that
// runs out does not restart from year 1. A skipCount of zero or less returns the first occurrence.
Result<CronTime> ScheduledTime(std::string_view cronExpr, int skipCount, CronTime now, const date::time_zone* local) {
    auto s = parseCron(cronExpr, local);
    if (!s) return s.error();
    CronTime t = s->next(now);
    for (int i = 0; i < skipCount && t != kCronZeroTime; ++i) t = s->next(t);
    return t;
}

CronTime cronNow() { return date::floor<std::chrono::seconds>(Clock::system().wallNow()); }

// The zero time gets fixed text and is never converted through the zone.
std::string formatCronTime(CronTime t, const date::time_zone* zone) {
    if (t == kCronZeroTime) return "0001-01-01 00:00:00";
    const auto local = zone ? zone->to_local(t) : date::local_seconds{t.time_since_epoch()};
    return date::format("%Y-%m-%d %H:%M:%S", local);
}

}  // namespace rivo::automation
