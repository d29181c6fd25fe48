#pragma once

#include <functional>
#include <string>
#include <vector>

#include "automation/profile_enable.h"
#include "automation/recent_actions.h"
#include "web/http.h"
#include "web/router.h"
#include "web/types.h"
#include "web/views.h"

// What the pages with a list, a new, an edit and a delete view have in common.
namespace rivo::web {

// The page record with what every page shows: `content` as its title (which also names the
// view), the status record and whether the requester is logged in.
HtmlOut pageOut(const RequestContext& c, std::string content);

// The extra template files of a page with a form ("partials/form-error.html", which defines
// "FormError", the dismissible banner of the query value "error").
const std::vector<std::string>& formPageExtras();

// The recent actions that "partials/recent-actions.html" shows ("RecentActions",
// "HasRecentActions").
void setRecentActions(HtmlOut& out, const std::vector<automation::RecentAction>& actions);

// The views of one page, each ready to run on the current request.
struct PageViews {
    std::function<void()> newView;
    std::function<void()> editView;
    std::function<void()> deleteView;
    std::function<void()> listView;
};

// Runs the view `chooseView` picks for the request.
void showView(const WebRequest& request, const PageViews& views);

// Whether a rule group is in effect, as its badge shows it: "Effect" (the label), "EffectState"
// and "Differing" (the members that differ, joined with ", ").
void setProfileEffect(TemplateData& d, const automation::ProfileEffect& effect);

}  // namespace rivo::web
