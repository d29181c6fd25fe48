#include "nx/nx_client.h"

#include "common/log.h"
#include "nx/nx_storage.h"
#include "nx/rule_mirror.h"

namespace rivo::nx {

std::vector<camerasJson> httpNxClient::CameraPasswords() { return api_.getCameraPasswordsJson(); }

Result<std::string> httpNxClient::DeviceImage(std::string_view cameraId, std::string_view streamSelectionMode,
                                              std::string_view size) {
    return api_.deviceImage(cameraId, streamSelectionMode, size);
}

bool httpNxClient::IsAdmin(std::string_view username) { return api_.isNxAdmin(username); }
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

Result<std::int64_t> httpNxClient::StorageFreeSpace(const NxStorage& storage) {
    return resolveTimelapseStorageFreeSpace(storage);
}

std::string httpNxClient::Thumbnail(std::string_view id) { return api_.getThumnail(id); }

std::vector<UnifiedEventRule> httpNxClient::EventRules() { return getEventRulesUnified(api_); }
std::optional<EventRuleDoc> httpNxClient::GetEventRule(std::string_view id) { return getEventRule(api_, id); }
Status httpNxClient::CreateEventRule(const EventRuleDoc& doc) { return createEventRule(api_, doc); }
Status httpNxClient::SaveEventRule(const EventRuleDoc& doc) { return saveEventRule(api_, doc); }
Status httpNxClient::DeleteEventRule(std::string_view id) { return deleteNxRule(api_, id); }

void httpNxClient::RefreshRules() {
    std::shared_ptr<storage::Database> db = ruleMirror_ ? ruleMirror_->get() : nullptr;
    if (db) {
        refreshRules(api_, *db);
    } else {
        log::error("Rule mirror has no database");
    }
    if (ensureHandler_) ensureHandler_();
}

RuleApplyResult httpNxClient::SetRulesEnabled(const std::vector<RuleEnabledUpdate>& updates) {
    return setRulesEnabledInNx(api_, updates);
}

void httpNxClient::SetRuleEnabled(std::string_view, std::string_view ruleID, bool enabled, bool) {
    (void)SetRulesEnabled({{std::string(ruleID), enabled}});
}

}  // namespace rivo::nx
