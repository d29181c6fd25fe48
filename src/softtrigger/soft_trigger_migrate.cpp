/*
 * Moves the soft-trigger rules of the bound server to the live server and shape.
 * runSoftTriggerMigrate classifies the marker rules and indexes the "ok" rules that meet the live
 * requirements as serving rules. Each "rewrite" rule is then either deleted as a duplicate of a
 * serving rule, or fetched, patched in place or converted between its legacy and modern documents,
 * and saved. A save first tries the same id and otherwise creates a copy with a new id and deletes
 * the old rule. The bind advances to the live id and shape only when every item, unreadable rules
 * included, succeeded.
 */
#include "softtrigger/soft_trigger_migrate.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/uuid.h"
#include "nx/generic_event_builder.h"
#include "nx/records.h"
#include "softtrigger/soft_trigger_bind.h"
#include "softtrigger/soft_trigger_builder.h"
#include "softtrigger/soft_trigger_shape.h"

namespace rivo::softtrigger {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The length of the all-'f' schedule string given to a legacy trigger whose modern rule has no
// schedule.
constexpr std::size_t kLegacyScheduleLength = 42;
// Stands in for the live id while bare ids are braced; a URL cannot hold it.
constexpr std::string_view kPlaceholder = "\x01\x02";

// An empty `from` would match at every position, so it returns early. The search resumes after the
// inserted text, so a `to` that contains `from` is not replaced again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string braced(std::string_view id) { return "{" + std::string(id) + "}"; }

std::string handlerURL(std::string_view userInfo, std::string_view port) {
    return "http://" + std::string(userInfo) + "127.0.0.1:" + std::string(port) + "/api/v1/?callback";
}

bool isBoundHandler(const SoftTriggerMigrateTarget& target, std::string_view comment) {
    // An empty Bound never matches, so without a bind no rule counts as the bound handler.
    return !target.Bound.empty() && comment == softTriggerRuleComment(target.Bound);
}

template <class T>
std::optional<T> decodeText(const std::string& text) {
    // Empty text yields no value without any decoding.
    if (text.empty()) return std::nullopt;
    return nx::decodeJson<T>(text);
}

// The module a trigger's generic event names (its "caption"), read from the action's content.
std::optional<std::string> triggerModule(const nx::UnifiedEventRule& rule) {
    // Parsing with exceptions off turns invalid text into a value that is not an object, so
    // malformed content yields no module.
    json content = json::parse(rule.ActionContent, nullptr, false);
    if (!content.is_object()) return std::nullopt;
    auto caption = content.find("caption");
    if (caption == content.end() || !caption->is_string()) return std::nullopt;
    return caption->get<std::string>();
}

// The forms to look a rule up in: the one its bound shape writes, then the live shape's.
std::vector<nx::RuleForm> lookupForms(const SoftTriggerMigrateTarget& target) {
    // Every shape other than the legacy one maps to the modern form.
    auto formOf = [](std::string_view shape) {
        return shape == kShapeLegacy ? nx::RuleForm::Legacy : nx::RuleForm::Modern;
    };
    std::vector<nx::RuleForm> forms;
    if (!target.BoundShape.empty()) forms.push_back(formOf(target.BoundShape));
    // Example: bound legacy and live modern gives [Legacy, Modern]. An empty bound shape, or a
    // bound shape matching the live one, gives one form.
    if (forms.empty() || forms.front() != formOf(target.LiveShape)) forms.push_back(formOf(target.LiveShape));
    return forms;
}

// The rules that already serve the live server, by comment.
struct ServingRules {
    // A multimap, because several serving rules may share a comment.
    std::multimap<std::string, const nx::UnifiedEventRule*> byComment;

