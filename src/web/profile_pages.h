#pragma once

#include "automation/profile_orchestrator.h"
#include "storage/settings.h"
#include "web/html.h"
#include "web/router.h"

// The rule group pages: "/profiles.html" with its list, new, edit and delete views, and the
// form post that saves a group or the rule filter.
namespace rivo::web {

struct ProfilePageDeps {
    automation::ProfileDeps& profiles;
    storage::SettingsStore& settings;
};

// The view is chosen by the first query key present: "new", "edit", "delete"; otherwise the
// list. Values never choose a view.
void handleProfilesGet(ProfilePageDeps& deps, const Templates& templates, RequestContext& c);

// Saves the posted group (or only the rule filter) and answers with the list view.
void handleProfilesPost(ProfilePageDeps& deps, const Templates& templates, RequestContext& c);

}  // namespace rivo::web
