#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"

#include "nx/event_rules.h"
#include "storage/database.h"
#include "storage/settings.h"

// The local mirror of the Nx server's event rules (table `rule`), read by the rule group
// pages. It holds every server rule with a comment except this server's soft-trigger
// handler, under its canonical id. Database errors here are fatal.
namespace rivo::nx {

class NxClient;

// "_rivo_event_trigger_" + the server's hardware id: the comment of this server's handler.
std::string softTriggerHandlerComment(std::string_view hardwareID);

// Writes one row inside `tx`, replacing a row of the same canonical id; a rule whose id
// has no canonical form is skipped.
void createDbRuleFromUnified(storage::Transaction& tx, const UnifiedEventRule& rule);
// Replaces the whole mirror with `rules` in one transaction; rebuilds of the process run
// one at a time. Rules without comment and the handler rule of `hardwareID` are skipped.
void createDbRulesFromUnified(storage::Database& db, const std::vector<UnifiedEventRule>& rules,
                              std::string_view hardwareID);
// Rebuilds the mirror from the server's current list. A list that cannot be read leaves the
// mirror as it was and is returned as "refresh rule mirror: %w" (logged at Error); rules the
// list holds but that cannot be read are left out of the mirror with a warning.
[[nodiscard]] Status refreshRules(NxApi& api, storage::Database& db);

// The mirror row of the rule whose canonical id is that of `id`, with the id normalized;
// an empty record when there is none.
EventRulesJson getRule(storage::Database& db, std::string_view id);

// The rule rows of the rule group pages, and how the refresh before reading them went: on an
// error the rows are those of the last list that could be read.
struct RuleRows {
    std::vector<EventRulesJson> Rules;
    Status Refreshed;
};

// The rows for the rule group pages: refreshes the mirror through `nx`, then the rows whose
// comment contains the "rulePrefix" setting (a LIKE pattern: "%" and "_" act as wildcards,
// ASCII letters match in any case), ordered by comment in lower case, with `RivoEnabled`
// set to the rule's current state.
RuleRows getRules(storage::Database& db, storage::SettingsStore& settings, NxClient& nx);

// Orders rows by comment compared in lower case; equal comments keep their order.
void sortByLowerComment(std::vector<EventRulesJson>& rules);

}  // namespace rivo::nx
