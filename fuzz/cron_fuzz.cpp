// Cron expressions as a schedule's form sends them: parsed in UTC and in a zone with
// daylight-saving changes, then the next occurrences from moments just before a change.
#include <chrono>

#include "automation/cron.h"
#include "fuzz_support.h"

namespace {

using namespace rivo;
using automation::CronTime;
using automation::kCronZeroTime;

// No answer lies further ahead than the search span and the largest offset swing.
constexpr auto kLatest = date::years{5} + date::days{2};

void checkOccurrences(const automation::CronSchedule& schedule, CronTime from) {
    CronTime t = from;
    for (int i = 0; i < 3; ++i) {
        const CronTime next = schedule.next(t);
        if (next == kCronZeroTime) return;
        RIVO_FUZZ_CHECK(next > t);
        RIVO_FUZZ_CHECK(next - t <= kLatest);
        t = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const date::time_zone* const newYork = date::locate_zone("America/New_York");
    // 2024-03-10 06:30 UTC is half an hour before New York's clocks go forward,
    // 2024-11-03 05:30 UTC half an hour before they go back.
    static const CronTime moments[] = {
        date::sys_days{date::year{2024} / 3 / 10} + std::chrono::hours{6} + std::chrono::minutes{30},
        date::sys_days{date::year{2024} / 11 / 3} + std::chrono::hours{5} + std::chrono::minutes{30},
    };

    const std::string_view expression = fuzz::text(data, size);
    for (const date::time_zone* local : {static_cast<const date::time_zone*>(nullptr), newYork}) {
        auto schedule = automation::parseCron(expression, local);
        if (!schedule) {
            RIVO_FUZZ_CHECK(!schedule.error().message().empty());
            continue;
        }
        for (CronTime moment : moments) checkOccurrences(*schedule, moment);
    }
    return 0;
}
