/*
 * Parses a Mustache-style template into a tree of text, line break, variable and section nodes,
 * then renders that tree against TemplateData. The PageTemplate constructor runs once per text and
 * stops at the first syntax error, recording it in error_; render then produces nothing. Rendering
 * walks the tree with a Renderer that keeps a stack of context values, innermost last. It drops
 * lines that held only a section tag and blanks. Partials and delimiter changes are rejected when
 * parsing, and comments are discarded.
 */
#include "web/template_engine.h"

#include <cctype>

namespace rivo::web {
namespace {

using Node = PageTemplate::Node;
using Kind = PageTemplate::Kind;

// The cast keeps std::isspace defined for bytes above 127.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A tag's name and, when dotted, its parts ("a.b." has the parts "a" and "b").
Node tagNode(Kind kind, std::string_view name) {
    Node node{kind, std::string(name), {}, {}};
    if (name != "." && name.find('.') != std::string_view::npos) {
        while (!name.empty()) {
            const auto dot = name.find('.');
            node.parts.emplace_back(name.substr(0, dot));
            name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
        }
    }
    return node;
}

std::string at(std::size_t position) { return " at " + std::to_string(position); }

class Renderer {
public:
    // Output is appended. lineStart_ starts at the existing end of out, so text already there is
    // never trimmed. The data becomes the outermost frame of the stack.
    Renderer(const TemplateData& data, std::string& out) : out_(out), lineStart_(out.size()) {
        stack_.push_back(&data);
    }

    void nodes(const std::vector<Node>& list) {
        for (const Node& node : list) this->node(node);
    }

    // The last line has no line break; it is left out on the same terms as any other.
    void finish() {
        if (contained_ && blankLine()) out_.resize(lineStart_);
    }

private:
    void node(const Node& n) {
        switch (n.kind) {
            case Kind::Text: out_ += n.text; return;
            // A line that a section body ran on, and that holds only spaces or tabs, is cut back
            // to its start and loses its line break. A section left unrendered never sets
            // contained_, so its lines stay.
            case Kind::Newline:
                if (contained_ && blankLine())
                    out_.resize(lineStart_);
                else
                    out_ += n.text;
                lineStart_ = out_.size();
                contained_ = false;
                return;
            // Only string values are written; a missing value, a number or a list writes nothing.
            // Escaped tags go through appendEscapedHtml.
            case Kind::Escaped:
            case Kind::Raw:
                if (const TemplateData* value = find(n); value && value->is_string()) {
                    if (n.kind == Kind::Raw)
                        out_ += value->string_value();
                    else
                        appendEscapedHtml(out_, value->string_value());
                }
                return;
            // A missing value, false or an empty list skips the body. A list runs the body once
            // per item, with that item innermost. Any other value runs it once, with the value
            // itself innermost.
            case Kind::Section: {
                const TemplateData* value = find(n);
                if (!value || value->is_false() || value->is_empty_list()) return;
                if (value->is_list()) {
                    for (const TemplateData& item : value->list_value()) body(n, &item);
                } else {
                    body(n, value);
                }
                return;
            }
            case Kind::Inverted: {
                const TemplateData* value = find(n);
                // The inverted body runs on the surrounding context, since a null value is not
                // pushed.
                if (!value || value->is_false() || value->is_empty_list()) body(n, value);
                return;
            }
        }
    }

    // One pass over a section's body with `value` innermost. The section's tags count for
    // the lines they stand on, before and after the pass.
    void body(const Node& section, const TemplateData* value) {
        // Setting contained_ both before and after the children marks the opening tag's line and
        // the closing tag's line for removal.
        contained_ = true;
        if (value) stack_.push_back(value);
        nodes(section.children);
        if (value) stack_.pop_back();
        contained_ = true;
    }

    // A dotted name must resolve entirely within one frame. With {a:{}} inner and {a:{b:x}} outer,
    // "a.b" fails on the inner frame at "b" and then finds x in the outer one.
    const TemplateData* find(const Node& n) const {
        if (n.text == ".") return stack_.back();
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (n.parts.empty()) {
                if (const TemplateData* value = (*it)->get(n.text)) return value;
                continue;
            }
            const TemplateData* value = *it;
            for (const std::string& part : n.parts)
                if (!(value = value->get(part))) break;
            if (value) return value;
        }
        return nullptr;
    }

    bool blankLine() const {
        for (std::size_t i = lineStart_; i < out_.size(); ++i)
            if (out_[i] != ' ' && out_[i] != '\t') return false;
        return true;
    }

    std::string& out_;
    std::size_t lineStart_;
    bool contained_ = false;
    std::vector<const TemplateData*> stack_;
};

}  // namespace

