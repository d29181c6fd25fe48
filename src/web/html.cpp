#include "web/html.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>

#include "common/log.h"
#include "web/assets.h"
#include "web/template_engine.h"

namespace rivo::web {

namespace {

constexpr std::array<std::string_view, 5> kMainBlocks = {"Header", "Content", "Scripts", "Page_Controls", "Footer"};
constexpr std::string_view kTemplatesDir = "templates/";
constexpr std::string_view kLayout = "layout.html";

bool isMainBlock(std::string_view name) {
    return std::find(kMainBlocks.begin(), kMainBlocks.end(), name) != kMainBlocks.end();
}

TemplateData statusData(const storage::systemStatus& s) {
    TemplateData d;
    put(d, "NxUsername", templateText(s.NxUsername));
    put(d, "HardwareID", templateText(s.HardwareID));
    put(d, "NxPort", templateText(s.NxPort));
    put(d, "RIVOPort", templateText(s.RIVOPort));
    put(d, "Debug", templateText(s.Debug));
    put(d, "RuleFilter", templateText(s.RuleFilter));
    put(d, "RuleFilterStyle", templateText(s.RuleFilterStyle));
    put(d, "NxStatus", templateText(s.NxStatus));
    put(d, "RivoVersion", templateText(s.RivoVersion));
    put(d, "RecentActionsLogging", templateText(s.RecentActionsLogging));
    put(d, "MaxRecentActions", templateText(s.MaxRecentActions));
    put(d, "BackupFiles", templateList(s.BackupFiles, templateText));
    put(d, "InstallationBackupFiles", templateList(s.InstallationBackupFiles, templateText));
    put(d, "ManualBackupFiles", templateList(s.ManualBackupFiles, templateText));
    return d;
}

// `text` as a template value, moved in (the engine's constructor copies).
TemplateData ownedText(std::string text) {
    TemplateData d{TemplateData::type::string};
    const_cast<std::string&>(d.string_value()) = std::move(text);
    return d;
}

// The page record as the templates see it: the fields themselves and the few comparisons
// that logic-less templates cannot make.
TemplateData pageData(HtmlOut&& out) {
    TemplateData d;
    put(d, "Content", templateText(out.Content));
    // The view a page shows, for sections: "New Rule" sets View.NewRule.
    TemplateData view;
    std::string viewKey;
    for (char c : out.Content)
        if (c != ' ') viewKey += c;
    if (!viewKey.empty() &&
        std::all_of(viewKey.begin(), viewKey.end(), [](unsigned char c) { return std::isalnum(c); }))
        put(view, viewKey, true);
    put(d, "View", std::move(view));
    put(d, "Nav", templateText(out.Nav));
    put(d, "Status", statusData(out.Status));
    put(d, "Request", templateText(out.Request));
    put(d, "IsAuthUser", out.IsAuthUser);
    put(d, "ErrorMessage", templateText(out.ErrorMessage));
    put(d, "SuccessMessage", templateText(out.SuccessMessage));
    put(d, "RivoWebPageEnsureWarning", templateText(out.RivoWebPageEnsureWarning));
    put(d, "SoftTriggerMigrateWarning", templateText(out.SoftTriggerMigrateWarning));
    put(d, "SoftTriggerPreScanRewriteCount", std::to_string(out.SoftTriggerPreScanRewriteCount));
    put(d, "SoftTriggerPreScanOKCount", std::to_string(out.SoftTriggerPreScanOKCount));
    put(d, "SoftTriggerPreScanForeignCount", std::to_string(out.SoftTriggerPreScanForeignCount));
    put(d, "ShowThumbnails", out.Request == "showThumbnails");
    put(d, "Filter", templateText(out.Filter));
    put(d, "Build", templateText(out.Build));
    for (auto& [name, value] : out.Fields) put(d, name, std::move(value));
    return d;
}

}  // namespace

// One parsed template file. Rendering reads the parsed trees only, so one file serves all
// requests at once.
struct Templates::File {
    // A parsed template, with the size of its last rendering: the next one reserves that much
    // at once instead of growing (and copying) a page of a megabyte step by step.
    struct Parsed {
        explicit Parsed(std::string_view text) : tmpl(text) {}
        PageTemplate tmpl;
        mutable std::atomic<std::size_t> lastSize{0};
    };
    std::string error;  // why the file is unusable; empty when it parsed
    std::unique_ptr<Parsed> skeleton;
    std::map<std::string, std::unique_ptr<Parsed>, std::less<>> defines;

