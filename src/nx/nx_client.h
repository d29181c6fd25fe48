#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "nx/event_rules.h"
#include "nx/nx.h"
#include "nx/records.h"
#include "nx/rule_enable.h"
#include "storage/database.h"
#include "storage/settings.h"

namespace rivo::nx {

// Everything the program asks of the Nx server. Code that needs the server takes an
// `NxClient`, so tests can hand it a small fake.
class NxClient {
public:
    virtual ~NxClient() = default;

    // Cameras with their stored credentials, by vendor then name; empty on failure.
    virtual std::vector<camerasJson> CameraPasswords() = 0;
    // One JPEG frame of a camera; an empty size asks for the stream's own size.
    virtual Result<std::string> DeviceImage(std::string_view cameraId, std::string_view streamSelectionMode,
                                            std::string_view size) = 0;
    // Whether an Nx user of exactly this name is a global administrator; false also when
    // the server could not tell.
    virtual bool IsAdmin(std::string_view username) = 0;
    // The names of the global administrators, in one request; an error when the server could
    // not tell, for callers to whom an unknown answer must not read as "no".
    virtual Result<std::vector<std::string>> AdminNames() = 0;
    virtual Result<std::vector<User>> ListUsers() = 0;
    // Id and version of the local server; empty fields when it does not answer.
    virtual local LocalServer() = 0;
    virtual Result<std::vector<NxStorage>> LocalStorages() = 0;
    // Servers of the system, by variant then variant version; empty on failure.
    virtual std::vector<ServersJson> RefreshServers() = 0;
    // Logs in with the stored account and keeps the token; "bearer refresh failed".
    virtual Status RefreshSession() = 0;
    // Build number of the local server (the last part of its version).
    virtual std::string ServerBuild() = 0;
    virtual std::string ServerVersion() = 0;
    // The session behind a user's token; an empty `Username` means no valid session.
    virtual Session SessionDetails(std::string_view token) = 0;
    virtual Status SetUserEnabled(std::string_view userID, bool enabled) = 0;
    virtual Result<NxStorage> StorageByID(std::string_view id) = 0;
    virtual Result<std::int64_t> StorageFreeSpace(const NxStorage& storage) = 0;
    // A small picture of a camera; empty on any failure.
    virtual std::string Thumbnail(std::string_view id) = 0;

    // The web page resources of the system, and writes of one page (see nx/rivo_web_page.h).
    virtual Result<std::vector<NxWebPage>> ListWebPages() = 0;
    virtual Result<NxWebPage> CreateWebPage(const NxWebPage& page) = 0;
    // Sets the page's URL, parent and proxy settings; its name stays as it is.
    virtual Result<NxWebPage> PatchWebPage(std::string_view id, const NxWebPage& page) = 0;

    // Every event rule of the server in the unified view. An error when the list cannot be
    // read, so that callers never take an unreadable list for an empty one; rules that cannot
    // be read are left out and listed (`UnifiedRuleList::complete`).
    virtual Result<UnifiedRuleList> EventRules() = 0;
    // The rule with exactly this id, in the form of the server's generation.
    virtual std::optional<EventRuleDoc> GetEventRule(std::string_view id) = 0;
    // The same two reads in a chosen document form, whatever the server's generation: for
    // rules that must be judged in the form they are written in.
    virtual Result<UnifiedRuleList> EventRulesInForm(RuleForm form) = 0;
    virtual std::optional<EventRuleDoc> GetEventRuleInForm(std::string_view id, RuleForm form) = 0;
    virtual Status CreateEventRule(const EventRuleDoc& doc) = 0;
    // Overwrites the rule with the document's own id.
    virtual Status SaveEventRule(const EventRuleDoc& doc) = 0;
    virtual Status DeleteEventRule(std::string_view id) = 0;
    // Rebuilds the local rule mirror, then makes sure the soft-trigger handler exists. When
    // the rule list cannot be read the mirror stays as it was, nothing is ensured and the
    // error is returned.
    virtual Status RefreshRules() = 0;
    // Switches the rules in one batch (rule by rule on legacy servers).
    virtual RuleApplyResult SetRulesEnabled(const std::vector<RuleEnabledUpdate>& updates) = 0;
    // A batch of one; the result is dropped. The first and last parameters are ignored.
    virtual void SetRuleEnabled(std::string_view ignored, std::string_view ruleID, bool enabled, bool ignoredFlag) = 0;

    // Soft-trigger rules of a rule group or timer (module "eventRules" or "timers"). Failures
    // are logged, never returned.
    virtual void CreateSoftTrigger(std::string_view id, const std::vector<std::string>& cameras,
                                   std::string_view eventType) = 0;
    virtual void UpdateSoftTriggerRules(std::string_view oldID, std::string_view newID, std::string_view eventType) = 0;
    virtual void DeleteSoftTriggerRules(std::string_view profileID) = 0;

