#pragma once

#include <memory>

#include "automation/profile_orchestrator.h"
#include "softtrigger/soft_trigger.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "web/handlers.h"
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

// What the rule group pages and actions work with; each request takes the database in use.
struct RuleGroupModule {
    const storage::DbHandle& db;
    nx::NxClient& nx;
    storage::SettingsStore& settings;
    softtrigger::SoftTriggerModule& softTriggers;
    std::shared_ptr<const Templates> templates;
    storage::HistoryRecorder history = {};
};

// Installs the pages and the "/api/v1/" actions of rule groups: applying a group and creating
// its soft trigger.
void installRuleGroupPages(Router& router, ApiActions& api, RuleGroupModule module);

}  // namespace rivo::web
