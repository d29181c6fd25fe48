/*
 * Dispatches web requests through two ordered route tables, one for GET and one for POST, which
 * the constructor builds. Each route pairs a matcher on the raw request URI or path with an access
 * rule and a handler. Most handlers start as a placeholder that answers 500 until install swaps
 * them in by route name, and missingPages lists the placeholders still in place. handle takes the
 * first matching route. dispatch then refuses cross-site requests that change state, loads the
 * status record for page routes, checks the login, applies the access rule and runs the handler.
 */
#include "web/router.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/log.h"
#include "web/handlers.h"
#include "web/views.h"

namespace rivo::web {
namespace {

// Prefix of the "/api/v1/" actions: the fast snapshot route tests it against the path, while the
// other API matchers test it against the raw URI.
constexpr std::string_view kApi = "/api/v1/";

// These matchers work on the raw URI, query included. is needs the whole URI to match, so
// "/passwords.html?showThumbnails" needs a route of its own. The lambdas keep the string_view, and
// every call here passes a literal.
std::function<bool(const WebRequest&)> is(std::string_view text) {
    return [text](const WebRequest& r) { return r.target == text; };
}
std::function<bool(const WebRequest&)> beginsWith(std::string_view text) {
    return [text](const WebRequest& r) { return r.target.starts_with(text); };
}
std::function<bool(const WebRequest&)> contains(std::string_view text) {
    return [text](const WebRequest& r) { return r.target.find(text) != std::string::npos; };
}
// Matches when "/api/v1/" occurs anywhere in the URI and the parsed query has the key, whatever
// the key's value.
std::function<bool(const WebRequest&)> apiWithKey(std::string_view key) {
    return [key](const WebRequest& r) { return r.target.find(kApi) != std::string::npos && r.hasQueryKey(key); };
}

// Pages whose handlers live with their own features answer like a missing template until
// those handlers are installed.
void answerMissingPage(RequestContext& c) { c.response.status = 500; }
// This must be a plain function pointer, not a lambda: the constructor recognises placeholders by
// comparing the pointer a Handler holds with answerMissingPage.
Handler missingPage() { return answerMissingPage; }

// The delete view of a page: as the page chooses it, and any request URI naming "delete".
bool isDeleteView(const WebRequest& r) {
    // The URI test widens the delete view. "/timers.html?edit&name=old_delete" counts as a delete
    // view even though the page would show its edit form, so a non-operator is sent to the login
    // page.
    return chooseView(r) == View::Delete || r.target.find("delete") != std::string::npos;
}

// A GET API action that changes state is refused from another site, just as every POST is.
bool apiGetChangesState(const WebRequest& r) { return apiGetActionChangesState(apiGetAction(r)); }

enum class Refusal { None, Redirect, Unauthorized, Forbidden };

// Turns a route's access rule and the login result into a refusal; an operator passes every rule.
Refusal refusal(const Route& route, const WebRequest& r, bool isAuthUser) {
    switch (route.access) {
        case Access::Fast:
        case Access::Free:
        case Access::Page: return Refusal::None;
        case Access::WithFlag:
            // Forms open to everyone (the first-installation settings) are not taken from a
            // host name that another site could point at this host.
            return !isAuthUser && r.method == "POST" && !hostIsAddressOrLocalhost(r) ? Refusal::Forbidden
                                                                                     : Refusal::None;
        case Access::PageDelete: return !isAuthUser && isDeleteView(r) ? Refusal::Redirect : Refusal::None;
        case Access::Operator: return isAuthUser ? Refusal::None : Refusal::Redirect;
        // For a non-operator, only two kinds of API request get through: the callback that
        // isDirectLoopbackCall accepts, and a GET whose action begins with "timelapse". The
        // handler then decides with the flag.
        case Access::Api: {
            if (isAuthUser) return Refusal::None;
            // A POST names no action here unless it carries the "callback" key, so no POST can
            // pass the "timelapse" test.
            std::string_view action = r.method == "GET" ? apiGetAction(r) : std::string_view{};
            if (r.method == "POST" && r.hasQueryKey("callback")) action = "callback";
            if (action == "callback" && isDirectLoopbackCall(r)) return Refusal::None;
            if (action.starts_with("timelapse")) return Refusal::None;
            return Refusal::Unauthorized;
        }
    }
    // Reached only for a value outside the enum, which is refused like an API call without a
    // login.
    return Refusal::Unauthorized;
}

// Writes one "Name: value" line per header. The values of Cookie and Authorization, matched
// ignoring case, are written as "[redacted]" so session data stays out of the debug log.
std::string headerForLog(const WebRequest& r) {
    std::string out;
    for (const auto& [name, value] : r.headers) {
        bool secret = strcasecmp(name.c_str(), "Cookie") == 0 || strcasecmp(name.c_str(), "Authorization") == 0;
        out += name + ": " + (secret ? std::string("[redacted]") : value) + "\n";
    }
    return out;
}

}  // namespace

// cache_ reads deps_ after the move and auth_ holds cache_, so these members must stay declared in
// this order.
Router::Router(WebDeps deps)
    : deps_(std::move(deps)),
      cache_(deps_.authCacheLifetime, *deps_.clock),
      auth_{deps_.settings, deps_.nx, deps_.login, cache_} {
    // The handlers capture this reference; the object it names stays owned by deps_.templates
    // while the router lives.
    const Templates& templates = *deps_.templates;
    // Until the program installs the actions its modules fill in, every action answers like a
    // request naming none.
    const ApiActions api;
    // Order decides, because the first matching route wins. The fast snapshot route sits before
    // the general API route. The static HTML route, which takes any URI containing ".html", and
    // the static file route, which takes anything, close the table. The history and index routes
    // match the path, so a query string does not change their route.
    get_ = {
        {"handleTimelapseSnapshotImageGetFast",
         [](const WebRequest& r) { return r.path.starts_with(kApi) && r.hasQueryKey("timelapseSnapshotImage"); },
         Access::Fast, missingPage()},
        {"handleAPIV1Get", beginsWith(kApi), Access::Api,
         [api](RequestContext& c) { handleAPIV1Get(api, c.response, c.request); }, apiGetChangesState},
        {"handleServersGet", is("/servers.html"), Access::Page, missingPage()},
        {"handlePasswordsGet", is("/passwords.html"), Access::Page, missingPage()},
        {"handlePasswordsGet", is("/passwords.html?showThumbnails"), Access::Page, missingPage()},
        {"handleProfilesGet", beginsWith("/profiles.html"), Access::PageDelete, missingPage(), isDeleteView},
        {"handleTimersGet", beginsWith("/timers.html"), Access::PageDelete, missingPage(), isDeleteView},
        {"handleUserRosterGet", beginsWith("/user-roster.html"), Access::PageDelete, missingPage(), isDeleteView},
        {"handleScheduleGet", beginsWith("/schedule.html"), Access::PageDelete, missingPage(), isDeleteView},
        {"handleTimerStatusGet", is("/timer-status.html"), Access::Page, missingPage()},
        {"handleLoggingConfig", is("/logging-config.html"), Access::Page, missingPage()},
        {"handleScheduleStatusGet", is("/schedule-status.html"), Access::Page, missingPage()},
        {"handleStatusGet", is("/status.html"), Access::Page, missingPage()},
        {"handleHistoryGet", [](const WebRequest& r) { return r.path == "/history.html"; }, Access::Operator,
         missingPage()},
        // The start page; without its board until the program installs it.
        {"handleIndexGet", [](const WebRequest& r) { return r.path == "/" || r.path == "/index.html"; }, Access::Page,
         [&templates](RequestContext& c) {
             HtmlOut out;
             out.Status = c.status;
             out.IsAuthUser = c.isAuthUser;
             templates.renderPage(c.response, "index.html", {}, std::move(out));
         }},
        {"handleLoginGet",
         [](const WebRequest& r) { return r.target == "/login.html?login" || r.target == "/login.html"; }, Access::Free,
         [this, &templates](RequestContext& c) {
             HtmlOut out;
             // The login page shows the flag that loginPageAuthentication returns, not the one
             // dispatch found.
             out.IsAuthUser = loginPageAuthentication(auth_, c.response, c.request, c.isAuthUser);
             out.Content = deps_.nxServerUrl();
             out.Status = c.status;
             templates.renderPage(c.response, "login.html", {}, std::move(out));
         }},
        {"handleLogoutGet", is("/login.html?logout"), Access::Free,
         [this](RequestContext& c) { handleLogoutGet(auth_, c.response, c.request); },
         [](const WebRequest&) { return true; }},
        {"handleListsGet", is("/lists.html"), Access::Page, missingPage()},
        {"handleTimelapseGet", beginsWith("/timelapse.html"), Access::PageDelete, missingPage(), isDeleteView},
        {"handleTimelapseGalleryGet", beginsWith("/timelapse-gallery.html"), Access::PageDelete, missingPage(),
         isDeleteView},
        {"handleStaticHTMLGet",
         [](const WebRequest& r) { return r.target.find(".html") != std::string::npos || r.target == "/"; },
         Access::Free,
         [&templates](RequestContext& c) {
             handleStaticHTMLGet(templates, c.response, c.request, c.status, c.isAuthUser);
         }},
        {"handleStaticFileGet", [](const WebRequest&) { return true; }, Access::Free,
         [](RequestContext& c) { handleStaticFileGet(c.response, c.request); }},
    };
    // POST routes match by a substring of the raw URI. The timelapse API routes sit before
    // handleAPIV1Post, which would otherwise take them, and the debug route answers any POST left
    // over.
    post_ = {
        {"handleProfilesPost", contains("/profiles.html"), Access::Operator, missingPage()},
        {"handleTimersPost", contains("/timers.html"), Access::Operator, missingPage()},
        {"handleUserRosterPost", contains("/user-roster.html"), Access::Operator, missingPage()},
        {"handleSchedulePost", contains("/schedule.html"), Access::Operator, missingPage()},
        {"handleTimelapsePost", contains("/timelapse.html"), Access::Operator, missingPage()},
        {"handleStatusPost", contains("/status.html"), Access::WithFlag, missingPage()},
        {"handleLoggingConfig", contains("/logging-config.html"), Access::Operator, missingPage()},
        {"handleLoginPost", contains("/login.html"), Access::Free,
         [this](RequestContext& c) { handleLoginPost(auth_, c.response, c.request); }},
        {"handleTimelapseSnapshotDeletePost", apiWithKey("timelapseSnapshotDelete"), Access::WithFlag, missingPage()},
        {"handleTimelapseArchiveCreatePost", apiWithKey("timelapseArchiveCreate"), Access::WithFlag, missingPage()},
        {"handleTimelapseArchiveDeletePost", apiWithKey("timelapseArchiveDelete"), Access::WithFlag, missingPage()},
        {"handleTimelapseExportCreatePost", apiWithKey("timelapseExportCreate"), Access::WithFlag, missingPage()},
        {"handleTimelapseExportDeletePost", apiWithKey("timelapseExportDelete"), Access::WithFlag, missingPage()},
        {"handleAPIV1Post", contains(kApi), Access::Api,
         [api](RequestContext& c) { handleAPIV1Post(api, c.response, c.request); }},
        {"postHandlerDebug", [](const WebRequest&) { return true; }, Access::Free,
         [](RequestContext& c) {
             // Logs only the body size and the redacted headers; the response keeps WebResponse's
             // defaults.
             log::debug("POST handler debug",
                        {{"bodyBytes", c.request.body.size()}, {"header", headerForLog(c.request)}});
         }},
    };
    // Marks each route whose handler is still the placeholder. A lambda handler yields a null
    // target here and so counts as installed.
    for (auto* table : {&get_, &post_})
        for (Route& r : *table) {
            auto* fn = r.handler.target<void (*)(RequestContext&)>();
            r.missing = fn && *fn == answerMissingPage;
        }
}

// Both tables end in a catch-all, so a GET or POST always finds a route; nullptr means some other
// method.
const Route* Router::route(const WebRequest& request) const {
    const std::vector<Route>* table = request.method == "GET" ? &get_ : request.method == "POST" ? &post_ : nullptr;
    if (!table) return nullptr;
    for (const Route& r : *table)
        if (r.match(request)) return &r;
    return nullptr;
}

// Replaces every route with this name in both tables. One call sets both GET routes of
// "handlePasswordsGet", and one call sets the GET and the POST route of "handleLoggingConfig".
void Router::install(std::string_view name, Handler handler) {
    bool found = false;
    for (auto* table : {&get_, &post_})
        for (Route& r : *table)
            if (r.name == name) {
                r.handler = handler;
                r.missing = false;
                found = true;
            }
    if (!found) throw std::logic_error("no route is named " + std::string(name));
}

// A name shared by several routes is listed once, at its first missing route.
std::vector<std::string> Router::missingPages() const {
    std::vector<std::string> names;
    for (const auto* table : {&get_, &post_})
        for (const Route& r : *table)
            if (r.missing && std::find(names.begin(), names.end(), r.name) == names.end()) names.push_back(r.name);
    return names;
}

// Every POST counts as a change. A GET counts only when its route supplies getChangesState and
// that function returns true.
bool changesState(const Route& route, const WebRequest& request) {
    if (request.method == "POST") return true;
    return route.getChangesState && route.getChangesState(request);
}

// The cross-site test comes first, so a refused request costs no settings read and no login check.
void Router::dispatch(const Route& route, const WebRequest& request, WebResponse& response) {
    // A page of another site may link to Rivo or submit its forms in the operator's browser;
    // nothing it sends changes anything.
    if (changesState(route, request) && isCrossSiteRequest(request)) {
        log::debug("Cross-site request refused", {{"route", route.name}});
        response.status = 403;
        return;
    }
    // The user name is filled in later by checkAuthentication, through the pointer passed below.
    RequestContext context{request, response, {}, false};
    // The status record (nine settings and the backup folder's listing) is for the pages; the
    // fast route and the "/api/v1/" actions, which render none, skip it, never the login check.
    if (route.access != Access::Fast && route.access != Access::Api)
        context.status = storage::getSystemDb(deps_.settings, deps_.backupDir);
    // The login check runs for every route, Free ones included, so the access rule and the handler
    // see the same flag.
    context.isAuthUser = checkAuthentication(auth_, response, request, &context.user);
    // On a refusal the handler never runs: Redirect sends the requester to "/login.html", and the
    // other refusals answer 401 or 403.
    switch (refusal(route, request, context.isAuthUser)) {
        case Refusal::Redirect: response.redirect("/login.html"); return;
        case Refusal::Unauthorized: response.status = 401; return;
        case Refusal::Forbidden: response.status = 403; return;
        case Refusal::None: break;
    }
    route.handler(context);
}

// Methods with no table answer 501 for PUT and DELETE and 405 for any other. Each request is
// logged after it is answered.
WebResponse Router::handle(const WebRequest& request) {
    WebResponse response;
    if (const Route* r = route(request))
        dispatch(*r, request, response);
    else
        response.status = request.method == "PUT" || request.method == "DELETE" ? 501 : 405;
    log::debug("Request received", {{"uri", request.target}});
    return response;
}

}  // namespace rivo::web