    // The event notification rule of a timer or schedule (`eventType` "timer" or "schedule"):
    // created, or moved from `oldEventID` when the item's id changed; deleted; found (its
    // id, or empty). Failures are logged, never returned.
    virtual void CreateGenericEventHandler(std::string_view eventType, std::string_view eventID,
                                           std::string_view oldEventID = {}) = 0;
    virtual void DeleteGenericEventRules(std::string_view eventType, std::string_view eventID) = 0;
    virtual std::string FindGenericEventRule(std::string_view eventType, std::string_view eventID) = 0;
    // Raises the item's generic event ("start", "stop", "execute").
    virtual void SendGenericEventNotification(std::string_view eventType, std::string_view eventID,
                                              std::string_view action) = 0;
};

// The soft-trigger rules of rule groups and timers, which are built one layer up: the program
// plugs them into its client (`plugSoftTriggers` of the soft-trigger module). Unset parts log
// an error and do nothing.
struct SoftTriggerRules {
    std::function<void(std::string_view id, const std::vector<std::string>& cameras, std::string_view eventType)>
        create;
    std::function<void(std::string_view oldID, std::string_view newID, std::string_view eventType)> update;
    std::function<void(std::string_view id)> remove;
    // Run by `RefreshRules` after a good rebuild of the mirror: the handler ensure.
    std::function<void()> ensureHandler;
};

// The `NxClient` over HTTPS to the local server.
class httpNxClient : public NxClient {
public:
    httpNxClient(storage::SettingsStore& settings, Transport& transport) : api_(settings, transport) {}

    // The routines underneath, for the operations that build on them.
    NxApi& api() { return api_; }

    std::vector<camerasJson> CameraPasswords() override;
    Result<std::string> DeviceImage(std::string_view cameraId, std::string_view streamSelectionMode,
                                    std::string_view size) override;
    bool IsAdmin(std::string_view username) override;
    Result<std::vector<std::string>> AdminNames() override;
    Result<std::vector<User>> ListUsers() override;
    local LocalServer() override;
    Result<std::vector<NxStorage>> LocalStorages() override;
    std::vector<ServersJson> RefreshServers() override;
    Status RefreshSession() override;
    std::string ServerBuild() override;
    std::string ServerVersion() override;
    Session SessionDetails(std::string_view token) override;
    Status SetUserEnabled(std::string_view userID, bool enabled) override;
    Result<NxStorage> StorageByID(std::string_view id) override;
    Result<std::int64_t> StorageFreeSpace(const NxStorage& storage) override;
    std::string Thumbnail(std::string_view id) override;
    Result<std::vector<NxWebPage>> ListWebPages() override;
    Result<NxWebPage> CreateWebPage(const NxWebPage& page) override;
    Result<NxWebPage> PatchWebPage(std::string_view id, const NxWebPage& page) override;

    Result<UnifiedRuleList> EventRules() override;
    std::optional<EventRuleDoc> GetEventRule(std::string_view id) override;
    Result<UnifiedRuleList> EventRulesInForm(RuleForm form) override;
    std::optional<EventRuleDoc> GetEventRuleInForm(std::string_view id, RuleForm form) override;
    Status CreateEventRule(const EventRuleDoc& doc) override;
    Status SaveEventRule(const EventRuleDoc& doc) override;
    Status DeleteEventRule(std::string_view id) override;
    Status RefreshRules() override;
    RuleApplyResult SetRulesEnabled(const std::vector<RuleEnabledUpdate>& updates) override;
    void SetRuleEnabled(std::string_view ignored, std::string_view ruleID, bool enabled, bool ignoredFlag) override;

    void CreateSoftTrigger(std::string_view id, const std::vector<std::string>& cameras,
                           std::string_view eventType) override;
    void UpdateSoftTriggerRules(std::string_view oldID, std::string_view newID, std::string_view eventType) override;
    void DeleteSoftTriggerRules(std::string_view profileID) override;
    void CreateGenericEventHandler(std::string_view eventType, std::string_view eventID,
                                   std::string_view oldEventID = {}) override;
    void DeleteGenericEventRules(std::string_view eventType, std::string_view eventID) override;
    std::string FindGenericEventRule(std::string_view eventType, std::string_view eventID) override;
    void SendGenericEventNotification(std::string_view eventType, std::string_view eventID,
                                      std::string_view action) override;

    // The database whose `rule` table `RefreshRules` rebuilds; without one the rebuild is
    // skipped with an error record.
    void setRuleMirror(std::shared_ptr<const storage::DbHandle> db) { ruleMirror_ = std::move(db); }
    // The soft-trigger rules; set once, before the client is shared.
    void setSoftTriggerRules(SoftTriggerRules rules) { softTriggers_ = std::move(rules); }
    // Run by `RefreshRules` after the rebuild: the soft-trigger handler ensure.
    void setSoftTriggerHandlerEnsure(std::function<void()> ensure) { softTriggers_.ensureHandler = std::move(ensure); }

private:
    NxApi api_;
    std::shared_ptr<const storage::DbHandle> ruleMirror_;
    SoftTriggerRules softTriggers_;
};

}  // namespace rivo::nx
