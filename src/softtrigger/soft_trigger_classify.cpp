/*
 * Reduces the Nx event rules whose comment starts with the soft-trigger marker to scan records,
 * then judges each one against the bound server id, the live server id and the live shape.
 * collectSoftTriggerScanRules produces the input for every other function here.
 * softTriggerEmbedsHardwareID decides whether a rule belongs to a server, using the comment or a
 * brace-normalized search of the action target. softTriggerRuleMatchesLiveRequirements adds the
 * endpoint, absolute-URL and document-type checks. classifySoftTrigger combines these into "ok",
 * "rewrite" or "foreign-or-other", and the pre-scan report counts those classes over all rules,
 * with no shared state.
 */
#include "softtrigger/soft_trigger_classify.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "softtrigger/soft_trigger_builder.h"
#include "softtrigger/soft_trigger_shape.h"

namespace rivo::softtrigger {
namespace {

using TypePair = std::pair<std::string_view, std::string_view>;

// The (event type, action type) pairs of the four soft-trigger documents: the handler and the
// trigger, each in its modern and its legacy form.
constexpr TypePair kModernHandler{"generic", "http"};
constexpr TypePair kModernTrigger{"softTrigger", "siteHttp"};
constexpr TypePair kLegacyHandler{"userDefinedEvent", "execHttpRequestAction"};
constexpr TypePair kLegacyTrigger{"softwareTriggerEvent", "execHttpRequestAction"};

}  // namespace

std::vector<SoftTriggerScanRule> collectSoftTriggerScanRules(const std::vector<nx::UnifiedEventRule>& rules) {
    std::vector<SoftTriggerScanRule> out;
    for (const auto& rule : rules) {
        if (!rule.Comment.starts_with(kSoftTriggerMarker)) continue;
        // A modern siteHttp action keeps its target in the endpoint, so the endpoint wins and the
        // URL is used only when no endpoint is set.
        out.push_back({rule.ID, rule.Comment, rule.ActionEndpoint.empty() ? rule.ActionURL : rule.ActionEndpoint,
                       rule.EventType, rule.ActionType});
    }
    return out;
}

std::string softTriggerNormalizeActionTargetForHWMatch(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        // The bound check requires the character at i+2 to exist, so a truncated "%7" at the end
        // is copied as is. For example, "%7Babc%7d" becomes "{abc}".
        if (target[i] == '%' && i + 2 < target.size() && target[i + 1] == '7') {
            char c = target[i + 2];
            if (c == 'B' || c == 'b' || c == 'D' || c == 'd') {
                out += (c == 'B' || c == 'b') ? '{' : '}';
                i += 2;
                continue;
            }
        }
        out += target[i];
    }
    return out;
}

bool softTriggerEmbedsHardwareID(const SoftTriggerScanRule& rule, std::string_view hw) {
    if (hw.empty()) return false;
    // A handler's comment is the marker plus the server id, so it matches without its target being
    // searched. Any other rule matches when hw appears anywhere in its brace-normalized target.
    if (rule.Comment == softTriggerRuleComment(hw)) return true;
    return softTriggerNormalizeActionTargetForHWMatch(rule.ActionTarget).find(hw) != std::string::npos;
}

bool softTriggerRuleMatchesLiveDocument(std::string_view liveShape, const SoftTriggerScanRule& rule) {
    TypePair types{rule.EventType, rule.ActionType};
    bool legacyShape = liveShape == kShapeLegacy;
    // A pair from one shape fits only that shape: modern pairs fit any shape except legacy, and
    // legacy pairs fit only legacy.
    if (types == kModernHandler || types == kModernTrigger) return !legacyShape;
    if (types == kLegacyHandler || types == kLegacyTrigger) return legacyShape;
    return true;
}

