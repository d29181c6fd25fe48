#pragma once

#include <string_view>

#include "nx/nx_client.h"
#include "storage/database.h"

namespace rivo::automation {

// Applies a rule group: every member rule the mirror still holds is switched to its stored
// state in one batch. Members the mirror does not hold count as failed ("partial", or
// "all-fail" when none is left to send); a group without stored members is "all-ok" and
// sends nothing. An incomplete apply is logged at Warn "Rule Group apply incomplete".
nx::RuleApplyResult enableProfile(storage::Database& db, nx::NxClient& nx, std::string_view profileName);

}  // namespace rivo::automation
