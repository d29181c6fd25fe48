#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/nxsim.h"

// Rule documents as they went over the wire, compared as whole texts with the fresh random
// ids masked, and as the simulator stores them.
namespace rivo::testing {

// `text` with every occurrence of each key replaced by its value.
inline std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// The rule document `body` with its fresh ids replaced by "<id>", "<portId>" (a legacy
// condition's input port) and "<triggerId>"; each must be a canonical lower-case random UUID.
inline std::string maskedRuleIds(const std::string& body) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    using json = nlohmann::json;
    json doc = json::parse(body);
    std::map<std::string, std::string> ids{{doc.value("id", ""), "<id>"}};
    if (doc.contains("eventCondition")) {
        json condition = json::parse(doc["eventCondition"].get<std::string>());
        if (condition.contains("inputPortId")) ids[condition["inputPortId"]] = "<portId>";
    }
    if (doc.contains("event") && doc["event"].contains("triggerId")) ids[doc["event"]["triggerId"]] = "<triggerId>";
    for (const auto& [id, name] : ids) EXPECT_TRUE(std::regex_match(id, uuid)) << name << " " << id;
    return fill(body, ids);
}

// A legacy document: `outer` with @P@ and @C@ standing for the JSON texts of its action
// parameters and event condition; `vars` are filled in everywhere.
inline std::string legacyRuleText(const std::string& outer, const std::string& params, const std::string& condition,
                                  const std::map<std::string, std::string>& vars) {
    using json = nlohmann::json;
    return fill(fill(outer, {{"@P@", json(fill(params, vars)).dump()}, {"@C@", json(fill(condition, vars)).dump()}}),
                vars);
}

// The simulator's stored rules (both forms) whose comment equals `comment`.
inline std::vector<nlohmann::json> rulesWithComment(NxSim& sim, const std::string& comment) {
    std::vector<nlohmann::json> out;
    for (const auto& r : sim.rules())
        if (r["modern"].value("comment", "") == comment) out.push_back(r);
    return out;
}

}  // namespace rivo::testing
