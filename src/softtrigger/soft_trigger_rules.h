#pragma once

#include <string_view>

#include "nx/nx.h"

// Renaming and deleting the trigger rules of a rule group or timer, found by their comment.
namespace rivo::softtrigger {

// Rewrites every trigger rule of `oldId` for `newId`: comment, trigger name and the generic
// event it raises (module `eventType`); URL, endpoint, cameras and users stay. Legacy
// documents below 6.3, modern ones from 6.3. An encoding failure stops the rename; other
// failures are logged and the next rule is tried.
void updateSoftTriggerRules(nx::NxApi& api, std::string_view oldId, std::string_view newId, std::string_view eventType);

// Deletes every trigger rule of the item; failures are logged and the next rule is tried.
void deleteSoftTriggerRules(nx::NxApi& api, std::string_view profileId);

}  // namespace rivo::softtrigger
