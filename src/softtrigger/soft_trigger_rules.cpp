/*
 * Renames and deletes the soft-trigger rules of one item on the Nx server, finding them by the
 * comment that softTriggerRuleComment builds from the item's id. updateSoftTriggerRules asks the
 * api which document form to use and lists the rules in that form. It then hands them to
 * renameAll, which passes each rule with the old comment to the matching per-form helper. Each
 * helper rewrites the id-bearing members, encodes the rule and saves it. deleteSoftTriggerRules
 * lists the rules in unified form and deletes each match by id. An encoding failure ends a rename
 * pass, while a failed save or delete only skips that rule.
 */
#include "softtrigger/soft_trigger_rules.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "nx/event_rules.h"
#include "nx/generic_event_builder.h"
#include "softtrigger/soft_trigger_builder.h"

namespace rivo::softtrigger {
namespace {

// The rename of one legacy rule; an error is an encoding failure, already logged, that
// ends the whole rename. The answers echo the rule with the account's password in its
// URL, so they are not logged.
Result<bool> renameLegacyRule(nx::NxApi& api, nx::EventRulesJson rule, std::string_view oldId, std::string_view newId,
                              std::string_view eventType) {
    // The comment is the key that both renameAll and deleteSoftTriggerRules match on, so once this
    // rule is saved it is found under newId rather than oldId.
    rule.Comment = softTriggerRuleComment(newId);
    // An empty condition stays empty; only a condition that is present gets its "caption" member
    // set to the new id.
    if (!rule.EventCondition.empty()) {
        auto condition = nx::setJsonTextMembers(rule.EventCondition, {{"caption", std::string(newId)}});
        if (!condition) {
            log::error("Failed to marshal event condition", {{"err", condition.error()}});
            return condition.error();
        }
        rule.EventCondition = std::move(*condition);
    }
    // Only the "text" member of the existing params is replaced, with content rebuilt from
    // eventType and newId, so the other members such as the URL keep their values.
    if (!rule.ActionParams.empty()) {
        auto text = buildSoftTriggerRuleActionContent(eventType, newId);
        if (!text) {
            log::error("Failed to marshal text", {{"err", text.error()}});
            return text.error();
        }
        auto params = nx::setJsonTextMembers(rule.ActionParams, {{"text", *text}});
        if (!params) {
            log::error("Failed to marshal action params", {{"err", params.error()}});
            return params.error();
        }
        rule.ActionParams = std::move(*params);
    }
    // Converting to ordered_json keeps the members in the order the rule's conversion writes them.
    auto payload = nx::encodeJsonStrict(nlohmann::ordered_json(rule));
    if (!payload) {
        log::error("Failed to marshal update payload", {{"err", payload.error()}});
        return payload.error();
    }
    // A missing body counts as a failed save; returning false rather than an error lets renameAll
    // go on to the next rule.
    if (!api.setNxAPI("ec2/saveEventRule", *payload, "POST").body) {
        log::debug("Failed to update profile notification rule via legacy API",
                   {{"oldId", oldId}, {"newId", newId}, {"ruleID", rule.ID}});
        return false;
    }
    log::debug("Successfully updated profile notification rule via legacy API",
               {{"oldId", oldId}, {"newId", newId}, {"ruleID", rule.ID}});
    return true;
}

Result<bool> renameModernRule(nx::NxApi& api, nx::ModernEventRule rule, std::string_view oldId, std::string_view newId,
                              std::string_view eventType) {
    log::debug("Found profile notification rule to update", {{"oldId", oldId}, {"newId", newId}, {"ruleID", rule.ID}});
    // The modern form holds the id in two places, the comment and the event's trigger name, and
    // both take newId.
    rule.Comment = softTriggerRuleComment(newId);
    rule.Event.TriggerName = std::string(newId);
    // Content is rebuilt only when present, as generic-event metadata with module eventType,
    // caption newId and the new comment.
    if (!rule.Action.Content.empty()) {
        auto content = nx::marshalGenericEventMetadata(
            {std::string(eventType), std::string(newId), softTriggerRuleComment(newId)}, false);
        if (!content) {
            log::error("Failed to marshal text", {{"err", content.error()}});
            return content.error();
        }
        rule.Action.Content = std::move(*content);
    }
    auto payload = nx::encodeJsonStrict(nlohmann::ordered_json(rule));
    if (!payload) {
        log::error("Failed to marshal update payload", {{"err", payload.error()}});
        return payload.error();
    }
    // The rule id is path-escaped and the PATCH targets the rule's own id, so the rule keeps its
    // id through the rename.
    if (!api.setNxAPI("rest/v4/events/rules/" + escapePathSegment(rule.ID), *payload, "PATCH").body) {
        log::debug("Failed to update profile notification rule via modern API",
                   {{"oldId", oldId}, {"newId", newId}, {"ruleID", rule.ID}});
        return false;
    }
    log::debug("Successfully updated profile notification rule via modern API",
               {{"oldId", oldId}, {"newId", newId}, {"ruleID", rule.ID}});
    return true;
}

// Renames every rule of `rules` that carries the old comment; stops at an encoding failure.
template <class Rule, class Rename>
int renameAll(std::vector<Rule> rules, std::string_view oldId, Rename rename) {
    const std::string oldComment = softTriggerRuleComment(oldId);
    int updated = 0;
    for (auto& rule : rules) {
        // The comparison is exact equality with the whole comment, so a rule of another item whose
        // comment merely shares a prefix is not touched.
        if (rule.Comment != oldComment) continue;
        // The vector is taken by value, so each rule can be moved into the helper, which edits its
        // own copy.
        Result<bool> renamed = rename(std::move(rule));
        // An error stops the loop: later matching rules are not tried, and only the renames made
        // so far are counted.
        if (!renamed) break;
        if (*renamed) ++updated;
    }
    return updated;
}

}  // namespace

void updateSoftTriggerRules(nx::NxApi& api, std::string_view oldId, std::string_view newId,
                            std::string_view eventType) {
    int updated = 0;
    Status listed;
    // Below 6.3 the rules are legacy documents saved through ec2/saveEventRule; otherwise they are
    // modern documents patched through rest/v4.
    if (api.shouldUseLegacyRivoSoftTriggerCreate()) {
        auto rules = nx::getEventRulesLegacy(api);
        if (rules) {
            updated = renameAll(std::move(rules->Rules), oldId, [&](nx::EventRulesJson rule) {
                return renameLegacyRule(api, std::move(rule), oldId, newId, eventType);
            });
        } else {
            listed = rules.error();
        }
    } else {
        auto rules = nx::getEventRulesModern(api);
        if (rules) {
            updated = renameAll(std::move(rules->Rules), oldId, [&](nx::ModernEventRule rule) {
                return renameModernRule(api, std::move(rule), oldId, newId, eventType);
            });
        } else {
            listed = rules.error();
        }
    }
    // A default Status counts as success here, and `listed` is set only when the list could not be
    // read, in which case nothing was renamed.
    if (!listed) {
        log::error("Soft Trigger rules not renamed: the Nx rule list could not be read",
                   {{"oldId", oldId}, {"newId", newId}, {"err", listed.error()}});
        return;
    }
    if (updated > 0) {
        log::debug("Completed update of profile notification rules",
                   {{"oldId", oldId}, {"newId", newId}, {"totalUpdated", updated}});
    } else {
        log::debug("No profile notification rules found to update", {{"oldId", oldId}, {"newId", newId}});
    }
}

void deleteSoftTriggerRules(nx::NxApi& api, std::string_view profileId) {
    const std::string comment = softTriggerRuleComment(profileId);
    // The unified list covers both document forms, so deletion does not need the legacy or modern
    // branch.
    auto rules = nx::getEventRulesUnified(api);
    if (!rules) {
        log::error("Soft Trigger rules not deleted: the Nx rule list could not be read",
                   {{"profileId", profileId}, {"err", rules.error()}});
        return;
    }
    int deleted = 0;
    for (const auto& rule : rules->Rules) {
        if (rule.Comment != comment) continue;
        log::debug("Found SoftTrigger rule to delete", {{"profileId", profileId}, {"ruleID", rule.ID}});
        // A failed delete is logged and skipped, so `deleted` counts only the rules actually
        // removed.
        if (Status removed = nx::deleteNxRule(api, rule.ID); !removed) {
            log::debug("Failed to delete SoftTrigger rule",
                       {{"profileId", profileId}, {"ruleID", rule.ID}, {"err", removed.error()}});
            continue;
        }
        log::debug("Successfully deleted SoftTrigger rule", {{"profileId", profileId}, {"ruleID", rule.ID}});
        ++deleted;
    }
    if (deleted > 0) {
        log::debug("Completed deletion of SoftTrigger rules", {{"profileId", profileId}, {"totalDeleted", deleted}});
    } else {
        log::debug("No SoftTrigger rules found to delete", {{"profileId", profileId}});
    }
}

}  // namespace rivo::softtrigger
