/*
 * Tests keeping a single web page on the local NX server that points at this program's listen
 * address. Pure helpers come first: normalizing server ids and loopback hosts, matching URLs, and
 * choosing to keep, patch or create a page from the listed pages and the stored page id. They also
 * cover reading proxy settings from parameters and building request bodies for the older and newer
 * API. The simulator tests then run ensureRivoWebPage repeatedly, changing the page or the port
 * between runs or injecting faults. They check the writes sent, the stored page id and the logged
 * error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nx/nx_client.h"
#include "nx/rivo_web_page.h"
#include "sim_client.h"
#include "support/log_capture.h"
#include "support/nx_client_stub.h"

namespace rivo::nx {
namespace {

using nlohmann::json;
using testing::NxSim;

// kListen is the listen URL for the default port. kLocal is the local server id without braces.
// kOtherServer is a parent the operator can move the page under.
constexpr const char* kListen = "http://127.0.0.1:8080";
constexpr const char* kLocal = "5c1a8f3e-7d2b-4e6a-9b0c-1f2e3d4c5b6a";
constexpr const char* kOtherServer = "{aaaaaaaa-0000-4000-8000-000000000002}";

// Builds a page named Rivo. The defaults, certificate check off and an allow list of only "*", are
// the values the program owns, so such a page at the listen URL needs no patch.
NxWebPage webPage(std::string id, std::string parent, std::string url, bool certificateCheck = false,
                  std::vector<std::string> allow = {"*"}) {
    return {std::move(id), "Rivo", std::move(url), std::move(parent), certificateCheck, std::move(allow)};
}

TEST(RivoWebPageMatching, ServerIdsAndHosts) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Whitespace and brace characters are stripped from both ends, so {a}b{c} keeps its inner
    // braces; case is kept.
    const Case ids[] = {
        {"{5c1a}", "5c1a"}, {" {5c1a} \n", "5c1a"}, {"{{5c1a}}", "5c1a"}, {"5c1a", "5c1a"}, {"{}", ""},
        {"  ", ""},         {"{5C1A}", "5C1A"},     {"{a}b{c}", "a}b{c"},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rivoNormalizeServerID(c.in), c.want);
    }
    const Case hosts[] = {
        {"localhost", "127.0.0.1"}, {"LocalHost", "127.0.0.1"},   {"127.0.0.1", "127.0.0.1"},
        {"NX-Box", "nx-box"},       {"localhost.", "localhost."},
    };
    for (const auto& c : hosts) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rivoLoopbackHost(c.in), c.want);
    }
    // An empty port setting falls back to 8080.
    EXPECT_EQ(rivoWebPageListenURL(""), "http://127.0.0.1:8080");
    EXPECT_EQ(rivoWebPageListenURL("9090"), "http://127.0.0.1:9090");
}

TEST(RivoWebPageMatching, UrlsPointingAtTheListenAddress) {
    struct Case {
        const char* page;
        const char* listen;
        bool match;
    };
    // For parseable URLs, scheme and host compare ignoring case, and localhost equals 127.0.0.1.
    // User info, path, query and fragment are ignored. The port compares as text, so 08080
    // differs, while two URLs that both lack a port match. [::1] is not mapped. Text that does not
    // parse as a URL matches only identical text.
    const Case cases[] = {
        {"http://127.0.0.1:8080", kListen, true},
        {"http://localhost:8080/some/path?x=1#top", kListen, true},
        {"http://LOCALHOST:8080/", kListen, true},
        {"HTTP://127.0.0.1:8080", kListen, true},
        {"http://admin@127.0.0.1:8080/", kListen, true},
        {"https://127.0.0.1:8080", kListen, false},
        {"http://127.0.0.1:9090", kListen, false},
        {"http://127.0.0.1", kListen, false},
        {"http://127.0.0.1:08080", kListen, false},
        {"http://127.0.0.2:8080", kListen, false},
        {"http://[::1]:8080", kListen, false},
        {"http://127.0.0.1", "http://localhost", true},
        // Not URLs: only the same text matches.
        {"http://127.0.0.1:80 80", kListen, false},
        {"http://127.0.0.1:abc", kListen, false},
        {"http://127.0.0.1:abc", "http://127.0.0.1:abc", true},
        {"http://127.0.0.1:8080/%zz", kListen, false},
        {"http://127.0.0.1:8080/%zz", "http://127.0.0.1:8080/%zz", true},
        {"", kListen, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " vs " + c.listen);
        EXPECT_EQ(rivoWebPageURLsMatch(c.page, c.listen), c.match);
    }
}

TEST(RivoWebPageDecision, KeepPatchOrCreate) {
    const std::string local = kLocal;
    const std::string braced = "{" + local + "}";
    const std::string mine = "{b0000000-0000-4000-8000-000000000001}";
    const std::string other = "{b0000000-0000-4000-8000-000000000002}";
    // Has no parent, a foreign URL and the check on, so it never matches and shows that such pages
    // are passed over.
    const NxWebPage foreign =
        webPage("{b0000000-0000-4000-8000-00000000000f}", "", "https://support.example.com/nx", true, {});
    struct Case {
        const char* name;
        std::vector<NxWebPage> pages;
        std::string listen;
        std::string storedID;
        NxWebPageEnsureAction action;
        std::string pageID;
    };
    // The stored id is tried first, compared after normalizing, and used only if its parent
    // normalizes to the local id. Otherwise the first page under the local server whose URL
    // matches the listen address is taken. A found page is left alone only if its URL text equals
    // the listen URL, the check is off, and the allow list is exactly {"*"}. Anything else, a
    // trailing slash included, is patched. With no page found, one is created; a page with no
    // parent is never adopted.
    const Case cases[] = {
        {"no pages", {}, kListen, "", NxWebPageEnsureCreate, ""},
        {"only a page of someone else", {foreign}, kListen, mine, NxWebPageEnsureCreate, ""},
        {"stored page intact", {foreign, webPage(mine, braced, kListen)}, kListen, mine, NxWebPageEnsureNoOp, mine},
        {"stored id in another spelling",
         {webPage(mine, local, kListen)},
         kListen,
         " " + mine.substr(1, 36) + " ",
         NxWebPageEnsureNoOp,
         mine},
        {"stored page with a URL drift",
         {webPage(mine, braced, "http://127.0.0.1:8080/")},
         kListen,
         mine,
         NxWebPageEnsurePatch,
         mine},
        {"found by address: localhost, same port, a path",
         {foreign, webPage(other, braced, "http://localhost:8080/status.html")},
         kListen,
         "",
         NxWebPageEnsurePatch,
         other},
        {"allow list with more than the star",
         {webPage(mine, braced, kListen, false, {"*", "example"})},
         kListen,
         mine,
         NxWebPageEnsurePatch,
         mine},
        {"empty allow list", {webPage(mine, braced, kListen, false, {})}, kListen, mine, NxWebPageEnsurePatch, mine},
        {"certificate check on", {webPage(mine, braced, kListen, true)}, kListen, mine, NxWebPageEnsurePatch, mine},
        {"port changed from 8080 to 9090: found by id",
         {webPage(mine, braced, kListen)},
         "http://127.0.0.1:9090",
         mine,
         NxWebPageEnsurePatch,
         mine},
        {"stored page moved to another parent",
         {webPage(mine, kOtherServer, kListen)},
         kListen,
         mine,
         NxWebPageEnsureCreate,
         ""},
        {"stored page moved away, another one at the address",
         {webPage(mine, kOtherServer, kListen), webPage(other, braced, kListen)},
         kListen,
         mine,
         NxWebPageEnsureNoOp,
         other},
        {"stored id unknown, the first page at the address wins",
         {webPage(other, braced, "http://127.0.0.1:8080/a"), webPage(mine, braced, kListen)},
         kListen,
         "{b0000000-0000-4000-8000-0000000000ee}",
         NxWebPageEnsurePatch,
         other},
        {"stored page preferred to one at the address",
         {webPage(other, braced, kListen), webPage(mine, braced, "http://example.com/")},
         kListen,
         mine,
         NxWebPageEnsurePatch,
         mine},
        {"a page at the address under no parent",
         {webPage(other, "", kListen)},
         kListen,
         "",
         NxWebPageEnsureCreate,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NxWebPageEnsureDecision d = DecideRivoWebPageEnsure(c.pages, local, c.listen, c.storedID);
        EXPECT_EQ(d.Action, c.action);
        EXPECT_EQ(d.PageID, c.pageID);
    }
}

TEST(RivoWebPageReading, ProxySettingsFromParameters) {
    struct Case {
        const char* name;
        const char* parameters;  // JSON
        NxWebPage before;
        std::vector<std::string> allow;
        bool certificateCheck;
    };
    // blank has an empty list and the check off. listed carries its own list and checked has the
    // check on, so each case shows whether the parameters changed a field or left it.
    const NxWebPage blank{};
    NxWebPage listed = blank;
    listed.ProxyDomainAllowList = {"kept"};
    NxWebPage checked = blank;
    checked.CertificateCheck = true;
    // A non-object leaves the page as it was. The allow list is read from an array of strings or
    // from a string holding one, and only when the page has no list of its own; other forms add
    // nothing. A boolean certificateCheck is taken as is. As text, empty or "0" means off and any
    // other text on. A number is ignored.
    const Case cases[] = {
        {"absent", "null", checked, {}, true},
        {"not an object", R"(["*"])", checked, {}, true},
        {"a list", R"({"proxyDomainAllowList": ["*", "a"]})", blank, {"*", "a"}, false},
        {"the JSON text of a list", R"({"proxyDomainAllowList": "[\"*\"]"})", blank, {"*"}, false},
        {"an empty text", R"({"proxyDomainAllowList": ""})", blank, {}, false},
        {"a text that is no list", R"({"proxyDomainAllowList": "*"})", blank, {}, false},
        {"a list of numbers", R"({"proxyDomainAllowList": [1]})", blank, {}, false},
        {"the page's own list wins", R"({"proxyDomainAllowList": ["*"]})", listed, {"kept"}, false},
        {"check as a boolean", R"({"certificateCheck": true})", blank, {}, true},
        {"check off as a boolean", R"({"certificateCheck": false})", checked, {}, false},
        {"check \"1\"", R"({"certificateCheck": "1"})", blank, {}, true},
        {"check \"0\"", R"({"certificateCheck": "0"})", checked, {}, false},
        {"check empty text", R"({"certificateCheck": ""})", checked, {}, false},
        {"check any other text", R"({"certificateCheck": "yes"})", blank, {}, true},
        {"check as a number is ignored", R"({"certificateCheck": 0})", checked, {}, true},
        {"both, as the legacy form writes them",
         R"({"proxyDomainAllowList": "[\"*\"]", "certificateCheck": "0"})",
         checked,
         {"*"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NxWebPage page = c.before;
        hydrateNxWebPageProxyFromParameters(page, json::parse(c.parameters));
        EXPECT_EQ(page.ProxyDomainAllowList, c.allow);
        EXPECT_EQ(page.CertificateCheck, c.certificateCheck);
    }
}

TEST(RivoWebPageReading, AnswersOfBothGenerations) {
    // The older answer keeps the proxy settings as strings inside parameters and ignores extra
    // members. A page without parameters gets an empty list.
    const auto legacy = decodeJson<std::vector<nxWebPageDTO>>(
        std::string(R"([{"id": "{p1}", "name": "Rivo", "url": "http://127.0.0.1:8080", "parentId": "{s1}",
                        "parameters": {"proxyDomainAllowList": "[\"*\"]", "certificateCheck": "0", "x": 1}},
                       {"id": "{p2}", "name": "Docs", "url": "https://example.com"}])"));
    ASSERT_TRUE(legacy);
    ASSERT_EQ(legacy->size(), 2u);
    const NxWebPage first = toNxWebPage((*legacy)[0]);
    EXPECT_EQ(first.ID, "{p1}");
    EXPECT_EQ(first.ParentID, "{s1}");
    EXPECT_EQ(first.ProxyDomainAllowList, std::vector<std::string>{"*"});
    EXPECT_FALSE(first.CertificateCheck);
    EXPECT_TRUE(toNxWebPage((*legacy)[1]).ProxyDomainAllowList.empty());

    // The newer answer carries the proxy settings as typed members of the page itself.
    const auto modern = decodeJson<std::vector<nxWebPageDTO>>(std::string(
        R"([{"id": "{p1}", "name": "Rivo", "url": "u", "parentId": "{s1}", "certificateCheck": true,
             "proxyDomainAllowList": ["*"]}])"));
    ASSERT_TRUE(modern);
    const NxWebPage page = toNxWebPage(modern->at(0));
    EXPECT_TRUE(page.CertificateCheck);
    EXPECT_EQ(page.ProxyDomainAllowList, std::vector<std::string>{"*"});

    // A member of the wrong type fails the whole list.
    EXPECT_FALSE(decodeJson<std::vector<nxWebPageDTO>>(std::string(R"([{"id": "{p1}", "certificateCheck": "0"}])")));
}

TEST(RivoWebPageRequests, BodiesOfBothGenerations) {
    NxWebPage page = webPage("", kLocal, kListen);
    struct Case {
        const char* name;
        std::string body;
        const char* want;
    };
    NxWebPage withID = page;
    withID.ID = "{p1}";
    NxWebPage noList = page;
    noList.ProxyDomainAllowList.clear();
    // The newer create body keeps the record's member order, omits an empty id and sends an empty
    // list as null. The older create body drops the id and certificateCheck and nests the list
    // under parameters. Patch bodies and the older create body list members alphabetically. Patch
    // bodies leave out the name, so a renamed page keeps it. The legacy parameters carry the list
    // as JSON text and the check as "0".
    const Case cases[] = {
        {"create, 6.1 and later", rivoWebPageCreateBody(page, true),
         R"({"name":"Rivo","url":"http://127.0.0.1:8080","parentId":"5c1a8f3e-7d2b-4e6a-9b0c-1f2e3d4c5b6a",)"
         R"("certificateCheck":false,"proxyDomainAllowList":["*"]})"},
        {"create, 6.1 and later, with an id and no list",
         [&] {
             NxWebPage p = noList;
             p.ID = "{p1}";
             return rivoWebPageCreateBody(p, true);
         }(),
         R"({"id":"{p1}","name":"Rivo","url":"http://127.0.0.1:8080","parentId":"5c1a8f3e-7d2b-4e6a-9b0c-1f2e3d4c5b6a",)"
         R"("certificateCheck":false,"proxyDomainAllowList":null})"},
        {"create, before 6.1", rivoWebPageCreateBody(withID, false),
         R"({"name":"Rivo","parameters":{"proxyDomainAllowList":["*"]},)"
         R"("parentId":"5c1a8f3e-7d2b-4e6a-9b0c-1f2e3d4c5b6a","url":"http://127.0.0.1:8080"})"},
        {"patch, 6.1 and later", rivoWebPagePatchBody(withID, true),
         R"({"certificateCheck":false,"parentId":"5c1a8f3e-7d2b-4e6a-9b0c-1f2e3d4c5b6a",)"
         R"("proxyDomainAllowList":["*"],"url":"http://127.0.0.1:8080"})"},
        {"patch, before 6.1", rivoWebPagePatchBody(withID, false),
         R"({"parameters":{"proxyDomainAllowList":["*"]},"parentId":"5c1a8f3e-7d2b-4e6a-9b0c-1f2e3d4c5b6a",)"
         R"("url":"http://127.0.0.1:8080"})"},
        {"legacy proxy parameters", nlohmann::ordered_json(*rivoWebPageLegacyProxyParams("{p1}", page)).dump(),
         R"([{"name":"proxyDomainAllowList","resourceId":"{p1}","value":"[\"*\"]"},)"
         R"({"name":"certificateCheck","resourceId":"{p1}","value":"0"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.body, c.want);
    }
    // An empty resource id is refused before any parameter is built.
    auto missing = rivoWebPageLegacyProxyParams("", page);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "legacy web page proxy params: missing resource id");
}

// ---- Against the simulator.

// The simulator's pages named "Rivo".
std::vector<json> rivoPages(NxSim& sim) {
    std::vector<json> out;
    // Matches the name exactly, so the fixture's other page and a renamed page drop out.
    for (const auto& p : sim.pages())
        if (p.value("name", "") == "Rivo") out.push_back(p);
    return out;
}

// The writes the simulator received since `since`: "METHOD endpoint" and the body.
std::vector<std::pair<std::string, std::string>> writesSince(NxSim& sim, std::int64_t since) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : sim.requests(since)) {
        const std::string method = r.value("method", "");
        // Reads and login requests are dropped so that only writes remain; the path is kept
        // escaped, as it was sent.
        if (method == "GET" || r.value("endpoint", "").find("login/sessions") != std::string::npos) continue;
        out.emplace_back(method + " " + r.value("path", ""), r.value("body", ""));
    }
    return out;
}

// Returns the sequence number of the newest logged request, or 0 for an empty log. Passing it to
// writesSince skips everything logged up to now.
std::int64_t lastSeq(NxSim& sim) {
    auto log = sim.requests();
    return log.empty() ? 0 : log.back().value("seq", std::int64_t{0});
}

// firstClass marks generations whose page records hold the proxy settings themselves. For the
// others, the settings need a second write to setResourceParams.
struct Generation {
    const char* version;
    const char* endpoint;
    bool firstClass;
};
const Generation kGenerations[] = {
    {"6.0", "rest/v2/webPages", false},
    {"6.1", "rest/v3/webPages", true},
    {"6.4", "rest/v4/webPages", true},
};

// The fallbacks given to value are the opposite of what is expected, so a missing member fails the
// check instead of passing by default.
void expectOwned(const json& page, const std::string& url, const std::string& parent) {
    EXPECT_EQ(page.value("url", ""), url);
    EXPECT_EQ(page.value("parentId", ""), parent);
    EXPECT_EQ(page.value("certificateCheck", true), false);
    EXPECT_EQ(page.value("proxyDomainAllowList", json::array()), json::array({"*"}));
}

// Encodes only the outer braces, as the page paths the client sends do for these ids.
std::string escaped(const std::string& id) { return "%7B" + id.substr(1, id.size() - 2) + "%7D"; }

TEST(RivoWebPageEnsure, ConvergesOnEveryGeneration) {
    for (const auto& g : kGenerations) {
        SCOPED_TRACE(g.version);
        SimClient nx(g.version);
        httpNxClient client(nx.settings, nx.transport);
        const std::string token = nx.logIn();
        const std::string parent = nx.sim.serverId();

        // First run: the page is made, with the proxy settings of its generation.
        std::int64_t since = lastSeq(nx.sim);
        RivoWebPageEnsureRun run = ensureRivoWebPage(client, nx.settings);
        EXPECT_TRUE(run.ran);
        EXPECT_EQ(run.error, "");
        auto pages = rivoPages(nx.sim);
        ASSERT_EQ(pages.size(), 1u);
        expectOwned(pages[0], kListen, parent);
        const std::string id = pages[0].value("id", "");
        EXPECT_EQ(nx.settings.getSetting("RivoWebPageId"), id);
        // The expected body is built from the owned fields with the id without braces, so the
        // parent in the request is the bare server id.
        NxWebPage wanted = rivoWebPageOwnedFields(kListen, nx.sim.serverIdBare());
        wanted.Name = "Rivo";
        std::vector<std::pair<std::string, std::string>> created = {
            {std::string("POST /") + g.endpoint, rivoWebPageCreateBody(wanted, g.firstClass)}};
        // On the older generation, the proxy settings follow as a second write that names the new
        // page's id.
        if (!g.firstClass) {
            created.emplace_back("POST /ec2/setResourceParams",
                                 R"([{"name":"proxyDomainAllowList","resourceId":")" + id +
                                     R"(","value":"[\"*\"]"},{"name":"certificateCheck","resourceId":")" + id +
                                     R"(","value":"0"}])");
        }
        EXPECT_EQ(writesSince(nx.sim, since), created);
        // Also checks that the simulator stored exactly those two parameters for the page.
        if (!g.firstClass) {
            json params = json::array();
            const json state = nx.sim.state();
            for (const auto& p : state["resourceParams"])
                if (p.value("resourceId", "") == id) params.push_back(p);
            EXPECT_EQ(params, json::parse(R"([{"resourceId":")" + id +
                                          R"(","name":"proxyDomainAllowList","value":"[\"*\"]"},{"resourceId":")" + id +
                                          R"(","name":"certificateCheck","value":"0"}])"));
        }

        // Second run: nothing to write.
        since = lastSeq(nx.sim);
        // A page that already holds the owned values must cause no write at all.
        run = ensureRivoWebPage(client, nx.settings);
        EXPECT_EQ(run.error, "");
        EXPECT_TRUE(writesSince(nx.sim, since).empty());

        // The operator renames the page: it is still the program's, and keeps its new name.
        const std::string pagePath = std::string(g.endpoint) + "/" + escaped(id);
        // The name is not an owned field, so a renamed page is still recognised by its id and left
        // alone. The simulator then holds two pages, this one and the fixture's.
        ASSERT_EQ(nx.sim.call("PATCH", pagePath, R"({"name": "Rivo, renamed"})", token).status, 200);
        since = lastSeq(nx.sim);
        run = ensureRivoWebPage(client, nx.settings);
        EXPECT_EQ(run.error, "");
        EXPECT_TRUE(writesSince(nx.sim, since).empty());
        ASSERT_EQ(nx.sim.pages().size(), 2u);  // with the fixture's page
        // The name is put back so that rivoPages, which filters by name, finds the page in the
        // steps that follow.
        ASSERT_EQ(nx.sim.call("PATCH", pagePath, R"({"name": "Rivo"})", token).status, 200);

        // The operator points it elsewhere: it is put back, still one page.
        ASSERT_EQ(nx.sim.call("PATCH", pagePath, R"({"url": "https://example.com/elsewhere"})", token).status, 200);
        since = lastSeq(nx.sim);
        run = ensureRivoWebPage(client, nx.settings);
        EXPECT_EQ(run.error, "");
        pages = rivoPages(nx.sim);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].value("id", ""), id);
        expectOwned(pages[0], kListen, parent);
        auto writes = writesSince(nx.sim, since);
        ASSERT_FALSE(writes.empty());
        // Only the first write is checked. It is a PATCH of this same page with the owned fields,
        // so no second page is made.
        EXPECT_EQ(writes[0], std::make_pair("PATCH /" + pagePath, rivoWebPagePatchBody(wanted, g.firstClass)));

        // The program's port changes from 8080 to 9090: the page is found by its id and moved along.
        nx.settings.createSetting("Port", "9090");
        run = ensureRivoWebPage(client, nx.settings);
        EXPECT_EQ(run.error, "");
        pages = rivoPages(nx.sim);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].value("id", ""), id);
        expectOwned(pages[0], "http://127.0.0.1:9090", parent);
        EXPECT_EQ(nx.settings.getSetting("RivoWebPageId"), id);

        // The operator moves it under another server: it is left there, and a new one is made here.
        ASSERT_EQ(nx.sim.call("PATCH", pagePath, std::string(R"({"parentId": ")") + kOtherServer + "\"}", token).status,
                  200);
        run = ensureRivoWebPage(client, nx.settings);
        EXPECT_EQ(run.error, "");
        pages = rivoPages(nx.sim);
        // The setting now holds the new page's id, so later runs manage that page and leave the
        // moved one under the other server.
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0].value("id", ""), id);
        EXPECT_EQ(pages[0].value("parentId", ""), kOtherServer);
        expectOwned(pages[1], "http://127.0.0.1:9090", parent);
        EXPECT_EQ(nx.settings.getSetting("RivoWebPageId"), pages[1].value("id", ""));
    }
}

TEST(RivoWebPageEnsure, FailuresAreKeptUntilARunSucceeds) {
    struct Case {
        const char* name;
        const char* version;
        json fault;
        std::string error;  // exact, or its beginning when it ends in "..."
        bool pagePresentFirst;
    };
    // A list failure stops before any page exists. A refused legacy parameter write comes after
    // the page was created, and a refused patch needs a page that is already there.
    const Case cases[] = {
        {"list answers nothing",
         "6.4",
         {{"endpoint", "rest/v4/webPages"}, {"type", "empty"}},
         "list web pages: empty response",
         false},
        {"list fails",
         "6.4",
         {{"endpoint", "rest/v4/webPages"}, {"type", "status"}, {"status", 500}},
         "list web pages: empty response",
         false},
        {"list does not decode",
         "6.4",
         {{"endpoint", "rest/v4/webPages"}, {"type", "garbage"}},
         "list web pages: JSON parse error ...",
         false},
        {"create refused",
         "6.4",
         {{"endpoint", "rest/v4/webPages"}, {"method", "POST"}, {"type", "status"}, {"status", 500}},
         "create web page status=500 body=",
         false},
        {"create answer does not decode",
         "6.1",
         {{"endpoint", "rest/v3/webPages"}, {"method", "POST"}, {"type", "garbage"}},
         "create web page: JSON parse error ...",
         false},
        {"create answer without a page",
         "6.1",
         {{"endpoint", "rest/v3/webPages"}, {"method", "POST"}, {"type", "empty"}},
         "create web page: missing id",
         false},
        {"legacy proxy parameters refused",
         "6.0",
         {{"endpoint", "ec2/setResourceParams"}, {"type", "status"}, {"status", 403}},
         "set web page resource params status=403 body=",
         true},
        {"patch refused",
         "6.4",
         {{"endpoint", "rest/v4/webPages/*"}, {"method", "PATCH"}, {"type", "status"}, {"status", 500}},
         "patch web page status=500 body=",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimClient nx(c.version);
        httpNxClient client(nx.settings, nx.transport);
        const std::string token = nx.logIn();
        // In the patch case, a clean run first makes the page, and the port change then makes the
        // next run need a PATCH.
        if (std::string(c.name) == "patch refused") {
            ASSERT_EQ(ensureRivoWebPage(client, nx.settings).error, "");
            nx.settings.createSetting("Port", "9090");
        }
        nx.sim.injectFault(c.fault);
        testing::LogCapture logs;
        const RivoWebPageEnsureRun run = ensureRivoWebPage(client, nx.settings);
        EXPECT_TRUE(run.ran);
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(run.error.starts_with(c.error.substr(0, c.error.size() - 3))) << run.error;
        } else {
            EXPECT_EQ(run.error, c.error);
        }
        EXPECT_EQ(rivoPages(nx.sim).size(), c.pagePresentFirst ? 1u : 0u);
        // One error record naming the failed step, with the error and never the server's answer.
        std::size_t records = 0;
        // Only ERROR records for this page count. Each must contain the run's error as the logger
        // formats it and no errorString field.
        for (const auto& line : logs.lines()) {
            if (line.find("level=ERROR msg=\"Rivo Web Page ") == std::string::npos) continue;
            ++records;
            EXPECT_NE(line.find(log::formatValue(run.error)), std::string::npos) << line;
            EXPECT_EQ(line.find("errorString"), std::string::npos) << line;
        }
        EXPECT_EQ(records, 1u);

        // With the fault gone, the next run must finish the work and leave exactly one page
        // holding the owned values for the current port.
        nx.sim.clearFaults();
        const RivoWebPageEnsureRun next = ensureRivoWebPage(client, nx.settings);
        EXPECT_EQ(next.error, "");
        const auto pages = rivoPages(nx.sim);
        ASSERT_EQ(pages.size(), 1u);
        expectOwned(pages[0], rivoWebPageListenURL(nx.settings.getSetting("Port")), nx.sim.serverId());
    }
}

TEST(RivoWebPageEnsure, WarningText) {
    // An empty error gives no warning at all, so callers can pass run.error unchanged.
    EXPECT_EQ(rivoWebPageEnsureWarning(""), "");
    EXPECT_EQ(rivoWebPageEnsureWarning("list web pages: empty response"),
              "Rivo Web Page ensure failed: list web pages: empty response");
}

// A server that does not tell its id: the run stops before asking for anything else.
struct NoIdentityNx : testing::NxClientStub {
    int lists = 0;
    // The id {} normalizes to nothing, which is what stops the run.
    local LocalServer() override { return {"{}", "6.4"}; }
    Result<std::vector<NxWebPage>> ListWebPages() override {
        ++lists;
        return std::vector<NxWebPage>{};
    }
};

TEST(RivoWebPageEnsure, WithoutALocalServerIdNothingRuns) {
    NoIdentityNx nx;
    // A stored page id is present, yet the run must neither list pages nor write that setting.
    testing::FakeSettings settings{{"RivoWebPageId", "{p1}"}};
    const RivoWebPageEnsureRun run = ensureRivoWebPage(nx, settings);
    EXPECT_FALSE(run.ran);
    EXPECT_EQ(nx.lists, 0);
    EXPECT_TRUE(settings.writes("RivoWebPageId").empty());
}

}  // namespace
}  // namespace rivo::nx
