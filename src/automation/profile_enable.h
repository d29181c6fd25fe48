#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nx/nx_client.h"
#include "storage/database.h"

namespace rivo::automation {

// Applies a rule group: every member rule the mirror still holds is switched to its stored
// state in one batch. Members the mirror does not hold count as failed ("partial", or
// "all-fail" when none is left to send); a group without stored members is "all-ok" and
// sends nothing. An incomplete apply is logged at Warn "Rule Group apply incomplete".
nx::RuleApplyResult enableProfile(storage::Database& db, nx::NxClient& nx, std::string_view profileName);

// Whether a rule group holds now: its members' wanted states against their states in the rule
// mirror (which the caller refreshes first). A member the mirror no longer holds differs.
struct ProfileEffect {
    std::size_t members = 0;
    std::vector<std::string> differing;  // the members that differ: comment, or id when the rule is gone

    bool empty() const { return members == 0; }
    bool inEffect() const { return members > 0 && differing.empty(); }
    // "in effect", "partly (n of m)" with n the members that differ, "not in effect", or
    // "no rules" for a group without members.
    std::string label() const;
    // "in-effect", "partly", "not-in-effect" or "empty", for the page's styles and tests.
    std::string_view state() const;
};
ProfileEffect profileEffect(storage::Database& db, std::string_view profileName);

}  // namespace rivo::automation
