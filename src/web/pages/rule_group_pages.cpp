#include "web/pages/rule_group_pages.h"

#include "automation/profile_enable.h"
#include "common/log.h"
#include "nx/rule_mirror.h"
#include "storage/setting_keys.h"
#include "web/page_views.h"

namespace rivo::web {
namespace {

constexpr std::string_view kPage = "profiles.html";
constexpr std::string_view kNewName = "New_Rule";

TemplateData ruleData(const nx::EventRulesJson& r) {
    TemplateData d;
    put(d, "ID", templateText(r.ID));
    put(d, "Comment", templateText(r.Comment));
    put(d, "EventType", templateText(r.EventType));
    put(d, "ActionType", templateText(r.ActionType));
    put(d, "Disabled", r.Disabled);
    put(d, "RivoActivated", r.RivoActivated);
    put(d, "RivoEnabled", r.RivoEnabled);
    return d;
}

TemplateData profileData(const automation::Profile& p) {
    TemplateData d;
    put(d, "ProfileId", templateText(p.ProfileId));
    put(d, "ProfileName", templateText(p.ProfileName));
    put(d, "Enable", p.Enable != 0);
    put(d, "Rules", templateList(p.Rules, ruleData));
    put(d, "RuleCount", std::to_string(p.Rules.size()));
    return d;
}

void render(const Templates& templates, RequestContext& c, HtmlOut& out,
            const std::vector<automation::Profile>& profiles) {
    out.set("Profiles", templateList(profiles, profileData));
    templates.renderPage(c.response, kPage, formPageExtras(), std::move(out));
}

// Every view of the page shows the current rule filter.
HtmlOut profilesOut(const RequestContext& c, std::string content) {
    HtmlOut out = pageOut(c, std::move(content));
    out.Filter = c.status.RuleFilter;
    return out;
}

// The rules of the local mirror under the current filter, each with its wanted state preset to
// its state in Nx and not included. When the Nx rule list could not be read the page says so
// (unless it already shows an error) and offers the rules last read.
std::vector<nx::EventRulesJson> filteredRules(ProfilePageDeps& deps, HtmlOut& out) {
    nx::RuleRows rows = nx::getRules(deps.profiles.db, deps.settings, deps.profiles.nx);
    if (!rows.Refreshed && out.ErrorMessage.empty())
        out.ErrorMessage = "The Nx rule list could not be read; the rules shown are those last read.";
    return std::move(rows.Rules);
}

void listView(ProfilePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = profilesOut(c, "Profiles");
    const std::vector<automation::Profile> profiles = automation::getProfiles(deps.profiles.db);
    if (!c.isAuthUser) {
        render(templates, c, out, profiles);
        return;
    }
    // Whether each group holds now: one read of the Nx rule list for the whole page. The list
    // shown after a save uses the mirror as the save left it.
    if (c.request.method == "GET")
        if (Status refreshed = deps.profiles.nx.RefreshRules(); !refreshed)
            out.set("EffectWarning", "The Nx server could not be read: the states are those last seen.");
    TemplateData list{TemplateData::type::list};
    for (const auto& p : profiles) {
        TemplateData d = profileData(p);
        setProfileEffect(d, automation::profileEffect(deps.profiles.db, p.ProfileId));
        append(list, std::move(d));
    }
    out.set("Profiles", std::move(list));
    templates.renderPage(c.response, kPage, formPageExtras(), std::move(out));
}

void newView(ProfilePageDeps& deps, const Templates& templates, RequestContext& c) {
    HtmlOut out = profilesOut(c, "New Rule");
    out.ErrorMessage = c.request.queryValue("error");
    automation::Profile p{std::string(kNewName), std::string(kNewName), 1, {}};
    if (c.isAuthUser) p.Rules = filteredRules(deps, out);
    render(templates, c, out, {p});
}

void editView(ProfilePageDeps& deps, const Templates& templates, RequestContext& c) {
    auto queryStart = c.request.target.find('?');
    if (queryStart != std::string::npos && !parseQuery(std::string_view(c.request.target).substr(queryStart + 1))) {
        c.response.status = 400;
        c.response.contentType = "text/plain; charset=utf-8";
        c.response.body = "Invalid request URI\n";
        return;
    }
    std::string name = c.request.queryValue("name");
    if (name.empty()) {
        c.response.redirect("/profiles.html");
        return;
    }
    HtmlOut out = profilesOut(c, "Edit Rule");
    out.ErrorMessage = c.request.queryValue("error");
    automation::Profile p = automation::getProfile(deps.profiles.db, name);
    p.ProfileName = p.ProfileId;
    if (c.isAuthUser) {
        // The filtered mirror, with the group's members taking their stored flags; members the
        // filter hides are not on the form.
        std::vector<nx::EventRulesJson> rules = filteredRules(deps, out);
        for (auto& rule : rules) {
            auto [member, at] = automation::ContainsRuleset(p.Rules, rule.ID);
            rule.RivoActivated = member && p.Rules[at].RivoActivated;
            if (member) rule.RivoEnabled = p.Rules[at].RivoEnabled;
        }
        nx::sortByLowerComment(rules);
        p.Rules = std::move(rules);
    } else {
        p.Rules.clear();
    }
    render(templates, c, out, {p});
}

void deleteView(ProfilePageDeps& deps, RequestContext& c) {
    std::string name = c.request.queryValue("profile_name");
    if (name.empty()) {
        c.response.status = 400;
        c.response.headers.emplace_back("Location", "/profiles.html");
        return;
    }
    automation::deleteProfile(deps.profiles, name);
    c.response.redirect("/profiles.html");
}

// The working list of a posted form: the rule of `id`, found by its canonical id or loaded
// from the mirror with both flags cleared (an id the mirror lacks gives an entry without id).
nx::EventRulesJson& postedRule(ProfilePageDeps& deps, std::vector<nx::EventRulesJson>& rules, std::string_view id) {
    auto [found, at] = automation::ContainsRuleset(rules, id);
    if (found) return rules[at];
    nx::EventRulesJson rule = nx::getRule(deps.profiles.db, id);
    rule.RivoActivated = false;
    rule.RivoEnabled = false;
    rules.push_back(std::move(rule));
    return rules.back();
}

}  // namespace

void handleProfilesGet(ProfilePageDeps& deps, const Templates& templates, RequestContext& c) {
    showView(c.request, {.newView = [&] { newView(deps, templates, c); },
                         .editView = [&] { editView(deps, templates, c); },
                         .deleteView = [&] { deleteView(deps, c); },
                         .listView = [&] { listView(deps, templates, c); }});
}

void handleProfilesPost(ProfilePageDeps& deps, const Templates& templates, RequestContext& c) {
    auto form = parseForm(c.request);
    if (!form) {
        c.response.status = 400;
        return;
    }
    automation::Profile p;
    std::string oldName;
    bool filterPost = false;
    bool deletePost = false;
    for (const auto& [key, value] : *form) {
        if (key == "delete") {
            automation::deleteProfile(deps.profiles, value);
            deletePost = true;
        } else if (key == "rule_enable") {
            postedRule(deps, p.Rules, value).RivoEnabled = true;
        } else if (key == "rule_include") {
            postedRule(deps, p.Rules, value).RivoActivated = true;
        } else if (key == "rule_filter") {
            deps.settings.createSetting(storage::keys::kRulePrefix, value);
            filterPost = true;
        } else if (key == "profile_name") {
            p.ProfileId = value;
        } else if (key == "profile_name_old") {
            oldName = value;
        } else if (key == "enable_profile") {
            p.Enable = value == "true" ? 1 : 0;
        }
    }
    // A filter post or a delete saves nothing else; a delete without a name would otherwise
    // store a group without a name.
    if (!filterPost && !deletePost) {
        std::string problem = p.ProfileId.empty() ? std::string("Rule group name is required")
                                                  : validateNoSpaces(p.ProfileId, "Rule group name");
        if (!problem.empty()) {
            // The new form carries no old name, so its errors lead back to the new form.
            std::string context =
                oldName.empty() || oldName == p.ProfileId ? std::string("new") : "edit&name=" + queryEscape(oldName);
            handleValidationError(c.response, problem, context, "profiles");
            return;
        }
        p.ProfileName = p.ProfileId;
        automation::createProfile(deps.profiles, p, oldName != p.ProfileId ? std::string_view(oldName) : "");
    }
    // The list view answers the post; a filter post changed the filter it shows.
    if (filterPost) c.status.RuleFilter = deps.settings.getSetting(storage::keys::kRulePrefix);
    listView(deps, templates, c);
}

void installRuleGroupPages(Router& router, ApiActions& api, RuleGroupModule module) {
    auto page = [module](void (*handle)(ProfilePageDeps&, const Templates&, RequestContext&)) {
        return [module, handle](RequestContext& c) {
            auto db = module.db.current();
            automation::ProfileDeps profiles{*db, module.nx};
            ProfilePageDeps deps{profiles, module.settings};
            handle(deps, *module.templates, c);
        };
    };
    router.install("handleProfilesGet", page(handleProfilesGet));
    router.install("handleProfilesPost", page(handleProfilesPost));

    api.applyRuleGroup = [module](std::string_view id, const storage::ActionOrigin& origin) {
        auto db = module.db.current();
        const nx::RuleApplyResult result = automation::enableProfile(*db, module.nx, id);
        storage::recordHistory(module.history, origin, storage::kItemRuleGroup, storage::kApplyRuleGroupAction, id,
                               result.AllOK(), result.FailedIDs);
    };
    api.createRuleGroupTrigger = [module](std::string_view id, const storage::ActionOrigin& origin) {
        const Status st = module.softTriggers.Create(module.nx, id, {}, automation::kProfileSoftTriggerModule);
        if (!st) log::error("Creating Soft Trigger", {{"err", st.error()}});
        storage::recordHistory(module.history, origin, storage::kItemSoftTrigger, storage::kCreateSoftTriggerAction, id,
                               st.ok());
    };
}

}  // namespace rivo::web