// Runs of unchanged characters are copied in one append. For example, "a<b" becomes "a&lt;b".
void appendEscapedHtml(std::string& out, std::string_view text) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&apos;"; break;
            default: continue;
        }
        out.append(text.substr(plain, i - plain));
        out += entity;
        plain = i + 1;
    }
    out.append(text.substr(plain));
}

PageTemplate::PageTemplate(std::string_view text) {
    // The open sections, innermost last, with where each began.
    std::vector<std::pair<std::vector<Node>*, std::size_t>> open{{&nodes_, 0}};
    // Adjacent text pieces merge into a single Text node.
    auto addText = [&](std::string_view piece) {
        std::vector<Node>& into = *open.back().first;
        if (into.empty() || into.back().kind != Kind::Text) into.push_back({Kind::Text, {}, {}, {}});
        into.back().text += piece;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, 2, "{{") != 0) {
            // "\r\n", "\n" and "\r" each become one Newline node that keeps its own characters.
            const std::size_t newline = text.compare(pos, 2, "\r\n") == 0        ? 2
                                        : text[pos] == '\n' || text[pos] == '\r' ? 1
                                                                                 : 0;
            if (newline) {
                open.back().first->push_back({Kind::Newline, std::string(text.substr(pos, newline)), {}, {}});
                pos += newline;
            } else {
                // The search starts after pos, so a lone "{" that does not open a tag is taken as
                // text.
                const std::size_t next = text.find_first_of("{\r\n", pos + 1);
                const std::size_t end = next == std::string_view::npos ? text.size() : next;
                addText(text.substr(pos, end - pos));
                pos = end;
            }
            continue;
        }
        // A triple brace makes a raw tag closed by "}}}", and no sigil is read from it.
        const bool triple = pos + 2 < text.size() && text[pos + 2] == '{';
        const std::size_t contentStart = pos + (triple ? 3 : 2);
        const std::string_view closer = triple ? "}}}" : "}}";
        const std::size_t close = text.find(closer, contentStart);
        // Parsing stops at the first error. The nodes built so far are kept, but render ignores
        // them.
        if (close == std::string_view::npos) {
            error_ = "Unclosed tag" + at(pos);
            return;
        }
        const std::string_view content = trimmed(text.substr(contentStart, close - contentStart));
        const std::size_t tagStart = pos;
        pos = close + closer.size();
        if (triple) {
            open.back().first->push_back(tagNode(Kind::Raw, content));
            continue;
        }
        const char sigil = content.empty() ? '\0' : content.front();
        // The name after a sigil is trimmed again, so "{{# items }}" opens "items".
        const std::string_view name = trimmed(content.empty() ? content : content.substr(1));
        switch (sigil) {
            case '!': break;
            case '&': open.back().first->push_back(tagNode(Kind::Raw, name)); break;
            case '#':
            case '^': {
                std::vector<Node>& into = *open.back().first;
                into.push_back(tagNode(sigil == '#' ? Kind::Section : Kind::Inverted, name));
                // While a section is open, only the innermost list grows. This pointer to the new
                // node's children therefore stays valid until the closing tag pops it.
                open.emplace_back(&into.back().children, tagStart);
                break;
            }
            case '/': {
                if (open.size() == 1) {
                    error_ = "Unopened section \"" + std::string(name) + "\"" + at(tagStart);
                    return;
                }
                std::vector<Node>& parent = *open[open.size() - 2].first;
                // The open section is the last node of its parent list. A closing tag with another
                // name reports that section at its opening offset.
                if (parent.back().text != name) {
                    error_ = "Unclosed section \"" + parent.back().text + "\"" + at(open.back().second);
                    return;
                }
                open.pop_back();
                break;
            }
            case '=':
            case '>':
                error_ = std::string(sigil == '=' ? "Delimiter change" : "Partial") + " not supported" + at(tagStart);
                return;
            // A tag without a sigil escapes its value, and its whole trimmed content is the name.
            default: open.back().first->push_back(tagNode(Kind::Escaped, content));
        }
    }
    // At the end of the text, the outermost section still open is reported at its offset.
    if (open.size() > 1) {
        const std::vector<Node>& parent = *open[0].first;
        error_ = "Unclosed section \"" + parent.back().text + "\"" + at(open[1].second);
    }
}

void PageTemplate::render(const TemplateData& data, std::string& out) const {
    // A template that failed to parse appends nothing.
    if (!error_.empty()) return;
    Renderer renderer(data, out);
    renderer.nodes(nodes_);
    renderer.finish();
}

}  // namespace rivo::web
