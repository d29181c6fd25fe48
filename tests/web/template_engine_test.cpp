// The page templates' engine, checked case by case and against the reference mustache renderer
// the pages were first written for: every template of every page, with data that opens every
// section, data that closes them all, and no data, must come out byte for byte the same.
#include <gtest/gtest.h>

#include <kainjow/mustache.hpp>

#include <regex>
#include <set>

#include "web/assets.h"
#include "web/template_engine.h"

namespace rivo::web {
namespace {

std::string reference(const std::string& text, const TemplateData& data) {
    kainjow::mustache::mustache tmpl(text);
    // The reference parser must accept every text handed to it, so a parse failure fails the test
    // instead of quietly rendering nothing.
    EXPECT_TRUE(tmpl.is_valid()) << tmpl.error_message();
    return tmpl.render(data);
}

// Renders with PageTemplate into a buffer that already holds text, which checks that render
// appends rather than replaces and that the template parsed without error.
std::string ours(const std::string& text, const TemplateData& data) {
    PageTemplate tmpl(text);
    EXPECT_EQ(tmpl.error(), "") << text;
    std::string out = "kept|";  // rendering appends
    tmpl.render(data, out);
    EXPECT_TRUE(out.starts_with("kept|"));
    // Drops the five characters of the "kept|" prefix, leaving only what render added.
    return out.substr(5);
}

// Builds an object one field at a time, so a later duplicate name goes through set again.
TemplateData object(std::initializer_list<std::pair<std::string, TemplateData>> fields) {
    TemplateData d;
    for (const auto& [name, value] : fields) d.set(name, value);
    return d;
}

TemplateData list(std::initializer_list<TemplateData> items) {
    // Starts from the list type so that list({}) gives an empty list, which closes a section; a
    // default TemplateData is an empty object, which opens one.
    TemplateData d{TemplateData::type::list};
    for (const auto& item : items) d << item;
    return d;
}

TEST(PageTemplate, RendersLikeTheReference) {
    // Each field covers a case: s needs every HTML escape, none is an empty list, empty is an
    // empty object, and rows has a second record that shadows the top-level n.
    const TemplateData data = object({
        {"s", "<b class=\"x\">&'"},
        {"n", "2"},
        {"yes", true},
        {"no", false},
        {"none", list({})},
        {"rows", list({object({{"id", "a"}}), object({{"id", "b<"}, {"n", "inner"}})})},
        {"names", list({"x", "y&"})},
        {"status", object({{"nx", object({{"state", "up"}})}})},
        {"empty", TemplateData{}},
    });
    const struct {
        std::string text, expected;
    } cases[] = {
        {"{{s}}|{{{s}}}|{{& s}}|{{ s }}",
         "&lt;b class=&quot;x&quot;&gt;&amp;&apos;|<b class=\"x\">&'|<b class=\"x\">&'|"
         "&lt;b class=&quot;x&quot;&gt;&amp;&apos;"},
        {"[{{missing}}][{{yes}}][{{rows}}][{{status}}][{{}}]", "[][][][][]"},
        {"{{#rows}}<{{id}}:{{n}}>{{/rows}}", "<a:2><b&lt;:inner>"},
        {"{{#yes}}Y{{n}}{{/yes}}{{#no}}N{{/no}}{{#none}}E{{/none}}{{#missing}}M{{/missing}}{{#empty}}O{{/empty}}",
         "Y2O"},
        {"{{^yes}}Y{{/yes}}{{^no}}N{{/no}}{{^none}}E{{/none}}{{^missing}}M{{/missing}}{{^empty}}O{{/empty}}", "NEM"},
        {"{{#names}}{{.}},{{/names}}", "x,y&amp;,"},
        {"{{status.nx.state}}|{{#status.nx}}{{state}}{{/status.nx}}|{{status.gone.state}}|{{status.nx.}}", "up|up||"},
        {"{{#s}}[{{.}}]{{/s}}", "[&lt;b class=&quot;x&quot;&gt;&amp;&apos;]"},
        {"{{#rows}}{{#status.nx}}{{id}}{{state}}{{/status.nx}}{{/rows}}", "aupb&lt;up"},
        {"a{{! a comment }}b{ {c} }}", "ab{ {c} }}"},
        // Lines that hold only a section tag, or render to blanks beside one, go with their break.
        {"a\n  {{#yes}}\n  b\n  {{/yes}}\nc\n", "a\n  b\nc\n"},
        {"a\n{{#rows}}\n<li>{{id}}</li>\n{{/rows}}\nc", "a\n<li>a</li>\n<li>b&lt;</li>\nc"},
        {"a\n  {{^yes}}x{{/yes}}  \nb\r\n{{#yes}}\r\nc\r\n{{/yes}}\r\n", "a\n    \nb\r\nc\r\n"},
        {"a\n  {{#no}}x{{/no}}  \nb", "a\n    \nb"},
        {"a\n  {{s}}  {{#yes}}{{/yes}}\n  {{missing}}\n", "a\n  &lt;b class=&quot;x&quot;&gt;&amp;&apos;  \n  \n"},
        {"{{#yes}}  {{/yes}}", ""},
        {"x\r\ry\n", "x\r\ry\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ours(c.text, data), c.expected) << c.text;
        // Each expected string must also equal the reference output, so the hand-written cases
        // cannot drift from the reference renderer.
        EXPECT_EQ(ours(c.text, data), reference(c.text, data)) << c.text;
    }
}

TEST(PageTemplate, ReportsBrokenTextAndRendersNothing) {
    // Each text fails to parse: an unclosed tag or section, crossed or unmatched closes, an
    // unbalanced triple brace, or a delimiter change or partial, which this engine rejects.
    for (const std::string text : {"a {{b", "{{{b}}", "{{#a}}x", "{{#a}}{{#b}}{{/a}}{{/b}}", "x{{/a}}", "{{=<% %>=}}",
                                   "{{> part}}", "{{#a}}{{/b}}"}) {
        PageTemplate tmpl(text);
        EXPECT_NE(tmpl.error(), "") << text;
        // The message must give a position, marked by " at ".
        EXPECT_NE(tmpl.error().find(" at "), std::string::npos) << tmpl.error();
        std::string out;
        // A template that failed to parse appends nothing, even with data.
        tmpl.render(TemplateData{}, out);
        EXPECT_EQ(out, "") << text;
    }
}

// Sets a (possibly dotted) name in `object`, making the objects on its way.
void setPath(TemplateData& object, const std::string& name, const TemplateData& value) {
    const auto dot = name.find('.');
    // A bare "." is stored under that name rather than split; a trailing dot recurses down to an
    // empty name.
    if (dot == std::string::npos || name == ".") {
        object.set(name, value);
        return;
    }
    const std::string head = name.substr(0, dot);
    const TemplateData* inner = object.get(head);
    // A missing or non-object step is replaced by an empty object, which drops any earlier value;
    // with the sorted set, a value "a" set before "a.b" ends up as an object.
    if (!inner || !inner->is_object()) object.set(head, TemplateData{});
    // get returns a const pointer; the step was just made an object, so the cast writes into it in
    // place.
    setPath(*const_cast<TemplateData*>(object.get(head)), name.substr(dot + 1), value);
}

TEST(PageTemplate, EveryPageTemplateRendersLikeTheReference) {
    // Takes each named template between a define or block comment and the first {{!end}} after it,
    // because the body match is lazy.
    const std::regex definition(R"(\{\{!(?:define|block) ([A-Za-z_]+)\}\}([\s\S]*?)\{\{!end\}\})");
    int templates = 0;
    for (const auto& asset : embeddedAssets()) {
        if (!asset.path.starts_with("templates/") || !asset.path.ends_with(".html")) continue;
        const std::string file(asset.bytes);
        for (std::sregex_iterator it(file.begin(), file.end(), definition), end; it != end; ++it) {
            const std::string name = (*it)[1], text = (*it)[2];
            SCOPED_TRACE(std::string(asset.path) + " " + name);
            ++templates;
            ASSERT_EQ(PageTemplate(text).error(), "");
            // Every name the template looks up, from its section and value tags.
            std::set<std::string> sections, values;
            // Matches double or triple braces with an optional sigil and a trimmed name; closing
            // and comment tags are caught but then ignored below.
            const std::regex tagRe(R"(\{\{\{?\s*([#^&/!]?)\s*([^}]*?)\s*\}?\}\})");
            for (std::sregex_iterator t(text.begin(), text.end(), tagRe), tend; t != tend; ++t) {
                const std::string sigil = (*t)[1], tagName = (*t)[2];
                if (sigil == "#" || sigil == "^")
                    sections.insert(tagName);
                else if (sigil.empty() || sigil == "&")
                    values.insert(tagName);
            }
            // Data that opens every section (lists of two records that again hold every name),
            // data that closes every section, and empty lists with no values at all.
            TemplateData record, open, closed, emptied;
            // Values carry characters that need escaping, their own name and a newline, so every
            // lookup renders distinctly and exercises escaping and line breaks.
            for (const auto& v : values) setPath(record, v, "v<&'\"" + v + "\n");
            for (const auto& s : sections) setPath(record, s, true);
            TemplateData second = record;
            // The second record keeps its sections true but blanks every value, so the second pass
            // renders empty values beside section tags.
            for (const auto& v : values) setPath(second, v, "");
            for (const auto& s : sections) setPath(open, s, list({record, second}));
            // Top-level values get a different text from the records, so output shows whether a
            // name was found inside a section or outside it.
            for (const auto& v : values) setPath(open, v, "top " + v);
            for (const auto& s : sections) setPath(closed, s, false);
            for (const auto& v : values) setPath(closed, v, "");
            for (const auto& s : sections) setPath(emptied, s, list({}));
            for (const TemplateData* data : {&open, &closed, &emptied})
                EXPECT_EQ(ours(text, *data), reference(text, *data));
            EXPECT_EQ(ours(text, TemplateData{}), reference(text, TemplateData{}));
        }
    }
    // Guards against the regexes matching nothing, which would let the loop pass vacuously.
    EXPECT_GT(templates, 40);
}

}  // namespace
}  // namespace rivo::web
