#pragma once

#include <string>
#include <utility>
#include <vector>

#include <kainjow/mustache.hpp>

#include "storage/system_status.h"

namespace rivo::web {

// A value as the templates see it: a text, a boolean, a list or an object of named values.
using TemplateData = kainjow::mustache::data;

// The data of every page: what the layout and every page show, and the values that the page's
// own module adds by name (its records as lists, their counts).
struct HtmlOut {
    std::string Content;  // page mode, an id being edited, or the Nx address on the login page
    std::string Nav;
    storage::systemStatus Status;
    std::string Request;  // an option of the request, such as "showThumbnails"
    bool IsAuthUser = false;
    std::string Filter;  // the rule filter
    std::string Build;   // the Nx server's build
    std::string ErrorMessage;
    std::string SuccessMessage;
    // The status page's advice: the failure of the last upkeep of the program's web page in
    // the Nx client, and the soft-trigger migration warning with the counts of its pre-scan.
    std::string RivoWebPageEnsureWarning;
    std::string SoftTriggerMigrateWarning;
    int SoftTriggerPreScanRewriteCount = 0;
    int SoftTriggerPreScanOKCount = 0;
    int SoftTriggerPreScanForeignCount = 0;
    std::vector<std::pair<std::string, TemplateData>> Fields;

    void set(std::string name, TemplateData value) { Fields.emplace_back(std::move(name), std::move(value)); }
};

// Stores `value` in the object `object` under `name` without copying it: the engine's own set()
// takes a copy, which for a list of thousands of records is most of a page's cost.
inline void put(TemplateData& object, const std::string& name, TemplateData value) {
    object.set(name, false);  // a cheap placeholder, replaced in place
    *const_cast<TemplateData*>(object.get(name)) = std::move(value);
}

// Text for the templates: an empty text is false, so that "{{#Name}}" shows a section only
// when there is something to show.
inline TemplateData templateText(const std::string& s) { return s.empty() ? TemplateData(false) : TemplateData(s); }

// Adds `item` to the end of the list `list` without copying it. The engine only appends
// copies; its list is an ordinary vector that `list` owns, so the item is moved in instead.
inline void append(TemplateData& list, TemplateData item) {
    const_cast<kainjow::mustache::list&>(list.list_value()).push_back(std::move(item));
}

// A list of `items`, each converted by `convert`.
template <typename T, typename F>
TemplateData templateList(const std::vector<T>& items, F convert) {
    TemplateData list{TemplateData::type::list};
    const_cast<kainjow::mustache::list&>(list.list_value()).reserve(items.size());
    for (const auto& item : items) append(list, convert(item));
    return list;
}

}  // namespace rivo::web
