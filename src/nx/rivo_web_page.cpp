/*
 * Keeps one web page resource on the Nx server. The page points at the program's local listen URL,
 * sits under the local server, has certificate checks off and has the allow list {"*"}.
 * ensureRivoWebPage lists the pages and lets DecideRivoWebPageEnsure choose no-op, patch or
 * create: it looks first for the stored page id, then for a page under the local server with a
 * matching URL. The resulting id is saved in settings for the next run. Servers from 6.1 take the
 * proxy fields as top-level members. Older ones take the allow list in "parameters" and then also
 * get both fields through ec2/setResourceParams. Every answer passes through toNxWebPage, which
 * pulls proxy fields out of the raw parameters.
 */
#include "nx/rivo_web_page.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/json_error.h"
#include "common/log.h"
#include "common/text.h"
#include "nx/server_hwid.h"
#include "storage/setting_keys.h"

namespace rivo::nx {
namespace {

using ojson = nlohmann::ordered_json;

// Set only on create; patch bodies carry no name, so a patch leaves the page's name as it is.
constexpr std::string_view kRivoWebPageName = "Rivo";
// Used when the port setting is empty.
constexpr std::string_view kDefaultPort = "8080";
constexpr std::string_view kWarningPrefix = "Rivo Web Page ensure failed: ";

// The replace handler substitutes invalid UTF-8 in texts instead of letting dump throw.
std::string jsonText(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Any 2xx counts; a 204 with no body reaches readAnswer as an empty page.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// "<what> status=%d body=%s". The transport hands over a body only with a 200 answer, so for a
// failed status the body part stays empty and the text is safe to log.
Error statusError(std::string_view what, const NxResponse& response) {
    return Error::unavailable(std::string(what) + " status=" + std::to_string(response.status) +
                              " body=" + response.body.value_or(""));
}

// The page of a create or patch answer: an absent or empty body (or JSON null) is an empty page.
Result<NxWebPage> readAnswer(const NxResponse& response, std::string_view context) {
    // A whitespace-only body counts as empty. Callers then check the id: create fails with
    // "missing id", and patch takes the id it asked for.
    if (!response.body || trimSpace(*response.body).empty()) return NxWebPage{};
    try {
        nlohmann::json doc = nlohmann::json::parse(*response.body);
        if (doc.is_null()) return NxWebPage{};
        // Decoded through nxWebPageDTO so that proxy settings kept in "parameters" by older
        // servers end up on the page.
        return toNxWebPage(doc.get<nxWebPageDTO>());
    } catch (const nlohmann::json::exception& e) {
        return jsonError(context, e);
    }
}

// The allow list as the legacy form writes it: a list of texts.
ojson allowListArray(const NxWebPage& page) {
    ojson list = ojson::array();
    for (const auto& d : page.ProxyDomainAllowList) list.push_back(d);
    return list;
}

// The parts of a URL that say where it points. Nothing when the text is not a URL: control
// characters or blanks, a broken percent escape, a port that is not a number.
struct UrlTarget {
    std::string scheme;
    std::string host;
    std::string port;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<UrlTarget> parseUrlTarget(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7f) return std::nullopt;
        // A "%" needs two hex digits after it: "%41" passes, a trailing "%4" (i+2 equals the size)
        // fails.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
    }
    UrlTarget out;
    std::string_view rest = text;
    // A scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
    const auto colon = rest.find(':');
    const auto delimiter = rest.find_first_of("/?#");
    if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
        std::string_view scheme = rest.substr(0, colon);
        const bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
        if (!valid) return std::nullopt;
        out.scheme = toLowerAscii(scheme);
        rest.remove_prefix(colon + 1);
    }
    // With no "//" there is no authority: only the scheme is filled, e.g. "mailto:x".
    if (!rest.starts_with("//")) return out;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Everything up to the last "@" is user info and is dropped: "u@v@h:1" leaves "h:1".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // Bracketed hosts: "[::1]:8080" gives host "::1" and port "8080"; anything after "]" other
    // than ":port" rejects.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    constexpr std::string_view kNotInHost = "<>\"{}|\\^`[]";
    if (host.find_first_of(kNotInHost) != std::string_view::npos) return std::nullopt;
    out.host = std::string(host);
    out.port = std::string(port);
    return out;
}

// Both sides go through rivoNormalizeServerID before the comparison.
bool sameID(std::string_view a, std::string_view b) { return rivoNormalizeServerID(a) == rivoNormalizeServerID(b); }

bool underLocalServer(const NxWebPage& page, std::string_view localServerID) {
    return sameID(page.ParentID, localServerID);
}

NxWebPageEnsureDecision rivoDecideForPage(const NxWebPage& page, std::string_view listenURL,
                                          std::string_view localServerID) {
    // A patch carries the found page's id so the caller can address it.
    const bool intact = rivoWebPageOwnedFieldsMatch(page, listenURL, localServerID);
    return {intact ? NxWebPageEnsureNoOp : NxWebPageEnsurePatch, page.ID};
}

// Remembers the page's id; an empty one leaves the setting as it is.
void rememberPageID(storage::SettingsStore& settings, std::string_view id) {
    if (!id.empty()) settings.createSetting(storage::keys::kRivoWebPageId, id);
}

}  // namespace

