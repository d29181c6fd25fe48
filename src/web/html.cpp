#include "web/html.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "common/log.h"
#include "web/assets.h"

namespace rivo::web {

namespace mstch = kainjow::mustache;

namespace {

constexpr std::array<std::string_view, 5> kMainBlocks = {"Header", "Content", "Scripts", "Page_Controls", "Footer"};
constexpr std::string_view kTemplatesDir = "templates/";
constexpr std::string_view kLayout = "layout.html";

bool isMainBlock(std::string_view name) {
    return std::find(kMainBlocks.begin(), kMainBlocks.end(), name) != kMainBlocks.end();
}

mstch::data statusData(const storage::systemStatus& s) {
    mstch::data d;
    d.set("NxUsername", templateText(s.NxUsername));
    d.set("HardwareID", templateText(s.HardwareID));
    d.set("NxPort", templateText(s.NxPort));
    d.set("RIVOPort", templateText(s.RIVOPort));
    d.set("Debug", templateText(s.Debug));
    d.set("RuleFilter", templateText(s.RuleFilter));
    d.set("RuleFilterStyle", templateText(s.RuleFilterStyle));
    d.set("NxStatus", templateText(s.NxStatus));
    d.set("RivoVersion", templateText(s.RivoVersion));
    d.set("RecentActionsLogging", templateText(s.RecentActionsLogging));
    d.set("MaxRecentActions", templateText(s.MaxRecentActions));
    d.set("BackupFiles", templateList(s.BackupFiles, templateText));
    d.set("InstallationBackupFiles", templateList(s.InstallationBackupFiles, templateText));
    d.set("ManualBackupFiles", templateList(s.ManualBackupFiles, templateText));
    return d;
}

// The page record as the templates see it: the fields themselves and the few comparisons
// that logic-less templates cannot make.
mstch::data pageData(const HtmlOut& out) {
    mstch::data d;
    d.set("Content", templateText(out.Content));
    // The view a page shows, for sections: "New Rule" sets View.NewRule.
    mstch::data view;
    std::string viewKey;
    for (char c : out.Content)
        if (c != ' ') viewKey += c;
    if (!viewKey.empty() &&
        std::all_of(viewKey.begin(), viewKey.end(), [](unsigned char c) { return std::isalnum(c); }))
        view.set(viewKey, true);
    d.set("View", view);
    d.set("Nav", templateText(out.Nav));
    d.set("Status", statusData(out.Status));
    d.set("Request", templateText(out.Request));
    d.set("IsAuthUser", out.IsAuthUser);
    d.set("ErrorMessage", templateText(out.ErrorMessage));
    d.set("SuccessMessage", templateText(out.SuccessMessage));
    d.set("RivoWebPageEnsureWarning", templateText(out.RivoWebPageEnsureWarning));
    d.set("SoftTriggerMigrateWarning", templateText(out.SoftTriggerMigrateWarning));
    d.set("SoftTriggerPreScanRewriteCount", std::to_string(out.SoftTriggerPreScanRewriteCount));
    d.set("SoftTriggerPreScanOKCount", std::to_string(out.SoftTriggerPreScanOKCount));
    d.set("SoftTriggerPreScanForeignCount", std::to_string(out.SoftTriggerPreScanForeignCount));
    d.set("ShowThumbnails", out.Request == "showThumbnails");
    d.set("Filter", templateText(out.Filter));
    d.set("Build", templateText(out.Build));
    for (const auto& [name, value] : out.Fields) d.set(name, value);
    return d;
}

}  // namespace

// One parsed template file. Rendering reads the parsed trees only (the templates use no
// partials and no lambdas), so one file serves all requests at once.
struct Templates::File {
    std::string error;  // why the file is unusable; empty when it parsed
    std::unique_ptr<mstch::mustache> skeleton;
    std::map<std::string, std::unique_ptr<mstch::mustache>, std::less<>> defines;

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
            auto parsed = std::make_unique<mstch::mustache>(std::string(body));
            if (!parsed->is_valid()) {
                error = name + ": " + parsed->error_message();
                return;
            }
            defines.emplace(std::move(name), std::move(parsed));
            text = tag.substr(end + 8);
        }
        if (isLayout) {
            skeleton = std::make_unique<mstch::mustache>(skeletonText);
            if (!skeleton->is_valid()) error = skeleton->error_message();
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
                           const HtmlOut& out) const {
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
    std::map<std::string_view, mstch::mustache*> defined;
    for (const File* file : chain)
        for (const auto& [name, tmpl] : file->defines) defined[name] = tmpl.get();

    mstch::data data = pageData(out);
    mstch::data tpl;
    std::string failure;
    auto render = [&](mstch::mustache& tmpl) {
        data.set("tpl", tpl);
        std::string result = tmpl.render(data);
        if (!tmpl.is_valid() && failure.empty()) failure = tmpl.error_message();
        return result;
    };
    for (const auto& [name, tmpl] : defined)
        if (!isMainBlock(name)) tpl.set(std::string(name), render(*tmpl));
    mstch::data shared = tpl;
    for (const auto& [name, tmpl] : defined)
        if (isMainBlock(name)) shared.set(std::string(name), render(*tmpl));
    tpl = std::move(shared);

    response.status = 200;
    response.contentType = "text/html; charset=utf-8";
    response.body = render(*chain.front()->skeleton);
    if (!failure.empty()) log::error("template execute failed", {{"page", page}, {"err", failure}});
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
