/*
 * Builds, finds, rewrites and deletes the Nx rules that turn an item's generic event into a
 * desktop notification, and raises that event. Upsert, Delete and FindRuleID each read the unified
 * rule list from NxClient::EventRules and pick rules with matchesUnifiedRule, which compares the
 * marker comment and the event caption. Upsert either hands old-id rules to updateDoc or calls
 * create, which builds both document forms with fresh random ids and passes them together in one
 * EventRuleDoc. Legacy documents carry their action parameters and event condition as JSON text
 * produced by encodeJsonStrict.
 */
#include "nx/generic_event_builder.h"

#include <memory>

#include "common/json_error.h"
#include "common/log.h"
#include "common/uuid.h"
#include "nx/record_fields.h"

namespace rivo::nx {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Rewrites a rule found under the old item id for the new one; the action stays as the
// server has it.
void updateDoc(NxClient& nx, const EventRuleDoc& doc, const GenericEventBuildConfig& cfg) {
    // The same comment also goes into the modern Source value and the legacy resourceName, as the
    // builders set them, so the rewritten rule matches the new id.
    const std::string comment = genericEventRuleComment(cfg.EventId);
    if (doc.Modern) {
        // The rule is copied so the caller's document stays unchanged, then saved with no legacy
        // part so only the modern form is written.
        auto rule = std::make_shared<ModernEventRule>(*doc.Modern);
        rule->Comment = comment;
        rule->Event.Caption.Value = cfg.EventType;
        rule->Event.Source.Value = comment;
        if (Status saved = nx.SaveEventRule({rule, nullptr}); !saved)
            log::error("Failed to save modern generic event rule", {{"err", saved.error()}});
    }
    // When the document holds both forms, each is saved in its own call.
    if (doc.Legacy) {
        auto rule = std::make_shared<EventRulesJson>(*doc.Legacy);
        rule->Comment = comment;
        // Only resourceName and caption are replaced; every other member of the stored condition
        // text is kept in place.
        auto condition =
            setJsonTextMembers(rule->EventCondition, {{"resourceName", comment}, {"caption", cfg.EventType}});
        if (!condition) {
            log::error("Failed to marshal event condition", {{"err", condition.error()}});
            // The modern form may already have been saved at this point; only the legacy save is
            // abandoned.
            return;
        }
        rule->EventCondition = std::move(*condition);
        if (Status saved = nx.SaveEventRule({nullptr, rule}); !saved)
            log::error("Failed to save legacy generic event rule", {{"err", saved.error()}});
    }
}

// Both forms must build before anything is sent; a failure in either logs and creates nothing.
void create(NxClient& nx, const GenericEventBuildConfig& cfg) {
    auto modern = GenericEventRuleBuilder::ModernEventRule(cfg);
    if (!modern) {
        log::error("Failed to build modern generic event rule", {{"err", modern.error()}});
        return;
    }
    auto legacy = GenericEventRuleBuilder::LegacyEventRule(cfg);
    if (!legacy) {
        log::error("Failed to build legacy generic event rule", {{"err", legacy.error()}});
        return;
    }
    EventRuleDoc doc{std::make_shared<ModernEventRule>(std::move(*modern)),
                     std::make_shared<EventRulesJson>(std::move(*legacy))};
    if (Status created = nx.CreateEventRule(doc); !created)
        log::error("Failed to create generic event rule", {{"err", created.error()}});
}

}  // namespace

