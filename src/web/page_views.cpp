/*
 * Helpers shared by pages with list, new, edit and delete views. pageOut starts the page record
 * from the request context, and showView runs one of four callbacks. The two setters fill template
 * data for the recent actions and for a rule group's badge.
 */
#include "web/page_views.h"

namespace rivo::web {

HtmlOut pageOut(const RequestContext& c, std::string content) {
    HtmlOut out;
    out.Content = std::move(content);
    out.Status = c.status;
    out.IsAuthUser = c.isAuthUser;
    return out;
}

const std::vector<std::string>& formPageExtras() {
    // Built on the first call and returned by reference, so every caller shares one vector.
    static const std::vector<std::string> extras{"partials/form-error.html"};
    return extras;
}

void showView(const WebRequest& request, const PageViews& views) {
    // Each case returns the callback's call; a View outside these four runs nothing.
    switch (chooseView(request)) {
        case View::New: return views.newView();
        case View::Edit: return views.editView();
        case View::Delete: return views.deleteView();
        case View::List: return views.listView();
    }
}

void setRecentActions(HtmlOut& out, const std::vector<automation::RecentAction>& actions) {
    out.set("RecentActions", templateList(actions, [](const automation::RecentAction& a) {
                TemplateData d;
                put(d, "Timestamp", templateText(a.Timestamp));
                put(d, "TimerId", templateText(a.TimerId));
                put(d, "Action", templateText(a.Action));
                // An action without a rule group shows "-" as its target.
                put(d, "Target", templateText(a.RuleGroup.empty() ? std::string("-") : a.RuleGroup));
                put(d, "Success", a.Success);
                return d;
            }));
    out.set("HasRecentActions", !actions.empty());
}

void setProfileEffect(TemplateData& d, const automation::ProfileEffect& effect) {
    put(d, "Effect", effect.label());
    put(d, "EffectState", std::string(effect.state()));
    std::string differing;
    // Members are joined with ", ": {"a", "b"} gives "a, b"; none gives "".
    for (const auto& r : effect.differing) differing += (differing.empty() ? "" : ", ") + r;
    put(d, "Differing", templateText(differing));
}

}  // namespace rivo::web