    // The serving rule that `rule` would duplicate once migrated, if any.
    const nx::UnifiedEventRule* duplicateOf(const SoftTriggerMigrateTarget& target,
                                            const nx::UnifiedEventRule& rule) const {
        const std::string liveHandler = softTriggerRuleComment(target.Live);
        // The migration renames the bound handler to the live handler's comment, so it is looked
        // up under that comment.
        const std::string comment = isBoundHandler(target, rule.Comment) ? liveHandler : rule.Comment;
        auto [first, last] = byComment.equal_range(comment);
        for (auto it = first; it != last; ++it) {
            // A rule never counts as a duplicate of itself.
            if (it->second->ID == rule.ID) continue;
            // Two handlers call back twice; two triggers are the same button only for the same module
            // (a rule group and a timer may share a name).
            if (comment == liveHandler) return it->second;
            auto module = triggerModule(rule);
            // Both modules must be readable and equal, so a rule without a readable caption
            // duplicates no trigger.
            if (module && module == triggerModule(*it->second)) return it->second;
        }
        return nullptr;
    }
};

}  // namespace

std::string softTriggerLiveSiteHTTPEndpoint(std::string_view live, std::string_view liveShape) {
    // For live "abc" this gives "/proxy/https-insecure/{abc}/" followed by the shape's
    // generic-event endpoint.
    return "/proxy/https-insecure/" + braced(live) + "/" + softTriggerGenericEventEndpointForCreate(liveShape);
}

std::string softTriggerReplaceEncodedHardwareIDBraces(std::string_view target, std::string_view from,
                                                      std::string_view to) {
    std::string out(target);
    // All four case combinations of the encoded braces around `from` are replaced by plain braces
    // around `to`.
    for (std::string_view open : {"%7B", "%7b"}) {
        for (std::string_view close : {"%7D", "%7d"}) {
            replaceAll(out, std::string(open) + std::string(from) + std::string(close), braced(to));
        }
    }
    return out;
}

std::string softTriggerReplaceHardwareIDInActionTarget(std::string_view target, std::string_view from,
                                                       std::string_view to) {
    // Any empty input leaves the target unchanged.
    if (target.empty() || from.empty() || to.empty()) return std::string(target);
    std::string out = softTriggerReplaceEncodedHardwareIDBraces(target, from, to);
    replaceAll(out, braced(from), braced(to));
    // Ids that are already braced are parked under the placeholder so the bare-id pass cannot
    // brace them twice. With from "A" and to "B", "x/A/{B}" becomes "x/A/\x01\x02", then
    // "x/{B}/\x01\x02", then "x/{B}/{B}".
    replaceAll(out, braced(to), kPlaceholder);
    replaceAll(out, from, braced(to));
    replaceAll(out, kPlaceholder, braced(to));
    return out;
}

std::string rewriteSoftTriggerActionTargetHW(std::string_view target, std::string_view bound, std::string_view live,
                                             std::string_view liveShape) {
    std::string out(target);
    if (!live.empty()) {
        if (!bound.empty() && bound != live) out = softTriggerReplaceHardwareIDInActionTarget(out, bound, live);
        // Calling with the live id on both sides braces any bare live id while leaving ids that
        // are already braced unchanged.
        out = softTriggerReplaceHardwareIDInActionTarget(out, live, live);
    }
    const std::string liveEndpoint = softTriggerGenericEventEndpointForCreate(liveShape);
    const std::string_view other =
        liveEndpoint == kLegacyGenericEventEndpoint ? kModernGenericEventEndpoint : kLegacyGenericEventEndpoint;
    // Only the first occurrence of the other shape's endpoint is swapped for the live one.
    if (auto at = out.find(other); at != std::string::npos) out.replace(at, other.size(), liveEndpoint);
    return out;
}

std::string overlaySoftTriggerLegacySchedule(const std::vector<json>& schedule, bool handler) {
    // With no schedule, a handler gets an empty string and a trigger gets 42 'f's. A single string
    // element is returned as is; any other list is written as a JSON array.
    if (schedule.empty()) return handler ? std::string() : std::string(kLegacyScheduleLength, 'f');
    if (schedule.size() == 1 && schedule.front().is_string()) return schedule.front().get<std::string>();
    return json(schedule).dump();
}

