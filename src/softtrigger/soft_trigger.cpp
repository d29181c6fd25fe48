/*
 * Creates soft-trigger event rules and the handler rule on the Nx server, each in the document
 * form that matches the server's version, and keeps the stored bind and the handler in step with
 * what the server lists. Creation runs through buildConfig and then createDoc. createDoc fills in
 * the live shape and hardware id, sends one form of the rule, then tries to seed the bind.
 * EnsureHandler and EnsureBind act only on a rule list read in full, so a partly read list never
 * leads to a second handler or to a seed that may not fit. Status, Scan and Migrate compare the
 * marker rules with the bind and the live server. plugSoftTriggers wires these operations into the
 * HTTP client as callbacks.
 */
#include "softtrigger/soft_trigger.h"

#include <algorithm>

#include "common/log.h"
#include "softtrigger/soft_trigger_bind.h"
#include "softtrigger/soft_trigger_classify.h"
#include "softtrigger/soft_trigger_drift.h"
#include "softtrigger/soft_trigger_rules.h"
#include "softtrigger/soft_trigger_shape.h"
#include "storage/setting_keys.h"

namespace rivo::softtrigger {

// Asks the server for its version on each call and maps it to a shape key; nothing is cached here.
std::string SoftTriggerModule::liveShape(nx::NxClient& nx) { return softTriggerShapeKeyForVersion(nx.ServerVersion()); }

SoftTriggerBuildConfig SoftTriggerModule::buildConfig(SoftTriggerKind kind, std::string_view id,
                                                      std::string_view eventType, std::string_view hardwareID,
                                                      std::vector<std::string> cameras) {
    SoftTriggerBuildConfig cfg;
    cfg.Kind = kind;
    // Only a handler gets the marker as prefix. A rule leaves it empty, and the builder falls back
    // to the marker anyway, so both kinds end up with comment marker + ID.
    cfg.Prefix = kind == SoftTriggerKindHandler ? std::string(kSoftTriggerMarker) : std::string();
    cfg.ID = std::string(id);
    cfg.EventType = std::string(eventType);
    cfg.Cameras = std::move(cameras);
    cfg.Port = settings_.getSetting(storage::keys::kPort);
    // An unset "Port" setting means the handler listens on 8080; migrateTarget uses the same
    // default, so both agree on the callback port.
    if (cfg.Port.empty()) cfg.Port = "8080";
    cfg.HardwareID = std::string(hardwareID);
    return cfg;
}

Status SoftTriggerModule::createDoc(nx::NxClient& nx, SoftTriggerBuildConfig cfg) {
    // The shape is always taken from the live server at create time, overriding whatever the
    // configuration held.
    cfg.ShapeKey = liveShape(nx);
    if (cfg.HardwareID.empty()) cfg.HardwareID = settings_.getSetting(storage::keys::kHardwareId);
    auto doc = SoftTriggerEventRuleBuilder(settings_).EventRuleDoc(cfg);
    if (!doc) return doc.error();
    // The builder makes both forms; the one the live shape does not use is dropped, so the server
    // receives one form only.
    if (cfg.ShapeKey == kShapeLegacy) {
        doc->Modern.reset();
    } else {
        doc->Legacy.reset();
    }
    if (Status created = nx.CreateEventRule(*doc); !created) return created;
    // For a handler the ID is the hardware id (see CreateHandler), so either branch passes a
    // hardware id to EnsureBind. A bind seed is attempted only after a successful create.
    EnsureBind(nx, cfg.Kind == SoftTriggerKindHandler ? cfg.ID : cfg.HardwareID);
    return okStatus();
}

Status SoftTriggerModule::Create(nx::NxClient& nx, std::string_view id, const std::vector<std::string>& cameras,
                                 std::string_view eventType) {
    const std::string hardwareID = settings_.getSetting(storage::keys::kHardwareId);
    // Without an id or a stored hardware id no rule is built, and the call still reports success.
    if (id.empty() || hardwareID.empty()) {
        log::debug("Soft Trigger create: calldata is empty, skipping");
        return okStatus();
    }
    if (Status created = createDoc(nx, buildConfig(SoftTriggerKindRule, id, eventType, hardwareID, cameras)); !created)
        return wrap(created.error(), "Soft Trigger create");
    return okStatus();
}

Status SoftTriggerModule::CreateHandler(nx::NxClient& nx, std::string_view hardwareID) {
    if (hardwareID.empty()) return okStatus();
    // The handler's id is its hardware id, with no event type and no cameras; its comment becomes
    // marker + hardware id, the same text EnsureHandler searches for.
    if (Status created = createDoc(nx, buildConfig(SoftTriggerKindHandler, hardwareID, "", hardwareID, {})); !created)
        return wrap(created.error(), "Soft Trigger handler create");
    return okStatus();
}

void SoftTriggerModule::EnsureHandler(nx::NxClient& nx, std::string_view hardwareID) {
    if (hardwareID.empty()) return;
    // Held through the list read and the create, so two overlapping ensures cannot both see no
    // handler and both create one.
    std::lock_guard lock(ensureHandlerMutex_);
    // For hardware id "X" this is the marker followed by "X", the same comment the builder gives a
    // handler built with ID "X".
    const std::string handlerComment = softTriggerRuleComment(hardwareID);
    const auto list = nx.EventRules();
    if (!list) {
        log::error("Soft Trigger handler not checked: the Nx rule list could not be read", {{"err", list.error()}});
        return;
    }
    const auto& rules = list->Rules;
    auto handler = std::find_if(rules.begin(), rules.end(),
                                [&](const nx::UnifiedEventRule& rule) { return rule.Comment == handlerComment; });
    if (handler == rules.end()) {
        // The handler may be among the rules that could not be read; a second handler would
        // make every button press call back twice.
        if (!list->complete()) {
            log::warn("Soft Trigger handler not created: some Nx event rules could not be read",
                      {{"skipped", list->SkippedIDs.size()}});
            return;
        }
        if (Status created = CreateHandler(nx, hardwareID); !created)
            log::error("Failed to create Soft Trigger handler", {{"err", created.error()}});
        return;
    }
    if (!handler->Enabled) {
        log::error("Rivo Soft Trigger handler is disabled, enabling it.", {{"ruleID", handler->ID}});
        // A disabled handler is re-enabled in place instead of being replaced, which keeps its
        // rule id.
        nx.SetRuleEnabled("", handler->ID, true, false);
    }
    // The bind is seeded only when an existing handler was found; the create path seeds it through
    // createDoc.
    EnsureBind(nx, hardwareID);
}

void SoftTriggerModule::EnsureBind(nx::NxClient& nx, std::string_view liveHW) {
    // Nothing is done once both bind values are stored, so a complete bind is never overwritten
    // from here.
    if (liveHW.empty() || getSoftTriggerBind(settings_).complete()) return;
    // A bind is seeded only from the whole list: an unread rule might not fit the live server.
    const auto rules = liveShapeRules(nx);
    if (!rules || !rules->complete()) {
        log::debug("Soft Trigger bind not seeded: the Nx rule list could not be read whole");
        return;
    }
    (void)detectAndMaybeSeedSoftTriggerBind(settings_, liveHW, liveShape(nx),
                                            collectSoftTriggerScanRules(rules->Rules));
}

Result<nx::UnifiedRuleList> SoftTriggerModule::liveShapeRules(nx::NxClient& nx) {
    // Rules are judged in the form the live shape writes them in, so that a legacy rule written
    // through "ec2/" on 6.1 or 6.2 is not taken for a modern one.
    return nx.EventRulesInForm(liveShape(nx) == kShapeLegacy ? nx::RuleForm::Legacy : nx::RuleForm::Modern);
}

std::string SoftTriggerModule::statusWarning(nx::NxClient& nx, std::string_view liveHW, bool nxConnected) {
    // Without a live hardware id there is nothing to compare, so no warning is given.
    if (liveHW.empty()) return {};
    std::vector<SoftTriggerScanRule> rules;
    if (nxConnected) {
        EnsureBind(nx, liveHW);
        // When disconnected, or when the list cannot be read, drift is judged against an empty
        // rule list, comparing only the bind with the live values.
        if (auto list = liveShapeRules(nx)) rules = collectSoftTriggerScanRules(list->Rules);
    }
    SoftTriggerDriftResult drift =
        evaluateSoftTriggerDrift(getSoftTriggerBind(settings_), liveHW, liveShape(nx), rules);
    return drift.NeedsMigrate ? std::string(kSoftTriggerDriftWarning) : std::string();
}

SoftTriggerStatusAdvice SoftTriggerModule::StatusAdvice(nx::NxClient& nx, std::string_view liveHW, bool nxConnected) {
    SoftTriggerStatusAdvice advice;
    advice.Warning = statusWarning(nx, liveHW, nxConnected);
    // The pre-scan costs a further rule-list read, so it is skipped when there is nothing to warn
    // about or no server to read; the counts then stay at their defaults.
    if (advice.Warning.empty() || !nxConnected) return advice;
    SoftTriggerPreScanReport scan = Scan(nx, liveHW);
    advice.RewriteCount = scan.RewriteCount;
    advice.OKCount = scan.OKCount;
    advice.ForeignCount = scan.ForeignCount;
    return advice;
}

SoftTriggerMigrateTarget SoftTriggerModule::migrateTarget(nx::NxClient& nx, std::string_view liveHW) {
    const SoftTriggerBind bind = getSoftTriggerBind(settings_);
    SoftTriggerMigrateTarget target;
    // An incomplete bind leaves Bound and BoundShape empty, so classification and migration see no
    // bound server.
    if (bind.complete()) {
        target.Bound = bind.HardwareID;
        target.BoundShape = bind.ShapeKey;
    }
    target.Live = std::string(liveHW);
    target.LiveShape = liveShape(nx);
    target.HandlerPort = settings_.getSetting(storage::keys::kPort);
    if (target.HandlerPort.empty()) target.HandlerPort = "8080";
    // The URL that migrated legacy trigger rules will call, built for the live hardware id and
    // shape.
    target.LegacyTriggerURL = buildSoftTriggerLegacyCallbackURLForShape(settings_, target.Live, target.LiveShape);
    return target;
}

SoftTriggerPreScanReport SoftTriggerModule::Scan(nx::NxClient& nx, std::string_view liveHW) {
    const SoftTriggerMigrateTarget target = migrateTarget(nx, liveHW);
    auto list = liveShapeRules(nx);
    if (!list) {
        log::warn("Soft Trigger pre-scan: the Nx rule list could not be read", {{"err", list.error()}});
        // A read failure yields an empty report rather than an error, so status callers simply get
        // zero counts.
        return {};
    }
    return classifySoftTriggersForPreScan(collectSoftTriggerScanRules(list->Rules), target.Bound, target.Live,
                                          target.LiveShape);
}

SoftTriggerMigrateResult SoftTriggerModule::Migrate(nx::NxClient& nx, std::string_view liveHW) {
    std::lock_guard lock(migrateMutex_);
    const SoftTriggerMigrateTarget target = migrateTarget(nx, liveHW);
    // Without a live hardware id or shape there is no target to migrate to, and the call fails
    // before any request.
    if (target.Live.empty() || target.LiveShape.empty()) return {std::string(SoftTriggerMigrateFail), {}, false};
    auto list = liveShapeRules(nx);
    if (!list) {
        // Nothing known about the rules: nothing is written and the bind stays.
        log::error("Soft Trigger migrate: the Nx rule list could not be read", {{"err", list.error()}});
        return {std::string(SoftTriggerMigrateFail), {}, false};
    }
    return runSoftTriggerMigrate(nx, settings_, *list, target);
}

void plugSoftTriggers(nx::httpNxClient& client, SoftTriggerModule& module, storage::SettingsStore& settings) {
    nx::NxApi& api = client.api();
    // The callbacks hold references to client, module and settings, so those must live as long as
    // the client may call them.
    client.setSoftTriggerRules({
        .create =
            [&client, &module](std::string_view id, const std::vector<std::string>& cameras,
                               std::string_view eventType) {
                if (Status created = module.Create(client, id, cameras, eventType); !created)
                    log::error("CreateSoftTrigger", {{"err", created.error()}});
            },
        .update = [&api](std::string_view oldID, std::string_view newID,
                         std::string_view eventType) { updateSoftTriggerRules(api, oldID, newID, eventType); },
        .remove = [&api](std::string_view id) { deleteSoftTriggerRules(api, id); },
        .ensureHandler = [&client, &module, &settings] { module.EnsureHandler(client, settings.getSetting(storage::keys::kHardwareId)); },
    });
}

}  // namespace rivo::softtrigger
