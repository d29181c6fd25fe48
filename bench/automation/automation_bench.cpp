// Time per apply of a rule group of N rules (default 200) against the simulator, at 6.0
// (one request per rule) and at 6.4 (one JSON-RPC batch); then the time to read the rule
// new-group page rendered from a mirror of M rules (default 2000).
// Usage: rivo_automation_bench [N=200] [M=2000] [applies=5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../bench_util.h"
#include "automation/profile_enable.h"
#include "automation/profile_store.h"
#include "common/log.h"
#include "nx/nx_client.h"
#include "nx/rule_mirror.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/fake_settings.h"
#include "support/nx_client_stub.h"
#include "support/nxsim.h"
#include "support/temp_dir.h"
#include "web/pages/rule_group_pages.h"

namespace {

using rivo::bench::Clock;
using rivo::bench::millisSince;

std::string ruleId(int i) { return "{" + rivo::bench::ruleId("b0000000", i) + "}"; }

}  // namespace

int main(int argc, char** argv) {
    const int rules = argc > 1 ? std::atoi(argv[1]) : 200;
    const int mirrorRules = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int applies = argc > 3 ? std::atoi(argv[3]) : 5;
    if (rules <= 0 || mirrorRules <= 0 || applies <= 0) {
        std::fprintf(stderr, "usage: %s [N] [M] [applies]\n", argv[0]);
        return 2;
    }
    rivo::log::setLevel(rivo::log::Level::Error);
    rivo::testing::TempDir dir;
    auto db = rivo::bench::openBenchDatabase(dir / "bench.db");

    rivo::testing::NxSim sim({.version = "6.4", .fixture = {}});
    rivo::testing::FakeSettings settings{{"NxPort", std::to_string(sim.port())},
                                         {"Username", rivo::testing::NxSim::kAdminUser},
                                         {"Password", rivo::testing::NxSim::kAdminPassword},
                                         {"NxVersion", "6.4"}};
    rivo::nx::Transport transport;
    rivo::nx::httpNxClient client(settings, transport);
    client.setRuleMirror(std::make_shared<rivo::storage::DbHandle>(db));

    rivo::automation::Profile group;
    group.ProfileId = "Bench";
    for (int i = 0; i < rules; ++i) {
        auto rule = std::make_shared<rivo::nx::ModernEventRule>();
        rule->ID = ruleId(i);
        rule->Comment = "bench rule " + std::to_string(i);
        rule->Event.Type = "generic";
        rule->Action.Type = "desktopNotification";
        if (!client.CreateEventRule({rule, nullptr})) {
            std::fprintf(stderr, "could not create rule %d\n", i);
            return 1;
        }
        rivo::nx::EventRulesJson m;
        m.ID = rule->ID;
        m.RivoActivated = true;
        m.RivoEnabled = i % 2 == 0;
        group.Rules.push_back(m);
    }
    if (rivo::Status refreshed = client.RefreshRules(); !refreshed) {
        std::fprintf(stderr, "could not read the rule list: %s\n", refreshed.error().message().c_str());
        return 1;
    }
    rivo::automation::saveProfile(*db, group);

    for (const char* version : {"6.0", "6.4"}) {
        sim.setVersion(version);
        settings.createSetting("NxVersion", version);
        (void)rivo::automation::enableProfile(*db, client, "Bench");  // warms the pool
        auto start = Clock::now();
        int ok = 0;
        for (int i = 0; i < applies; ++i) ok += rivo::automation::enableProfile(*db, client, "Bench").AllOK();
        std::printf("apply %d rules at %s: %8.1f ms per apply (%d of %d all-ok)\n", rules, version,
                    millisSince(start) / applies, ok, applies);
    }

    std::vector<rivo::nx::UnifiedEventRule> mirror;
    for (int i = 0; i < mirrorRules; ++i) {
        rivo::nx::UnifiedEventRule u;
        u.ID = ruleId(i);
        u.Comment = (i % 3 ? "Rule " : "rule ") + std::to_string(mirrorRules - i);
        mirror.push_back(u);
    }
    rivo::nx::createDbRulesFromUnified(*db, mirror, "hw");
    rivo::testing::NxClientStub stub;  // leaves the mirror as written
    rivo::automation::ProfileDeps profiles{*db, stub};
    rivo::web::ProfilePageDeps pageDeps{profiles, settings};
    auto templates = rivo::web::Templates::embedded();
    const rivo::web::WebRequest request = rivo::web::makeRequest("GET", "/profiles.html?new");
    auto start = Clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < applies; ++i) {
        rivo::web::WebResponse response;
        rivo::web::RequestContext context{request, response, {}, true};
        rivo::web::handleProfilesGet(pageDeps, *templates, context);
        if (response.status != 200) {
            std::fprintf(stderr, "new-group page answered %d\n", response.status);
            return 1;
        }
        bytes = response.body.size();
    }
    std::printf("new-group page with a mirror of %d rules: %8.1f ms per render (%zu KiB)\n", mirrorRules,
                millisSince(start) / applies, bytes / 1024);
    return 0;
}
