/*
 * Implements NxClient by handing each call to an owned NxApi, or to free functions of the storage,
 * web page, rule and generic event modules that take that NxApi. The client adds little logic of
 * its own. RefreshRules rebuilds the rule mirror through the attached database handle, then runs
 * the plugged handler ensure. Soft-trigger operations go through plugged callbacks that log when
 * absent. Generic event rule operations pass the client itself to GenericEventRuleBuilder, so they
 * work through the NxClient interface instead of the raw API.
 */
#include "nx/nx_client.h"

#include "common/log.h"
#include "nx/generic_event_builder.h"
#include "nx/nx_storage.h"
#include "nx/rivo_web_page.h"
#include "nx/rule_mirror.h"

namespace rivo::nx {

std::vector<camerasJson> httpNxClient::CameraPasswords() { return api_.getCameraPasswordsJson(); }

Result<std::string> httpNxClient::DeviceImage(std::string_view cameraId, std::string_view streamSelectionMode,
                                              std::string_view size) {
    return api_.deviceImage(cameraId, streamSelectionMode, size);
}

// Collapses an unknown answer into false; AdminNames keeps the error for callers that need it.
bool httpNxClient::IsAdmin(std::string_view username) { return api_.isNxAdmin(username); }
Result<std::vector<std::string>> httpNxClient::AdminNames() { return api_.listNxAdminNames(); }
Result<std::vector<User>> httpNxClient::ListUsers() { return api_.listNxUsers(); }
local httpNxClient::LocalServer() { return api_.getLocalServer(); }
Result<std::vector<NxStorage>> httpNxClient::LocalStorages() { return getLocalNxStorages(api_); }
std::vector<ServersJson> httpNxClient::RefreshServers() { return api_.refreshServers(); }
Status httpNxClient::RefreshSession() { return api_.refreshSession(); }
std::string httpNxClient::ServerBuild() { return api_.getLocalServerBuild(); }
std::string httpNxClient::ServerVersion() { return api_.getNxServerVersion(); }
Session httpNxClient::SessionDetails(std::string_view token) { return api_.getSessionDetails(token); }

Status httpNxClient::SetUserEnabled(std::string_view userID, bool enabled) {
    return api_.setNxUserEnabled(userID, enabled);
}

Result<NxStorage> httpNxClient::StorageByID(std::string_view id) { return getNxStorageById(api_, id); }

// Works on the storage record alone, without the NxApi.
Result<std::int64_t> httpNxClient::StorageFreeSpace(const NxStorage& storage) {
    return resolveTimelapseStorageFreeSpace(storage);
}

std::string httpNxClient::Thumbnail(std::string_view id) { return api_.getThumnail(id); }

Result<std::vector<NxWebPage>> httpNxClient::ListWebPages() { return listNxWebPages(api_); }
Result<NxWebPage> httpNxClient::CreateWebPage(const NxWebPage& page) { return createNxWebPage(api_, page); }
Result<NxWebPage> httpNxClient::PatchWebPage(std::string_view id, const NxWebPage& page) {
    return patchNxWebPage(api_, id, page);
}

Result<UnifiedRuleList> httpNxClient::EventRules() { return getEventRulesUnified(api_); }
std::optional<EventRuleDoc> httpNxClient::GetEventRule(std::string_view id) { return getEventRule(api_, id); }
Result<UnifiedRuleList> httpNxClient::EventRulesInForm(RuleForm form) { return getEventRulesUnifiedInForm(api_, form); }
std::optional<EventRuleDoc> httpNxClient::GetEventRuleInForm(std::string_view id, RuleForm form) {
    return getEventRuleInForm(api_, id, form);
}
Status httpNxClient::CreateEventRule(const EventRuleDoc& doc) { return createEventRule(api_, doc); }
Status httpNxClient::SaveEventRule(const EventRuleDoc& doc) { return saveEventRule(api_, doc); }
Status httpNxClient::DeleteEventRule(std::string_view id) { return deleteNxRule(api_, id); }

Status httpNxClient::RefreshRules() {
    // Both an unset handle and one that gives no database skip the rebuild.
    std::shared_ptr<storage::Database> db = ruleMirror_ ? ruleMirror_->get() : nullptr;
    Status refreshed;
    if (db) {
        // The rebuild reads the rules through the API and writes them into the database held here.
        refreshed = refreshRules(api_, *db);
    } else {
        log::error("Rule mirror has no database");
    }
    // A list that could not be read says nothing about the handler: it is left alone.
    if (refreshed && softTriggers_.ensureHandler) softTriggers_.ensureHandler();
    return refreshed;
}

RuleApplyResult httpNxClient::SetRulesEnabled(const std::vector<RuleEnabledUpdate>& updates) {
    return setRulesEnabledInNx(api_, updates);
}

void httpNxClient::SetRuleEnabled(std::string_view, std::string_view ruleID, bool enabled, bool) {
    (void)SetRulesEnabled({{std::string(ruleID), enabled}});
}

namespace {

// Calls a plugged-in part, or logs that the program has not plugged it in.
template <class F, class... Args>
void callPlugged(const F& part, std::string_view what, Args&&... args) {
    // An empty std::function is the "not plugged in" case; `what` names the operation in the log
    // record.
    if (!part) {
        log::error("Soft Trigger rules are not available", {{"operation", what}});
        return;
    }
    // Arguments are forwarded unchanged to the plugged callback.
    part(std::forward<Args>(args)...);
}

}  // namespace

void httpNxClient::CreateSoftTrigger(std::string_view id, const std::vector<std::string>& cameras,
                                     std::string_view eventType) {
    // The failure handling, if any, is up to the plugged callback, since nothing comes back here.
    callPlugged(softTriggers_.create, "create", id, cameras, eventType);
}

void httpNxClient::UpdateSoftTriggerRules(std::string_view oldID, std::string_view newID, std::string_view eventType) {
    callPlugged(softTriggers_.update, "update", oldID, newID, eventType);
}

void httpNxClient::DeleteSoftTriggerRules(std::string_view profileID) {
    callPlugged(softTriggers_.remove, "delete", profileID);
}

void httpNxClient::CreateGenericEventHandler(std::string_view eventType, std::string_view eventID,
                                             std::string_view oldEventID) {
    // Copies the three views into owned strings for the builder's request record; an empty old id
    // is passed through as is.
    GenericEventRuleBuilder::Upsert(*this, {std::string(eventType), std::string(eventID), std::string(oldEventID)});
}

void httpNxClient::DeleteGenericEventRules(std::string_view eventType, std::string_view eventID) {
    // The builder gets this client, so its lookups and writes go through the NxClient methods
    // above.
    GenericEventRuleBuilder::Delete(*this, eventType, eventID);
}

std::string httpNxClient::FindGenericEventRule(std::string_view eventType, std::string_view eventID) {
    return GenericEventRuleBuilder::FindRuleID(*this, eventType, eventID);
}

void httpNxClient::SendGenericEventNotification(std::string_view eventType, std::string_view eventID,
                                                std::string_view action) {
    // The nx:: qualifier is needed because an unqualified name would resolve to this member
    // function instead of the free function.
    nx::SendGenericEventNotification(api_, eventType, eventID, action);
}

}  // namespace rivo::nx
