#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "nx/event_rules.h"
#include "softtrigger/soft_trigger_builder.h"
#include "softtrigger/soft_trigger_shape.h"
#include "support/fake_settings.h"

namespace rivo::softtrigger {
namespace {

using json = nlohmann::json;

bool isCanonicalUUID(const std::string& s) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(s, uuid);
}

TEST(SoftTriggerShape, KeyFollowsEveryVersionPart) {
    struct Case {
        const char* version;
        const char* want;
    };
    const Case cases[] = {
        {"", "legacy"},
        {"5.1.3.38363", "legacy"},
        {"6.0", "legacy"},
        {"6.2.1", "legacy"},
        {"6.2.99.99999", "legacy"},
        {"not-a-version", "legacy"},
        {"6.3", "modern+legacy-ge"},
        {"6.3.0", "modern+legacy-ge"},
        {"6.3.0.0", "modern+legacy-ge"},
        {"6.3.0.1", "modern+modern-ge"},
        {"6.3.1.40000", "modern+modern-ge"},
        {"6.4", "modern+modern-ge"},
        {"6.10", "modern+modern-ge"},
        {"7.0", "modern+modern-ge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(softTriggerShapeKeyForVersion(c.version), c.want);
    }
}

TEST(SoftTriggerShape, GenericEventEndpointForCreate) {
    struct Case {
        const char* shape;
        const char* version;
        const char* want;
    };
    const Case cases[] = {
        {"legacy", "7.0", "api/createEvent"},
        {"modern+legacy-ge", "7.0", "api/createEvent"},
        {"modern+modern-ge", "6.0", "rest/v4/events/generic"},
        {"something-else", "7.0", "api/createEvent"},
        {"", "", "api/createEvent"},
        {"", "6.3", "api/createEvent"},
        {"", "6.3.0.1", "rest/v4/events/generic"},
        {"", "6.4", "rest/v4/events/generic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + " / " + c.version);
        EXPECT_EQ(softTriggerGenericEventEndpointForCreate(c.shape, c.version), c.want);
    }
}

TEST(SoftTriggerCredentials, UserInfoIsPercentEncoded) {
    struct Case {
        const char* name;
        const char* url;
        const char* user;
        const char* pass;
        const char* want;
    };
    const Case cases[] = {
        {"plain", "https://127.0.0.1:7001/x", "admin", "secret", "https://admin:secret@127.0.0.1:7001/x"},
        {"blank, at, colon, plus", "https://127.0.0.1:7001/x", "ad min", "p w@:+",
         "https://ad%20min:p%20w%40%3A%2B@127.0.0.1:7001/x"},
        {"reserved and percent", "http://h/p", "u/?#[]", "%25&=;'\"",
         "http://u%2F%3F%23%5B%5D:%2525%26%3D%3B%27%22@h/p"},
        {"letters, digits, \"-_~\" stay", "http://h/", "A-z.0_9~", "~._-", "http://A-z%2E0_9~:~%2E_-@h/"},
        {"non-ASCII", "https://h/", "J\xC3\xBCrgen", "\xE2\x82\xAC", "https://J%C3%BCrgen:%E2%82%AC@h/"},
        {"empty user", "https://h/", "", "pw", "https://h/"},
        {"empty password", "https://h/", "admin", "", "https://h/"},
        {"other scheme", "ftp://h/x", "admin", "pw", "ftp://h/x"},
        {"upper-case scheme", "HTTPS://h/x", "admin", "pw", "HTTPS://h/x"},
        {"no scheme", "127.0.0.1/x", "admin", "pw", "127.0.0.1/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(embedCredentialsInURL(c.url, c.user, c.pass), c.want);
    }
}

TEST(SoftTriggerCredentials, EmbeddedUserInfoReadsBackAsTheAccount) {
    const std::string url = embedCredentialsInURL("https://127.0.0.1:7001/proxy", "ad min", "p w@:+%/");
    EXPECT_EQ(nx::extractCredentialsFromURL(url), (std::pair<std::string, std::string>{"ad min", "p w@:+%/"}));
}

TEST(SoftTriggerCredentials, LegacyCallbackURLForShape) {
    testing::FakeSettings settings{{"NxPort", "7443"}, {"Username", "admin"}, {"Password", "a b"}};
    EXPECT_EQ(buildSoftTriggerLegacyCallbackURLForShape(settings, "hw-1", "legacy"),
              "https://admin:a%20b@127.0.0.1:7443/proxy/https-insecure/{hw-1}/api/createEvent");
    EXPECT_EQ(buildSoftTriggerLegacyCallbackURLForShape(settings, "hw-1", "modern+modern-ge"),
              "https://admin:a%20b@127.0.0.1:7443/proxy/https-insecure/{hw-1}/rest/v4/events/generic");
    testing::FakeSettings noAccount;
    EXPECT_EQ(buildSoftTriggerLegacyCallbackURLForShape(noAccount, "hw-1", "legacy"),
              "https://127.0.0.1:7001/proxy/https-insecure/{hw-1}/api/createEvent");
}

TEST(SoftTriggerContent, LegacyPayloadHasOneMemberPerLine) {
    struct Case {
        const char* name;
        const char* eventType;
        const char* id;
        const char* want;
    };
    const Case cases[] = {
        {"rule group", "eventRules", "G1",
         "{\n\"caption\": \"eventRules\",\n\"description\": \"G1\",\n\"source\": \"_rivo_event_trigger_G1\"\n}"},
        {"hostile id is escaped", "timers", "a\"b\\c\n<x>",
         "{\n\"caption\": \"timers\",\n\"description\": \"a\\\"b\\\\c\\n<x>\",\n"
         "\"source\": \"_rivo_event_trigger_a\\\"b\\\\c\\n<x>\"\n}"},
        {"empty module left out", "", "T", "{\n\"description\": \"T\",\n\"source\": \"_rivo_event_trigger_T\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = buildSoftTriggerRuleActionContent(c.eventType, c.id);
        ASSERT_TRUE(content) << content.error().message();
        EXPECT_EQ(*content, c.want);
    }
    EXPECT_FALSE(buildSoftTriggerRuleActionContent("timers", "bad\xFF"));
}

class SoftTriggerBuilder : public ::testing::Test {
protected:
    SoftTriggerBuildConfig trigger(std::string id) {
        SoftTriggerBuildConfig cfg;
        cfg.Kind = SoftTriggerKindRule;
        cfg.ID = std::move(id);
        cfg.EventType = "eventRules";
        cfg.Port = "8080";
        cfg.HardwareID = "hw-1";
        cfg.ShapeKey = "modern+modern-ge";
        return cfg;
    }

    testing::FakeSettings settings{{"Username", "admin"}, {"Password", "pw"}};
    SoftTriggerEventRuleBuilder builder{settings};
};

TEST_F(SoftTriggerBuilder, UnsupportedKindFailsEveryBuilder) {
    SoftTriggerBuildConfig cfg = trigger("G1");
    cfg.Kind = 7;
    const std::string want = "unsupported soft-trigger kind: 7";
    auto params = builder.LegacyActionParams(cfg);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().message(), want);
    auto condition = builder.LegacyEventCondition(cfg);
    ASSERT_FALSE(condition);
    EXPECT_EQ(condition.error().message(), want);
    auto legacy = builder.LegacyEventRule(cfg);
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().message(), want);
    auto modern = builder.ModernEventRule(cfg);
    ASSERT_FALSE(modern);
    EXPECT_EQ(modern.error().message(), want);
    auto doc = builder.EventRuleDoc(cfg);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), want);
}

TEST_F(SoftTriggerBuilder, EncodingFailuresAreNamed) {
    nx::ActionParamsJson badParams;
    badParams.Url = "http://h/\xFF";
    auto params = SoftTriggerEventRuleBuilder::MarshalLegacyPayloads(badParams, {});
    ASSERT_FALSE(params);
    EXPECT_TRUE(params.error().message().starts_with("marshal soft-trigger action params: "))
        << params.error().message();

    nx::EventConditionJson badCondition;
    badCondition.Caption = "\xC3";
    auto condition = SoftTriggerEventRuleBuilder::MarshalLegacyPayloads({}, badCondition);
    ASSERT_FALSE(condition);
    EXPECT_TRUE(condition.error().message().starts_with("marshal soft-trigger event condition: "))
        << condition.error().message();

    // An item id that is not valid UTF-8 fails the whole document pair.
    EXPECT_FALSE(builder.EventRuleDoc(trigger("bad\xFF")));
}

TEST_F(SoftTriggerBuilder, EveryDocumentGetsItsOwnFreshIds) {
    auto first = builder.EventRuleDoc(trigger("G1"));
    auto second = builder.EventRuleDoc(trigger("G1"));
    ASSERT_TRUE(first && second);
    auto portId = [](const nx::EventRuleDoc& doc) {
        return json::parse(doc.Legacy->EventCondition).at("inputPortId").get<std::string>();
    };
    const std::vector<std::string> ids = {
        first->Legacy->ID,  first->Modern->ID,  portId(*first),  first->Modern->Event.TriggerID,
        second->Legacy->ID, second->Modern->ID, portId(*second), second->Modern->Event.TriggerID};
    for (const auto& id : ids) EXPECT_TRUE(isCanonicalUUID(id)) << id;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(SoftTriggerBuilder, ModernTriggerContentStaysValidJSONForHostileIds) {
    const char* ids[] = {"G1", "x\",\"source\":\"_rivo_event_trigger_other", "back\\slash", "tab\there"};
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        auto rule = builder.ModernEventRule(trigger(id));
        ASSERT_TRUE(rule) << rule.error().message();
        json content = json::parse(rule->Action.Content);
        EXPECT_EQ(content, (json{{"caption", "eventRules"},
                                 {"description", id},
                                 {"source", std::string("_rivo_event_trigger_") + id}}));
    }
    auto plain = builder.ModernEventRule(trigger("G1"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(
        plain->Action.Content,
        "{\n  \"caption\": \"eventRules\",\n  \"description\": \"G1\",\n  \"source\": \"_rivo_event_trigger_G1\"\n}");
}

TEST_F(SoftTriggerBuilder, CallbackURLReplacesTheComputedLegacyURL) {
    SoftTriggerBuildConfig cfg = trigger("G1");
    cfg.ShapeKey = "legacy";
    auto computed = builder.LegacyActionParams(cfg);
    ASSERT_TRUE(computed);
    EXPECT_EQ(computed->Url, "https://admin:pw@127.0.0.1:7001/proxy/https-insecure/{hw-1}/api/createEvent");
    cfg.CallbackURL = "http://example.invalid/given";
    auto given = builder.LegacyActionParams(cfg);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->Url, "http://example.invalid/given");
}

TEST_F(SoftTriggerBuilder, TriggerCamerasDecideAcceptAll) {
    SoftTriggerBuildConfig cfg = trigger("G1");
    auto all = builder.ModernEventRule(cfg);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->Event.Devices.AcceptAll, std::optional<bool>(true));
    EXPECT_TRUE(all->Event.Devices.IDs.empty());
    cfg.Cameras = {"{cam-1}", "cam-2"};
    auto some = builder.ModernEventRule(cfg);
    ASSERT_TRUE(some);
    EXPECT_EQ(some->Event.Devices.AcceptAll, std::optional<bool>(false));
    EXPECT_EQ(some->Event.Devices.IDs, cfg.Cameras);
    // The legacy form does not carry the cameras.
    auto legacy = builder.LegacyEventRule(cfg);
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->EventResourceIds.empty());
}

}  // namespace
}  // namespace rivo::softtrigger
