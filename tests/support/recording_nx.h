#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/nx_client_stub.h"

namespace rivo::testing {

// An Nx client that records what rule groups and timers ask of it: the batches it is to send
// (answered with `answer`), the mirror refreshes, the soft-trigger renames and deletes and
// the generic-event rules created, moved and deleted.
struct RecordingNx : NxClientStub {
    std::vector<std::vector<nx::RuleEnabledUpdate>> batches;
    nx::RuleApplyResult answer{"all-ok", {}};
    int refreshes = 0;
    // "rename old new module", "delete name", "handler type name <old name>",
    // "delete-event type name"
    std::vector<std::string> calls;

    nx::RuleApplyResult SetRulesEnabled(const std::vector<nx::RuleEnabledUpdate>& updates) override {
        batches.push_back(updates);
        return answer;
    }
    Status RefreshRules() override {
        ++refreshes;
        return okStatus();
    }
    void UpdateSoftTriggerRules(std::string_view o, std::string_view n, std::string_view m) override {
        calls.push_back("rename " + std::string(o) + " " + std::string(n) + " " + std::string(m));
    }
    void DeleteSoftTriggerRules(std::string_view n) override { calls.push_back("delete " + std::string(n)); }
    void CreateGenericEventHandler(std::string_view type, std::string_view name, std::string_view old = {}) override {
        calls.push_back("handler " + std::string(type) + " " + std::string(name) + " <" + std::string(old) + ">");
    }
    void DeleteGenericEventRules(std::string_view type, std::string_view name) override {
        calls.push_back("delete-event " + std::string(type) + " " + std::string(name));
    }
};

}  // namespace rivo::testing