std::vector<json> overlaySoftTriggerModernSchedule(std::string_view schedule) {
    if (schedule.empty()) return {};
    // Invalid JSON or a non-array value becomes one string element holding the raw text, which the
    // legacy overlay turns back into that same string.
    json parsed = json::parse(schedule, nullptr, false);
    if (parsed.is_array()) return parsed.get<std::vector<json>>();
    return {json(std::string(schedule))};
}

Status patchLegacySoftTriggerForMigrate(const SoftTriggerMigrateTarget& target, nx::EventRulesJson& rule) {
    const bool boundHandler = isBoundHandler(target, rule.Comment);
    if (boundHandler) {
        rule.Comment = softTriggerRuleComment(target.Live);
        // Without a handler port, the renamed handler keeps its old URL.
        if (target.HandlerPort.empty()) return okStatus();
    }
    auto params = decodeText<nx::ActionParamsJson>(rule.ActionParams);
    // Action params that are empty or cannot be decoded leave the rule as renamed, without an
    // error.
    if (!params) return okStatus();
    if (boundHandler) {
        params->Url = handlerURL(":@", target.HandlerPort);
    } else {
        params->Url = rewriteSoftTriggerActionTargetHW(params->Url, target.Bound, target.Live, target.LiveShape);
        // A target that is still relative after the id rewrite would fail the legacy absolute-URL
        // requirement, so it is replaced by the computed trigger URL.
        if (params->Url.find("://") == std::string::npos) params->Url = target.LegacyTriggerURL;
    }
    auto encoded = nx::encodeJsonStrict(ojson(*params));
    if (!encoded) return wrap(encoded.error(), "marshal soft-trigger action params");
    rule.ActionParams = std::move(*encoded);
    return okStatus();
}

void patchModernSoftTriggerForMigrate(const SoftTriggerMigrateTarget& target, nx::ModernEventRule& rule) {
    nx::ModernActionData& action = rule.Action;
    // The bound handler is renamed to the live handler, and its URL is repointed only when it
    // already has one and a port is known.
    if (isBoundHandler(target, rule.Comment)) {
        rule.Comment = softTriggerRuleComment(target.Live);
        if (!target.HandlerPort.empty() && !action.URL.empty()) action.URL = handlerURL("", target.HandlerPort);
        return;
    }
    if (rule.Comment == softTriggerRuleComment(target.Live)) {
        // The live handler only gets its URL reset, and only for an "http" action.
        if (!target.HandlerPort.empty() && action.Type == "http") action.URL = handlerURL("", target.HandlerPort);
        return;
    }
    // Any trigger with an endpoint or a siteHttp type gets a fresh live site endpoint. Only
    // actions that are not siteHttp keep a URL that is rewritten.
    if (!action.Endpoint.empty() || action.Type == "siteHttp") {
        action.Type = "siteHttp";
        action.Endpoint = softTriggerLiveSiteHTTPEndpoint(target.Live, target.LiveShape);
    }
    if (!action.URL.empty() && action.Type != "siteHttp")
        action.URL = rewriteSoftTriggerActionTargetHW(action.URL, target.Bound, target.Live, target.LiveShape);
}

