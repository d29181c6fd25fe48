#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/types.h"

namespace rivo::web {

// One template in the mustache dialect the pages are written in:
//   {{name}}                 the text `name` escaped for HTML (& < > " ')
//   {{{name}}}, {{&name}}    the text as it is
//   {{#name}}…{{/name}}      once per item of a list, once for any other value but false
//   {{^name}}…{{/name}}      once when `name` is missing, false or an empty list
//   {{! comment}}
// Names may be dotted ("Status.NxStatus"); "." is the current value. A name is looked up in
// the innermost section's value first, then outwards. A line that holds a section tag and
// renders to nothing but blanks is left out together with its line break.
//
// The text is parsed once into a tree that rendering only reads, so one template serves any
// number of requests at once; rendering appends straight to the caller's text.
class PageTemplate {
public:
    explicit PageTemplate(std::string_view text);

    // Empty when the text parsed; else what is wrong and where.
    const std::string& error() const { return error_; }

    // Appends `data` rendered by this template to `out` (nothing when the text did not parse).
    void render(const TemplateData& data, std::string& out) const;

    enum class Kind { Text, Newline, Escaped, Raw, Section, Inverted };
    struct Node {
        Kind kind = Kind::Text;
        std::string text;                // Text and Newline: the text; tags: the name
        std::vector<std::string> parts;  // a dotted name's parts
        std::vector<Node> children;      // a section's body
    };

private:
    std::vector<Node> nodes_;
    std::string error_;
};

// Appends `text` to `out` with & < > " ' written as HTML entities, as {{name}} renders it.
void appendEscapedHtml(std::string& out, std::string_view text);

}  // namespace rivo::web