    File(std::string_view text, bool isLayout) {
        std::string skeletonText;
        while (!text.empty()) {
            auto open = text.find("{{!");
            std::string_view head = text.substr(0, open);
            if (open == std::string_view::npos) {
                skeletonText += head;
                break;
            }
            std::string_view tag = text.substr(open + 3);
            bool place = tag.starts_with("block ");
            if (!place && !tag.starts_with("define ")) {
                // An ordinary comment stays in the text for the engine to drop.
                skeletonText += text.substr(0, open + 3);
                text = tag;
                continue;
            }
            auto close = tag.find("}}");
            auto end = tag.find("{{!end}}");
            if (close == std::string_view::npos || end == std::string_view::npos || end < close) {
                error = "unterminated definition";
                return;
            }
            std::string name(tag.substr(tag.find(' ') + 1, close - tag.find(' ') - 1));
            std::string_view body = tag.substr(close + 2, end - close - 2);
            if (name.empty() || body.find("{{!define ") != std::string_view::npos ||
                body.find("{{!block ") != std::string_view::npos || (place && !isLayout) || defines.count(name)) {
                error = "bad definition of \"" + name + "\"";
                return;
            }
            skeletonText += head;
            if (place) skeletonText += "{{{tpl." + name + "}}}";
            auto parsed = std::make_unique<Parsed>(body);
            if (!parsed->tmpl.error().empty()) {
                error = name + ": " + parsed->tmpl.error();
                return;
            }
            defines.emplace(std::move(name), std::move(parsed));
            text = tag.substr(end + 8);
        }
        if (isLayout) {
            skeleton = std::make_unique<Parsed>(skeletonText);
            if (!skeleton->tmpl.error().empty()) error = skeleton->tmpl.error();
        }
    }
};

// A template file's text, parsed when a page first needs it: a service that shows a few pages
// a day neither waits for nor holds the parsed trees of the others.
struct Templates::Source {
    std::string name, text;
    std::once_flag once;
    std::unique_ptr<File> file;

    const File& parsed() {
        std::call_once(once, [this] {
            file = std::make_unique<File>(text, name == kLayout);
            if (!file->error.empty()) log::error("Failed to parse template", {{"page", name}, {"err", file->error}});
            text = std::string();
        });
        return *file;
    }
};

Templates::Templates(const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) {
        auto source = std::make_unique<Source>();
        source->name = name;
        source->text = text;
        files_.emplace(name, std::move(source));
    }
}

Templates::~Templates() = default;

std::shared_ptr<const Templates> Templates::embedded() {
    std::map<std::string, std::string> files;
    for (const auto& asset : embeddedAssets()) {
        if (asset.path.starts_with(kTemplatesDir) && asset.path.ends_with(".html"))
            files.emplace(asset.path.substr(kTemplatesDir.size()), asset.bytes);
    }
    return std::make_shared<const Templates>(files);
}

bool Templates::isPage(std::string_view name) const {
    return name != kLayout && !name.starts_with("partials/") && files_.find(name) != files_.end();
}

void Templates::renderPage(WebResponse& response, std::string_view page, const std::vector<std::string>& extras,
                           HtmlOut&& out) const {
    std::vector<const File*> chain;
    auto add = [&](std::string_view name) {
        if (name.starts_with(kTemplatesDir)) name.remove_prefix(kTemplatesDir.size());
        auto it = files_.find(name);
        if (it == files_.end()) return false;
        const File& file = it->second->parsed();
        if (!file.error.empty()) return false;
        chain.push_back(&file);
        return true;
    };
    bool found = add(kLayout) && add(page);
    for (const auto& extra : extras) found = found && add(extra);
    if (!found) {
        response = WebResponse{};
        response.status = 500;
        return;
    }
    // Later files override earlier definitions, as the page overrides the layout's defaults.
    std::map<std::string_view, File::Parsed*> defined;
    for (const File* file : chain)
        for (const auto& [name, parsed] : file->defines) defined[name] = parsed.get();

    // The rendered named templates are kept in "tpl" of the data itself, filled in place: a
    // rendered block can be most of the page, and the data is never copied.
    TemplateData data = pageData(std::move(out));
    put(data, "tpl", TemplateData{});
    auto& tpl = *const_cast<TemplateData*>(data.get("tpl"));
    auto render = [&](File::Parsed& parsed) {
        std::string result;
        result.reserve(parsed.lastSize.load(std::memory_order_relaxed));
        parsed.tmpl.render(data, result);
        parsed.lastSize.store(result.size(), std::memory_order_relaxed);
        return result;
    };
    // The other templates first, each seeing those before it; then the main blocks, which see
    // the other templates but not each other.
    for (const auto& [name, tmpl] : defined)
        if (!isMainBlock(name)) put(tpl, std::string(name), ownedText(render(*tmpl)));
    std::vector<std::pair<std::string, std::string>> mainBlocks;
    for (const auto& [name, tmpl] : defined)
        if (isMainBlock(name)) mainBlocks.emplace_back(name, render(*tmpl));
    for (auto& [name, text] : mainBlocks) put(tpl, name, ownedText(std::move(text)));

    response.status = 200;
    response.contentType = "text/html; charset=utf-8";
    response.body = render(*chain.front()->skeleton);
}

std::string validateNoSpaces(std::string_view value, std::string_view field) {
    if (value.find(' ') != std::string_view::npos) return std::string(field) + " cannot contain spaces";
    for (unsigned char c : value) {
        bool ok = (c < 0x80 && std::isalnum(c)) || c == '_' || c == '-';
        if (!ok) return std::string(field) + " can only contain letters, numbers, underscores, and hyphens";
    }
    return {};
}

void handleValidationError(WebResponse& response, std::string_view message, std::string_view context,
                           std::string_view page) {
    constexpr std::array<std::string_view, 5> formPages = {"schedule", "timers", "profiles", "timelapse",
                                                           "user-roster"};
    if (std::find(formPages.begin(), formPages.end(), page) == formPages.end()) {
        response.redirect("/");
        return;
    }
    response.redirect("/" + std::string(page) + ".html?" + std::string(context) + "&error=" + queryEscape(message));
}

}  // namespace rivo::web