Result<nx::EventRulesJson> convertModernSoftTriggerToLegacyForMigrate(const SoftTriggerMigrateTarget& target,
                                                                      const nx::ModernEventRule& rule) {
    nx::EventRulesJson legacy;
    legacy.ActionType = "execHttpRequestAction";
    legacy.EventState = "Undefined";
    legacy.ID = rule.ID;
    legacy.Comment = rule.Comment;
    legacy.Disabled = !rule.Enabled;
    legacy.EventResourceIds = rule.Event.Devices.IDs;

    nx::ActionParamsJson params = nx::baseLegacyActionParams();
    params.HttpMethod = rule.Action.Method.empty() ? "POST" : rule.Action.Method;
    params.Text = rule.Action.Content;
    if (rule.Action.Auth && !rule.Action.Auth->AuthType.empty()) params.AuthType = rule.Action.Auth->AuthType;

    nx::EventConditionJson condition = nx::baseLegacyEventCondition();
    // Only a generic event with an http action is treated as the handler; every other rule is
    // converted as a trigger.
    if (rule.Event.Type == "generic" && rule.Action.Type == "http") {
        legacy.EventType = "userDefinedEvent";
        legacy.Schedule = overlaySoftTriggerLegacySchedule(rule.Schedule, true);
        params.Url = rule.Action.URL;
        // A handler without content gets the callback body with its two placeholders.
        if (params.Text.empty()) params.Text = std::string(kSoftTriggerCallbackBody);
        condition.EventType = "userDefinedEvent";
        condition.ResourceName = std::string(kSoftTriggerMarker);
    } else {
        legacy.EventType = "softwareTriggerEvent";
        legacy.Schedule = overlaySoftTriggerLegacySchedule(rule.Schedule, false);
        params.ContentType = "application/json";
        // A trigger's modern endpoint is not carried over; the legacy rule posts to the computed
        // trigger URL.
        params.Url = target.LegacyTriggerURL;
        condition.EventType = "undefinedEvent";
        condition.Caption = rule.Event.TriggerName;
        condition.Description = rule.Event.TriggerIcon;
        // The button keeps its id.
        condition.InputPortId = rule.Event.TriggerID;
        condition.Metadata.Instigators = rule.Event.Users.IDs;
        // AllUsers keeps the base condition's value unless the modern rule sets AcceptAll.
        if (rule.Event.Users.AcceptAll) condition.Metadata.AllUsers = *rule.Event.Users.AcceptAll;
    }
    auto payloads = SoftTriggerEventRuleBuilder::MarshalLegacyPayloads(params, condition);
    if (!payloads) return payloads.error();
    legacy.ActionParams = std::move(payloads->first);
    legacy.EventCondition = std::move(payloads->second);
    // The converted rule then goes through the same patch as a fetched legacy rule, which renames
    // a bound handler and rewrites the trigger URL.
    if (Status patched = patchLegacySoftTriggerForMigrate(target, legacy); !patched) return patched.error();
    return legacy;
}

nx::ModernEventRule convertLegacySoftTriggerToModernForMigrate(const SoftTriggerMigrateTarget& target,
                                                               const nx::EventRulesJson& rule) {
    // Payloads that cannot be decoded become default-constructed values, so the conversion still
    // yields a rule.
    const nx::ActionParamsJson params =
        decodeText<nx::ActionParamsJson>(rule.ActionParams).value_or(nx::ActionParamsJson{});
    const nx::EventConditionJson condition =
        decodeText<nx::EventConditionJson>(rule.EventCondition).value_or(nx::EventConditionJson{});

    nx::ModernEventRule modern;
    modern.ID = rule.ID;
    modern.Comment = rule.Comment;
    modern.Enabled = !rule.Disabled;
    modern.Schedule = overlaySoftTriggerModernSchedule(rule.Schedule);
    // Only userDefinedEvent is treated as the handler; any other event type becomes a soft
    // trigger.
    if (rule.EventType == "userDefinedEvent") {
        modern.Event.Type = "generic";
        modern.Event.Source = {"containsKeywords", std::string(kSoftTriggerMarker)};
        modern.Action.Type = "http";
        modern.Action.URL = params.Url;
    } else {
        modern.Event.Type = "softTrigger";
        modern.Event.TriggerName = condition.Caption;
        modern.Event.TriggerIcon = condition.Description;
        // The button keeps its id.
        modern.Event.TriggerID = condition.InputPortId;
        // A legacy rule with no resource ids means every device, so AcceptAll is set.
        modern.Event.Devices.AcceptAll = rule.EventResourceIds.empty();
        modern.Event.Devices.IDs = rule.EventResourceIds;
        modern.Event.Users.AcceptAll = condition.Metadata.AllUsers;
        modern.Event.Users.IDs = condition.Metadata.Instigators;
        modern.Action.Type = "siteHttp";
        // The legacy URL is held here only until the patch below replaces it, since every siteHttp
        // action gets the live site endpoint.
        modern.Action.Endpoint = params.Url;
    }
    modern.Action.Method = params.HttpMethod.empty() ? "POST" : params.HttpMethod;
    modern.Action.Content = params.Text;
    modern.Action.IntervalS = 0;
    patchModernSoftTriggerForMigrate(target, modern);
    return modern;
}

