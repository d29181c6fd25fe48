/*
 * Serves the status page and its form post, the logging settings page and the lists page. All four
 * work on one StatusModule that installStatusPages puts behind a shared pointer. A GET renders the
 * record the request already carries. A POST parses the body, logs only the known field names,
 * then either runs the soft-trigger migration on its own or collects Nx fields, operator settings
 * and one maintenance action into an Outcome. After a POST the page is rebuilt from the settings
 * store, not from the request's record, so it shows what was just saved; each optional callback of
 * the module is checked before it is called.
 */
#include "web/pages/status_pages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "common/log.h"
#include "common/storage_guard.h"
#include "storage/backup.h"
#include "storage/lists.h"
#include "storage/setting_keys.h"
#include "storage/settings_store.h"
#include "storage/system_status.h"

namespace rivo::web {
namespace {

namespace keys = storage::keys;

// The record's NxStatus is compared with these exact words. Any other value counts as neither
// connected nor not connected, so the Nx form is then shown only to operators.
constexpr std::string_view kConnected = "Connected";
constexpr std::string_view kNotConnected = "Not Connected";
// This is the error line when a migration is asked for without login or while not connected.
// kMigrateMissing is used instead when the migration callback is unset.
constexpr std::string_view kMigrateRefused =
    "Soft Trigger migrate requires an authenticated operator with NX connected";
constexpr std::string_view kMigrateMissing = "Soft Trigger migrate is not available in this build";

// The fields of the status form; only these names are ever logged.
constexpr std::array<std::string_view, 12> kStatusFields = {"nxport",
                                                            "nxadminuser",
                                                            "nxpassword",
                                                            "rivoport",
                                                            "debug",
                                                            "submit",
                                                            "backup",
                                                            "restore_action",
                                                            "restore",
                                                            "purge_manual_backups",
                                                            "purge_full_backups",
                                                            "soft_trigger_migrate"};

// The first value of `key`; nothing when the form lacks it.
std::optional<std::string> field(const Query& form, std::string_view key) {
    auto it = form.find(key);
    // An absent key and a present empty value differ: callers read nullopt as "leave unchanged"
    // and an empty string as a submitted value, for example an empty Nx port that stands for the
    // default.
    if (it == form.end()) return std::nullopt;
    return it->second;
}

// A TCP port as the settings keep it: decimal digits only, 1 to 65535. Anything else would end
// up in the address of a request (the Nx port) or stop the next start (the program's port).
bool isPortNumber(std::string_view text) {
    // The length cap rejects six or more characters before parsing. The unsigned parse rejects a
    // sign, and the end check rejects trailing text. "8080" passes, "65536" parses but fails the
    // bound, "80a" stops at 'a', and "080" passes as 80.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

// Both "true" and "debug" count as on; applyOperatorSettings only ever writes "true" or "false".
bool isDebugOn(std::string_view word) { return word == "true" || word == "debug"; }

// The names of the status form's fields present in the submission, and how many others came.
std::string fieldNamesForLog(const Query& form, std::size_t& others) {
    // Builds a comma-joined list in kStatusFields order, for example "nxport,nxpassword,submit",
    // so submitted values such as the password never reach the log.
    std::string names;
    for (std::string_view name : kStatusFields) {
        if (form.find(name) == form.end()) continue;
        if (!names.empty()) names += ",";
        names += name;
    }
    // Counts every submitted key outside the twelve known names; only that count is logged, never
    // those names.
    others = 0;
    for (const auto& [name, value] : form)
        if (std::find(kStatusFields.begin(), kStatusFields.end(), name) == kStatusFields.end()) ++others;
    return names;
}

// The status page's data: the record as given, with the web-page warning while connected and
// the soft-trigger advice for an operator.
HtmlOut statusPageOut(StatusModule& m, const storage::systemStatus& status, bool isAuthUser) {
    HtmlOut out;
    out.Status = status;
    out.IsAuthUser = isAuthUser;
    // When connected, the web-page warning is added if its callback is set. When "Not Connected",
    // or for any operator, the Nx configuration is shown.
    const bool connected = status.NxStatus == kConnected;
    if (connected && m.webPageEnsureWarning) out.RivoWebPageEnsureWarning = m.webPageEnsureWarning();
    // The soft-trigger advice is filled only for an operator; for a visitor the counts stay zero
    // and the warning stays empty.
    if (isAuthUser && m.softTriggerStatus) {
        const SoftTriggerStatusView advice = m.softTriggerStatus();
        out.SoftTriggerMigrateWarning = advice.warning;
        out.SoftTriggerPreScanRewriteCount = advice.rewriteCount;
        out.SoftTriggerPreScanOKCount = advice.okCount;
        out.SoftTriggerPreScanForeignCount = advice.foreignCount;
    }
    out.set("NxConnected", connected);
    out.set("ShowNxConfig", status.NxStatus == kNotConnected || isAuthUser);
    out.set("DebugOn", isDebugOn(status.Debug));
    out.set("HasInstallationBackups", !status.InstallationBackupFiles.empty());
    out.set("HasManualBackups", !status.ManualBackupFiles.empty());
    return out;
}

void renderStatus(StatusModule& m, RequestContext& c, HtmlOut& out, const std::vector<StatusNote>& notes) {
    // Each note becomes one template entry holding its text and warning flag, kept in the order
    // given.
    out.set("StatusNotes", templateList(notes, [](const StatusNote& n) {
                TemplateData d;
                put(d, "Text", templateText(n.text));
                put(d, "Warning", n.warning);
                return d;
            }));
    // out is moved into the render, so the caller's HtmlOut is spent after this call.
    m.templates->renderPage(c.response, "status.html", {}, std::move(out));
}

// What a submission did: its result lines.
struct Outcome {
    std::string success;
    std::string error;
    std::vector<StatusNote> notes;
};

// The Nx connection fields. Returns whether the account must be checked again.
bool applyNxFields(StatusModule& m, const Query& form, const storage::systemStatus& before, bool isAuthUser,
                   Outcome& outcome) {
    // Becomes true once any of the port, password or user name was written, so one changed field
    // is enough to trigger the administrator check.
    bool recheck = false;
    // The password is read before the port check because a visitor's port change is accepted only
    // together with a password. For example, port 7002 over a stored 7001 with an empty password
    // gives a note and stores nothing.
    const std::string password = field(form, "nxpassword").value_or("");
    if (auto port = field(form, "nxport")) {
        // An empty Nx port stands for the default one, 7001.
        if (!port->empty() && !isPortNumber(*port)) {
            outcome.notes.push_back({"The Nx port was not saved: a port is a number from 1 to 65535.", true});
        } else if (!isAuthUser && *port != before.NxPort && password.empty()) {
            // The stored password must not follow a port that a visitor without login chose.
            outcome.notes.push_back(
                {"The Nx port was not changed: without login, a new Nx port needs the Nx password.", true});
        } else {
            // Also reached when the port equals the stored one or is empty, so resubmitting the
            // same value rewrites it and still forces the account check.
            m.settings.createSetting(keys::kNxPort, *port);
            recheck = true;
        }
    }
    // An empty password field leaves the stored password as it is.
    if (!password.empty()) {
        m.settings.createSetting(keys::kPassword, password);
        recheck = true;
    }
    // The user name is written only when it differs from the stored one; an empty submitted name
    // that differs is stored as well.
    if (auto user = field(form, "nxadminuser"); user && *user != m.settings.getSetting(keys::kUsername)) {
        m.settings.createSetting(keys::kUsername, *user);
        recheck = true;
    }
    return recheck;
}

// The administrator check of the stored account, after its token was dropped so that the next
// Nx request logs in with what is stored now. Its line replaces one of the same kind.
void checkNxAccount(StatusModule& m, Outcome& outcome) {
    m.settings.createSetting(keys::kBearerToken, "");
    // IsAdmin goes by the stored user name. Only one of the success and error lines is set, so an
    // earlier line of the other kind stays on the page.
    if (m.nx.IsAdmin(m.settings.getSetting(keys::kUsername))) {
        log::info("NxAdmin is set");
        outcome.success = "NxAdmin is set";
    } else {
        log::info("Not an NxAdmin");
        outcome.error = "Not an NxAdmin";
    }
}

// The program's own port and the debug switch, for an operator.
void applyOperatorSettings(StatusModule& m, const Query& form, const storage::systemStatus& before, Outcome& outcome) {
    // An unticked checkbox is absent from the form, so presence alone decides; an operator
    // submission without it turns debug off.
    const bool debug = form.find("debug") != form.end();
    m.settings.createSetting(keys::kDebug, debug ? "true" : "false");
    // Called after the setting is written, so that the new value is the one applied.
    if (m.setLogLevel) m.setLogLevel();
    // The note appears only when the switch flips compared with the record the request arrived
    // with.
    if (debug != isDebugOn(before.Debug))
        outcome.notes.push_back(
            {debug ? "Debug logging is on, from now on." : "Debug logging is off, from now on.", false});

    // An absent rivoport field leaves the stored port untouched. Unlike the Nx port, an empty
    // value here is rejected.
    if (auto port = field(form, "rivoport")) {
        if (!isPortNumber(*port)) {
            outcome.notes.push_back({"The Rivo port was not saved: a port is a number from 1 to 65535.", true});
        } else {
            // The port is stored even when unchanged; the note is added only when it differs from
            // the previous port.
            m.settings.createSetting(keys::kPort, *port);
            if (*port != before.RIVOPort)
                outcome.notes.push_back(
                    {"The Rivo port " + *port + " is saved; Rivo listens on it from its next start.", false});
        }
    }
}

// The maintenance action of the submission; a browser sends only the button that was pressed,
// and of a crafted form with several only the first of this order runs.
void runAction(StatusModule& m, const Query& form, Outcome& outcome) {
    if (form.find("backup") != form.end()) {
        if (Status done = storage::backupDatabase(m.db, m.backupDir); !done) {
            log::error("Failed to create backup", {{"err", done.error()}});
            outcome.error = "Failed to create backup: " + done.error().message();
        } else {
            log::info("Database backup created successfully");
            outcome.success = "Database backup created successfully";
        }
    } else if (form.find("restore_action") != form.end()) {
        const std::string name = field(form, "restore").value_or("");
        // A restore with no file chosen does nothing and leaves no result line.
        if (name.empty()) return;
        if (Status done = storage::restoreDatabase(m.db, m.backupDir, name); !done) {
            log::error("Failed to restore database", {{"backupFile", name}, {"err", done.error()}});
            outcome.error = "Failed to restore database: " + done.error().message();
        } else {
            log::info("Database restored successfully", {{"backupFile", name}});
            // afterRestore runs only after a successful restore, before the success line is set.
            if (m.afterRestore) m.afterRestore();
            outcome.success = "Database restored successfully from " + name;
        }
    } else if (form.find("purge_full_backups") != form.end()) {
        // An empty filter purges every backup file. The "manual" filter below limits the purge to
        // manual backups, as their success lines say.
        if (Status done = storage::purgeBackupFiles(m.backupDir, ""); !done) {
            log::error("Failed Full backup purge", {{"err", done.error()}});
            outcome.error = "Failed Full backup purge: " + done.error().message();
        } else {
            log::info("Full backup purge succeeded");
            outcome.success = "All backup files purged successfully (including Installation)";
        }
    } else if (form.find("purge_manual_backups") != form.end()) {
        if (Status done = storage::purgeBackupFiles(m.backupDir, "manual"); !done) {
            log::error("Failed Manual backup purge", {{"err", done.error()}});
            outcome.error = "Failed Manual backup purge: " + done.error().message();
        } else {
            log::info("Manual backup purge succeeded");
            outcome.success = "Manual backups purged successfully (Installation backups kept)";
        }
    }
}

void migrateSoftTriggers(StatusModule& m, RequestContext& c) {
    Outcome outcome;
    // The refusal is decided before the callback is checked, so a visitor sees the refusal text
    // even when no migration is available.
    if (!c.isAuthUser || c.status.NxStatus != kConnected) {
        outcome.error = kMigrateRefused;
    } else if (!m.softTriggerMigrate) {
        log::warn("Soft Trigger migrate is not available");
        outcome.error = kMigrateMissing;
    } else {
        // The migration targets the hardware id stored at the moment of the call.
        const SoftTriggerMigrateReport report = m.softTriggerMigrate(m.settings.getSetting(keys::kHardwareId));
        log::info("Soft Trigger migrate finished",
                  {{"outcome", report.outcome}, {"bindAdvanced", report.bindAdvanced}, {"items", report.items}});
        outcome.success = report.successMessage;
        // Both lines are copied as reported, so a partial run can show a success line and an error
        // line together.
        outcome.error = report.errorMessage;
    }
    renderStatusAfterAction(m, c, outcome.success, outcome.error);
}

}  // namespace

void handleStatusGet(StatusModule& m, RequestContext& c) {
    // Uses the record attached to the request, not a fresh read of the settings.
    HtmlOut out = statusPageOut(m, c.status, c.isAuthUser);
    renderStatus(m, c, out, {});
}

void renderStatusAfterAction(StatusModule& m, RequestContext& c, std::string successMessage, std::string errorMessage,
                             const std::vector<StatusNote>& notes) {
    // Reads the system record again from the settings and the backup directory, so saved ports,
    // the debug switch and the backup lists show at once.
    HtmlOut out = statusPageOut(m, storage::getSystemDb(m.settings, m.backupDir), c.isAuthUser);
    out.SuccessMessage = std::move(successMessage);
    out.ErrorMessage = std::move(errorMessage);
    renderStatus(m, c, out, notes);
}

void handleStatusPost(StatusModule& m, RequestContext& c) {
    std::optional<Query> form;
    // A body larger than kMaxFormBytes is not parsed at all and answers 400, the same as an
    // unparsable one.
    if (c.request.body.size() <= kMaxFormBytes) form = parseQuery(c.request.body);
    if (!form) {
        log::debug("Status POST handler debug", {{"bodyBytes", c.request.body.size()}, {"parsed", false}});
        c.response.status = 400;
        return;
    }
    std::size_t others = 0;
    const std::string names = fieldNamesForLog(*form, others);
    log::debug("Status POST handler debug", {{"fields", names}, {"otherFields", others}});

    // The migration changes no setting, whoever asks; without login or connection it is refused.
    if (form->find("soft_trigger_migrate") != form->end()) {
        migrateSoftTriggers(m, c);
        return;
    }
    // before is the record as it stood when the request arrived; the appliers compare against it
    // to decide which notes to add.
    const storage::systemStatus& before = c.status;
    Outcome outcome;
    // A visitor's Nx fields count only while not connected; otherwise the post changes nothing but
    // still refreshes the identity and renders.
    if (!c.isAuthUser) {
        if (before.NxStatus == kNotConnected && applyNxFields(m, *form, before, false, outcome))
            checkNxAccount(m, outcome);
    } else {
        runAction(m, *form, outcome);
        // After a restore, the values of the submitted page go into the restored database.
        applyOperatorSettings(m, *form, before, outcome);
        // The Nx fields come last, so a changed account is checked after any restore and after the
        // operator settings.
        if (applyNxFields(m, *form, before, true, outcome)) checkNxAccount(m, outcome);
    }
    // Runs on every post that gets this far, whatever it changed.
    if (m.refreshServerIdentity) m.refreshServerIdentity();
    renderStatusAfterAction(m, c, outcome.success, outcome.error, outcome.notes);
}

void handleLoggingConfig(StatusModule& m, RequestContext& c) {
    // Only POST writes; any other method renders the page.
    if (c.request.method == "POST") {
        auto form = parseForm(c.request);
        if (!form) {
            c.response.status = 400;
            return;
        }
        // An empty recentActionsLogging is ignored; any non-empty text is stored exactly as given.
        if (auto logging = field(*form, "recentActionsLogging"); logging && !logging->empty())
            m.settings.createSetting(keys::kRecentActionsLogging, *logging);
        if (auto max = field(*form, "maxRecentActions")) {
            int limit = 0;
            // Parsed as an int with a full-input check: "50" is applied, while "0", "-5", "5x" and
            // "" are ignored.
            auto [end, ec] = std::from_chars(max->data(), max->data() + max->size(), limit);
            if (ec == std::errc() && end == max->data() + max->size() && limit > 0 && m.setMaxRecentActions)
                m.setMaxRecentActions(limit);
        }
        // Only the exact words "true" and "false" are stored.
        if (auto logging = field(*form, "historyLogging"); logging && (*logging == "true" || *logging == "false"))
            m.settings.createSetting(keys::kHistoryLogging, *logging);
        // The history's retention: a whole number of zero (no limit) or more; anything else is ignored.
        if (auto days = field(*form, "historyMaxAgeDays"))
            if (auto n = storage::parseNonNegative(*days); n && *n <= 36500)
                m.settings.createSetting(keys::kHistoryMaxAgeDays, std::to_string(*n));
        // Max rows has no bound here beyond what parseNonNegative accepts. The value stored is the
        // parsed number written back in decimal, not the raw text.
        if (auto rows = field(*form, "historyMaxRows"))
            if (auto n = storage::parseNonNegative(*rows))
                m.settings.createSetting(keys::kHistoryMaxRows, std::to_string(*n));
        // Every readable post redirects, whether or not any field was taken.
        c.response.redirect("/status.html");
        return;
    }
    HtmlOut out;
    out.Status = c.status;
    // Read fresh from the settings, so the page shows values stored by an earlier post rather than
    // the request's record.
    out.Status.RecentActionsLogging = m.settings.getSetting(keys::kRecentActionsLogging);
    out.Status.MaxRecentActions = m.settings.getSetting(keys::kMaxRecentActions);
    out.IsAuthUser = c.isAuthUser;
    const std::string& logging = out.Status.RecentActionsLogging;
    // When the stored value is neither "true" nor "false", neither flag is set.
    out.set("LoggingEnabled", logging == "true");
    out.set("LoggingDisabled", logging == "false");
    // Falls back to kDefaultMaxRecentActions when nothing is stored.
    out.set("MaxRecentActionsShown", out.Status.MaxRecentActions.empty()
                                         ? std::to_string(storage::kDefaultMaxRecentActions)
                                         : out.Status.MaxRecentActions);
    const storage::HistoryRetention retention = storage::getHistoryRetention(m.settings);
    // History logging counts as on unless the setting is exactly "false", so an unset setting
    // shows as enabled.
    const bool historyOn = m.settings.getSetting(keys::kHistoryLogging) != "false";
    out.set("HistoryEnabled", historyOn);
    out.set("HistoryDisabled", !historyOn);
    out.set("HistoryMaxAgeDays", std::to_string(retention.maxAgeDays));
    out.set("HistoryMaxRows", std::to_string(retention.maxRows));
    m.templates->renderPage(c.response, "logging-config.html", {}, std::move(out));
}

void handleListsGet(StatusModule& m, RequestContext& c) {
    auto db = m.db.current();
    const std::vector<storage::ListItem> items = mustSucceed(storage::getListItems(*db), "Failed to read lists");
    HtmlOut out;
    out.Status = c.status;
    out.IsAuthUser = c.isAuthUser;
    // One template entry per list item, in the order the store returned them.
    out.set("ListContent", templateList(items, [](const storage::ListItem& item) {
                TemplateData d;
                put(d, "List", templateText(item.List));
                put(d, "Value", templateText(item.Value));
                return d;
            }));
    m.templates->renderPage(c.response, "lists.html", {}, std::move(out));
}

void installStatusPages(Router& router, StatusModule module) {
    // The module is moved into one shared_ptr that every installed handler captures, so all four
    // routes share the same references and callbacks.
    auto shared = std::make_shared<StatusModule>(std::move(module));
    // Adapts a plain two-argument handler function into the router's one-argument callable.
    auto page = [shared](void (*handle)(StatusModule&, RequestContext&)) {
        return [shared, handle](RequestContext& c) { handle(*shared, c); };
    };
    router.install("handleStatusGet", page(handleStatusGet));
    router.install("handleStatusPost", page(handleStatusPost));
    router.install("handleLoggingConfig", page(handleLoggingConfig));
    router.install("handleListsGet", page(handleListsGet));
}

}  // namespace rivo::web
