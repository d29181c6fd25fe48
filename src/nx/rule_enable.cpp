/*
 * Switches Nx event rules on or off through a caller-supplied request operation, choosing by
 * server generation between one JSON-RPC batch and one save request per rule. Both paths first
 * normalize ids and drop unusable ones through usableUpdates. They then turn the list of ids that
 * failed into an outcome through ruleApplyFromFailed. setRulesEnabledInNx binds the server's own
 * transport, while the apply functions accept any RulePost.
 */
#include "nx/rule_enable.h"

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json_error.h"
#include "common/log.h"
#include "nx/record_fields.h"
#include "storage/schema.h"

namespace rivo::nx {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The error member of a JSON-RPC answer. Only whether it is present decides anything; its code and
// message are decoded but never inspected.
struct jsonRPCError {
    std::int64_t Code = 0;
    std::string Message;
};

// One answer of the batch. ID is matched back to a position in the sent batch.
struct jsonRPCResponse {
    std::string JSONRPC;
    std::int64_t ID = 0;
    json Result;
    std::optional<jsonRPCError> Error;
};

// These field lists map the JSON keys for jsonio; from_json uses them through readFields to decode
// each answer of the response array.
void fields(auto& v, jsonio::Is<jsonRPCError> auto& r) {
    v("code", r.Code);
    v("message", r.Message);
}

void fields(auto& v, jsonio::Is<jsonRPCResponse> auto& r) {
    v("jsonrpc", r.JSONRPC);
    v("id", r.ID);
    v("result", r.Result);
    v("error", r.Error);
}

void from_json(const json& j, jsonRPCResponse& v) { jsonio::readFields(j, v); }

struct Normalized {
    std::string id;
    bool enabled;
};

// The updates with a usable id, normalized; the others are skipped with a warning.
std::vector<Normalized> usableUpdates(const std::vector<RuleEnabledUpdate>& updates) {
    std::vector<Normalized> out;
    for (const auto& u : updates) {
        std::string id = storage::normalizeRuleID(u.RuleID);
        if (id.empty()) {
            log::warn("Cannot update NX rule state: missing rule ID");
            continue;
        }
        out.push_back({std::move(id), u.Enabled});
    }
    return out;
}

std::vector<std::string> idsOf(const std::vector<Normalized>& updates) {
    std::vector<std::string> ids;
    for (const auto& u : updates) ids.push_back(u.id);
    return ids;
}

// Dumps compact JSON. The strict error handler throws on invalid UTF-8 instead of replacing it,
// which is why both callers catch json::exception. Because ordered_json keeps insertion order, the
// keys appear in the order they were set.
std::string jsonText(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

}  // namespace

RuleApplyResult ruleApplyAllFail(const std::vector<std::string>& ids) { return {std::string(kRuleApplyAllFail), ids}; }

// Example: allIDs {a,b,c} with failed {b} gives "partial" because 1 < 3, while failed {a,b,c}
// gives "all-fail".
RuleApplyResult ruleApplyFromFailed(const std::vector<std::string>& allIDs, std::vector<std::string> failed) {
    RuleApplyResult result;
    if (failed.empty()) {
        result.Outcome = kRuleApplyAllOK;
    } else if (failed.size() < allIDs.size()) {
        result.Outcome = kRuleApplyPartial;
    } else {
        result.Outcome = kRuleApplyAllFail;
    }
    result.FailedIDs = std::move(failed);
    return result;
}

RuleApplyResult applyRulesEnabled(const std::vector<RuleEnabledUpdate>& updates, bool legacy, const RulePost& post) {
    // This is checked before normalization. An empty list is "all-ok", but a non-empty list whose
    // ids all normalize to nothing becomes "all-fail" in the apply functions.
    if (updates.empty()) return {std::string(kRuleApplyAllOK), {}};
    return legacy ? applyRulesEnabledLegacy(updates, post) : applyRulesEnabledModern(updates, post);
}

RuleApplyResult applyRulesEnabledModern(const std::vector<RuleEnabledUpdate>& updates, const RulePost& post) {
    const std::vector<Normalized> sent = usableUpdates(updates);
    const std::vector<std::string> allIDs = idsOf(sent);
    // allIDs is empty here, so this "all-fail" names no failed ids.
    if (sent.empty()) return ruleApplyAllFail({});

    ojson batch = ojson::array();
    // Request ids are 1-based positions in sent: the third usable update gets id 3, which is how
    // the answers are mapped back below.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ojson params = ojson::object();
        params["enabled"] = sent[i].enabled;
        params["id"] = sent[i].id;
        batch.push_back(ojson{{"jsonrpc", "2.0"},
                              {"id", static_cast<std::int64_t>(i + 1)},
                              {"method", "rest.v4.events.rules.update"},
                              {"params", std::move(params)}});
    }
    std::string body;
    try {
        body = jsonText(batch);
    } catch (const json::exception& e) {
        log::error("Failed to marshal JSON-RPC rule enable batch", {{"err", jsonErrorText(e)}});
        return ruleApplyAllFail(allIDs);
    }