// ---- Requests.

bool nxWebPagesUseFirstClassProxyFields(NxApi& api) { return api.isNxVersionAtLeast("6.1"); }

// The allow list is taken from parameters only when the top-level list is empty, so a top-level
// list wins. A boolean or text "certificateCheck" in parameters always overrides the top-level
// flag.
void hydrateNxWebPageProxyFromParameters(NxWebPage& page, const nlohmann::json& raw) {
    if (!raw.is_object()) return;
    auto isTextList = [](const nlohmann::json& j) {
        return j.is_array() && std::all_of(j.begin(), j.end(), [](const nlohmann::json& e) { return e.is_string(); });
    };
    if (page.ProxyDomainAllowList.empty()) {
        if (auto it = raw.find("proxyDomainAllowList"); it != raw.end()) {
            if (isTextList(*it)) {
                page.ProxyDomainAllowList = it->get<std::vector<std::string>>();
            } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
                // Parsed without exceptions: bad JSON gives a discarded value, which is not a
                // list, so the allow list stays empty. The text "[\"*\"]" gives {"*"}.
                nlohmann::json inner = nlohmann::json::parse(it->get_ref<const std::string&>(), nullptr, false);
                if (isTextList(inner)) page.ProxyDomainAllowList = inner.get<std::vector<std::string>>();
            }
        }
    }
    if (auto it = raw.find("certificateCheck"); it != raw.end()) {
        if (it->is_boolean()) {
            page.CertificateCheck = it->get<bool>();
        } else if (it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            // An empty text or "0" is false and any other text is true, so "1" and "false" both
            // give true.
            page.CertificateCheck = !text.empty() && text != "0";
        }
    }
}

NxWebPage toNxWebPage(const nxWebPageDTO& dto) {
    NxWebPage page{dto.ID, dto.Name, dto.URL, dto.ParentID, dto.CertificateCheck, dto.ProxyDomainAllowList};
    hydrateNxWebPageProxyFromParameters(page, dto.Parameters);
    return page;
}

std::string rivoWebPageCreateBody(const NxWebPage& page, bool firstClass) {
    // Written through to_json: the id is left out when empty and an empty allow list is sent as
    // null.
    if (firstClass) return jsonText(ojson(page));
    // The legacy body has no certificateCheck. createNxWebPage sets it afterwards through resource
    // params.
    ojson body = ojson::object();
    body["name"] = page.Name;
    body["parameters"] = ojson{{"proxyDomainAllowList", allowListArray(page)}};
    body["parentId"] = page.ParentID;
    body["url"] = page.URL;
    return jsonText(body);
}

std::string rivoWebPagePatchBody(const NxWebPage& page, bool firstClass) {
    ojson body = ojson::object();
    // Neither form carries the name.
    if (firstClass) {
        body["certificateCheck"] = page.CertificateCheck;
        body["parentId"] = page.ParentID;
        // Unlike the first-class create body, an empty list goes out here as [].
        body["proxyDomainAllowList"] = allowListArray(page);
    } else {
        body["parameters"] = ojson{{"proxyDomainAllowList", allowListArray(page)}};
        body["parentId"] = page.ParentID;
    }
    body["url"] = page.URL;
    return jsonText(body);
}

Result<std::vector<nxResourceParam>> rivoWebPageLegacyProxyParams(std::string_view resourceID, const NxWebPage& page) {
    if (resourceID.empty()) return Error::badInput("legacy web page proxy params: missing resource id");
    // Values are texts in the forms hydrateNxWebPageProxyFromParameters reads back: the list as
    // JSON text such as "[\"*\"]", the flag as "1" or "0".
    return std::vector<nxResourceParam>{
        {"proxyDomainAllowList", std::string(resourceID), jsonText(allowListArray(page))},
        {"certificateCheck", std::string(resourceID), page.CertificateCheck ? "1" : "0"},
    };
}