// Both documents get the same new id. The clone fails only when no random id can be drawn.
Result<nx::EventRuleDoc> cloneEventRuleDocWithNewID(const nx::EventRuleDoc& doc) {
    auto id = newRandomUUID();
    if (!id) return id.error();
    nx::EventRuleDoc copy;
    if (doc.Modern) {
        copy.Modern = std::make_shared<nx::ModernEventRule>(*doc.Modern);
        copy.Modern->ID = *id;
    }
    if (doc.Legacy) {
        copy.Legacy = std::make_shared<nx::EventRulesJson>(*doc.Legacy);
        copy.Legacy->ID = *id;
    }
    return copy;
}

SoftTriggerMigrateItemResult saveSoftTriggerMigrateDoc(nx::NxClient& nx, const nx::EventRuleDoc& doc,
                                                       std::string_view ruleID, std::string_view comment) {
    // The result starts on the same-id path with OK false.
    SoftTriggerMigrateItemResult item{std::string(ruleID), std::string(comment), false,
                                      std::string(SoftTriggerMigratePathSameID), ""};
    Status saved = nx.SaveEventRule(doc);
    if (saved) {
        item.OK = true;
        return item;
    }
    log::debug("Soft Trigger migrate: same-id save failed, creating a replacement",
               {{"ruleID", ruleID}, {"err", saved.error()}});
    // From here, any failure is reported on the create-delete path.
    item.Path = std::string(SoftTriggerMigratePathCreateDelete);
    auto copy = cloneEventRuleDocWithNewID(doc);
    if (!copy) {
        item.Error = copy.error().message();
        return item;
    }
    if (Status created = nx.CreateEventRule(*copy); !created) {
        item.Error = created.error().message();
        return item;
    }
    // The old rule goes only once its replacement exists.
    if (Status deleted = nx.DeleteEventRule(ruleID); !deleted) {
        // The replacement already exists here, but RuleID still names the old rule and OK stays
        // false.
        item.Error = "created replacement but delete old failed: " + deleted.error().message();
        return item;
    }
    // A successful item reports the replacement's new id.
    item.RuleID = copy->Modern ? copy->Modern->ID : copy->Legacy->ID;
    item.OK = true;
    return item;
}

SoftTriggerMigrateItemResult migrateOneSoftTrigger(nx::NxClient& nx, const SoftTriggerMigrateTarget& target,
                                                   const SoftTriggerScanRule& rule) {
    std::optional<nx::EventRuleDoc> found;
    for (nx::RuleForm form : lookupForms(target)) {
        found = nx.GetEventRuleInForm(rule.ID, form);
        // A response counts only if it holds one of the two documents; otherwise the next form is
        // tried.
        if (found && (found->Legacy || found->Modern)) break;
        found.reset();
    }
    // A missing rule gets an empty path.
    if (!found) return {rule.ID, rule.Comment, false, "", "Soft Trigger rule not found for migrate"};

    nx::EventRuleDoc repaired;
    if (target.LiveShape == kShapeLegacy) {
        nx::EventRulesJson legacy;
        if (found->Legacy) {
            legacy = *found->Legacy;
            if (Status patched = patchLegacySoftTriggerForMigrate(target, legacy); !patched)
                return {rule.ID, rule.Comment, false, "", patched.error().message()};
        } else {
            auto converted = convertModernSoftTriggerToLegacyForMigrate(target, *found->Modern);
            if (!converted) return {rule.ID, rule.Comment, false, "", converted.error().message()};
            legacy = std::move(*converted);
        }
        repaired.Legacy = std::make_shared<nx::EventRulesJson>(std::move(legacy));
    } else {
        nx::ModernEventRule modern;
        if (found->Modern) {
            modern = *found->Modern;
            patchModernSoftTriggerForMigrate(target, modern);
        } else {
            modern = convertLegacySoftTriggerToModernForMigrate(target, *found->Legacy);
        }
        repaired.Modern = std::make_shared<nx::ModernEventRule>(std::move(modern));
    }
    return saveSoftTriggerMigrateDoc(nx, repaired, rule.ID, rule.Comment);
}

