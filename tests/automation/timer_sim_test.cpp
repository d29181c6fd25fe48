#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automation/profile_store.h"
#include "automation/timer_repo.h"
#include "automation/timer_runtime.h"
#include "nx/sim_client.h"
#include "storage/storage_fixture.h"

namespace rivo::automation {
namespace {

constexpr const char* kRule2 = "a1b2c3d4-1111-4aaa-8bbb-000000000002";
constexpr const char* kRule4 = "a1b2c3d4-1111-4aaa-8bbb-000000000004";

// "02 on|off, 04 on|off": the two rules the timer's groups switch, as the server holds them.
std::string serverStates(testing::NxSim& sim) {
    std::string out;
    for (const auto& r : sim.rules()) {
        const std::string id = r.value("id", "");
        if (id.find(kRule2) == std::string::npos && id.find(kRule4) == std::string::npos) continue;
        out += (out.empty() ? "" : ", ") + id.substr(id.size() - 3, 2) +
               (r.at("legacy").value("disabled", false) ? " off" : " on");
    }
    return out;
}

// "caption description source" of every generic event the server received.
std::vector<std::string> genericEvents(testing::NxSim& sim) {
    std::vector<std::string> out;
    for (const auto& e : sim.events())
        if (e.value("type", "") == "generic")
            out.push_back(e.value("caption", "") + " " + e.value("description", "") + " " + e.value("source", ""));
    return out;
}

void saveGroup(storage::Database& db, const char* name, bool state) {
    Profile p;
    p.ProfileId = name;
    for (const char* id : {kRule2, kRule4}) {
        nx::EventRulesJson member;
        member.ID = id;
        member.RivoActivated = true;
        member.RivoEnabled = state;
        p.Rules.push_back(member);
    }
    saveProfile(db, p);
}

class TimerOnServer : public testing::FreshDatabase {};

TEST_F(TimerOnServer, AppliesStartAndStopGroupsAndRaisesItsEvents) {
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        nx::SimClient sim(version);
        sim.logIn();
        nx::httpNxClient client(sim.settings, sim.transport);
        client.setRuleMirror(std::make_shared<storage::DbHandle>(db));
        ASSERT_TRUE(client.RefreshRules());
        ASSERT_EQ(serverStates(sim.sim), "02 off, 04 off");

        saveGroup(*db, "Arm", true);
        saveGroup(*db, "Disarm", false);
        Timer t;
        t.TimerId = "Porch";
        t.Sec = 2;
        t.RulesGroups = {{"Arm", "Arm", true, false}, {"Disarm", "Disarm", false, true}};
        saveTimer(*db, t);

        testing::FakeSettings settings{{"recentActionsLogging", "true"}};
        RecentActions recent(settings);
        timerRuntime runtime;
        TimerRuntimeDeps deps{*db, client, runtime, recent};

        enableTimerWithContext(deps, "Porch", "callback");
        EXPECT_EQ(genericEvents(sim.sim), std::vector<std::string>{"timer start _rivo_generic_event_Porch"});
        EXPECT_EQ(serverStates(sim.sim), "02 off, 04 off");

        tickTimers(deps);
        EXPECT_EQ(serverStates(sim.sim), "02 on, 04 on");
        sim.seen();
        tickTimers(deps);
        EXPECT_TRUE(sim.seen().empty()) << "the stop event is not due yet";
        EXPECT_TRUE(timerIsRunning(runtime, "Porch"));

        tickTimers(deps);
        EXPECT_EQ(serverStates(sim.sim), "02 off, 04 off");
        EXPECT_EQ(genericEvents(sim.sim), (std::vector<std::string>{"timer start _rivo_generic_event_Porch",
                                                                    "timer stop _rivo_generic_event_Porch"}));
        EXPECT_FALSE(timerIsRunning(runtime, "Porch"));
        std::vector<std::string> recorded;
        for (const auto& a : recent.getRecentActions(20))
            recorded.push_back(a.TimerId + " " + a.RuleGroup + (a.Success ? " ok" : " failed"));
        EXPECT_EQ(recorded, (std::vector<std::string>{"Porch Disarm ok", "Porch Arm ok"}));

        // A server that refuses the switches leaves a failed action and an empty queue.
        sim.sim.injectFault({{"endpoint", "*"}, {"type", "status"}, {"status", 500}, {"times", 0}});
        enableTimerWithContext(deps, "Porch", "web");
        tickTimers(deps);
        EXPECT_EQ(recent.getRecentActions(1).front().Success, false);
        EXPECT_EQ(serverStates(sim.sim), "02 off, 04 off");
    }
}

// A start group whose rule was deleted in Nx switches what is left and records a failure.
TEST_F(TimerOnServer, AGroupMissingARuleRecordsAFailure) {
    nx::SimClient sim("6.4");
    sim.logIn();
    nx::httpNxClient client(sim.settings, sim.transport);
    client.setRuleMirror(std::make_shared<storage::DbHandle>(db));
    saveGroup(*db, "Arm", true);
    ASSERT_TRUE(client.DeleteEventRule(std::string("{") + kRule4 + "}"));
    ASSERT_TRUE(client.RefreshRules());
    Timer t;
    t.TimerId = "Porch";
    t.Sec = 2;
    t.RulesGroups = {{"Arm", "Arm", true, false}};
    saveTimer(*db, t);

    testing::FakeSettings settings{{"recentActionsLogging", "true"}};
    RecentActions recent(settings);
    timerRuntime runtime;
    TimerRuntimeDeps deps{*db, client, runtime, recent};
    enableTimerWithContext(deps, "Porch", "callback");
    tickTimers(deps);
    EXPECT_EQ(serverStates(sim.sim), "02 on");
    auto actions = recent.getRecentActions(20);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].RuleGroup, "Arm");
    EXPECT_FALSE(actions[0].Success);
}

}  // namespace
}  // namespace rivo::automation