    NxResponse response = post("jsonrpc", body, "POST");
    // Any status other than exactly 200, or a missing or empty body, fails every rule, since no
    // per-rule answer can be read.
    if (response.status != 200 || !response.body || response.body->empty()) {
        log::error("JSON-RPC rule enable batch failed", {{"status", response.status}});
        return ruleApplyAllFail(allIDs);
    }
    std::string error;
    auto answers = decodeJson<std::vector<jsonRPCResponse>>(response.body, &error);
    if (!answers) {
        log::error("Failed to parse JSON-RPC rule enable response", {{"err", error}, {"size", response.body->size()}});
        return ruleApplyAllFail(allIDs);
    }

    // Only answers carrying an error count as failures. An update that got no answer at all, or an
    // answer whose id matches nothing sent, does not mark anything failed.
    std::set<std::int64_t> erred;
    for (const auto& answer : *answers) {
        if (answer.Error) erred.insert(answer.ID);
    }
    std::vector<std::string> failed;
    // Walking sent rather than the answers keeps FailedIDs in input order, whatever order the
    // server answered in.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (erred.count(static_cast<std::int64_t>(i + 1))) failed.push_back(sent[i].id);
    }
    return ruleApplyFromFailed(allIDs, std::move(failed));
}

RuleApplyResult applyRulesEnabledLegacy(const std::vector<RuleEnabledUpdate>& updates, const RulePost& post) {
    const std::vector<Normalized> sent = usableUpdates(updates);
    const std::vector<std::string> allIDs = idsOf(sent);
    if (sent.empty()) return ruleApplyAllFail({});

    std::vector<std::string> failed;
    for (const auto& u : sent) {
        std::string payload;
        try {
            // The legacy endpoint takes the inverted flag: enabling a rule sends "disabled":
            // false.
            payload = jsonText(ojson{{"disabled", !u.enabled}, {"id", u.id}});
        } catch (const json::exception& e) {
            log::error("Failed to marshal legacy rule state update payload",
                       {{"ruleID", u.id}, {"err", jsonErrorText(e)}});
            failed.push_back(u.id);
            continue;
        }
        NxResponse response = post("ec2/saveEventRule", payload, "POST");
        // Success needs a 2xx status and a non-empty body. Each rule is sent and judged on its
        // own, so one failure does not stop the rest.
        bool switched = response.status >= 200 && response.status <= 299 && response.body && !response.body->empty();
        if (!switched) {
            log::error("Legacy rule enable save failed", {{"ruleID", u.id}, {"status", response.status}});
            failed.push_back(u.id);
        }
    }
    return ruleApplyFromFailed(allIDs, std::move(failed));
}

RuleApplyResult setRulesEnabledInNx(NxApi& api, const std::vector<RuleEnabledUpdate>& updates) {
    return applyRulesEnabled(updates, api.isNxVersionLegacy(),
                             [&api](std::string_view endpoint, std::string_view data, std::string_view method) {
                                 return api.setNxAPI(endpoint, data, method);
                             });
}

}  // namespace rivo::nx
