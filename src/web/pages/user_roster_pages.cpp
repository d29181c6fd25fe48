/*
 * Serves the user roster pages. A GET is dispatched by showView to the list, new, edit or delete
 * view, and the form post saves, renames or deletes a roster and then redirects to the list.
 * Rosters come from the database. For the list view their members get names and types from the Nx
 * server's user list; for the forms they are replaced by picker rows built from the eligible
 * users. The post normalizes the posted user ids and rebuilds the roster from them before saving.
 * installUserRosterPages and userRosterScheduleTarget look up the database in use each time they
 * run, and expose applying a roster as an API action and as a schedule target.
 */
#include "web/pages/user_roster_pages.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "web/page_views.h"

namespace rivo::web {
namespace {

constexpr std::string_view kPage = "user-roster.html";
// Form name given to handleValidationError; it lacks the ".html" of kPage.
constexpr std::string_view kFormPage = "user-roster";
constexpr std::string_view kListLocation = "/user-roster.html";
// Default name of the new form; the post treats an old name equal to it as a new roster.
constexpr std::string_view kNewName = "New_User_Roster";
// Field label used in the message for a name with spaces.
constexpr std::string_view kNameField = "User Roster name";

TemplateData memberData(const roster::UserRosterMember& m) {
    TemplateData d;
    put(d, "UserID", templateText(m.UserID));
    // A user the Nx server does not list (any more) is shown by its id.
    put(d, "Display", templateText(m.Name.empty() ? m.UserID : m.Name));
    put(d, "Name", templateText(m.Name));
    put(d, "Type", templateText(m.Type));
    put(d, "Enabled", m.Enabled);
    put(d, "Included", m.Included);
    return d;
}

TemplateData rosterData(const roster::UserRoster& r) {
    TemplateData d;
    put(d, "RosterId", templateText(r.RosterId));
    // In a form, the picker rows are counted, including users who are not in the roster.
    put(d, "MemberCount", std::to_string(r.Members.size()));
    put(d, "Members", templateList(r.Members, memberData));
    return d;
}

void render(const Templates& templates, RequestContext& c, HtmlOut& out,
            const std::vector<roster::UserRoster>& rosters) {
    out.set("UserRosters", templateList(rosters, rosterData));
    templates.renderPage(c.response, kPage, formPageExtras(), std::move(out));
}

void listView(UserRosterPageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = pageOut(c, "User Rosters");
    std::vector<roster::UserRoster> rosters;
    // Without a login nothing is read, and the page shows no rosters.
    if (c.isAuthUser) {
        rosters = roster::getUserRosters(deps.rosters.db);
        enrichUserRosterMembersDisplay(deps.rosters.nx, rosters);
    }
    render(templates, c, out, rosters);
}

void formView(UserRosterPageDeps& deps, const Templates& templates, RequestContext& c, std::string content,
              roster::UserRoster r) {
    HtmlOut out = pageOut(c, std::move(content));
    out.ErrorMessage = c.request.queryValue("error");
    // The stored members are replaced by the picker rows, so the form lists eligible users, not
    // only the roster's members. Both callers check the login before coming here.
    r.Members = buildUserRosterPicker(deps.rosters, r);
    render(templates, c, out, {r});
}

void newView(UserRosterPageDeps& deps, const Templates& templates, RequestContext& c) {
    if (!c.isAuthUser) {
        HtmlOut out = pageOut(c, "New User Roster");
        // A requester who is not logged in gets the page with no roster, and the Nx server is not
        // asked.
        render(templates, c, out, {});
        return;
    }
    formView(deps, templates, c, "New User Roster", roster::UserRoster{std::string(kNewName), {}});
}

// The query of the request URI, when every escape in it is sound.
bool queryParses(const WebRequest& request) {
    // Only the part after the first '?' is parsed; a target without one counts as parsing.
    const auto mark = request.target.find('?');
    return mark == std::string::npos || parseQuery(std::string_view(request.target).substr(mark + 1)).has_value();
}

void editView(UserRosterPageDeps& deps, const Templates& templates, RequestContext& c) {
    // A query with a broken escape gets a plain-text 400 before any name is read.
    if (!queryParses(c.request)) {
        c.response.status = 400;
        c.response.contentType = "text/plain; charset=utf-8";
        c.response.body = "Invalid request URI";
        return;
    }
    const std::string name = c.request.queryValue("name");
    if (name.empty()) {
        c.response.redirect(std::string(kListLocation));
        return;
    }
    if (!c.isAuthUser) {
        HtmlOut out = pageOut(c, "Edit User Roster");
        render(templates, c, out, {});
        return;
    }
    // prepareUserRoster is tried first. When it fails, a warning is logged and the stored roster
    // is read directly, so the form still opens.
    auto prepared = roster::prepareUserRoster(deps.rosters, name);
    roster::UserRoster r;
    if (prepared) {
        r = std::move(*prepared);
    } else {
        log::warn("User Roster edit: prepare failed", {{"rosterID", name}, {"err", prepared.error()}});
        r = roster::getUserRoster(deps.rosters.db, name);
    }
    // An unknown name ends with an empty RosterId and goes back to the list.
    if (r.RosterId.empty()) {
        c.response.redirect(std::string(kListLocation));
        return;
    }
    formView(deps, templates, c, "Edit User Roster", std::move(r));
}

void deleteView(UserRosterPageDeps& deps, RequestContext& c) {
    std::string id = c.request.queryValue("id");
    // The roster is named by "id", or failing that by "name".
    if (id.empty()) id = c.request.queryValue("name");
    if (id.empty()) {
        // Without either, the answer is a 400 carrying a Location header to the list, and nothing
        // is deleted.
        c.response.status = 400;
        c.response.headers.emplace_back("Location", std::string(kListLocation));
        return;
    }
    roster::deleteUserRoster(deps.rosters.db, id);
    log::debug("Deleted user roster", {{"rosterID", id}});
    c.response.redirect(std::string(kListLocation));
}

// The posted fields the roster form carries; the sets hold normalized user ids.
struct PostedRoster {
    std::string name;
    std::string oldName;
    // Included ids in posted order, each once; an id that is empty after normalizing is left out.
    std::vector<std::string> include;
    // Enabled ids; only those that are also included take effect.
    std::set<std::string> enable;
};

PostedRoster readPost(const Query& form) {
    PostedRoster p;
    // Only removes duplicates from the include list; p.include keeps the posted order.
    std::set<std::string> included;
    for (const auto& [key, value] : form) {
        if (key == "roster_name") {
            // A repeated roster_name leaves the last value.
            p.name = value;
        } else if (key == "roster_name_old") {
            p.oldName = value;
        } else if (key == "member_include") {
            std::string id = roster::normalizeUserID(value);
            if (!id.empty() && included.insert(id).second) p.include.push_back(std::move(id));
        } else if (key == "member_enable") {
            p.enable.insert(roster::normalizeUserID(value));
        }
    }
    return p;
}

// Sends the browser back to the form with `message`.
void backToForm(RequestContext& c, std::string_view message, const std::string& formName) {
    // An empty formName leads to the new form; any other name leads to editing that roster.
    const std::string context = formName.empty() ? std::string("new") : "edit&name=" + queryEscape(formName);
    handleValidationError(c.response, message, context, kFormPage);
}

}  // namespace

void enrichUserRosterMembersDisplay(roster::RosterNx& nx, std::vector<roster::UserRoster>& rosters) {
    // When no roster has members, which includes an empty list, the Nx server is not asked at all.
    if (std::all_of(rosters.begin(), rosters.end(), [](const roster::UserRoster& r) { return r.Members.empty(); }))
        return;
    auto users = nx.ListUsers();
    // A failed user listing leaves the rosters as stored, so their members show by id.
    if (!users) {
        log::warn("User Roster list: enrich display failed", {{"err", users.error()}});
        return;
    }
    const roster::LiveUsers live = roster::liveUsersByID(*users);
    for (auto& r : rosters) {
        for (auto& m : r.Members) {
            // Members are matched by normalized id. The live name always replaces the stored one,
            // while the live type fills only an empty stored type.
            auto user = live.find(roster::normalizeUserID(m.UserID));
            if (user == live.end()) continue;
            m.Name = user->second.Name;
            if (m.Type.empty()) m.Type = user->second.Type;
        }
    }
}

std::vector<roster::UserRosterMember> buildUserRosterPicker(roster::RosterDeps& deps, const roster::UserRoster& r) {
    std::vector<roster::UserRosterMember> rows;
    auto eligible = roster::listEligibleUserRosterUsers(deps);
    // A failed eligible-user listing gives no rows, so the form shows an empty picker.
    if (!eligible) {
        log::warn("User Roster picker: list eligible failed", {{"err", eligible.error()}});
        return rows;
    }
    std::map<std::string, bool, std::less<>> wanted;
    // Maps each stored member's normalized id to its stored enabled state; for duplicate ids the
    // first one is kept.
    for (const auto& m : r.Members) wanted.emplace(roster::normalizeUserID(m.UserID), m.Enabled);
    for (const auto& u : *eligible) {
        roster::UserRosterMember row;
        row.UserID = roster::normalizeUserID(u.ID);
        // Eligible users whose id normalizes to empty are left out. Stored members who are not
        // eligible never get a row.
        if (row.UserID.empty()) continue;
        row.Name = u.Name;
        row.Type = u.Type;
        auto member = wanted.find(row.UserID);
        row.Included = member != wanted.end();
        // A member keeps its stored enabled state; a user not in the roster shows the server's
        // enabled state.
        row.Enabled = row.Included ? member->second : u.IsEnabled;
        rows.push_back(std::move(row));
    }
    // Included rows come first, then names compare case-insensitively for ASCII; stable_sort keeps
    // the listing order for equal names. Example: Zed (included), then amy and Bob (not included),
    // gives Zed, amy, Bob.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const roster::UserRosterMember& a, const roster::UserRosterMember& b) {
                         if (a.Included != b.Included) return a.Included;
                         return toLowerAscii(a.Name) < toLowerAscii(b.Name);
                     });
    return rows;
}

