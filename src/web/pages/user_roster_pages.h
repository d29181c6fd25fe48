#pragma once

#include <memory>
#include <vector>

#include "automation/schedule_targets.h"
#include "roster/user_roster.h"
#include "roster/user_roster_apply.h"
#include "storage/db.h"
#include "web/handlers.h"
#include "web/html.h"
#include "web/router.h"

// The user roster page "/user-roster.html" with its list, new, edit and delete views and the
// form post, the "/api/v1/" action that applies a roster, and rosters as schedule targets.
namespace rivo::web {

struct UserRosterPageDeps {
    roster::RosterDeps& rosters;
};

// The members of `rosters` with what the Nx server knows of their users: each member whose user
// is listed gets the user's name, and the user's type when the member has none. The Nx users are
// listed once for all the rosters, and not at all when no roster has members; when that fails,
// Warn "User Roster list: enrich display failed" and the members stay as they are.
void enrichUserRosterMembersDisplay(roster::RosterNx& nx, std::vector<roster::UserRoster>& rosters);

// One row per user that may be a member: the roster's own members first, then the others, each
// part by name ignoring case. A member row keeps the member's wanted state; any other row offers
// the user's current state in the Nx server. Members who are not eligible users get no row. When
// the users cannot be listed, Warn "User Roster picker: list eligible failed" and no rows.
std::vector<roster::UserRosterMember> buildUserRosterPicker(roster::RosterDeps& deps, const roster::UserRoster& r);

// The view is chosen by the first query key present: "new", "edit", "delete"; otherwise the
// list. Values never choose a view. Nothing is read from the Nx server for a requester who is
// not logged in.
void handleUserRosterGet(UserRosterPageDeps& deps, const Templates& templates, RequestContext& c);

// Saves the posted roster (renaming it when the form was built for another name), or deletes
// the one named by "delete", and redirects to the list; a rejected name or a failed save
// redirects back to the form with the reason.
void handleUserRosterPost(UserRosterPageDeps& deps, const Templates& templates, RequestContext& c);

// What the roster pages, the apply action and the schedule target work with; each use takes the
// database in use.
struct UserRosterModule {
    const storage::DbHandle& db;
    roster::RosterNx& nx;
    storage::SettingsStore& settings;
    roster::RecentActionLog logRecentAction;
    std::shared_ptr<const Templates> templates;
    storage::HistoryRecorder history = {};
};

// Installs the roster pages and the "/api/v1/" action that applies a roster.
void installUserRosterPages(Router& router, ApiActions& api, UserRosterModule module);

// The schedule target kind "userroster": the stored rosters by name; firing applies the roster
// and succeeds only when every member was brought to its wanted state ("all-ok").
automation::scheduleTargetAdapter userRosterScheduleTarget(UserRosterModule module);

}  // namespace rivo::web
