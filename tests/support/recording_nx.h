#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/nx_client_stub.h"

namespace rivo::testing {

// An Nx client that records what rule groups ask of it: the batches it is to send (answered
// with `answer`), the mirror refreshes and the soft-trigger renames and deletes.
struct RecordingNx : NxClientStub {
    std::vector<std::vector<nx::RuleEnabledUpdate>> batches;
    nx::RuleApplyResult answer{"all-ok", {}};
    int refreshes = 0;
    std::vector<std::string> calls;  // "rename old new module", "delete name"

    nx::RuleApplyResult SetRulesEnabled(const std::vector<nx::RuleEnabledUpdate>& updates) override {
        batches.push_back(updates);
        return answer;
    }
    void RefreshRules() override { ++refreshes; }
    void UpdateSoftTriggerRules(std::string_view o, std::string_view n, std::string_view m) override {
        calls.push_back("rename " + std::string(o) + " " + std::string(n) + " " + std::string(m));
    }
    void DeleteSoftTriggerRules(std::string_view n) override { calls.push_back("delete " + std::string(n)); }
};

}  // namespace rivo::testing