void handleUserRosterGet(UserRosterPageDeps& deps, const Templates& templates, RequestContext& c) {
    showView(c.request, {.newView = [&] { newView(deps, templates, c); },
                         .editView = [&] { editView(deps, templates, c); },
                         .deleteView = [&] { deleteView(deps, c); },
                         .listView = [&] { listView(deps, templates, c); }});
}

void handleUserRosterPost(UserRosterPageDeps& deps, const Templates&, RequestContext& c) {
    auto form = parseForm(c.request);
    if (!form) {
        c.response.status = 400;
        return;
    }
    // A form with a "delete" key only deletes. An empty value deletes nothing, and both cases go
    // back to the list.
    if (auto del = form->find("delete"); del != form->end()) {
        if (!del->second.empty()) roster::deleteUserRoster(deps.rosters.db, del->second);
        c.response.redirect(std::string(kListLocation));
        return;
    }
    const PostedRoster posted = readPost(*form);
    // The new form carries its default name as the old one: saving it renames nothing.
    const bool edit = !posted.oldName.empty() && posted.oldName != kNewName;
    // Names the roster that an error leads back to; it is empty for a new roster.
    const std::string formName = edit ? posted.oldName : std::string();

    if (std::string problem = validateNoSpaces(posted.name, kNameField); !problem.empty()) {
        backToForm(c, problem, formName);
        return;
    }

    // Gives the type of each eligible user. If the listing fails, members are saved without a type
    // rather than the save failing.
    std::map<std::string, std::string, std::less<>> eligibleTypes;
    if (auto eligible = roster::listEligibleUserRosterUsers(deps.rosters)) {
        for (const auto& u : *eligible) eligibleTypes.emplace(roster::normalizeUserID(u.ID), u.Type);
    } else {
        log::warn("User Roster save: list eligible failed", {{"err", eligible.error()}});
    }
    roster::UserRoster r;
    r.RosterId = posted.name;
    // Members follow the posted include order, and a member is enabled only when its id was also
    // posted under member_enable. An included id that is not eligible is still saved, without a
    // type.
    for (const auto& id : posted.include) {
        roster::UserRosterMember m;
        m.UserID = id;
        m.Enabled = posted.enable.count(id) > 0;
        if (auto type = eligibleTypes.find(id); type != eligibleTypes.end()) m.Type = type->second;
        r.Members.push_back(std::move(m));
    }

    // A changed name on an edit renames first and then saves the members under the new name. If
    // the rename fails, nothing is saved and the form of the old name comes back.
    if (edit && posted.oldName != posted.name) {
        if (Status renamed = roster::renameUserRoster(deps.rosters.db, posted.oldName, posted.name); !renamed) {
            backToForm(c, renamed.error().message(), posted.oldName);
            return;
        }
        if (Status saved = roster::createUserRoster(deps.rosters.db, r); !saved) {
            // After a successful rename the roster already has its new name, so this error leads
            // to the form of the new name.
            backToForm(c, saved.error().message(), posted.name);
            return;
        }
    } else if (Status saved = roster::createUserRoster(deps.rosters.db, r); !saved) {
        backToForm(c, saved.error().message(), formName);
        return;
    }
    c.response.redirect(std::string(kListLocation));
}

