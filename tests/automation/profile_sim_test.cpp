#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automation/profile_enable.h"
#include "automation/profile_orchestrator.h"
#include "nx/sim_client.h"
#include "storage/storage_fixture.h"

namespace rivo::automation {
namespace {

// Enabled state of every simulated rule, "id on|off", in the server's order.
std::vector<std::string> serverStates(testing::NxSim& sim) {
    std::vector<std::string> out;
    for (const auto& r : sim.rules()) {
        std::string id = r.value("id", "");
        out.push_back(id.substr(id.size() - 3, 2) + (r.at("legacy").value("disabled", false) ? " off" : " on"));
    }
    return out;
}

nx::EventRulesJson member(std::string id, bool state) {
    nx::EventRulesJson r;
    r.ID = std::move(id);
    r.RivoActivated = true;
    r.RivoEnabled = state;
    return r;
}

class ApplyOnServer : public testing::FreshDatabase {};

TEST_F(ApplyOnServer, SwitchesRealRulesOnBothGenerations) {
    struct Case {
        const char* version;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"6.0", {"POST /ec2/saveEventRule 200", "POST /ec2/saveEventRule 200", "POST /ec2/saveEventRule 200"}},
        {"6.4", {"POST /jsonrpc 200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        nx::SimClient sim(c.version);
        sim.logIn();
        nx::httpNxClient client(sim.settings, sim.transport);
        client.setRuleMirror(std::make_shared<storage::DbHandle>(db));
        ASSERT_TRUE(client.RefreshRules());
        ASSERT_EQ(serverStates(sim.sim), (std::vector<std::string>{"01 on", "02 off", "03 on", "04 off", "05 on"}));

        ProfileDeps deps{*db, client};
        Profile group;
        group.ProfileId = "Night_Arm";
        // Braced upper-case and bare ids name rules alike; rule 05 (no comment) is not
        // mirrored, so it cannot be sent and the group is only partly applied.
        group.Rules = {member("{A1B2C3D4-1111-4AAA-8BBB-000000000001}", false),
                       member("a1b2c3d4-1111-4aaa-8bbb-000000000002", true),
                       member("{a1b2c3d4-1111-4aaa-8bbb-000000000004}", true),
                       member("a1b2c3d4-1111-4aaa-8bbb-000000000005", false)};
        createProfile(deps, group);
        sim.seen();

        auto result = enableProfile(*db, client, "Night_Arm");
        EXPECT_EQ(result.Outcome, "partial");
        EXPECT_EQ(result.FailedIDs, std::vector<std::string>{"a1b2c3d4-1111-4aaa-8bbb-000000000005"});
        EXPECT_EQ(sim.seen(), c.requests);
        EXPECT_EQ(serverStates(sim.sim), (std::vector<std::string>{"01 off", "02 on", "03 on", "04 on", "05 on"}));

        // Applying again sends the same states, even to rules already in them.
        EXPECT_EQ(enableProfile(*db, client, "Night_Arm").Outcome, "partial");
        EXPECT_EQ(sim.seen().size(), c.requests.size());

        // The server refusing every request fails the whole group.
        sim.sim.injectFault({{"endpoint", "*"}, {"type", "status"}, {"status", 500}, {"times", 0}});
        auto failed = enableProfile(*db, client, "Night_Arm");
        EXPECT_EQ(failed.Outcome, "all-fail");
        EXPECT_EQ(
            failed.FailedIDs,
            (std::vector<std::string>{"a1b2c3d4-1111-4aaa-8bbb-000000000004", "a1b2c3d4-1111-4aaa-8bbb-000000000002",
                                      "a1b2c3d4-1111-4aaa-8bbb-000000000001", "a1b2c3d4-1111-4aaa-8bbb-000000000005"}));
    }
}

// A group never reports success for members it could not switch: a rule deleted in Nx is a
// failed member, a rule list that cannot be read keeps the mirror (and so the group) as it
// was, and a mirror that never held the members fails the whole group without a request.
TEST_F(ApplyOnServer, MembersTheMirrorLacksAreFailedIds) {
    constexpr const char* kRule1 = "a1b2c3d4-1111-4aaa-8bbb-000000000001";
    constexpr const char* kRule4 = "a1b2c3d4-1111-4aaa-8bbb-000000000004";
    for (const char* version : {"6.0", "6.4"}) {
        SCOPED_TRACE(version);
        nx::SimClient sim(version);
        sim.logIn();
        nx::httpNxClient client(sim.settings, sim.transport);
        ProfileDeps deps{*db, client};
        Profile group;
        group.ProfileId = "Night_Arm";
        group.Rules = {member(kRule1, false), member(kRule4, true)};
        createProfile(deps, group);
        sim.seen();

        // Nothing mirrored yet: nothing can be switched.
        testing::execOrFail(*db, "DELETE FROM rule;");
        auto none = enableProfile(*db, client, "Night_Arm");
        EXPECT_EQ(none.Outcome, "all-fail");
        EXPECT_EQ(none.FailedIDs, (std::vector<std::string>{kRule1, kRule4}));
        EXPECT_TRUE(sim.seen().empty());

        client.setRuleMirror(std::make_shared<storage::DbHandle>(db));
        ASSERT_TRUE(client.RefreshRules());
        ASSERT_TRUE(client.DeleteEventRule(std::string("{") + kRule4 + "}"));
        ASSERT_TRUE(client.RefreshRules());
        sim.seen();
        auto half = enableProfile(*db, client, "Night_Arm");
        EXPECT_EQ(half.Outcome, "partial");
        EXPECT_EQ(half.FailedIDs, std::vector<std::string>{kRule4});
        EXPECT_EQ(sim.seen().size(), 1u);
        EXPECT_EQ(serverStates(sim.sim), (std::vector<std::string>{"01 off", "02 off", "03 on", "05 on"}));

        sim.sim.injectFault({{"endpoint", std::string(version) == "6.0" ? "ec2/getEventRules" : "rest/v4/events/rules"},
                             {"type", "garbage"},
                             {"times", 0}});
        EXPECT_FALSE(client.RefreshRules());
        auto kept = enableProfile(*db, client, "Night_Arm");
        EXPECT_EQ(kept.Outcome, "partial");
        EXPECT_EQ(kept.FailedIDs, std::vector<std::string>{kRule4});
    }
}

}  // namespace
}  // namespace rivo::automation