SoftTriggerMigrateResult runSoftTriggerMigrate(nx::NxClient& nx, storage::SettingsStore& settings,
                                               const nx::UnifiedRuleList& rules,
                                               const SoftTriggerMigrateTarget& target) {
    SoftTriggerMigrateResult result;
    // Without a live id or shape, nothing is touched, no item is recorded and the bind stays put.
    if (target.Live.empty() || target.LiveShape.empty()) {
        result.Outcome = std::string(SoftTriggerMigrateFail);
        return result;
    }
    const std::vector<SoftTriggerScanRule> scanRules = collectSoftTriggerScanRules(rules.Rules);
    const SoftTriggerPreScanReport report =
        classifySoftTriggersForPreScan(scanRules, target.Bound, target.Live, target.LiveShape);

    std::map<std::string, const nx::UnifiedEventRule*> byID;
    // Every scan rule comes from rules.Rules, so the lookups by id below find it. When ids repeat,
    // emplace keeps the first rule.
    for (const auto& rule : rules.Rules) byID.emplace(rule.ID, &rule);
    ServingRules serving;
    for (const auto& item : report.Items) {
        // An "ok" class for a rule of the live server alone is given without any requirement
        // check, so the requirements are checked again before the rule can serve as an original.
        if (item.Class != SoftTriggerClassOK ||
            !softTriggerRuleMatchesLiveRequirements(target.Live, target.LiveShape, item.Rule))
            continue;
        serving.byComment.emplace(item.Rule.Comment, byID.at(item.Rule.ID));
    }

    for (const auto& item : report.RewriteItems()) {
        const nx::UnifiedEventRule* duplicateOf = serving.duplicateOf(target, *byID.at(item.Rule.ID));
        SoftTriggerMigrateItemResult done;
        if (duplicateOf) {
            // A deleted duplicate reports the surviving serving rule's id; if the delete fails, it
            // reports its own id instead.
            done = {duplicateOf->ID, item.Rule.Comment, false, std::string(SoftTriggerMigratePathDeleteDuplicate), ""};
            if (Status deleted = nx.DeleteEventRule(item.Rule.ID); !deleted) {
                done.RuleID = item.Rule.ID;
                done.Error = "delete duplicate failed: " + deleted.error().message();
            } else {
                done.OK = true;
            }
        } else {
            done = migrateOneSoftTrigger(nx, target, item.Rule);
        }
        if (done.OK) {
            log::debug("Soft Trigger migrated", {{"ruleID", done.RuleID}, {"path", done.Path}});
        } else {
            log::warn("Soft Trigger migrate failed for a rule",
                      {{"ruleID", item.Rule.ID}, {"path", done.Path}, {"err", done.Error}});
        }
        result.Items.push_back(std::move(done));
    }
    // A rule that could not be read may be one of the bound server's: the bind must not move past it.
    for (const auto& id : rules.SkippedIDs)
        result.Items.push_back({id, "", false, "", "Nx event rule could not be read for migrate"});

    std::size_t ok = 0;
    for (const auto& item : result.Items) ok += item.OK ? 1 : 0;
    // With 3 items: 3 OK means success and the bind is seeded, 1 OK means partial, 0 means fail.
    // With no items at all, 0 equals 0, so the result is success and the bind is seeded.
    if (ok == result.Items.size()) {
        result.Outcome = std::string(SoftTriggerMigrateSuccess);
        seedSoftTriggerBind(settings, target.Live, target.LiveShape);
        result.BindAdvanced = true;
    } else {
        result.Outcome = std::string(ok > 0 ? SoftTriggerMigratePartial : SoftTriggerMigrateFail);
    }
    return result;
}

}  // namespace rivo::softtrigger
