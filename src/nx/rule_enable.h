#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nx/nx.h"

// Switching many Nx event rules on or off in one step: one JSON-RPC 2.0 batch on current
// servers, one "ec2/saveEventRule" per rule on legacy ones.
namespace rivo::nx {

// One wanted switch. The id may be in any spelling; it is normalized before use.
struct RuleEnabledUpdate {
    std::string RuleID;
    bool Enabled = false;
};

// "all-ok", "partial" or "all-fail".
using RuleApplyOutcome = std::string;
inline constexpr std::string_view kRuleApplyAllOK = "all-ok";
inline constexpr std::string_view kRuleApplyPartial = "partial";
inline constexpr std::string_view kRuleApplyAllFail = "all-fail";

struct RuleApplyResult {
    RuleApplyOutcome Outcome;
    std::vector<std::string> FailedIDs;  // normalized ids of the rules not switched, in input order

    bool AllOK() const { return Outcome == kRuleApplyAllOK; }
};

// The request operation of the transport: (endpoint, data, method) → answer.
using RulePost = std::function<NxResponse(std::string_view endpoint, std::string_view data, std::string_view method)>;

// "all-fail" with a copy of `ids` as failed ids.
RuleApplyResult ruleApplyAllFail(const std::vector<std::string>& ids);
// No failed id: "all-ok"; fewer failed ids than `allIDs`: "partial"; else "all-fail".
RuleApplyResult ruleApplyFromFailed(const std::vector<std::string>& allIDs, std::vector<std::string> failed);

// An empty list is "all-ok" and sends nothing. Updates whose id normalizes to nothing are
// skipped with a warning; when none is left the result is "all-fail" with no failed ids.
RuleApplyResult applyRulesEnabled(const std::vector<RuleEnabledUpdate>& updates, bool legacy, const RulePost& post);
RuleApplyResult applyRulesEnabledModern(const std::vector<RuleEnabledUpdate>& updates, const RulePost& post);
RuleApplyResult applyRulesEnabledLegacy(const std::vector<RuleEnabledUpdate>& updates, const RulePost& post);

// `applyRulesEnabled` with the server's generation and its request operation.
RuleApplyResult setRulesEnabledInNx(NxApi& api, const std::vector<RuleEnabledUpdate>& updates);

}  // namespace rivo::nx
