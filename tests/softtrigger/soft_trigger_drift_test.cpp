#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "softtrigger/soft_trigger_bind.h"
#include "softtrigger/soft_trigger_classify.h"
#include "softtrigger/soft_trigger_drift.h"
#include "support/fake_settings.h"

namespace rivo::softtrigger {
namespace {

constexpr const char* kModern = "modern+modern-ge";
constexpr const char* kLegacy = "legacy";

SoftTriggerScanRule rule(std::string comment, std::string target, std::string eventType, std::string actionType) {
    return {"{id-" + comment + "}", std::move(comment), std::move(target), std::move(eventType), std::move(actionType)};
}

SoftTriggerScanRule modernHandler(const std::string& hw) {
    return rule("_rivo_event_trigger_" + hw, "http://127.0.0.1:8080/api/v1/?callback", "generic", "http");
}
SoftTriggerScanRule modernTrigger(const std::string& item, const std::string& target) {
    return rule("_rivo_event_trigger_" + item, target, "softTrigger", "siteHttp");
}
SoftTriggerScanRule legacyHandler(const std::string& hw) {
    return rule("_rivo_event_trigger_" + hw, "http://:@127.0.0.1:8080/api/v1/?callback", "userDefinedEvent",
                "execHttpRequestAction");
}
SoftTriggerScanRule legacyTrigger(const std::string& item, const std::string& target) {
    return rule("_rivo_event_trigger_" + item, target, "softwareTriggerEvent", "execHttpRequestAction");
}

TEST(SoftTriggerClassify, CollectKeepsMarkerRulesInOrder) {
    std::vector<nx::UnifiedEventRule> rules(4);
    rules[0].ID = "a";
    rules[0].Comment = "_rivo_event_trigger_G1";
    rules[0].ActionURL = "/proxy/x";
    rules[0].ActionEndpoint = "/proxy/x";
    rules[1].ID = "b";
    rules[1].Comment = "_rivo_generic_event_T1";
    rules[2].ID = "c";
    rules[2].Comment = "my _rivo_event_trigger_ rule";
    rules[3].ID = "d";
    rules[3].Comment = "_rivo_event_trigger_hw";
    rules[3].ActionURL = "http://:@127.0.0.1:8080/api/v1/?callback";
    rules[3].EventType = "userDefinedEvent";
    rules[3].ActionType = "execHttpRequestAction";
    auto scan = collectSoftTriggerScanRules(rules);
    ASSERT_EQ(scan.size(), 2u);
    EXPECT_EQ(scan[0].ID, "a");
    EXPECT_EQ(scan[0].ActionTarget, "/proxy/x");
    EXPECT_EQ(scan[1].ID, "d");
    EXPECT_EQ(scan[1].ActionTarget, "http://:@127.0.0.1:8080/api/v1/?callback");
    EXPECT_EQ(scan[1].EventType, "userDefinedEvent");
    EXPECT_EQ(scan[1].ActionType, "execHttpRequestAction");
}

TEST(SoftTriggerClassify, EmbeddingIsExact) {
    struct Case {
        const char* name;
        SoftTriggerScanRule rule;
        const char* hw;
        bool want;
    };
    const Case cases[] = {
        {"empty id never embeds", modernTrigger("G1", "/proxy/https-insecure/{}/x"), "", false},
        {"handler comment", modernHandler("hw-B"), "hw-B", true},
        {"braced target", modernTrigger("G1", "/proxy/https-insecure/{hw-B}/api/createEvent"), "hw-B", true},
        {"encoded braces in any case", modernTrigger("G1", "/proxy/https-insecure/%7bhw-B%7D/x"), "{hw-B}", true},
        {"bare target", legacyTrigger("G1", "https://u:p@127.0.0.1:7001/proxy/https-insecure/hw-B/x"), "hw-B", true},
        {"letter case differs", modernTrigger("G1", "/proxy/https-insecure/{HW-B}/x"), "hw-B", false},
        {"other server", modernTrigger("G1", "/proxy/https-insecure/{hw-A}/x"), "hw-B", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(softTriggerEmbedsHardwareID(c.rule, c.hw), c.want);
    }
    EXPECT_EQ(softTriggerNormalizeActionTargetForHWMatch("%7B%7b%7D%7d%7C%7"), "{{}}%7C%7");
}

TEST(SoftTriggerClassify, DocumentTypesFitTheirShape) {
    struct Case {
        const char* eventType;
        const char* actionType;
        bool legacyFits;
        bool modernFits;
    };
    const Case cases[] = {
        {"generic", "http", false, true},         {"userDefinedEvent", "execHttpRequestAction", true, false},
        {"softTrigger", "siteHttp", false, true}, {"softwareTriggerEvent", "execHttpRequestAction", true, false},
        {"softTrigger", "http", true, true},      {"cameraMotionEvent", "showPopupAction", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.eventType) + "/" + c.actionType);
        auto r = rule("_rivo_event_trigger_x", "", c.eventType, c.actionType);
        EXPECT_EQ(softTriggerRuleMatchesLiveDocument(kLegacy, r), c.legacyFits);
        EXPECT_EQ(softTriggerRuleMatchesLiveDocument(kModern, r), c.modernFits);
        EXPECT_EQ(softTriggerRuleMatchesLiveDocument("modern+legacy-ge", r), c.modernFits);
    }
}

TEST(SoftTriggerClassify, LiveRequirements) {
    struct Case {
        const char* name;
        const char* shape;
        SoftTriggerScanRule rule;
        bool want;
    };
    const Case cases[] = {
        {"live handler: documents only", kModern, modernHandler("B"), true},
        {"live handler in the wrong form", kModern, legacyHandler("B"), false},
        {"modern trigger fits", kModern, modernTrigger("G1", "/proxy/https-insecure/{B}/rest/v4/events/generic"), true},
        {"old generic-event endpoint", kModern, modernTrigger("G1", "/proxy/https-insecure/{B}/api/createEvent"),
         false},
        {"other server", kModern, modernTrigger("G1", "/proxy/https-insecure/{A}/rest/v4/events/generic"), false},
        {"same shape key 6.3", "modern+legacy-ge", modernTrigger("G1", "/proxy/https-insecure/{B}/api/createEvent"),
         true},
        {"legacy trigger with absolute URL", kLegacy,
         legacyTrigger("G1", "https://u:p@127.0.0.1:7001/proxy/https-insecure/{B}/api/createEvent"), true},
        {"legacy trigger with a relative URL", kLegacy,
         legacyTrigger("G1", "/proxy/https-insecure/{B}/api/createEvent"), false},
        {"modern trigger under the legacy shape", kLegacy,
         modernTrigger("G1", "/proxy/https-insecure/{B}/api/createEvent"), false},
        {"another server's handler", kModern, modernHandler("A"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(softTriggerRuleMatchesLiveRequirements("B", c.shape, c.rule), c.want);
    }
}

TEST(SoftTriggerDrift, Evaluation) {
    const auto okTrigger = modernTrigger("G1", "/proxy/https-insecure/{B}/rest/v4/events/generic");
    const auto staleTrigger = modernTrigger("G2", "/proxy/https-insecure/%7BB%7D/api/createEvent");
    const auto foreignTrigger = modernTrigger("G3", "/proxy/https-insecure/{Z}/api/createEvent");
    using R = SoftTriggerDriftResult;
    struct Case {
        const char* name;
        SoftTriggerBind bind;
        std::vector<SoftTriggerScanRule> rules;
        R want;
    };
    const R none{};
    const R seed{.ShouldSeedBind = true};
    const R full{.NeedsMigrate = true, .HardwareIDDrift = true, .ShapeDrift = true};
    const Case cases[] = {
        {"no bind, no rules", {}, {}, none},
        {"half a bind counts as none", {"B", ""}, {}, none},
        {"no bind, rules fit, handler present", {}, {modernHandler("B"), okTrigger}, seed},
        {"no bind, handler missing", {}, {okTrigger}, full},
        {"no bind, a rule does not fit", {}, {modernHandler("B"), okTrigger, staleTrigger}, full},
        {"no bind, a foreign rule", {"", kModern}, {modernHandler("B"), foreignTrigger}, full},
        {"bound to live, rules fit", {"B", kModern}, {modernHandler("B"), okTrigger}, none},
        {"bound to live, foreign rule ignored", {"B", kModern}, {modernHandler("B"), foreignTrigger}, none},
        {"bound to live, own rule fails", {"B", kModern}, {modernHandler("B"), staleTrigger}, R{.NeedsMigrate = true}},
        {"bound to another server", {"A", kModern}, {}, R{.NeedsMigrate = true, .HardwareIDDrift = true}},
        {"bound to another shape", {"B", kLegacy}, {}, R{.NeedsMigrate = true, .ShapeDrift = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        R got = evaluateSoftTriggerDrift(c.bind, "B", kModern, c.rules);
        EXPECT_EQ(got, c.want) << "needsMigrate=" << got.NeedsMigrate << " hw=" << got.HardwareIDDrift
                               << " shape=" << got.ShapeDrift << " seed=" << got.ShouldSeedBind;
    }
}

TEST(SoftTriggerBindSettings, SeedWritesBothOrNothing) {
    testing::FakeSettings settings;
    seedSoftTriggerBind(settings, "B", "");
    seedSoftTriggerBind(settings, "", kModern);
    EXPECT_TRUE(settings.writes("SoftTriggerBoundHardwareID").empty());
    EXPECT_TRUE(settings.writes("SoftTriggerBoundShapeKey").empty());
    seedSoftTriggerBind(settings, "B", kModern);
    SoftTriggerBind bind = getSoftTriggerBind(settings);
    EXPECT_EQ(bind.HardwareID, "B");
    EXPECT_EQ(bind.ShapeKey, kModern);
    EXPECT_TRUE(bind.complete());
}

TEST(SoftTriggerBindSettings, DetectSeedsOnlyConsistentRules) {
    testing::FakeSettings settings;
    const std::vector<SoftTriggerScanRule> stale = {modernHandler("B"),
                                                    modernTrigger("G1", "/proxy/https-insecure/{A}/x")};
    SoftTriggerDriftResult drift = detectAndMaybeSeedSoftTriggerBind(settings, "B", kModern, stale);
    EXPECT_TRUE(drift.NeedsMigrate);
    EXPECT_TRUE(settings.writes("SoftTriggerBoundHardwareID").empty());

    drift = detectAndMaybeSeedSoftTriggerBind(settings, "B", kModern, {modernHandler("B")});
    EXPECT_EQ(drift, SoftTriggerDriftResult{});
    EXPECT_EQ(settings.writes("SoftTriggerBoundHardwareID"), std::vector<std::string>{"B"});
    EXPECT_EQ(settings.writes("SoftTriggerBoundShapeKey"), std::vector<std::string>{kModern});

    // A complete bind is left alone: the live server now differs, which is drift, not a seed.
    drift = detectAndMaybeSeedSoftTriggerBind(settings, "C", kModern, {modernHandler("C")});
    EXPECT_TRUE(drift.NeedsMigrate);
    EXPECT_TRUE(drift.HardwareIDDrift);
    EXPECT_EQ(settings.writes("SoftTriggerBoundHardwareID"), std::vector<std::string>{"B"});
}

}  // namespace
}  // namespace rivo::softtrigger
