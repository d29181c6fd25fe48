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
        client.RefreshRules();
        ASSERT_EQ(serverStates(sim.sim), (std::vector<std::string>{"01 on", "02 off", "03 on", "04 off", "05 on"}));

        ProfileDeps deps{*db, client};
        Profile group;
        group.ProfileId = "Night_Arm";
        // Braced upper-case and bare ids name rules alike; rule 05 (no comment) is not
        // mirrored, so it is left out of the batch.
        group.Rules = {member("{A1B2C3D4-1111-4AAA-8BBB-000000000001}", false),
                       member("a1b2c3d4-1111-4aaa-8bbb-000000000002", true),
                       member("{a1b2c3d4-1111-4aaa-8bbb-000000000004}", true),
                       member("a1b2c3d4-1111-4aaa-8bbb-000000000005", false)};
        createProfile(deps, group);
        sim.seen();

        auto result = enableProfile(*db, client, "Night_Arm");
        EXPECT_EQ(result.Outcome, "all-ok");
        EXPECT_TRUE(result.FailedIDs.empty());
        EXPECT_EQ(sim.seen(), c.requests);
        EXPECT_EQ(serverStates(sim.sim), (std::vector<std::string>{"01 off", "02 on", "03 on", "04 on", "05 on"}));

        // Applying again sends the same states, even to rules already in them.
        EXPECT_TRUE(enableProfile(*db, client, "Night_Arm").AllOK());
        EXPECT_EQ(sim.seen().size(), c.requests.size());

        // The server refusing every request fails the whole group.
        sim.sim.injectFault({{"endpoint", "*"}, {"type", "status"}, {"status", 500}, {"times", 0}});
        auto failed = enableProfile(*db, client, "Night_Arm");
        EXPECT_EQ(failed.Outcome, "all-fail");
        EXPECT_EQ(failed.FailedIDs, (std::vector<std::string>{"a1b2c3d4-1111-4aaa-8bbb-000000000004",
                                                              "a1b2c3d4-1111-4aaa-8bbb-000000000002",
                                                              "a1b2c3d4-1111-4aaa-8bbb-000000000001"}));
    }
}

}  // namespace
}  // namespace rivo::automation