bool softTriggerRuleMatchesLiveRequirements(std::string_view live, std::string_view liveShape,
                                            const SoftTriggerScanRule& rule) {
    // The live handler skips the target checks. Every other rule must name the live shape's
    // endpoint, contain the live id, and, for a legacy HTTP action, hold an absolute URL with
    // "://".
    if (rule.Comment != softTriggerRuleComment(live)) {
        if (rule.ActionTarget.find(softTriggerGenericEventEndpointForCreate(liveShape)) == std::string::npos)
            return false;
        if (!softTriggerEmbedsHardwareID(rule, live)) return false;
        if (liveShape == kShapeLegacy && rule.ActionType == "execHttpRequestAction" &&
            rule.ActionTarget.find("://") == std::string::npos)
            return false;
    }
    return softTriggerRuleMatchesLiveDocument(liveShape, rule);
}

bool softTriggersMatchLive(const std::vector<SoftTriggerScanRule>& rules, std::string_view live,
                           std::string_view liveShape) {
    const std::string handler = softTriggerRuleComment(live);
    bool handlerFound = false;
    for (const auto& rule : rules) {
        // The first failing rule ends the check. An empty list never sets handlerFound, so it
        // returns false.
        if (!softTriggerRuleMatchesLiveRequirements(live, liveShape, rule)) return false;
        handlerFound = handlerFound || rule.Comment == handler;
    }
    return handlerFound;
}

bool softTriggerHostOwnedFailLiveRequirements(const std::vector<SoftTriggerScanRule>& rules, std::string_view live,
                                              std::string_view liveShape) {
    // Rules not made for `live` are ignored, so foreign rules never count as failures.
    return std::any_of(rules.begin(), rules.end(), [&](const SoftTriggerScanRule& rule) {
        return softTriggerEmbedsHardwareID(rule, live) &&
               !softTriggerRuleMatchesLiveRequirements(live, liveShape, rule);
    });
}

std::vector<SoftTriggerPreScanItem> SoftTriggerPreScanReport::RewriteItems() const {
    std::vector<SoftTriggerPreScanItem> out;
    std::copy_if(Items.begin(), Items.end(), std::back_inserter(out),
                 [](const SoftTriggerPreScanItem& item) { return item.Class == SoftTriggerClassRewrite; });
    return out;
}

SoftTriggerClass classifySoftTrigger(std::string_view bound, std::string_view live, std::string_view liveShape,
                                     const SoftTriggerScanRule& rule) {
    // An empty bound makes ofBound false, because softTriggerEmbedsHardwareID rejects an empty id.
    const bool ofBound = softTriggerEmbedsHardwareID(rule, bound);
    if (!bound.empty() && bound == live) {
        if (!ofBound) return SoftTriggerClass(SoftTriggerClassForeign);
        return SoftTriggerClass(softTriggerRuleMatchesLiveRequirements(live, liveShape, rule)
                                    ? SoftTriggerClassOK
                                    : SoftTriggerClassRewrite);
    }
    // With bound "A" and live "B": a rule of A is "rewrite" even if it also mentions B, and a rule
    // of B alone is "ok" without any requirement check.
    if (ofBound) return SoftTriggerClass(SoftTriggerClassRewrite);
    if (softTriggerEmbedsHardwareID(rule, live)) return SoftTriggerClass(SoftTriggerClassOK);
    return SoftTriggerClass(SoftTriggerClassForeign);
}

SoftTriggerPreScanReport classifySoftTriggersForPreScan(const std::vector<SoftTriggerScanRule>& rules,
                                                        std::string_view bound, std::string_view live,
                                                        std::string_view liveShape) {
    SoftTriggerPreScanReport report;
    for (const auto& rule : rules) {
        SoftTriggerClass cls = classifySoftTrigger(bound, live, liveShape, rule);
        if (cls == SoftTriggerClassOK) {
            ++report.OKCount;
        } else if (cls == SoftTriggerClassRewrite) {
            ++report.RewriteCount;
        } else {
            ++report.ForeignCount;
        }
        // cls is moved only after the count comparisons above have read it.
        report.Items.push_back({rule, std::move(cls)});
    }
    return report;
}

}  // namespace rivo::softtrigger
