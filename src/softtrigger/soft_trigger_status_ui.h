#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "softtrigger/soft_trigger_migrate.h"

// What the status page says about the soft-trigger rules: the drift warning and the result of
// a migration.
namespace rivo::softtrigger {

inline constexpr std::string_view kSoftTriggerDriftWarning =
    "Soft Triggers need Soft Trigger migrate: Soft Trigger-bound Hardware ID or Soft Trigger API-shape has drifted "
    "from the live local server.";

// The status page's soft-trigger advice: the drift warning (empty: none) and, with a warning
// while the server is connected, the counts of the pre-scan.
struct SoftTriggerStatusAdvice {
    std::string Warning;
    int RewriteCount = 0;
    int OKCount = 0;
    int ForeignCount = 0;
};

// The failed items in order, joined by "; ": "<comment or rule id> via <path or "unknown">",
// then ": <error>" when there is one.
std::string softTriggerMigrateItemFailureSummary(const std::vector<SoftTriggerMigrateItemResult>& items);

// The success text and the error text the status page shows after a migration; one of them is
// empty.
std::pair<std::string, std::string> formatSoftTriggerMigrateStatusMessages(const SoftTriggerMigrateResult& result);

}  // namespace rivo::softtrigger
