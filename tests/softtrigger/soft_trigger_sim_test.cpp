/*
 * Runs the soft-trigger module against a simulated Nx server at several server versions and checks
 * the rule documents it posts, the callback a button press produces, and how ensure, create,
 * rename and delete treat the server's rule list. Each test builds a SoftTriggerOnServer, which
 * logs in, changes the manager's password to one full of URL delimiters, stores credentials,
 * hardware ID and receiver port in settings, clears the simulator's request log and plugs the
 * module into the client. Expected documents are templates whose @NAME@ placeholders are filled
 * per case, with rule ids masked before comparison. Tests then read the simulator's recorded
 * requests and rules and captured log lines.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nx/nx_client.h"
#include "nx/sim_client.h"
#include "rule_text.h"
#include "softtrigger/soft_trigger.h"
#include "softtrigger/soft_trigger_bind.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"
#include "support/log_secrets.h"
#include "support/temp_dir.h"

namespace rivo::softtrigger {
namespace {

using json = nlohmann::json;

// The camera the G1 trigger is created for in the documents test; the same id is written literally
// into kModernTrigger's device ids, so the two must change together.
constexpr const char* kCamera = "{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}";
// Id of the "manager" user whose password the fixture replaces through rest/v2/users.
constexpr const char* kManagerId = "{6d2e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f}";
// Blank, "@", ":" and "+" all have to survive the trip through the URL's user info.
constexpr const char* kHostilePassword = "p w@:+ x";
// Percent-encoded user info expected in the legacy trigger URL: blank becomes %20, "@" %40, ":"
// %3A and "+" %2B, so "p w@:+ x" turns into "p%20w%40%3A%2B%20x".
constexpr const char* kHostileUserInfo = "manager:p%20w%40%3A%2B%20x";
// Body the receiver should get when G1 is pressed: the handler's text template with
// {event.caption} filled by the trigger's caption "eventRules" and {event.description} by "G1".
constexpr const char* kCallbackBodyG1 = "{\n   \"module\": \"eventRules\",\n   \"name_action\": \"G1\"\n}";

// A soft-trigger module against a running simulator: the program's account is the
// administrator "manager" with a password full of URL delimiters, and the callback
// endpoint is a local receiver.
struct SoftTriggerOnServer {
    // Members are built in declaration order (nx, client, receiver, module), so settings and
    // transport exist before client and module use them.
    explicit SoftTriggerOnServer(const std::string& version) : nx(version), client(nx.settings, nx.transport) {
        // The account's password travels in the URL of legacy trigger rules: no log record may carry it.
        testing::LogSecrets::forThisRun().add(kHostilePassword);
        // Logging in first gives the BearerToken that authorizes the password PATCH below.
        nx.logIn();
        auto changed = nx.sim.call("PATCH", std::string("rest/v2/users/") + kManagerId,
                                   json{{"password", kHostilePassword}}.dump(), nx.settings.getSetting("BearerToken"));
        // A throw here fails the test before any module call runs against the wrong password.
        if (changed.status != 200) throw std::runtime_error("password change failed: " + changed.body);
        nx.settings.createSetting("Username", "manager");
        nx.settings.createSetting("Password", kHostilePassword);
        nx.settings.createSetting("HardwareID", hardwareID());
        // The receiver's port becomes the port of the handler's callback URL, filled into
        // templates as @PORT@.
        nx.settings.createSetting("Port", std::to_string(receiver.port()));
        // Login and password requests are dropped so createdBodies sees only rule creates made
        // after this point.
        nx.sim.clearRequests();
        // Plugged last, after every setting the module reads is in place.
        plugSoftTriggers(client, module, nx.settings);
    }

    // The simulator's server id in bare form; it suffixes the handler's comment and fills {@HW@}
    // in the proxy path.
    std::string hardwareID() const { return nx.sim.serverIdBare(); }

    std::vector<json> rulesWithComment(const std::string& comment) {
        // Tests read "id", "modern" and "legacy" from each returned rule, and the modern view
        // holds "enabled" for every version tested here.
        return testing::rulesWithComment(nx.sim, comment);
    }

    // Bodies of the rule creates the simulator received, oldest first.
    std::vector<std::pair<std::string, std::string>> createdBodies() {
        // Pairs keep the path so a test can check which endpoint a version wrote to.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : nx.sim.requests()) {
            std::string path = r.value("path", "");
            // Only POSTs to the legacy save endpoint or the modern rules endpoint count; reads,
            // PATCHes and deletes are ignored.
            if (r.value("method", "") == "POST" && (path == "/ec2/saveEventRule" || path == "/rest/v4/events/rules"))
                out.emplace_back(path, r.value("body", ""));
        }
        return out;
    }

    nx::SimClient nx;
    nx::httpNxClient client;
    testing::HttpReceiver receiver;
    // Initialized after nx, whose settings it reads.
    SoftTriggerModule module{nx.settings};
};

const std::string kLegacyHandlerParams =
    R"({"authType":"authBasicAndDigest","durationMs":5000,"forced":true,"fps":10,"playToClient":true,)"
    R"("recordBeforeMs":1000,"streamQuality":"highest","url":"http://:@127.0.0.1:@PORT@/api/v1/?callback",)"
    R"("text":"{\n   \"module\": \"{event.caption}\",\n   \"name_action\": \"{event.description}\"\n}",)"
    R"("httpMethod":"POST"})";
// Matches user-defined events whose resource name is the bare prefix, so one handler serves every
// item's trigger.
const std::string kLegacyHandlerCondition =
    R"({"eventTimestampUsec":"0","eventType":"userDefinedEvent","metadata":{},"reasonCode":"none",)"
    R"("resourceName":"_rivo_event_trigger_"})";
// legacyRuleText puts params and condition into @P@ and @C@; the comment ends in the hardware ID,
// which is how ensure finds this handler.
const std::string kLegacyHandler =
    R"({"actionParams":@P@,"actionType":"execHttpRequestAction","comment":"_rivo_event_trigger_@HW@",)"
    R"("eventCondition":@C@,"eventState":"Undefined","eventType":"userDefinedEvent","id":"<id>"})";

// Legacy trigger action: POST back to the server itself through its proxy to createEvent, with the
// encoded account in the user info; the posted source "_rivo_event_trigger_G1" is what the
// handler's condition picks up.
const std::string kLegacyTriggerParams =
    R"({"authType":"authBasicAndDigest","contentType":"application/json","durationMs":5000,"forced":true,"fps":10,)"
    R"("playToClient":true,"recordBeforeMs":1000,"streamQuality":"highest",)"
    R"("url":"https://@USERINFO@@127.0.0.1:@NXPORT@/proxy/https-insecure/{@HW@}/api/createEvent",)"
    R"("text":"{\n\"caption\": \"eventRules\",\n\"description\": \"G1\",\n\"source\": \"_rivo_event_trigger_G1\"\n}",)"
    R"("httpMethod":"POST"})";
// Caption is the button name and description its icon; the instigators list the user ids allowed
// to press.
const std::string kLegacyTriggerCondition =
    R"({"caption":"G1","description":"_bell_on","eventTimestampUsec":"0","eventType":"undefinedEvent",)"
    R"("inputPortId":"<portId>","metadata":{"allusers":true,"instigators":["00000000-0000-0000-0000-100000000000",)"
    R"("00000000-0000-0000-0000-100000000001"]},"reasonCode":"none"})";
// Software-trigger rule whose comment carries the item name, so rename and delete find it by that
// comment.
const std::string kLegacyTrigger =
    R"({"actionParams":@P@,"actionType":"execHttpRequestAction","comment":"_rivo_event_trigger_G1",)"
    R"("eventCondition":@C@,"eventState":"Undefined","eventType":"softwareTriggerEvent","id":"<id>",)"
    R"("schedule":"ffffffffffffffffffffffffffffffffffffffffff"})";

// Modern handler: a generic event whose source contains the prefix fires an http action to the
// receiver; credentials go in "auth", not the URL.
const std::string kModernHandler =
    R"({"id":"<id>","event":{"caption":{"checkType":"containsKeywords"},"description":{"checkType":"containsKeywords"},)"
    R"("devices":{},"state":"instant","type":"generic","omitLogging":false,)"
    R"("source":{"checkType":"containsKeywords","value":"_rivo_event_trigger_"},"users":{}},)"
    R"("action":{"intervalS":0,"type":"http","users":{},"auth":{"authType":"authBasicAndDigest"},"method":"POST",)"
    R"("url":"http://127.0.0.1:@PORT@/api/v1/?callback",)"
    R"("content":"{\n   \"module\": \"{event.caption}\",\n   \"name_action\": \"{event.description}\"\n}"},)"
    R"("enabled":true,"comment":"_rivo_event_trigger_@HW@"})";
// Modern trigger: a siteHttp action posting to the proxy path whose tail @GE@ is the generic-event
// endpoint, which differs between 6.3 and later versions.
const std::string kModernTrigger =
    R"({"id":"<id>","event":{"caption":{},"description":{},)"
    R"("devices":{"acceptAll":false,"ids":["{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}"]},"type":"softTrigger",)"
    R"("source":{},"triggerIcon":"_bell_on","triggerId":"<triggerId>","triggerName":"G1",)"
    R"("users":{"acceptAll":false,"ids":["00000000-0000-0000-0000-100000000000","00000000-0000-0000-0000-100000000001"]}},)"
    R"("action":{"intervalS":0,"type":"siteHttp","users":{},"method":"POST",)"
    R"("content":"{\n  \"caption\": \"eventRules\",\n  \"description\": \"G1\",\n  \"source\": \"_rivo_event_trigger_G1\"\n}",)"
    R"("endpoint":"/proxy/https-insecure/{@HW@}/@GE@"},"enabled":true,"comment":"_rivo_event_trigger_G1"})";

// For each version, checks where handler and trigger documents go, their exact text, and the shape
// recorded in the bind.
TEST(SoftTriggerOnServerDocuments, EachShapeSendsItsDocumentsByteForByte) {
    struct Case {
        const char* version;
        const char* shape;
        const char* path;          // where the documents go
        const char* genericEvent;  // the modern trigger's generic-event endpoint
    };
    const Case cases[] = {
        {"6.0", "legacy", "/ec2/saveEventRule", ""},
        // From 6.1 the server lists every rule in the modern form too; the legacy rules written
        // for 6.1 and 6.2 are judged in the legacy form they were written in.
        {"6.2.1", "legacy", "/ec2/saveEventRule", ""},
        {"6.3", "modern+legacy-ge", "/rest/v4/events/rules", "api/createEvent"},
        {"6.3.0.1", "modern+modern-ge", "/rest/v4/events/rules", "rest/v4/events/generic"},
        {"6.4", "modern+modern-ge", "/rest/v4/events/rules", "rest/v4/events/generic"},
    };
    // Each case gets a fresh simulator, so request logs and rules never carry over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        SoftTriggerOnServer s(c.version);
        // Handler before trigger fixes the order: bodies[0] must be the handler and bodies[1] the
        // trigger.
        ASSERT_TRUE(s.module.CreateHandler(s.client, s.hardwareID()));
        ASSERT_TRUE(s.module.Create(s.client, "G1", {kCamera}, "eventRules"));

        const std::map<std::string, std::string> vars{{"@HW@", s.hardwareID()},
                                                      {"@PORT@", std::to_string(s.receiver.port())},
                                                      {"@NXPORT@", std::to_string(s.nx.sim.port())},
                                                      {"@USERINFO@", kHostileUserInfo},
                                                      {"@GE@", c.genericEvent}};
        // Every shape other than "legacy" is compared against the modern templates.
        const bool legacy = std::string(c.shape) == "legacy";
        const std::string wantHandler =
            legacy ? testing::legacyRuleText(kLegacyHandler, kLegacyHandlerParams, kLegacyHandlerCondition, vars)
                   : testing::fill(kModernHandler, vars);
        const std::string wantTrigger =
            legacy ? testing::legacyRuleText(kLegacyTrigger, kLegacyTriggerParams, kLegacyTriggerCondition, vars)
                   : testing::fill(kModernTrigger, vars);
        auto bodies = s.createdBodies();
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0].first, c.path);
        EXPECT_EQ(bodies[1].first, c.path);
        // Ids are masked so the random ids compare equal to the "<id>" placeholders.
        EXPECT_EQ(testing::maskedRuleIds(bodies[0].second), wantHandler);
        EXPECT_EQ(testing::maskedRuleIds(bodies[1].second), wantTrigger);

        // Consistent rules of the live server seed the bind.
        SoftTriggerBind bind = getSoftTriggerBind(s.nx.settings);
        EXPECT_EQ(bind.HardwareID, s.hardwareID());
        EXPECT_EQ(bind.ShapeKey, c.shape);
    }
}

// A press must run trigger and handler rules and land the filled callback at the receiver, for
// legacy and modern shapes.
TEST(SoftTriggerOnServerPress, ButtonCallsTheProgramBack) {
    for (const char* version : {"6.2.1", "6.3", "6.4"}) {
        SCOPED_TRACE(version);
        SoftTriggerOnServer s(version);
        testing::LogCapture logs;
        s.module.EnsureHandler(s.client, s.hardwareID());
        // Created through the client's wrapper with no camera ids.
        s.client.CreateSoftTrigger("G1", {}, "eventRules");

        auto [status, action] = s.nx.sim.pressSoftTriggerByName("G1");
        ASSERT_EQ(status, 200) << action.dump();
        EXPECT_EQ(action.value("outcome", ""), "ok") << action.dump();
        // On a missing hit, the simulator's action log is printed to show where the chain stopped.
        auto hits = s.receiver.waitFor(1);
        ASSERT_EQ(hits.size(), 1u) << s.nx.sim.actions().dump();
        EXPECT_EQ(hits[0].target, "/api/v1/?callback");
        EXPECT_EQ(hits[0].body, kCallbackBodyG1);
        // Waits until the simulator has recorded two actions, one for each rule the press runs
        // through.
        s.nx.sim.waitForActions(2);

        // The account's password reaches the Nx rule only, never the log.
        EXPECT_FALSE(logs.contains("p w@")) << logs.all();
        EXPECT_FALSE(logs.contains("p%20w")) << logs.all();
    }
}

// With an empty HardwareID nothing is posted yet the calls report success; a server fault makes
// create fail and leaves no rule and no bind.
TEST(SoftTriggerOnServerCreate, NothingWithoutServerIdAndFailuresAreLogged) {
    SoftTriggerOnServer s("6.4");
    s.nx.settings.createSetting("HardwareID", "");
    testing::LogCapture logs;
    // Create and CreateHandler succeed without writing; the skip is only visible in the log.
    EXPECT_TRUE(s.module.Create(s.client, "G1", {}, "eventRules"));
    EXPECT_TRUE(s.module.Create(s.client, "", {}, "eventRules"));
    s.module.EnsureHandler(s.client, "");
    EXPECT_TRUE(s.module.CreateHandler(s.client, ""));
    EXPECT_TRUE(s.createdBodies().empty());
    EXPECT_TRUE(logs.contains("Soft Trigger create: calldata is empty, skipping")) << logs.all();

    s.nx.settings.createSetting("HardwareID", s.hardwareID());
    // Makes POSTs to the modern rules endpoint answer 500; both creates below run into it.
    s.nx.sim.injectFault("rest/v4/events/rules", 500, 2, "POST");
    auto failed = s.module.Create(s.client, "G1", {}, "eventRules");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Soft Trigger create: modern Event Rule create failed");
    // The client wrapper returns nothing; its failure is seen only as the ERROR record checked
    // next.
    s.client.CreateSoftTrigger("G1", {}, "eventRules");
    EXPECT_TRUE(
        logs.contains("level=ERROR msg=CreateSoftTrigger err=\"Soft Trigger create: modern Event Rule create "
                      "failed\""))
        << logs.all();
    // No partial rule survives the failed creates.
    EXPECT_TRUE(s.rulesWithComment("_rivo_event_trigger_G1").empty());
    // A failed create leaves the bind alone.
    EXPECT_FALSE(getSoftTriggerBind(s.nx.settings).complete());
}

// Two concurrent ensures must leave exactly one handler and one create request.
TEST(SoftTriggerOnServerEnsure, OverlappingEnsuresCreateOneHandler) {
    SoftTriggerOnServer s("6.4");
    // Slow creates widen the window in which a second ensure would find no handler yet.
    s.nx.sim.injectFault(
        {{"endpoint", "rest/v4/events/rules"}, {"method", "POST"}, {"type", "delay"}, {"delayMs", 300}, {"times", 2}});
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { s.module.EnsureHandler(s.client, s.hardwareID()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.rulesWithComment("_rivo_event_trigger_" + s.hardwareID()).size(), 1u);
    EXPECT_EQ(s.createdBodies().size(), 1u);
}

// Ensure leaves a present enabled handler untouched, re-enables a disabled one under the same id,
// and recreates a deleted one with a new id.
TEST(SoftTriggerOnServerEnsure, DisabledHandlerIsEnabledAndDeletedOneRecreated) {
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        SoftTriggerOnServer s(version);
        const std::string comment = "_rivo_event_trigger_" + s.hardwareID();
        s.module.EnsureHandler(s.client, s.hardwareID());
        auto handlers = s.rulesWithComment(comment);
        ASSERT_EQ(handlers.size(), 1u);
        const std::string firstId = handlers[0].value("id", "");

        // Present and enabled: nothing is written.
        s.nx.sim.clearRequests();
        s.module.EnsureHandler(s.client, s.hardwareID());
        EXPECT_TRUE(s.createdBodies().empty());
        EXPECT_EQ(s.rulesWithComment(comment).size(), 1u);

        // Disables the handler directly through the client, bypassing the module.
        s.client.SetRuleEnabled("", firstId, false, false);
        ASSERT_FALSE(s.rulesWithComment(comment)[0]["modern"].value("enabled", true));
        testing::LogCapture logs;
        // Ensure enables it in place and logs the fact at ERROR.
        s.module.EnsureHandler(s.client, s.hardwareID());
        handlers = s.rulesWithComment(comment);
        ASSERT_EQ(handlers.size(), 1u);
        EXPECT_EQ(handlers[0].value("id", ""), firstId);
        EXPECT_TRUE(handlers[0]["modern"].value("enabled", false));
        EXPECT_TRUE(logs.contains("level=ERROR msg=\"Rivo Soft Trigger handler is disabled, enabling it.\""))
            << logs.all();

        ASSERT_TRUE(s.client.DeleteEventRule(firstId));
        // The deleted handler is recreated, so the surviving rule must carry a new id.
        s.module.EnsureHandler(s.client, s.hardwareID());
        handlers = s.rulesWithComment(comment);
        ASSERT_EQ(handlers.size(), 1u);
        EXPECT_NE(handlers[0].value("id", ""), firstId);
        EXPECT_TRUE(handlers[0]["modern"].value("enabled", false));
    }
}

// No explicit ensure runs here; the handler must come from the refresh hook that plugSoftTriggers
// attached.
TEST(SoftTriggerOnServerEnsure, RefreshRulesHookEnsuresTheHandler) {
    SoftTriggerOnServer s("6.4");
    testing::LogCapture logs;
    EXPECT_TRUE(s.client.RefreshRules());
    EXPECT_EQ(s.rulesWithComment("_rivo_event_trigger_" + s.hardwareID()).size(), 1u);
}

// A rule list that could not be read says nothing about the handler: no second handler is
// made, whether the ensure runs on its own or after a mirror refresh, and a missing one is
// made at the next good read.
TEST(SoftTriggerOnServerEnsure, AnUnreadableListCreatesNoHandler) {
    // Garbage body, empty body and HTTP 500 on the list endpoint are each treated as an unreadable
    // list.
    const nlohmann::json faults[] = {
        {{"type", "garbage"}},
        {{"type", "empty"}},
        {{"type", "status"}, {"status", 500}},
    };
    for (const char* version : {"6.0", "6.4"}) {
        SoftTriggerOnServer s(version);
        const std::string comment = "_rivo_event_trigger_" + s.hardwareID();
        // 6.0 lists rules through the legacy endpoint, 6.4 through the modern one.
        const std::string list = std::string(version) == "6.0" ? "ec2/getEventRules" : "rest/v4/events/rules";
        testing::TempDir dir;
        // A fresh mirror database with its schema is attached so RefreshRules goes through the
        // mirror path.
        auto mirror = storage::Database::open(dir / "mirror.db");
        ASSERT_TRUE(mirror) << mirror.error().message();
        storage::createSchema(**mirror);
        s.client.setRuleMirror(std::make_shared<storage::DbHandle>(*mirror));
        // First with no handler, then with one created by an ensure on a readable list.
        for (const bool present : {false, true}) {
            if (present) s.module.EnsureHandler(s.client, s.hardwareID());
            ASSERT_EQ(s.rulesWithComment(comment).size(), present ? 1u : 0u);
            for (const auto& fault : faults) {
                SCOPED_TRACE(std::string(version) + (present ? " present " : " missing ") + fault.dump());
                nlohmann::json f = fault;
                f["endpoint"] = list;
                f["times"] = 0;
                // clearFaults at the end of each iteration removes the fault, so the next one
                // starts from a readable list.
                s.nx.sim.injectFault(f);
                s.nx.sim.clearRequests();
                testing::LogCapture logs;
                s.module.EnsureHandler(s.client, s.hardwareID());
                // The refresh must report failure instead of treating the unreadable list as
                // empty.
                EXPECT_FALSE(s.client.RefreshRules());
                // A missing handler stays missing and a present one is not duplicated.
                EXPECT_EQ(s.rulesWithComment(comment).size(), present ? 1u : 0u);
                EXPECT_TRUE(s.createdBodies().empty());
                EXPECT_TRUE(
                    logs.contains("level=ERROR msg=\"Soft Trigger handler not checked: the Nx rule list could "
                                  "not be read\" err=\"read event rules: "))
                    << logs.all();
                s.nx.sim.clearFaults();
            }
        }
    }
}

// A handler that the list holds but that cannot be read is not replaced by a second one.
TEST(SoftTriggerOnServerEnsure, AnUnreadableHandlerIsNotReplaced) {
    // Corrupts the handler rule on the server and expects ensure to skip it with a warning rather
    // than create a second one.
    SoftTriggerOnServer s("6.4");
    const std::string comment = "_rivo_event_trigger_" + s.hardwareID();
    s.module.EnsureHandler(s.client, s.hardwareID());
    auto handlers = s.rulesWithComment(comment);
    ASSERT_EQ(handlers.size(), 1u);
    const std::string id = handlers[0].value("id", "");
    // The rule id is braced; substr drops the first and last characters, so "{abc}" becomes "abc".
    // triggerIcon is set to a number where the trigger documents carry a string.
    auto patched = s.nx.sim.call("PATCH", "rest/v4/events/rules/" + id.substr(1, id.size() - 2),
                                 R"({"event": {"triggerIcon": 7}})", s.nx.settings.getSetting("BearerToken"));
    ASSERT_EQ(patched.status, 200) << patched.body;
    s.nx.sim.clearRequests();
    testing::LogCapture logs;
    // The skipped count in the warning is the one corrupted rule.
    s.module.EnsureHandler(s.client, s.hardwareID());
    EXPECT_EQ(s.rulesWithComment(comment).size(), 1u);
    EXPECT_TRUE(s.createdBodies().empty());
    EXPECT_TRUE(
        logs.contains("level=WARN msg=\"Soft Trigger handler not created: some Nx event rules could not be "
                      "read\" skipped=1"))
        << logs.all();
}

// Renaming G1 to G9 updates its rule in place, leaves G2 unchanged, and a press of G9 still
// reaches the receiver.
TEST(SoftTriggerOnServerRename, RenameKeepsIdsAndTheButtonStillWorks) {
    for (const char* version : {"6.2.1", "6.4"}) {
        SCOPED_TRACE(version);
        SoftTriggerOnServer s(version);
        s.module.EnsureHandler(s.client, s.hardwareID());
        ASSERT_TRUE(s.module.Create(s.client, "G1", {}, "eventRules"));
        ASSERT_TRUE(s.module.Create(s.client, "G2", {}, "eventRules"));
        auto before = s.rulesWithComment("_rivo_event_trigger_G1");
        ASSERT_EQ(before.size(), 1u);
        // Snapshot of G2's whole rule, compared after the rename to prove it was not touched.
        const json other = s.rulesWithComment("_rivo_event_trigger_G2").at(0);

        testing::LogCapture logs;
        s.client.UpdateSoftTriggerRules("G1", "G9", "eventRules");
        EXPECT_TRUE(s.rulesWithComment("_rivo_event_trigger_G1").empty());
        auto after = s.rulesWithComment("_rivo_event_trigger_G9");
        ASSERT_EQ(after.size(), 1u);
        // Same id before and after: the rule is updated, not deleted and recreated.
        EXPECT_EQ(after[0].value("id", ""), before[0].value("id", ""));
        EXPECT_EQ(s.rulesWithComment("_rivo_event_trigger_G2").at(0), other);
        EXPECT_TRUE(
            logs.contains("msg=\"Completed update of profile notification rules\" oldId=G1 newId=G9 "
                          "totalUpdated=1"))
            << logs.all();

        const json& modern = after[0]["modern"];
        EXPECT_EQ(modern["event"].value("triggerName", ""), "G9");
        // 6.4 stores compact JSON content and keeps the proxy endpoint; the legacy branch checks
        // the text, keeps the URL and icon, and renames the caption.
        if (std::string(version) == "6.4") {
            EXPECT_EQ(modern["action"].value("content", ""),
                      R"({"caption":"eventRules","description":"G9","source":"_rivo_event_trigger_G9"})");
            EXPECT_EQ(modern["action"].value("endpoint", ""), before[0]["modern"]["action"].value("endpoint", ""));
        } else {
            json params = json::parse(after[0]["legacy"].value("actionParams", ""));
            json oldParams = json::parse(before[0]["legacy"].value("actionParams", ""));
            EXPECT_EQ(
                params.value("text", ""),
                "{\n\"caption\": \"eventRules\",\n\"description\": \"G9\",\n\"source\": \"_rivo_event_trigger_G9\"\n}");
            EXPECT_EQ(params.value("url", ""), oldParams.value("url", ""));
            json condition = json::parse(after[0]["legacy"].value("eventCondition", ""));
            EXPECT_EQ(condition.value("caption", ""), "G9");
            EXPECT_EQ(condition.value("description", ""), "_bell_on");
        }

        auto [status, action] = s.nx.sim.pressSoftTriggerByName("G9");
        ASSERT_EQ(status, 200) << action.dump();
        auto hits = s.receiver.waitFor(1);
        ASSERT_EQ(hits.size(), 1u) << s.nx.sim.actions().dump();
        // The callback's name_action shows the handler now receives the new description.
        EXPECT_EQ(hits[0].body, "{\n   \"module\": \"eventRules\",\n   \"name_action\": \"G9\"\n}");
        s.nx.sim.waitForActions(2);

        testing::LogCapture none;
        // Renaming an item with no rules writes nothing and logs that none were found.
        s.client.UpdateSoftTriggerRules("missing", "other", "timers");
        EXPECT_TRUE(none.contains("msg=\"No profile notification rules found to update\" oldId=missing newId=other"))
            << none.all();
        EXPECT_FALSE(none.contains("p w@")) << none.all();
        EXPECT_FALSE(logs.contains("p%20w")) << logs.all();
    }
}

// Deleting T1 removes both rules commented with its name, leaving T10's rule and the handler.
TEST(SoftTriggerOnServerDelete, DeleteRemovesEveryRuleOfTheItemOnly) {
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        SoftTriggerOnServer s(version);
        s.module.EnsureHandler(s.client, s.hardwareID());
        // Creating twice leaves two rules with the same comment; delete removes both.
        ASSERT_TRUE(s.module.Create(s.client, "T1", {}, "timers"));
        ASSERT_TRUE(s.module.Create(s.client, "T1", {}, "timers"));
        // T10 shares the prefix of T1's comment; its survival shows delete matches the comment
        // exactly.
        ASSERT_TRUE(s.module.Create(s.client, "T10", {}, "timers"));
        ASSERT_EQ(s.rulesWithComment("_rivo_event_trigger_T1").size(), 2u);

        testing::LogCapture logs;
        s.client.DeleteSoftTriggerRules("T1");
        EXPECT_TRUE(s.rulesWithComment("_rivo_event_trigger_T1").empty());
        EXPECT_EQ(s.rulesWithComment("_rivo_event_trigger_T10").size(), 1u);
        // The handler is not one of the item's rules and must survive.
        EXPECT_EQ(s.rulesWithComment("_rivo_event_trigger_" + s.hardwareID()).size(), 1u);
        EXPECT_TRUE(logs.contains("msg=\"Completed deletion of SoftTrigger rules\" profileId=T1 totalDeleted=2"))
            << logs.all();

        testing::LogCapture again;
        // A second delete must leave the server's rules unchanged and only log that none were
        // found.
        const auto rulesBefore = s.nx.sim.rules();
        s.client.DeleteSoftTriggerRules("T1");
        EXPECT_EQ(s.nx.sim.rules(), rulesBefore);
        EXPECT_TRUE(again.contains("msg=\"No SoftTrigger rules found to delete\" profileId=T1")) << again.all();
    }
}

}  // namespace
}  // namespace rivo::softtrigger
