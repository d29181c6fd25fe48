// Time per apply of a rule group of N rules (default 200) against the simulator, at 6.0
// (one request per rule) and at 6.4 (one JSON-RPC batch); then the time to read the rule
// new-group page rendered from a mirror of M rules (default 2000), beside the same bytes
// written with a plain string builder.
// Usage: rivo_automation_bench [N=200] [M=2000] [applies=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../bench_nx.h"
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
#include "web/template_engine.h"

namespace {

using rivo::bench::Clock;
using rivo::bench::millisSince;

std::string ruleId(int i) { return rivo::bench::bracedRuleId("b0000000", i); }

std::string escaped(const std::string& text) {
    std::string out;
    rivo::web::appendEscapedHtml(out, text);
    return out;
}

}  // namespace

// Both command-line counts and the apply count must be positive; any of them at zero or below, or
// a non-numeric argument (which std::atoi reads as 0), ends the run with status 2 before any
// database is opened.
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

    // The simulator, settings and client reached through nx all share the bench database opened
    // just above; both timed parts below use them.
    rivo::bench::SimulatedNx nx(db);
    auto& sim = nx.sim;
    auto& settings = nx.settings;
    auto& client = nx.client;

    rivo::automation::Profile group;
    group.ProfileId = "Bench";
    // Every member of the group goes through addMember, with the last argument true for even i. So
    // half the rules get each value, for example 100 of the default 200.
    for (int i = 0; i < rules; ++i)
        nx.addMember(group, ruleId(i), "bench rule " + std::to_string(i), "generic", i % 2 == 0);
    // The mirror is refreshed after all members exist and before the group is saved, so the saved
    // group refers to rules the mirror already holds.
    nx.refreshMirror();
    rivo::automation::saveProfile(*db, group);

    // Each version is set both on the simulator and in the NxVersion setting, so the client and
    // the simulator agree on which way a group is applied.
    for (const char* version : {"6.0", "6.4"}) {
        sim.setVersion(version);
        settings.createSetting("NxVersion", version);
        (void)rivo::automation::enableProfile(*db, client, "Bench");  // warms the pool
        auto start = Clock::now();
        int ok = 0;
        // AllOK() converts to 0 or 1, so ok counts the applies in which every rule succeeded; the
        // printed time is the whole loop divided by applies.
        for (int i = 0; i < applies; ++i) ok += rivo::automation::enableProfile(*db, client, "Bench").AllOK();
        std::printf("apply %d rules at %s: %8.1f ms per apply (%d of %d all-ok)\n", rules, version,
                    millisSince(start) / applies, ok, applies);
    }

    std::vector<rivo::nx::UnifiedEventRule> mirror;
    for (int i = 0; i < mirrorRules; ++i) {
        rivo::nx::UnifiedEventRule u;
        u.ID = ruleId(i);
        // The comments count down and alternate in case. With M = 2000, i = 0 gives "rule 2000" (i
        // % 3 == 0) and i = 1 gives "Rule 1999". So the order in which the page lists them cannot
        // simply follow the ids.
        u.Comment = (i % 3 ? "Rule " : "rule ") + std::to_string(mirrorRules - i);
        if (i % 7 == 0) u.Comment += " & 'yard' <b>";  // text that needs escapes
        mirror.push_back(u);
    }
    // These rows are written straight into the database as the mirror; with the stub client below,
    // nothing at the server replaces them while the page renders.
    rivo::nx::createDbRulesFromUnified(*db, mirror, "hw");
    rivo::testing::NxClientStub stub;  // leaves the mirror as written
    rivo::automation::ProfileDeps profiles{*db, stub};
    rivo::web::ProfilePageDeps pageDeps{profiles, settings};
    auto templates = rivo::web::Templates::embedded();
    const rivo::web::WebRequest request = rivo::web::makeRequest("GET", "/profiles.html?new");
    // Any status other than 200 ends the whole program with status 1. The body is moved out of the
    // response, since the response dies at the end of the call.
    auto renderPage = [&] {
        rivo::web::WebResponse response;
        rivo::web::RequestContext context{request, response, {}, true};
        rivo::web::handleProfilesGet(pageDeps, *templates, context);
        if (response.status != 200) {
            std::fprintf(stderr, "new-group page answered %d\n", response.status);
            std::exit(1);
        }
        return std::move(response.body);
    };

    // The peer: the same bytes written with a plain string builder from the same rules, read
    // once beforehand. The page around the rule rows is taken as rendered; every row is
    // appended piece by piece with the same escapes. Its text must equal the page.
    const std::string page = renderPage();
    // The first and last row markers bound the part the builder rebuilds; everything outside them
    // is copied from this one render.
    const auto firstRow = page.find("<tr data-rule-id=");
    const auto lastRow = page.rfind("<tr data-rule-id=");
    if (firstRow == std::string::npos) {
        std::fprintf(stderr, "the new-group page shows no rule rows\n");
        return 1;
    }
    // The head ends with the newline just before the first row, so the row's leading spaces belong
    // to the builder's text. If that row begins at the page's start, rfind yields npos and npos +
    // 1 gives an empty head.
    const std::string head = page.substr(0, page.rfind('\n', firstRow) + 1);
    // The offset 6 is the length of "</tr>\n", so the tail starts just after the last row's
    // closing line.
    const std::string tail = page.substr(page.find("</tr>\n", lastRow) + 6);
    // The builder takes its rows from getRules through the same stub, so it sees the rules in the
    // same order and with the same fields as the page.
    const std::vector<rivo::nx::EventRulesJson> shown = rivo::nx::getRules(*db, settings, stub).Rules;
    auto build = [&] {
        std::string out;
        // Reserving the page's size lets the builder write without growing the string again.
        out.reserve(page.size());
        out += head;
        for (const auto& r : shown) {
            // The id is escaped once per row and used four times.
            const std::string id = escaped(r.ID);
            out += "          <tr data-rule-id=\"";
            out += id;
            out +=
                "\">\n            <td><input class=\"form-check-input\" type=\"checkbox\" name=\"rule_include\" "
                "value=\"";
            out += id;
            out += "\" aria-label=\"Include\"";
            if (r.RivoActivated) out += " checked";
            out +=
                "></td>\n            <td><div class=\"form-check form-switch\"><input class=\"form-check-input\" "
                "type=\"checkbox\" role=\"switch\" name=\"rule_enable\" value=\"";
            out += id;
            out += "\" aria-label=\"State\"";
            if (!r.Disabled) out += " checked";
            out += "></div></td>\n            <td>";
            rivo::web::appendEscapedHtml(out, r.Comment);
            out += "</td>\n            <td><code>";
            rivo::web::appendEscapedHtml(out, r.EventType);
            out += "</code></td>\n            <td><code>";
            rivo::web::appendEscapedHtml(out, r.ActionType);
            out += "</code></td>\n            <td><code class=\"small\">";
            out += id;
            out += "</code></td>\n          </tr>\n";
        }
        out += tail;
        return out;
    };
    // Timing is only worth comparing when both produce the same bytes. On a difference,
    // std::mismatch gives the first differing offset, and the message shows 240 bytes of each text
    // starting 80 bytes before that offset.
    if (const std::string built = build(); built != page) {
        const auto at = std::mismatch(built.begin(), built.end(), page.begin(), page.end()).first - built.begin();
        std::fprintf(stderr, "the string builder's text differs from the page at byte %td:\n%s\n---\n%s\n", at,
                     page.substr(at > 80 ? at - 80 : 0, 240).c_str(), built.substr(at > 80 ? at - 80 : 0, 240).c_str());
        return 1;
    }

    // Alternating, so that both see the same machine.
    std::vector<double> pageTimes, builderTimes;
    std::size_t sink = 0;
    // At least 20 pairs are timed even when applies is smaller, and page and builder take turns
    // within each pair.
    for (int i = 0; i < std::max(applies, 20); ++i) {
        auto start = Clock::now();
        // The sizes of every result are summed into sink, so that each render and each build feeds
        // the exit status.
        sink += renderPage().size();
        pageTimes.push_back(millisSince(start));
        start = Clock::now();
        sink += build().size();
        builderTimes.push_back(millisSince(start));
    }
    // Medians rather than means, so a few slow turns change neither figure much.
    const double pageMs = rivo::bench::median(pageTimes), builderMs = rivo::bench::median(builderTimes);
    std::printf(
        "new-group page with a mirror of %d rules (%zu KiB), median of %zu: rendered %.2f ms, plain string "
        "builder %.2f ms, ratio %.1f\n",
        mirrorRules, page.size() / 1024, pageTimes.size(), pageMs, builderMs, pageMs / builderMs);
    // A nonzero sum, which any run that reaches this point has, gives exit status 0.
    return sink == 0;
    return 0;
}
