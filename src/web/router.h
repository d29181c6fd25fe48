#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nx/nx_client.h"
#include "storage/settings.h"
#include "storage/system_status.h"
#include "web/auth.h"
#include "web/html.h"
#include "web/http.h"

namespace rivo::web {

// The narrow pieces of the program the web interface works with.
struct WebDeps {
    storage::SettingsStore& settings;
    nx::NxClient& nx;
    // A new Nx session token for these credentials; empty on any failure.
    std::function<std::string(std::string_view user, std::string_view password)> login;
    // The Nx server's base address, shown on the login page.
    std::function<std::string()> nxServerUrl;
    std::filesystem::path backupDir;
    std::shared_ptr<const Templates> templates;
    // How long a token that passed the login checks is trusted without asking again.
    std::chrono::milliseconds authCacheLifetime = std::chrono::seconds(5);
    // The time of the login cache.
    const Clock* clock = &Clock::system();
};

// What a handler receives: the request, the response, the settings and status record and
// whether the requester is a logged-in operator.
struct RequestContext {
    const WebRequest& request;
    WebResponse& response;
    storage::systemStatus status;
    bool isAuthUser = false;
    std::string user{};  // the logged-in operator's Nx user name
};
using Handler = std::function<void(RequestContext&)>;

// Who may reach a route.
enum class Access {
    Fast,        // everyone; served without the status record, the handler decides with the flag
    Free,        // everyone
    Page,        // everyone; the page shows its content to operators only
    PageDelete,  // like Page, but the delete view (chosen as the page chooses it, or a request
                 // URI containing "delete") needs an operator (302)
    Operator,    // operators only; others are redirected (302) to "/login.html"
    Api,         // operators (others 401), except the Nx callback made directly by a program on
                 // this host and the timelapse actions, which get the flag and check it themselves;
                 // served without the status record (these actions render no page)
    WithFlag,    // everyone; the handler decides with the flag
};

struct Route {
    std::string name;  // the handler's name, as the tables list it
    std::function<bool(const WebRequest&)> match;
    Access access;
    Handler handler;
    // Whether a GET request of this route changes state (every POST does); such requests
    // from a page of another site are refused.
    std::function<bool(const WebRequest&)> getChangesState = nullptr;
    // Whether the handler is still the missing-page handler.
    bool missing = false;
};

// Whether the request changes state on the route the router picked for it.
bool changesState(const Route& route, const WebRequest& request);

// The request router: the GET and POST tables in order, matched on the raw request URI,
// with the access rule applied before a handler runs. The access rule reads the same parsed
// request that the handler reads: the view or action it judges is the one that runs.
class Router {
public:
    explicit Router(WebDeps deps);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Answers a request (every path but "/memory-stats", which the caller serves first).
    WebResponse handle(const WebRequest& request);

    // The route the tables pick for a GET or POST request; nullptr for any other method.
    const Route* route(const WebRequest& request) const;

    // Installs the handler of every route of that name. A name the tables do not know is a
    // wiring fault and throws std::logic_error, so that it shows at start-up.
    void install(std::string_view name, Handler handler);

    // The names of the routes still answered by the missing-page handler (500), in table
    // order, each once.
    std::vector<std::string> missingPages() const;

private:
    void dispatch(const Route& route, const WebRequest& request, WebResponse& response);

    WebDeps deps_;
    AuthCache cache_;
    AuthDeps auth_;
    std::vector<Route> get_;
    std::vector<Route> post_;
};

}  // namespace rivo::web
