/*
 * Runs the soft-trigger module against a live server simulator and checks its migration end to
 * end. The migration is checked after the server's id changes, after its version changes, after
 * injected write faults, and when the rule list cannot be read. MigrateWorld builds the simulator
 * client, an HTTP client sharing its settings and transport, a callback receiver and the module.
 * Each test creates rules, changes the server under them and runs Migrate. It then checks the bind
 * in settings, the rules the simulator holds, that each button press reaches the receiver exactly
 * once, and that a repeat migration writes nothing.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nx/nx_client.h"
#include "nx/server_hwid.h"
#include "nx/sim_client.h"
#include "rule_text.h"
#include "softtrigger/soft_trigger.h"
#include "softtrigger/soft_trigger_bind.h"
#include "softtrigger/soft_trigger_shape.h"
#include "support/http_receiver.h"
#include "support/log_capture.h"

namespace rivo::softtrigger {
namespace {

using json = nlohmann::json;

// The id the simulator is moved to. After a refresh it is the HardwareID setting, and rewritten
// endpoints must carry it in braces.
constexpr const char* kNewServerId = "7e1d2c3b-4a59-4687-9a1b-2c3d4e5f6a7b";
// The exact banner text expected while the bind differs from the live server's id or shape. An
// empty warning means no drift.
constexpr const char* kWarning =
    "Soft Triggers need Soft Trigger migrate: Soft Trigger-bound Hardware ID or Soft Trigger API-shape has drifted "
    "from the live local server.";

// The soft-trigger module of a program whose callback endpoint is a local receiver, beside a
// running simulator whose id and version change under it.
struct MigrateWorld {
    // Members are built in declaration order (nx, client, receiver, module), so the client can
    // take nx's settings and transport, and the receiver has its port before the body runs.
    explicit MigrateWorld(const std::string& version) : nx(version), client(nx.settings, nx.transport) {
        nx.logIn();
        // Points the program's callback port at the local receiver, so handler rules call back
        // into this process.
        nx.settings.createSetting("Port", std::to_string(receiver.port()));
        // Reads the server's id and version into settings before the module is plugged in, so
        // HardwareID already holds the simulator's id.
        refresh();
        plugSoftTriggers(client, module, nx.settings);
    }

    // The program reads the server's id and version again, as its periodic refresh does.
    void refresh() { nx::refreshServerIdentity(client, nx.settings); }
    // Changes the server id through the simulator's control call, throws with the reply body on
    // any status but 200, then refreshes so HardwareID follows.
    void moveToServer(const std::string& id) {
        auto [status, body] = nx.sim.control("POST", "serverId", json{{"serverId", id}});
        if (status != 200) throw std::runtime_error("serverId change failed: " + body.dump());
        refresh();
    }
    // Changes the simulator's version and refreshes, so a shape change becomes visible to the
    // module while HardwareID stays the same.
    void upgradeTo(const std::string& version) {
        nx.sim.setVersion(version);
        refresh();
    }
    // The id last read by refresh, not the simulator's current one; it lags until refresh runs.
    std::string hw() { return nx.settings.getSetting("HardwareID"); }

    // The handler and the triggers of a rule group and a timer.
    void createRules() {
        // The handler comes first, under the current id, then three triggers: G1 and G2 in the
        // "eventRules" module and T1 in "timers". That makes four rules, the count later expected
        // to need rewriting after an id move.
        module.EnsureHandler(client, hw());
        if (!module.Create(client, "G1", {}, "eventRules")) throw std::runtime_error("create G1 failed");
        if (!module.Create(client, "G2", {}, "eventRules")) throw std::runtime_error("create G2 failed");
        if (!module.Create(client, "T1", {}, "timers")) throw std::runtime_error("create T1 failed");
    }

    // Item may be a trigger name or a hardware id. A handler's comment carries the id, so
    // rulesOf(hw()) finds the handler.
    std::vector<json> rulesOf(const std::string& item) {
        return testing::rulesWithComment(nx.sim, "_rivo_event_trigger_" + item);
    }

    // Rule writes the simulator received since the log was last cleared.
    std::vector<std::string> ruleWrites() {
        // Collects non-GET requests whose path touches modern rules, legacy rule saves or
        // JSON-RPC, formatted like "PATCH rest/v4/events/rules/{id}". An empty result means the
        // migration wrote no rule.
        std::vector<std::string> out;
        for (const auto& r : nx.sim.requests()) {
            const std::string method = r.value("method", ""), path = r.value("path", "");
            if (method == "GET") continue;
            if (path.find("events/rules") != std::string::npos || path.find("EventRule") != std::string::npos ||
                path.find("jsonrpc") != std::string::npos)
                out.push_back(method + " " + path);
        }
        return out;
    }

    nx::SimClient nx;
    nx::httpNxClient client;
    testing::HttpReceiver receiver;
    SoftTriggerModule module{nx.settings};
};

// The exact callback body, with newlines and three-space indent, compared byte for byte. For
// example, ("timers", "T1") gives a body naming module "timers" and name_action "T1".
std::string callbackBody(const std::string& module, const std::string& name) {
    return "{\n   \"module\": \"" + module + "\",\n   \"name_action\": \"" + name + "\"\n}";
}

// Presses the button of `name`; the program must be called back exactly once with the item.
void expectPressCallsBack(MigrateWorld& w, const std::string& name, const std::string& module) {
    // Labels the failures below with the pressed name, since three presses run in each check.
    SCOPED_TRACE("press " + name);
    // Counts from before the press, so the new hit is at index `before` however many earlier
    // presses there were.
    const std::size_t before = w.receiver.count();
    const std::size_t actions = w.nx.sim.actions().size();
    auto [status, action] = w.nx.sim.pressSoftTriggerByName(name);
    ASSERT_EQ(status, 200) << action.dump();
    ASSERT_EQ(action.value("outcome", ""), "ok") << action.dump();
    auto hits = w.receiver.waitFor(before + 1);
    ASSERT_GT(hits.size(), before) << w.nx.sim.actions().dump();
    EXPECT_EQ(hits[before].target, "/api/v1/?callback");
    EXPECT_EQ(hits[before].body, callbackBody(module, name));
    // Waits for two more simulator actions before the final count, so a late second callback, such
    // as one from a duplicated handler, would be counted and fail the check.
    w.nx.sim.waitForActions(actions + 2);
    EXPECT_EQ(w.receiver.count(), before + 1) << "one callback per press";
}

// Exactly one rule per comment: the handler of the current id plus G1, G2 and T1. This catches
// both leftovers and duplicates from create-then-delete.
void expectOneRuleEach(MigrateWorld& w) {
    EXPECT_EQ(w.rulesOf(w.hw()).size(), 1u) << "one handler";
    for (const char* item : {"G1", "G2", "T1"}) EXPECT_EQ(w.rulesOf(item).size(), 1u) << item;
}

void expectButtonsWork(MigrateWorld& w) {
    expectPressCallsBack(w, "G1", "eventRules");
    expectPressCallsBack(w, "G2", "eventRules");
    expectPressCallsBack(w, "T1", "timers");
}

// A second migration right after a full one finds nothing to do and writes nothing.
void expectSecondMigrateWritesNothing(MigrateWorld& w) {
    // Clearing the log first lets ruleWrites see only this second migration's requests.
    w.nx.sim.clearRequests();
    SoftTriggerMigrateResult again = w.module.Migrate(w.client, w.hw());
    EXPECT_EQ(again.Outcome, "success");
    EXPECT_TRUE(again.Items.empty());
    EXPECT_TRUE(w.ruleWrites().empty()) << w.nx.sim.requests().dump();
}

TEST(SoftTriggerMigrateOnServer, NewServerIdIsMigratedAndTheButtonsCallBack) {
    struct Case {
        const char* version;
        // The handler of the new id exists before the migration (a rule group page was opened).
        bool handlerEnsuredFirst;
    };
    // Versions span both shapes, including 6.3's mixed one. The "true" cases give the new id a
    // handler before migrating.
    const Case cases[] = {{"6.0", false}, {"6.2.1", false}, {"6.2.1", true},
                          {"6.3", false}, {"6.4", false},   {"6.4", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.handlerEnsuredFirst ? " handler ensured first" : ""));
        MigrateWorld w(c.version);
        // The shape key the bind must hold after migration.
        const std::string shape = softTriggerShapeKeyForVersion(c.version);
        const std::string oldHW = w.hw();
        w.createRules();
        // Before any move, creating rules has bound the module to the first id and nothing is
        // flagged.
        ASSERT_EQ(getSoftTriggerBind(w.nx.settings).HardwareID, oldHW);
        EXPECT_EQ(w.module.statusWarning(w.client, oldHW, true), "");

        w.moveToServer(kNewServerId);
        ASSERT_EQ(w.hw(), kNewServerId);
        // A second handler now exists alongside the old one. The old one must then be deleted as a
        // duplicate rather than rewritten, as checked on Items[0] below.
        if (c.handlerEnsuredFirst) w.module.EnsureHandler(w.client, w.hw());
        // Without a connection only the bind is compared with the live values.
        EXPECT_EQ(w.module.StatusAdvice(w.client, w.hw(), false).Warning, kWarning);
        // Four rules need rewriting (the old handler plus three triggers). The new handler counts
        // as OK when it was ensured first.
        const SoftTriggerStatusAdvice advice = w.module.StatusAdvice(w.client, w.hw(), true);
        EXPECT_EQ(advice.Warning, kWarning);
        EXPECT_EQ(advice.RewriteCount, 4);
        EXPECT_EQ(advice.OKCount, c.handlerEnsuredFirst ? 1 : 0);
        EXPECT_EQ(advice.ForeignCount, 0);

        testing::LogCapture logs;
        SoftTriggerMigrateResult result = w.module.Migrate(w.client, w.hw());
        EXPECT_EQ(result.Outcome, "success");
        EXPECT_TRUE(result.BindAdvanced);
        ASSERT_EQ(result.Items.size(), 4u);
        // Item 0 is always the old handler, whose comment carries the old id, whichever path
        // handled it.
        EXPECT_EQ(result.Items[0].Comment, "_rivo_event_trigger_" + oldHW);
        EXPECT_EQ(result.Items[0].Path, c.handlerEnsuredFirst ? "delete-duplicate" : "same-id");
        for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(result.Items[i].Path, "same-id") << i;
        EXPECT_EQ(formatSoftTriggerMigrateStatusMessages(result).first,
                  "Soft Trigger migrate success: rewrote 4 Soft Trigger(s); Soft Trigger bind advanced.");
        const SoftTriggerBind bind = getSoftTriggerBind(w.nx.settings);
        EXPECT_EQ(bind.HardwareID, kNewServerId);
        EXPECT_EQ(bind.ShapeKey, shape);
        EXPECT_EQ(w.module.statusWarning(w.client, w.hw(), true), "");
        // No rule is left under the old id's comment, neither as a handler nor as a trigger.
        EXPECT_TRUE(w.rulesOf(oldHW).empty());
        expectOneRuleEach(w);

        const json g1 = w.rulesOf("G1").at(0);
        // The legacy form keeps the target inside the actionParams JSON string as an absolute URL.
        // The modern form keeps a relative endpoint whose tail depends on the shape.
        if (shape == kShapeLegacy) {
            const json params = json::parse(g1["legacy"].value("actionParams", "{}"));
            EXPECT_NE(params.value("url", "").find("/proxy/https-insecure/{" + std::string(kNewServerId) +
                                                   "}/api/createEvent"),
                      std::string::npos);
        } else {
            EXPECT_EQ(g1["modern"]["action"].value("endpoint", ""),
                      "/proxy/https-insecure/{" + std::string(kNewServerId) + "}/" +
                          softTriggerGenericEventEndpointForCreate(shape));
        }
        expectButtonsWork(w);
        expectSecondMigrateWritesNothing(w);
    }
}

// Only the version changes; the id stays, so the handler fits and at most the three triggers are
// rewritten.
TEST(SoftTriggerMigrateOnServer, VersionChangeConvertsTheDocumentForm) {
    struct Case {
        const char* from;
        const char* to;
        bool drift;         // the shape changes
        std::size_t items;  // rules rewritten
    };
    // drift is false only from 6.0 to 6.2.1, where both versions map to the same shape, so no
    // banner shows and nothing is rewritten.
    const Case cases[] = {
        {"6.0", "6.4", true, 3},
        {"6.2.1", "6.4", true, 3},
        {"6.4", "6.2.1", true, 3},
        {"6.3", "6.4", true, 3},
        // 6.3 still takes generic events on "api/createEvent": the legacy triggers, which the
        // server shows as "http" actions to that endpoint, keep working as they are.
        {"6.2.1", "6.3", true, 0},
        {"6.0", "6.2.1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        MigrateWorld w(c.from);
        w.createRules();
        const std::string hw = w.hw();
        const std::string toShape = softTriggerShapeKeyForVersion(c.to);
        w.upgradeTo(c.to);
        // Uses the id captured before the upgrade; the bind still holds it because the id never
        // moved.
        EXPECT_EQ(w.module.statusWarning(w.client, hw, true), c.drift ? kWarning : "");

        SoftTriggerMigrateResult result = w.module.Migrate(w.client, hw);
        EXPECT_EQ(result.Outcome, "success");
        EXPECT_EQ(result.Items.size(), c.items);
        for (const auto& item : result.Items) EXPECT_EQ(item.Path, "same-id") << item.Comment;
        EXPECT_EQ(getSoftTriggerBind(w.nx.settings).ShapeKey, toShape);
        EXPECT_EQ(w.module.statusWarning(w.client, hw, true), "");
        expectOneRuleEach(w);

        // Rewritten rules are in the form of the new shape.
        for (const char* item : {"G1", "T1"}) {
            // With nothing rewritten (6.2.1 to 6.3) the rules keep their legacy form, so form
            // checks would not apply.
            if (c.items == 0) break;
            const json rule = w.rulesOf(item).at(0);
            if (toShape == kShapeLegacy) {
                EXPECT_EQ(rule["legacy"].value("eventType", ""), "softwareTriggerEvent") << item;
                const json params = json::parse(rule["legacy"].value("actionParams", "{}"));
                EXPECT_NE(params.value("url", "").find("://"), std::string::npos) << item;
                EXPECT_NE(params.value("url", "").find("/proxy/https-insecure/{" + hw + "}/api/createEvent"),
                          std::string::npos)
                    << item;
            } else {
                EXPECT_EQ(rule["modern"]["event"].value("type", ""), "softTrigger") << item;
                EXPECT_EQ(rule["modern"]["action"].value("type", ""), "siteHttp") << item;
                EXPECT_EQ(rule["modern"]["action"].value("endpoint", ""),
                          "/proxy/https-insecure/{" + hw + "}/" + softTriggerGenericEventEndpointForCreate(toShape))
                    << item;
            }
        }
        expectButtonsWork(w);
        expectSecondMigrateWritesNothing(w);
    }
}

// A migration that fails half-way leaves each rule whole, old or new, with its button, and the
// next migration finishes the work without doubling anything.
TEST(SoftTriggerMigrateOnServer, AFaultOnTheThirdWriteIsRepairedByTheNextMigration) {
    struct Case {
        const char* name;
        const char* version;
        std::vector<json> faults;
        const char* outcome;  // of the first migration
        const char* error;    // its error text
    };
    // Fails the third matching write once and lets earlier and later ones through. With the
    // handler written first, then G1, the third write is G2's, matching the error texts.
    const json thirdPatch = {{"endpoint", "rest/v4/events/rules/*"}, {"method", "PATCH"}, {"skip", 2}, {"times", 1}};
    // The legacy counterpart on the 6.2.1 server. There a same-id save and a create both go
    // through ec2/saveEventRule.
    const json thirdSave = {{"endpoint", "ec2/saveEventRule"}, {"skip", 2}, {"times", 1}};
    // "times 2" in the legacy case fails G2's save and its replacement create back to back. In the
    // other cases a single failing call leads to a partial outcome, while the third-write fault
    // alone is recovered by create-delete.
    const Case cases[] = {
        {"save fails, replacement made", "6.4", {thirdPatch}, "success", ""},
        {"save and create fail",
         "6.4",
         {thirdPatch, {{"endpoint", "rest/v4/events/rules"}, {"method", "POST"}, {"times", 1}}},
         "partial",
         "Soft Trigger migrate partial: _rivo_event_trigger_G2 via create-delete: modern Event Rule create failed "
         "Soft Trigger bind unchanged; Status banner remains until a full Soft Trigger migrate success."},
        {"old rule not deleted",
         "6.4",
         {thirdPatch, {{"endpoint", "rest/v4/events/rules/*"}, {"method", "DELETE"}, {"times", 1}}},
         "partial",
         "Soft Trigger migrate partial: _rivo_event_trigger_G2 via create-delete: created replacement but delete old "
         "failed: failed to delete event rule via modern API: HTTP 500 Soft Trigger bind unchanged; Status banner "
         "remains until a full Soft Trigger migrate success."},
        {"legacy save and create fail",
         "6.2.1",
         {{{"endpoint", "ec2/saveEventRule"}, {"skip", 2}, {"times", 2}}},
         "partial",
         "Soft Trigger migrate partial: _rivo_event_trigger_G2 via create-delete: legacy Event Rule create failed "
         "Soft Trigger bind unchanged; Status banner remains until a full Soft Trigger migrate success."},
        {"legacy save fails, replacement made", "6.2.1", {thirdSave}, "success", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MigrateWorld w(c.version);
        w.createRules();
        const std::string oldHW = w.hw();
        w.moveToServer(kNewServerId);
        for (const auto& fault : c.faults) w.nx.sim.injectFault(fault);

        SoftTriggerMigrateResult first = w.module.Migrate(w.client, w.hw());
        // Faults are removed before the checks and the second migration, so the repair runs
        // against a working server.
        w.nx.sim.clearFaults();
        EXPECT_EQ(first.Outcome, c.outcome);
        EXPECT_EQ(formatSoftTriggerMigrateStatusMessages(first).second, c.error);
        // Every item keeps a button, old or new.
        for (const char* item : {"G1", "G2", "T1"}) EXPECT_GE(w.rulesOf(item).size(), 1u) << item;
        // The bind moves to the new id only on full success; a partial migration leaves it on the
        // old id.
        EXPECT_EQ(getSoftTriggerBind(w.nx.settings).HardwareID, first.Outcome == "success" ? kNewServerId : oldHW);

        if (first.Outcome != "success") {
            EXPECT_EQ(w.module.statusWarning(w.client, w.hw(), true), kWarning);
            SoftTriggerMigrateResult second = w.module.Migrate(w.client, w.hw());
            EXPECT_EQ(second.Outcome, "success") << formatSoftTriggerMigrateStatusMessages(second).second;
            // Only G2 is left for the second migration, since the other rules already serve the
            // new id.
            ASSERT_EQ(second.Items.size(), 1u);
            EXPECT_EQ(second.Items[0].Comment, "_rivo_event_trigger_G2");
        }
        EXPECT_EQ(getSoftTriggerBind(w.nx.settings).HardwareID, kNewServerId);
        EXPECT_TRUE(w.rulesOf(oldHW).empty());
        expectOneRuleEach(w);
        expectButtonsWork(w);
        expectSecondMigrateWritesNothing(w);
    }
}

// Without the rule list nothing is known about the rules: nothing is written and the bind stays.
TEST(SoftTriggerMigrateOnServer, AnUnreadableListFailsWithoutWriting) {
    MigrateWorld w("6.4");
    w.createRules();
    const std::string oldHW = w.hw();
    w.moveToServer(kNewServerId);
    // Here every list read fails, as the Scan at the end shows by also finding no items.
    w.nx.sim.injectFault(json{{"endpoint", "rest/v4/events/rules"}, {"method", "GET"}, {"times", 0}});
    // Cleared after setup, so ruleWrites covers only the migration's own requests.
    w.nx.sim.clearRequests();
    SoftTriggerMigrateResult result = w.module.Migrate(w.client, w.hw());
    EXPECT_EQ(result.Outcome, "fail");
    EXPECT_TRUE(result.Items.empty());
    EXPECT_EQ(formatSoftTriggerMigrateStatusMessages(result).second,
              "Soft Trigger migrate failed: no Soft Triggers were rewritten.");
    EXPECT_TRUE(w.ruleWrites().empty());
    EXPECT_EQ(getSoftTriggerBind(w.nx.settings).HardwareID, oldHW);
    EXPECT_TRUE(w.module.Scan(w.client, w.hw()).Items.empty());
}

}  // namespace
}  // namespace rivo::softtrigger
