#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "automation/profile_store.h"
#include "nx/nx_client.h"
#include "storage/database.h"
#include "support/fake_settings.h"
#include "support/nxsim.h"

// The simulator at 6.4 and the program's Nx client logged in as its administrator, with the
// rule mirror in `db`; for the benchmarks that apply rule groups.
namespace rivo::bench {

struct SimulatedNx {
    explicit SimulatedNx(const std::shared_ptr<storage::Database>& db) {
        client.setRuleMirror(std::make_shared<storage::DbHandle>(db));
    }

    // Makes a rule with `id`, `comment` and `eventType` on the server and adds it to `group` as a
    // member with the state `enabled`; the benchmark ends (status 1) when the server refuses.
    void addMember(automation::Profile& group, const std::string& id, const std::string& comment, const char* eventType,
                   bool enabled) {
        auto rule = std::make_shared<nx::ModernEventRule>();
        rule->ID = id;
        rule->Comment = comment;
        rule->Event.Type = eventType;
        rule->Action.Type = "desktopNotification";
        if (!client.CreateEventRule({rule, nullptr})) {
            std::fprintf(stderr, "could not create rule %s\n", id.c_str());
            std::exit(1);
        }
        nx::EventRulesJson m;
        m.ID = id;
        m.RivoActivated = true;
        m.RivoEnabled = enabled;
        group.Rules.push_back(m);
    }

    // Reads the server's rule list into the mirror; the benchmark ends (status 1) when it cannot.
    void refreshMirror() {
        if (Status refreshed = client.RefreshRules(); !refreshed) {
            std::fprintf(stderr, "could not read the rule list: %s\n", refreshed.error().message().c_str());
            std::exit(1);
        }
    }

    testing::NxSim sim{{.version = "6.4", .fixture = {}}};
    testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                   {"Username", testing::NxSim::kAdminUser},
                                   {"Password", testing::NxSim::kAdminPassword},
                                   {"NxVersion", "6.4"}};
    nx::Transport transport;
    nx::httpNxClient client{settings, transport};
};

}  // namespace rivo::bench