void installUserRosterPages(Router& router, ApiActions& api, UserRosterModule module) {
    // Each request gets the current database and fresh RosterDeps built from the module; they live
    // only for the one call.
    auto page = [module](void (*handle)(UserRosterPageDeps&, const Templates&, RequestContext&)) {
        return [module, handle](RequestContext& c) {
            auto db = module.db.current();
            roster::RosterDeps rosters{*db, module.nx, module.settings, module.logRecentAction};
            UserRosterPageDeps deps{rosters};
            handle(deps, *module.templates, c);
        };
    };
    router.install("handleUserRosterGet", page(handleUserRosterGet));
    router.install("handleUserRosterPost", page(handleUserRosterPost));

    // Applying from the API also passes the history recorder and the request's origin, which the
    // page dependencies leave out.
    api.applyUserRoster = [module](std::string_view id, const storage::ActionOrigin& origin) {
        auto db = module.db.current();
        roster::RosterDeps rosters{*db, module.nx, module.settings, module.logRecentAction, module.history, origin};
        roster::applyUserRoster(rosters, id);
    };
}

automation::scheduleTargetAdapter userRosterScheduleTarget(UserRosterModule module) {
    const storage::DbHandle& db = module.db;
    return {
        .targetType = std::string(roster::kTargetUserRoster),
        .listIDs =
            [&db] {
                // Without a database, the target lists no ids and matches nothing.
                auto current = db.get();
                return current ? roster::getUserRosterNames(*current) : std::vector<std::string>{};
            },
        .matches =
            [&db](std::string_view id) {
                auto current = db.get();
                return current && roster::userRosterExists(*current, id);
            },
        .fire =
            [module](std::string_view targetId, std::string_view scheduleId, const storage::ActionOrigin& origin) {
                auto current = module.db.get();
                // Without a database, the firing fails and is logged as an error.
                if (!current) {
                    log::error("User roster from schedule without a database",
                               {{"rosterId", targetId}, {"scheduleId", scheduleId}});
                    return false;
                }
                roster::RosterDeps deps{*current,       module.nx, module.settings, module.logRecentAction,
                                        module.history, origin};
                const Status applied = roster::applyUserRosterByName(deps, targetId);
                // This debug line is written whether or not applying succeeded; only the return
                // value tells the two apart.
                log::debug("Applied user roster from schedule", {{"rosterId", targetId}, {"scheduleId", scheduleId}});
                return applied.ok();
            },
    };
}

}  // namespace rivo::web