Result<std::string> encodeJsonStrict(const ojson& j, int indent) {
    try {
        // The strict handler makes dump throw on invalid UTF-8 instead of replacing bytes, and the
        // exception becomes the Error; indent -1 gives compact text.
        return j.dump(indent, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        return Error(jsonErrorText(e));
    }
}

// Member names and order that writeFields uses for the event; each member is left out when its
// string is empty.
void fields(auto& v, jsonio::Is<nxGenericEventMetadata> auto& r) {
    v("caption", r.Caption, jsonio::Omit::WhenEmpty);
    v("description", r.Description, jsonio::Omit::WhenEmpty);
    v("source", r.Source, jsonio::Omit::WhenEmpty);
}

void to_json(ojson& j, const nxGenericEventMetadata& v) { j = jsonio::writeFields(v); }

Result<std::string> marshalGenericEventMetadata(const nxGenericEventMetadata& event, bool memberPerLine) {
    // Indent 0 puts the braces and each member on their own line with no indentation; -1 keeps
    // everything on one line.
    return encodeJsonStrict(ojson(event), memberPerLine ? 0 : -1);
}

Result<std::string> setJsonTextMembers(std::string_view text,
                                       const std::vector<std::pair<std::string, std::string>>& members) {
    // Parsing with exceptions off yields a discarded value for bad text, which is not an object,
    // so the text comes back as given; for example "[1]" returns "[1]".
    ojson object = ojson::parse(text.empty() ? std::string_view("{}") : text, nullptr, false);
    if (!object.is_object()) return std::string(text);
    // An existing key is overwritten where it stands in the ordered object; a new key is appended
    // at the end.
    for (const auto& [key, value] : members) object[key] = value;
    return encodeJsonStrict(object, -1);
}

ActionParamsJson baseLegacyActionParams() {
    ActionParamsJson params;
    params.AuthType = "authBasicAndDigest";
    params.DurationMs = 5000;
    params.Forced = true;
    params.Fps = 10;
    params.PlayToClient = true;
    params.RecordBeforeMs = 1000;
    params.StreamQuality = "highest";
    return params;
}

EventConditionJson baseLegacyEventCondition() {
    EventConditionJson condition;
    condition.EventTimestampUsec = "0";
    condition.ReasonCode = "none";
    return condition;
}

std::string genericEventRuleComment(std::string_view eventId) {
    // For example, eventId "abc" gives "_rivo_generic_event_abc".
    return std::string(kGenericEventMarker) + std::string(eventId);
}

bool matchesUnifiedRule(const UnifiedEventRule& rule, std::string_view eventType, std::string_view eventId) {
    // Both checks are exact; because the caption is the item kind, a timer and a schedule with the
    // same id match different rules.
    return rule.Comment == genericEventRuleComment(eventId) && rule.EventCaption == eventType;
}

Result<ModernEventRule> GenericEventRuleBuilder::ModernEventRule(const GenericEventBuildConfig& cfg) {
    // The id is drawn first, so a failed draw returns before any rule is built.
    auto id = newRandomUUID();
    if (!id) return id.error();
    nx::ModernEventRule rule;
    rule.ID = std::move(*id);
    rule.Comment = genericEventRuleComment(cfg.EventId);
    rule.Enabled = true;
    rule.Event.Type = "generic";
    rule.Event.State = "instant";
    // The caption must contain the item kind, and the source must contain the marker comment,
    // which is what the raised event carries as its source.
    rule.Event.Caption = {"containsKeywords", cfg.EventType};
    rule.Event.Description = {"containsKeywords", ""};
    rule.Event.Source = {"containsKeywords", rule.Comment};
    rule.Event.OmitLogging = false;
    rule.Action.Type = "desktopNotification";
    rule.Action.Acknowledge = false;
    rule.Action.IntervalS = 0;
    rule.Action.Users.AcceptAll = false;
    // AcceptAll false limits the notification to the listed group.
    rule.Action.Users.IDs = {std::string(kGenericEventPowerUserID)};
    return rule;
}

ActionParamsJson GenericEventRuleBuilder::LegacyActionParams(const GenericEventBuildConfig&) {
    ActionParamsJson params = baseLegacyActionParams();
    params.AdditionalResources = {std::string(kGenericEventPowerUserResource)};
    return params;
}

EventConditionJson GenericEventRuleBuilder::LegacyEventCondition(const GenericEventBuildConfig& cfg) {
    EventConditionJson condition = baseLegacyEventCondition();
    condition.Caption = cfg.EventType;
    condition.EventType = "userDefinedEvent";
    condition.ResourceName = genericEventRuleComment(cfg.EventId);
    condition.Metadata.AllUsers = true;
    return condition;
}

Result<EventRulesJson> GenericEventRuleBuilder::LegacyEventRule(const GenericEventBuildConfig& cfg) {
    // Both JSON parts are encoded before the id is drawn; the first failure is returned as is.
    auto params = encodeJsonStrict(ojson(LegacyActionParams(cfg)), -1);
    if (!params) return params.error();
    auto condition = encodeJsonStrict(ojson(LegacyEventCondition(cfg)), -1);
    if (!condition) return condition.error();
    auto id = newRandomUUID();
    if (!id) return id.error();
    EventRulesJson rule;
    rule.ID = std::move(*id);
    rule.Comment = genericEventRuleComment(cfg.EventId);
    rule.EventType = "userDefinedEvent";
    rule.ActionType = "showPopupAction";
    rule.EventState = "Undefined";
    rule.ActionParams = std::move(*params);
    rule.EventCondition = std::move(*condition);
    return rule;
}

void GenericEventRuleBuilder::Upsert(NxClient& nx, const GenericEventBuildConfig& cfg) {
    // Empty kind or id means no rule list is read and nothing is written.
    if (cfg.EventType.empty() || cfg.EventId.empty()) {
        log::debug("generic event upsert: invalid parameters",
                   {{"eventType", cfg.EventType}, {"eventId", cfg.EventId}});
        return;
    }
    auto rules = nx.EventRules();
    if (!rules) {
        log::error("Event notification rule not created: the Nx rule list could not be read",
                   {{"eventType", cfg.EventType}, {"eventId", cfg.EventId}, {"err", rules.error()}});
        return;
    }
    bool present = false;
    for (const auto& rule : rules->Rules) {
        // On a rename, a rule of the old id counts as present only when its full document can be
        // fetched; if GetEventRule gives nothing, a new rule may be created below.
        if (cfg.isRename() && matchesUnifiedRule(rule, cfg.EventType, cfg.OldEventId)) {
            if (auto doc = nx.GetEventRule(rule.ID)) {
                updateDoc(nx, *doc, cfg);
                present = true;
            }
        } else if (matchesUnifiedRule(rule, cfg.EventType, cfg.EventId)) {
            if (!cfg.isRename()) {
                log::debug("Event notification rule already exists, skipping creation",
                           {{"eventType", cfg.EventType}, {"eventId", cfg.EventId}});
            }
            present = true;
        }
    }
    if (present) {
        log::debug("Event notification rule already exists, skipping creation",
                   {{"eventType", cfg.EventType}, {"eventId", cfg.EventId}});
        return;
    }
    // The item's rule may be among the rules that could not be read; a second one would
    // raise every notification twice.
    if (!rules->complete()) {
        log::warn("Event notification rule not created: some Nx event rules could not be read",
                  {{"eventType", cfg.EventType}, {"eventId", cfg.EventId}, {"skipped", rules->SkippedIDs.size()}});
        return;
    }
    // Reached only when the whole list was readable and no rule matched the old or the new id.
    create(nx, cfg);
}

void GenericEventRuleBuilder::Delete(NxClient& nx, std::string_view eventType, std::string_view eventId) {
    auto rules = nx.EventRules();
    if (!rules) {
        log::error("Event notification rules not deleted: the Nx rule list could not be read",
                   {{"eventType", eventType}, {"eventId", eventId}, {"err", rules.error()}});
        return;
    }
    int deleted = 0;
    // Every matching rule is deleted, not just the first; a failed delete is logged and the loop
    // goes on with the rest.
    for (const auto& rule : rules->Rules) {
        if (!matchesUnifiedRule(rule, eventType, eventId)) continue;
        log::debug("Found event notification rule to delete",
                   {{"eventType", eventType}, {"eventId", eventId}, {"ruleID", rule.ID}});
        if (Status removed = nx.DeleteEventRule(rule.ID); !removed) {
            log::debug("Failed to delete event notification rule",
                       {{"eventType", eventType}, {"eventId", eventId}, {"ruleID", rule.ID}, {"err", removed.error()}});
            continue;
        }
        log::debug("Successfully deleted event notification rule",
                   {{"eventType", eventType}, {"eventId", eventId}, {"ruleID", rule.ID}});
        ++deleted;
    }
    if (deleted > 0) {
        log::debug("Completed deletion of event notification rules",
                   {{"eventType", eventType}, {"eventId", eventId}, {"totalDeleted", deleted}});
    } else {
        log::debug("No event notification rules found to delete", {{"eventType", eventType}, {"eventId", eventId}});
    }
}

std::string GenericEventRuleBuilder::FindRuleID(NxClient& nx, std::string_view eventType, std::string_view eventId) {
    auto rules = nx.EventRules();
    if (!rules) {
        log::error("Event notification rule not looked up: the Nx rule list could not be read",
                   {{"eventType", eventType}, {"eventId", eventId}, {"err", rules.error()}});
        return {};
    }
    for (const auto& rule : rules->Rules) {
        // Besides the marker and caption, the event type must be the legacy "userDefinedEvent" or
        // the modern "generic"; the first such rule in list order wins.
        if ((rule.EventType == "userDefinedEvent" || rule.EventType == "generic") &&
            matchesUnifiedRule(rule, eventType, eventId)) {
            log::debug("Found existing event notification rule",
                       {{"eventType", eventType}, {"eventId", eventId}, {"ruleID", rule.ID}});
            return rule.ID;
        }
    }
    log::debug("No existing event notification rule found", {{"eventType", eventType}, {"eventId", eventId}});
    return {};
}

nxGenericEventMetadata GenericEventRuleBuilder::NotificationMetadata(std::string_view eventType,
                                                                     std::string_view eventId,
                                                                     std::string_view action) {
    // Fields fill in declaration order: Caption is the kind, Description the action, Source the
    // marker comment that the rules' source check looks for.
    return {std::string(eventType), std::string(action), genericEventRuleComment(eventId)};
}

void SendGenericEventNotification(NxApi& api, std::string_view eventType, std::string_view eventID,
                                  std::string_view action) {
    if (eventType.empty() || eventID.empty() || action.empty()) {
        log::debug("SendGenericEventNotification: invalid parameters, returning",
                   {{"eventType", eventType}, {"eventId", eventID}, {"action", action}});
        return;
    }
    auto payload =
        marshalGenericEventMetadata(GenericEventRuleBuilder::NotificationMetadata(eventType, eventID, action), false);
    if (!payload) {
        log::error("Failed to marshal event notification data", {{"err", payload.error()}});
        return;
    }
    // The endpoint follows the server's API generation.
    const char* endpoint = api.isNxVersionLegacy() ? "api/createEvent" : "rest/v4/events/generic";
    NxResponse response = api.setNxAPI(endpoint, *payload, "POST");
    // Success needs status 200 and a body; any other outcome is only logged, and the caller is not
    // told.
    if (response.status == 200 && response.body) {
        log::debug(
            "Event notification sent to NX",
            {{"eventType", eventType}, {"eventId", eventID}, {"action", action}, {"size", response.body->size()}});
        return;
    }
    log::error("Failed to send event notification to NX",
               {{"eventType", eventType}, {"eventId", eventID}, {"action", action}});
}

}  // namespace rivo::nx
