#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"
#include "web/types.h"

namespace rivo::web {

// The page templates, each file parsed once, when a page first needs it. A file is a set of named templates:
//   {{!define Name}} ... {{!end}}   defines Name
//   {{!block Name}} ... {{!end}}    (layout only) defines the default of Name and places it
// The layout's text outside its definitions is the page skeleton. The main blocks of the
// layout are rendered after the other named templates of the page ("TableFooter",
// "RecentActions"), which they may place with {{{tpl.Name}}}; the skeleton places the main
// blocks the same way. Nothing else is ever inserted unescaped.
class Templates {
public:
    // Every "templates/*.html" file of the embedded set.
    static std::shared_ptr<const Templates> embedded();
    // `files` maps names below "templates/" ("layout.html", "partials/x.html") to their text.
    explicit Templates(const std::map<std::string, std::string>& files);
    ~Templates();
    Templates(const Templates&) = delete;
    Templates& operator=(const Templates&) = delete;

    // Whether `name` is a page (a template file other than the layout and the partials).
    bool isPage(std::string_view name) const;

    // Renders the layout with the page's and the extra files' definitions into `response`
    // (200, HTML). A missing or invalid file answers 500 with an empty body; a file that does
    // not parse is logged (Error "Failed to parse template") when it is first needed.
    void renderPage(WebResponse& response, std::string_view page, const std::vector<std::string>& extras,
                    HtmlOut&& data) const;

private:
    struct File;
    struct Source;
    std::map<std::string, std::unique_ptr<Source>, std::less<>> files_;
};

// Empty when `value` is acceptable; else field + " cannot contain spaces" or field + " can only
// contain letters, numbers, underscores, and hyphens".
std::string validateNoSpaces(std::string_view value, std::string_view field);

// Sends the browser back to a form with an error: for the pages "schedule", "timers",
// "profiles", "timelapse" and "user-roster" a redirect to "/" + page + ".html?" + context +
// "&error=" + the message (percent-encoded), else a redirect to "/".
void handleValidationError(WebResponse& response, std::string_view message, std::string_view context,
                           std::string_view page);

}  // namespace rivo::web
