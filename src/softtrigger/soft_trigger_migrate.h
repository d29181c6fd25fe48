#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "nx/event_rules.h"
#include "nx/nx_client.h"
#include "softtrigger/soft_trigger_classify.h"
#include "storage/settings.h"

// Migrating the soft-trigger rules of the bound server to the live one: the server id in their
// targets, their generic-event endpoint and their document form.
namespace rivo::softtrigger {

// How a repaired rule reached the server.
using SoftTriggerMigratePath = std::string;
// Saved under its own id.
inline constexpr std::string_view SoftTriggerMigratePathSameID = "same-id";
// Created as a new rule, then the old one deleted.
inline constexpr std::string_view SoftTriggerMigratePathCreateDelete = "create-delete";
// A rule of the live server with the same comment (and, for a trigger, the same module) already
// does the work: the stale copy was deleted instead of being made a second working copy.
inline constexpr std::string_view SoftTriggerMigratePathDeleteDuplicate = "delete-duplicate";

struct SoftTriggerMigrateItemResult {
    std::string RuleID;   // the rule's id afterwards
    std::string Comment;  // the comment before the repair
    bool OK = false;
    SoftTriggerMigratePath Path;  // empty when the rule was not found
    std::string Error;            // empty on success
};

using SoftTriggerMigrateOutcome = std::string;
inline constexpr std::string_view SoftTriggerMigrateSuccess = "success";
inline constexpr std::string_view SoftTriggerMigratePartial = "partial";
inline constexpr std::string_view SoftTriggerMigrateFail = "fail";

struct SoftTriggerMigrateResult {
    SoftTriggerMigrateOutcome Outcome;
    std::vector<SoftTriggerMigrateItemResult> Items;
    bool BindAdvanced = false;
};

// What the rules are migrated from and to.
struct SoftTriggerMigrateTarget {
    std::string Bound;       // the bound server id; empty without a bind
    std::string BoundShape;  // the shape the bound rules were written in; empty without a bind
    std::string Live;        // the live server id
    std::string LiveShape;
    std::string HandlerPort;  // the program's port, for the handler's callback URL; empty: unknown
    // The legacy trigger URL for the live server and shape, with the stored account as user info.
    std::string LegacyTriggerURL;
};

// The target a trigger raises its generic event on for the live server and shape:
// "/proxy/https-insecure/{" + live + "}/" + the shape's generic-event endpoint.
std::string softTriggerLiveSiteHTTPEndpoint(std::string_view live, std::string_view liveShape);

// `target` with "%7B"/"%7b" + from + "%7D"/"%7d" (every mix) turned into "{" + to + "}".
std::string softTriggerReplaceEncodedHardwareIDBraces(std::string_view target, std::string_view from,
                                                      std::string_view to);
// `target` with every occurrence of `from`, bare, braced or between percent-encoded braces, as
// "{" + to + "}"; no id ends up with doubled braces. Unchanged when any of the three is empty.
std::string softTriggerReplaceHardwareIDInActionTarget(std::string_view target, std::string_view from,
                                                       std::string_view to);
// `target` made for the live server: the bound id replaced by the live one, every live id in its
// braced form, and the generic-event endpoint of the other shapes replaced (first occurrence) by
// the live one.
std::string rewriteSoftTriggerActionTargetHW(std::string_view target, std::string_view bound, std::string_view live,
                                             std::string_view liveShape);

// A modern schedule as a legacy one: empty gives 42 "f" for a trigger and nothing for the
// handler, a list of one text gives that text, any other list its JSON text.
std::string overlaySoftTriggerLegacySchedule(const std::vector<nlohmann::json>& schedule, bool handler);
// A legacy schedule as a modern one: empty gives an empty list, a JSON array its elements, any
// other text a list of that text.
std::vector<nlohmann::json> overlaySoftTriggerModernSchedule(std::string_view schedule);

// Patches a legacy rule in place for the live server: the bound handler gets the live comment
// and the handler URL; any other rule its URL rewritten, or the legacy trigger URL when the
// rewritten one is not absolute. Action parameters that do not decode stay as they are. Fails
// only when the parameters cannot be encoded again.
[[nodiscard]] Status patchLegacySoftTriggerForMigrate(const SoftTriggerMigrateTarget& target, nx::EventRulesJson& rule);
// Patches a modern rule in place for the live server: the bound handler gets the live comment
// and the handler URL, the live handler the handler URL; a trigger its live proxy path as a
// "siteHttp" endpoint, or its URL rewritten.
void patchModernSoftTriggerForMigrate(const SoftTriggerMigrateTarget& target, nx::ModernEventRule& rule);

// A modern handler or trigger as a legacy rule for the live server (same id and comment), then
// patched. Fails when the legacy parts cannot be encoded.
[[nodiscard]] Result<nx::EventRulesJson> convertModernSoftTriggerToLegacyForMigrate(
    const SoftTriggerMigrateTarget& target, const nx::ModernEventRule& rule);
// A legacy handler or trigger as a modern rule for the live server (same id and comment), then
// patched. Parts that do not decode count as empty.
nx::ModernEventRule convertLegacySoftTriggerToModernForMigrate(const SoftTriggerMigrateTarget& target,
                                                               const nx::EventRulesJson& rule);

// A copy of the documents under one fresh random id.
[[nodiscard]] Result<nx::EventRuleDoc> cloneEventRuleDocWithNewID(const nx::EventRuleDoc& doc);

// Saves the repaired rule under its own id; failing that, creates it under a new id and then
// deletes the old rule (never before the replacement exists).
SoftTriggerMigrateItemResult saveSoftTriggerMigrateDoc(nx::NxClient& nx, const nx::EventRuleDoc& doc,
                                                       std::string_view ruleID, std::string_view comment);

// Fetches one rule (in the form it was written in for the bound shape, else in the live
// shape's form), repairs it for the live shape and saves it.
SoftTriggerMigrateItemResult migrateOneSoftTrigger(nx::NxClient& nx, const SoftTriggerMigrateTarget& target,
                                                   const SoftTriggerScanRule& rule);

// Migrates the "rewrite" rules of `rules` (the whole list, in the live shape's form) and, only
// when every one succeeded and every rule of the list could be read, sets the bind to the live
// server and shape. A stale copy of a rule that already serves the live server is deleted
// rather than migrated into a second working copy.
SoftTriggerMigrateResult runSoftTriggerMigrate(nx::NxClient& nx, storage::SettingsStore& settings,
                                               const nx::UnifiedRuleList& rules,
                                               const SoftTriggerMigrateTarget& target);

}  // namespace rivo::softtrigger
