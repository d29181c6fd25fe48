#pragma once

#include <string>

#include "util.h"

namespace nxsim {

// One event rule, held in both document forms at once. Each write goes through one form and the other
// form is derived from it, laid over its previous content so that members the conversion does not map
// survive.
struct RuleRecord {
    std::string id;  // bare lower-case GUID
    json legacy;     // full ec2 document ("actionParams" and "eventCondition" as JSON text)
    json modern;     // full rest/v4 document
};

json legacyRuleDefaults(const std::string& id);
json modernRuleDefaults(const std::string& id);

// ec2 save semantics: members present in `patch` replace the stored ones (except "id").
// "actionParams"/"eventCondition" given as objects are stored as their JSON text.
json mergeLegacyRule(const json& base, const json& patch);
// PATCH semantics: objects merged member by member, everything else replaced.
json mergeModernRule(const json& base, const json& patch);

// The other form, laid over `previous` (the previous content of that form).
json modernFromLegacy(const json& legacy, const json& previous);
json legacyFromModern(const json& modern, const json& previous);

// Event and action type names of the two generations.
std::string modernEventType(const std::string& legacyType);
std::string legacyEventType(const std::string& modernType);
std::string modernActionType(const std::string& legacyType);
std::string legacyActionType(const std::string& modernType);

}  // namespace nxsim
