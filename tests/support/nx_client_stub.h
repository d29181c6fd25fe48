/*
 * Gives every NxClient operation a do-nothing answer, so a fake can derive from it and override
 * only what its test calls. Answers come in three kinds: default or empty values, failed results
 * carrying "not faked", and void calls that do nothing. The two rule listings and the rule refresh
 * succeed, and the batch enable call reports a failure for each rule it is given.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nx/nx_client.h"

namespace rivo::testing {

// A base for Nx client fakes: every operation answers as a server that gives nothing would
// (empty lists and records, "not faked" errors, batches that fail for all their rules).
// Fakes override what their tests need.
class NxClientStub : public nx::NxClient {
public:
    // Plain-value calls return default-constructed values, which a caller cannot tell apart from a
    // server that has nothing.
    std::vector<nx::camerasJson> CameraPasswords() override { return {}; }
    Result<std::string> DeviceImage(std::string_view, std::string_view, std::string_view) override {
        return Error("not faked");
    }
    bool IsAdmin(std::string_view) override { return false; }
    // Unlike the other failures, this uses the unavailable kind of error, so callers that handle
    // unavailability separately take that path.
    Result<std::vector<std::string>> AdminNames() override { return Error::unavailable("not faked"); }
    Result<std::vector<nx::User>> ListUsers() override { return Error("not faked"); }
    nx::local LocalServer() override { return {}; }
    Result<std::vector<nx::NxStorage>> LocalStorages() override { return Error("not faked"); }
    std::vector<nx::ServersJson> RefreshServers() override { return {}; }
    // The session refresh fails, so a fake that needs it to succeed must override it.
    Status RefreshSession() override { return Error("not faked"); }
    std::string ServerBuild() override { return {}; }
    std::string ServerVersion() override { return {}; }
    nx::Session SessionDetails(std::string_view) override { return {}; }
    Status SetUserEnabled(std::string_view, bool) override { return Error("not faked"); }
    Result<nx::NxStorage> StorageByID(std::string_view) override { return Error("not faked"); }
    Result<std::int64_t> StorageFreeSpace(const nx::NxStorage&) override { return Error("not faked"); }
    std::string Thumbnail(std::string_view) override { return {}; }
    Result<std::vector<nx::NxWebPage>> ListWebPages() override { return Error("not faked"); }
    Result<nx::NxWebPage> CreateWebPage(const nx::NxWebPage&) override { return Error("not faked"); }
    Result<nx::NxWebPage> PatchWebPage(std::string_view, const nx::NxWebPage&) override { return Error("not faked"); }

    // The rule listings succeed with no rules, so rule code runs against an empty server instead
    // of an error path.
    Result<nx::UnifiedRuleList> EventRules() override { return nx::UnifiedRuleList{}; }
    // Single-rule lookups return nothing, as they would for an unknown id.
    std::optional<nx::EventRuleDoc> GetEventRule(std::string_view) override { return std::nullopt; }
    Result<nx::UnifiedRuleList> EventRulesInForm(nx::RuleForm) override { return nx::UnifiedRuleList{}; }
    std::optional<nx::EventRuleDoc> GetEventRuleInForm(std::string_view, nx::RuleForm) override { return std::nullopt; }
    // Every rule write fails.
    Status CreateEventRule(const nx::EventRuleDoc&) override { return Error("not faked"); }
    Status SaveEventRule(const nx::EventRuleDoc&) override { return Error("not faked"); }
    Status DeleteEventRule(std::string_view) override { return Error("not faked"); }
    // The only Status call in this stub that succeeds.
    Status RefreshRules() override { return okStatus(); }
    // Passes every update's RuleID, in order and with duplicates kept, to ruleApplyAllFail.
    nx::RuleApplyResult SetRulesEnabled(const std::vector<nx::RuleEnabledUpdate>& updates) override {
        std::vector<std::string> ids;
        for (const auto& u : updates) ids.push_back(u.RuleID);
        return nx::ruleApplyAllFail(ids);
    }
    // This and the void calls below ignore their arguments and record nothing, so a test sees no
    // effect unless a fake overrides them.
    void SetRuleEnabled(std::string_view, std::string_view, bool, bool) override {}

    void CreateSoftTrigger(std::string_view, const std::vector<std::string>&, std::string_view) override {}
    void UpdateSoftTriggerRules(std::string_view, std::string_view, std::string_view) override {}
    void DeleteSoftTriggerRules(std::string_view) override {}
    // Default arguments are bound by the static type, so this default applies only to calls made
    // through the stub type, not through NxClient.
    void CreateGenericEventHandler(std::string_view, std::string_view, std::string_view = {}) override {}
    void DeleteGenericEventRules(std::string_view, std::string_view) override {}
    // No generic event rule is ever found; the answer is an empty string.
    std::string FindGenericEventRule(std::string_view, std::string_view) override { return {}; }
    void SendGenericEventNotification(std::string_view, std::string_view, std::string_view) override {}
};

}  // namespace rivo::testing