Result<std::vector<NxWebPage>> listNxWebPages(NxApi& api) {
    NxResponse response = api.getNxAPI(api.getWebPagesApiEndpoint());
    if (!response.body || response.body->empty()) return Error::unavailable("list web pages: empty response");
    std::string error;
    // decodeJson puts a log-safe error text into `error` when decoding fails.
    auto dtos = decodeJson<std::vector<nxWebPageDTO>>(response.body, &error);
    if (!dtos) return Error::unavailable("list web pages: " + error);
    std::vector<NxWebPage> pages;
    pages.reserve(dtos->size());
    for (const auto& dto : *dtos) pages.push_back(toNxWebPage(dto));
    return pages;
}

Status setNxWebPageLegacyProxyParams(NxApi& api, std::string_view resourceID, const NxWebPage& page) {
    auto params = rivoWebPageLegacyProxyParams(resourceID, page);
    if (!params) return params.error();
    // The vector becomes a JSON array of {name, resourceId, value} objects through
    // nxResourceParam's to_json.
    NxResponse response = api.setNxAPI("ec2/setResourceParams", jsonText(ojson(*params)), "POST");
    if (!isSuccess(response.status)) return statusError("set web page resource params", response);
    return okStatus();
}

Result<NxWebPage> createNxWebPage(NxApi& api, const NxWebPage& page) {
    // The server version is checked again on each call.
    const bool firstClass = nxWebPagesUseFirstClassProxyFields(api);
    NxResponse response = api.setNxAPI(api.getWebPagesApiEndpoint(), rivoWebPageCreateBody(page, firstClass), "POST");
    if (!isSuccess(response.status)) return statusError("create web page", response);
    auto created = readAnswer(response, "create web page");
    if (!created) return created.error();
    // An empty answer page from readAnswer ends here.
    if (created->ID.empty()) return Error::unavailable("create web page: missing id");
    if (!firstClass) {
        // The second request uses the id the server just assigned. If it fails, its error is
        // returned even though the page was already created.
        if (Status set = setNxWebPageLegacyProxyParams(api, created->ID, page); !set) return set.error();
        // A legacy answer need not hold the proxy fields, so the requested values are copied onto
        // the result.
        created->ProxyDomainAllowList = page.ProxyDomainAllowList;
        created->CertificateCheck = page.CertificateCheck;
    }
    return created;
}

Result<NxWebPage> patchNxWebPage(NxApi& api, std::string_view id, const NxWebPage& page) {
    if (id.empty()) return Error::badInput("patch web page: missing id");
    const bool firstClass = nxWebPagesUseFirstClassProxyFields(api);
    // The id is escaped as a single path segment.
    NxResponse response = api.setNxAPI(api.getWebPagesApiEndpoint() + "/" + escapePathSegment(id),
                                       rivoWebPagePatchBody(page, firstClass), "PATCH");
    if (!isSuccess(response.status)) return statusError("patch web page", response);
    auto patched = readAnswer(response, "patch web page");
    if (!patched) return patched.error();
    // A patch answer without an id takes the id that was patched.
    if (patched->ID.empty()) patched->ID = std::string(id);
    if (!firstClass) {
        if (Status set = setNxWebPageLegacyProxyParams(api, id, page); !set) return set.error();
        patched->ProxyDomainAllowList = page.ProxyDomainAllowList;
        patched->CertificateCheck = page.CertificateCheck;
    }
    return patched;
}

// ---- Matching and deciding.

std::string rivoNormalizeServerID(std::string_view id) { return std::string(stripIdBraces(trimSpace(id))); }

std::string rivoLoopbackHost(std::string_view host) {
    std::string lower = toLowerAscii(host);
    return lower == "localhost" ? "127.0.0.1" : lower;
}

bool rivoWebPageURLsMatch(std::string_view pageURL, std::string_view listenURL) {
    auto page = parseUrlTarget(pageURL);
    auto listen = parseUrlTarget(listenURL);
    // If either side does not parse, only an exact text match counts.
    if (!page || !listen) return pageURL == listenURL;
    return page->scheme == listen->scheme && rivoLoopbackHost(page->host) == rivoLoopbackHost(listen->host) &&
           page->port == listen->port;
}

std::string rivoWebPageListenURL(std::string_view port) {
    return "http://127.0.0.1:" + std::string(port.empty() ? kDefaultPort : port);
}

NxWebPage rivoWebPageOwnedFields(std::string_view listenURL, std::string_view parentID) {
    NxWebPage page;
    page.URL = std::string(listenURL);
    // The parent is stored normalized, the form rivoWebPageOwnedFieldsMatch compares against.
    page.ParentID = rivoNormalizeServerID(parentID);
    page.CertificateCheck = false;
    page.ProxyDomainAllowList = {"*"};
    return page;
}

