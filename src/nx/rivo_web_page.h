#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "nx/nx.h"
#include "nx/nx_client.h"
#include "nx/records.h"
#include "storage/settings.h"

// The program's own web page in the Nx client: a web page resource named "Rivo" under the local
// server that opens the program's pages through the server's proxy. The requests for web pages in
// both API generations, and the upkeep that keeps exactly one such page in place.
namespace rivo::nx {

// ---- Requests. From 6.1 on the proxy settings are members of the page; before, they are resource
// parameters ("parameters" in answers, written through "ec2/setResourceParams").

// Whether this server keeps the proxy settings as members of the page (6.1 and later).
bool nxWebPagesUseFirstClassProxyFields(NxApi& api);

// Copies the proxy settings out of a page's raw "parameters" when they are there: the allow list
// when the page has none yet (a list of texts, or the JSON text of one), the certificate check (a
// boolean, or a text: anything non-empty but "0" is on). Whatever does not decode is ignored.
void hydrateNxWebPageProxyFromParameters(NxWebPage& page, const nlohmann::json& raw);
// The page of a server answer, with the proxy settings of its parameters.
NxWebPage toNxWebPage(const nxWebPageDTO& dto);

// The request bodies, for a server with (`firstClass`) or without first-class proxy members.
std::string rivoWebPageCreateBody(const NxWebPage& page, bool firstClass);
std::string rivoWebPagePatchBody(const NxWebPage& page, bool firstClass);
// The two legacy proxy parameters of a page: its allow list as JSON text and its certificate check
// as "1"/"0". "legacy web page proxy params: missing resource id" for an empty id.
[[nodiscard]] Result<std::vector<nxResourceParam>> rivoWebPageLegacyProxyParams(std::string_view resourceID,
                                                                                const NxWebPage& page);

// Every web page of the system. "list web pages: empty response" without an answer body,
// "list web pages: <decode error>" for one that does not decode.
[[nodiscard]] Result<std::vector<NxWebPage>> listNxWebPages(NxApi& api);
// Creates the page and answers it as the server made it ("create web page status=%d body=%s",
// "create web page: <decode error>", "create web page: missing id"). Before 6.1 the proxy settings
// are then written as resource parameters and answered as sent.
[[nodiscard]] Result<NxWebPage> createNxWebPage(NxApi& api, const NxWebPage& page);
// Sets the page's URL, parent and proxy settings (never its name); the answer's id defaults to
// `id`. "patch web page: missing id", "patch web page status=%d body=%s", "patch web page: <decode
// error>"; before 6.1 the proxy settings follow as resource parameters.
[[nodiscard]] Result<NxWebPage> patchNxWebPage(NxApi& api, std::string_view id, const NxWebPage& page);
// Writes the legacy proxy parameters of the resource; "set web page resource params status=%d
// body=%s" for an answer outside 2xx.
[[nodiscard]] Status setNxWebPageLegacyProxyParams(NxApi& api, std::string_view resourceID, const NxWebPage& page);

// ---- Matching and deciding.

// A server id without surrounding blanks and braces ("{ab}" and " ab " are "ab").
std::string rivoNormalizeServerID(std::string_view id);
// A host name in lower case, "localhost" as "127.0.0.1".
std::string rivoLoopbackHost(std::string_view host);
// Whether a page's URL points at the address the program listens on: same scheme, host (by
// `rivoLoopbackHost`) and port as written, whatever the path. Texts that are not URLs match only
// themselves.
bool rivoWebPageURLsMatch(std::string_view pageURL, std::string_view listenURL);
// "http://127.0.0.1:" + the port setting, "8080" when it is empty.
std::string rivoWebPageListenURL(std::string_view port);
// The page as the program wants it, without a name: the listen URL, under the local server, the
// certificate check off, every proxied domain allowed (exactly "*").
NxWebPage rivoWebPageOwnedFields(std::string_view listenURL, std::string_view parentID);
// Whether the page already has the wanted URL (exactly), parent, certificate check and allow list.
bool rivoWebPageOwnedFieldsMatch(const NxWebPage& page, std::string_view listenURL, std::string_view localServerID);
// The page with the stored id under the local server; null when there is none (a page with that id
// under another parent is not the program's any more).
const NxWebPage* rivoFindOwnedWebPageByID(const std::vector<NxWebPage>& pages, std::string_view localServerID,
                                          std::string_view storedID);
// The first page, in the server's order, under the local server that points at the listen URL.
const NxWebPage* rivoFindOwnedWebPage(const std::vector<NxWebPage>& pages, std::string_view localServerID,
                                      std::string_view listenURL);

enum NxWebPageEnsureAction : int {
    NxWebPageEnsureNoOp = 0,
    NxWebPageEnsureCreate = 1,
    NxWebPageEnsurePatch = 2,
};

struct NxWebPageEnsureDecision {
    NxWebPageEnsureAction Action = NxWebPageEnsureNoOp;
    std::string PageID;  // the page to keep or patch; empty for a create
};

// The page found by the stored id, else by address, is kept when intact and patched otherwise;
// without one a page is created.
NxWebPageEnsureDecision DecideRivoWebPageEnsure(const std::vector<NxWebPage>& pages, std::string_view localServerID,
                                                std::string_view listenURL, std::string_view storedID);

// ---- The upkeep.

// What one run of the upkeep leaves behind.
struct RivoWebPageEnsureRun {
    // False when the local server's id could not be read: nothing was done, and the error of the
    // previous run still stands.
    bool ran = false;
    std::string error;  // empty after a run that reached its end
};

// Finds the program's page (by the id in "RivoWebPageId", else by address), creates it when it is
// missing and patches it when its fields drifted, and remembers its id. Failures are logged ("Rivo
// Web Page list failed", "create failed", "patch failed") and returned; nothing is retried.
RivoWebPageEnsureRun ensureRivoWebPage(NxClient& nx, storage::SettingsStore& settings);

// The status page's warning for the error of the last run: "Rivo Web Page ensure failed: " and the
// error; empty when there is none.
std::string rivoWebPageEnsureWarning(std::string_view error);

}  // namespace rivo::nx
