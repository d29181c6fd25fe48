#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "nx/nx_client.h"
#include "softtrigger/soft_trigger_builder.h"
#include "softtrigger/soft_trigger_classify.h"
#include "softtrigger/soft_trigger_migrate.h"
#include "softtrigger/soft_trigger_status_ui.h"
#include "storage/settings.h"

// Creating the soft-trigger rules in the Nx server, in the shape of its version, and
// keeping the handler rule and the bind in order.
namespace rivo::softtrigger {

class SoftTriggerModule {
public:
    explicit SoftTriggerModule(storage::SettingsStore& settings) : settings_(settings) {}
    SoftTriggerModule(const SoftTriggerModule&) = delete;
    SoftTriggerModule& operator=(const SoftTriggerModule&) = delete;

    // The shape key of the server's current version.
    std::string liveShape(nx::NxClient& nx);

    // A build configuration with the "Port" setting (default "8080"), the marker as prefix
    // for a handler, no callback URL and no shape key yet.
    SoftTriggerBuildConfig buildConfig(SoftTriggerKind kind, std::string_view id, std::string_view eventType,
                                       std::string_view hardwareID, std::vector<std::string> cameras);

    // Builds the rule in the live shape and creates it (the "HardwareID" setting when the
    // configuration has none), then seeds the bind when it can. Returns the builder's or
    // the server's error.
    [[nodiscard]] Status createDoc(nx::NxClient& nx, SoftTriggerBuildConfig cfg);

    // Creates the trigger rule of a rule group ("eventRules") or timer ("timers"). Success
    // without a rule when the id or the "HardwareID" setting is empty. "Soft Trigger create: %w".
    [[nodiscard]] Status Create(nx::NxClient& nx, std::string_view id, const std::vector<std::string>& cameras,
                                std::string_view eventType);

    // Creates the handler rule of the server; nothing for an empty id.
    // "Soft Trigger handler create: %w".
    [[nodiscard]] Status CreateHandler(nx::NxClient& nx, std::string_view hardwareID);

    // Makes sure the handler rule of the server exists and is enabled: re-enables a disabled
    // one, creates a missing one. A handler is created only when the whole rule list could
    // be read and holds none. Runs one at a time per module, so overlapping calls cannot
    // create a second handler. Failures are logged.
    void EnsureHandler(nx::NxClient& nx, std::string_view hardwareID);

    // Seeds the bind when there is none yet and the live rules are consistent.
    void EnsureBind(nx::NxClient& nx, std::string_view liveHW);

    // The marker rules as the live shape writes them: legacy documents below 6.3 (a server of
    // 6.1 or 6.2 lists rules written through "ec2/" in the modern form too), modern ones from
    // 6.3. Errors as for `EventRules`.
    [[nodiscard]] Result<nx::UnifiedRuleList> liveShapeRules(nx::NxClient& nx);

    // The drift warning of the status page; empty without one. When connected the bind is
    // seeded first if it can be; when not, only the bind is compared with the live values.
    std::string statusWarning(nx::NxClient& nx, std::string_view liveHW, bool nxConnected);
    // The warning with the counts of a pre-scan, made only when there is a warning and the
    // server is connected.
    SoftTriggerStatusAdvice StatusAdvice(nx::NxClient& nx, std::string_view liveHW, bool nxConnected);

    // Classifies every marker rule against the bind and the live server; empty when the rule
    // list cannot be read.
    SoftTriggerPreScanReport Scan(nx::NxClient& nx, std::string_view liveHW);
    // Migrates the rules of the bound server to the live one; the bind follows only a full
    // success. "fail" without writing anything when the rule list cannot be read. One
    // migration runs at a time.
    SoftTriggerMigrateResult Migrate(nx::NxClient& nx, std::string_view liveHW);

private:
    SoftTriggerMigrateTarget migrateTarget(nx::NxClient& nx, std::string_view liveHW);

    storage::SettingsStore& settings_;
    std::mutex ensureHandlerMutex_;
    std::mutex migrateMutex_;
};

// Plugs the soft-trigger rules into the program's Nx client: creating a trigger (failures
// logged as "CreateSoftTrigger"), renaming and deleting trigger rules, and the handler ensure
// after every good mirror refresh (with the "HardwareID" setting of the moment). `module` and
// `settings` must outlive the client's use of them.
void plugSoftTriggers(nx::httpNxClient& client, SoftTriggerModule& module, storage::SettingsStore& settings);

}  // namespace rivo::softtrigger
