#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nx/event_rules.h"

// Checks of soft-trigger rules against the live Nx server: whether a rule belongs to a given
// server id and whether it has the documents and targets the live shape needs.
namespace rivo::softtrigger {

// A rule whose comment starts with the soft-trigger marker, reduced to what the checks need.
struct SoftTriggerScanRule {
    std::string ID;
    std::string Comment;
    std::string ActionTarget;  // the action's endpoint when it has one, else its URL
    std::string EventType;
    std::string ActionType;
};

// The marker rules of `rules`, in their order.
std::vector<SoftTriggerScanRule> collectSoftTriggerScanRules(const std::vector<nx::UnifiedEventRule>& rules);

// `target` with percent-encoded braces ("%7B", "%7b", "%7D", "%7d") turned into plain ones.
std::string softTriggerNormalizeActionTargetForHWMatch(std::string_view target);

// Whether the rule was made for the server `hw`: its comment is marker + hw, or its target
// holds hw (braces plain or percent-encoded). Always false for an empty `hw`.
bool softTriggerEmbedsHardwareID(const SoftTriggerScanRule& rule, std::string_view hw);

// Whether the rule's event and action types are those of the live shape's documents; pairs
// that are no soft-trigger document fit every shape.
bool softTriggerRuleMatchesLiveDocument(std::string_view liveShape, const SoftTriggerScanRule& rule);

// Whether the rule works on the live server: the live handler needs only the right
// documents; any other rule must also target the live generic-event endpoint, embed `live`
// and, as a legacy HTTP action, carry an absolute URL.
bool softTriggerRuleMatchesLiveRequirements(std::string_view live, std::string_view liveShape,
                                            const SoftTriggerScanRule& rule);

// Every rule meets the live requirements and the live handler is among them.
bool softTriggersMatchLive(const std::vector<SoftTriggerScanRule>& rules, std::string_view live,
                           std::string_view liveShape);

// Some rule made for `live` fails the live requirements.
bool softTriggerHostOwnedFailLiveRequirements(const std::vector<SoftTriggerScanRule>& rules, std::string_view live,
                                              std::string_view liveShape);

// What a migration does with a marker rule: "ok" (it already serves the live server), "rewrite"
// (it belongs to the bound server and must be migrated), "foreign-or-other" (it belongs to
// neither and is left alone).
using SoftTriggerClass = std::string;
inline constexpr std::string_view SoftTriggerClassOK = "ok";
inline constexpr std::string_view SoftTriggerClassRewrite = "rewrite";
inline constexpr std::string_view SoftTriggerClassForeign = "foreign-or-other";

struct SoftTriggerPreScanItem {
    SoftTriggerScanRule Rule;
    SoftTriggerClass Class;
};

struct SoftTriggerPreScanReport {
    int RewriteCount = 0;
    int OKCount = 0;
    int ForeignCount = 0;
    std::vector<SoftTriggerPreScanItem> Items;  // every marker rule, in rule order

    // The items classed "rewrite", in order.
    std::vector<SoftTriggerPreScanItem> RewriteItems() const;
};

// The class of one marker rule against the bound server id `bound` (empty when there is no
// bind) and the live server. With bound equal to live: "ok" for a rule of that server that meets
// the live requirements, "rewrite" for one that does not. Otherwise: "ok" for a rule of the
// live server only, "rewrite" for a rule of the bound server. Anything else is foreign.
SoftTriggerClass classifySoftTrigger(std::string_view bound, std::string_view live, std::string_view liveShape,
                                     const SoftTriggerScanRule& rule);

// Classifies every marker rule, in order, and counts the classes.
SoftTriggerPreScanReport classifySoftTriggersForPreScan(const std::vector<SoftTriggerScanRule>& rules,
                                                        std::string_view bound, std::string_view live,
                                                        std::string_view liveShape);

}  // namespace rivo::softtrigger