bool rivoWebPageOwnedFieldsMatch(const NxWebPage& page, std::string_view listenURL, std::string_view localServerID) {
    return page.URL == listenURL && !page.CertificateCheck && underLocalServer(page, localServerID) &&
           page.ProxyDomainAllowList == std::vector<std::string>{"*"};
}

const NxWebPage* rivoFindOwnedWebPageByID(const std::vector<NxWebPage>& pages, std::string_view localServerID,
                                          std::string_view storedID) {
    const std::string wanted = rivoNormalizeServerID(storedID);
    // With no stored id, the decision falls through to the URL search.
    if (wanted.empty()) return nullptr;
    for (const auto& page : pages) {
        if (rivoNormalizeServerID(page.ID) != wanted) continue;
        // The first page carrying the id decides. If it sits under another server, the id search
        // ends without a match and the caller tries the URL search.
        return underLocalServer(page, localServerID) ? &page : nullptr;
    }
    return nullptr;
}

const NxWebPage* rivoFindOwnedWebPage(const std::vector<NxWebPage>& pages, std::string_view localServerID,
                                      std::string_view listenURL) {
    for (const auto& page : pages)
        if (underLocalServer(page, localServerID) && rivoWebPageURLsMatch(page.URL, listenURL)) return &page;
    return nullptr;
}

NxWebPageEnsureDecision DecideRivoWebPageEnsure(const std::vector<NxWebPage>& pages, std::string_view localServerID,
                                                std::string_view listenURL, std::string_view storedID) {
    if (const NxWebPage* page = rivoFindOwnedWebPageByID(pages, localServerID, storedID))
        return rivoDecideForPage(*page, listenURL, localServerID);
    if (const NxWebPage* page = rivoFindOwnedWebPage(pages, localServerID, listenURL))
        return rivoDecideForPage(*page, listenURL, localServerID);
    // No page is owned: create, with no id.
    return {NxWebPageEnsureCreate, {}};
}

// ---- The upkeep.

RivoWebPageEnsureRun ensureRivoWebPage(NxClient& nx, storage::SettingsStore& settings) {
    const std::string localServerID = rivoNormalizeServerID(nx.LocalServer().ID);
    // Without a local server id no page can be matched, so nothing is requested and a default run
    // is returned.
    if (localServerID.empty()) {
        log::debug("Rivo Web Page ensure skipped: local server id unknown");
        return {};
    }
    RivoWebPageEnsureRun run{.ran = true, .error = {}};

    auto pages = nx.ListWebPages();
    if (!pages) {
        log::error("Rivo Web Page list failed", {{"err", pages.error()}});
        // The message is kept for rivoWebPageEnsureWarning.
        run.error = pages.error().message();
        return run;
    }
    const std::string listenURL = rivoWebPageListenURL(settings.getSetting(storage::keys::kPort));
    const NxWebPageEnsureDecision decision =
        DecideRivoWebPageEnsure(*pages, localServerID, listenURL, settings.getSetting(storage::keys::kRivoWebPageId));

    // Built for both create and patch; only create adds the name.
    NxWebPage wanted = rivoWebPageOwnedFields(listenURL, localServerID);
    switch (decision.Action) {
        case NxWebPageEnsureNoOp:
            log::debug("Rivo Web Page in place", {{"pageId", decision.PageID}});
            // A no-op still stores the id, so a page found by URL is found by id on the next run.
            rememberPageID(settings, decision.PageID);
            break;
        case NxWebPageEnsureCreate: {
            wanted.Name = std::string(kRivoWebPageName);
            auto created = nx.CreateWebPage(wanted);
            if (!created) {
                log::error("Rivo Web Page create failed", {{"err", created.error()}});
                run.error = created.error().message();
                return run;
            }
            log::info("Rivo Web Page created", {{"pageId", created->ID}, {"url", listenURL}});
            rememberPageID(settings, created->ID);
            break;
        }
        case NxWebPageEnsurePatch: {
            auto patched = nx.PatchWebPage(decision.PageID, wanted);
            if (!patched) {
                log::error("Rivo Web Page patch failed", {{"err", patched.error()}, {"pageId", decision.PageID}});
                run.error = patched.error().message();
                return run;
            }
            log::info("Rivo Web Page patched", {{"pageId", decision.PageID}, {"url", listenURL}});
            // Prefers the id from the answer and falls back to the one that was patched.
            rememberPageID(settings, patched->ID.empty() ? decision.PageID : patched->ID);
            break;
        }
    }
    return run;
}

std::string rivoWebPageEnsureWarning(std::string_view error) {
    // No error gives no warning text.
    return error.empty() ? std::string() : std::string(kWarningPrefix) + std::string(error);
}

}  // namespace rivo::nx
