#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nx/nx_client.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "web/html.h"
#include "web/router.h"

// The status page "/status.html" (the Nx connection, the program's port and log level, database
// backup, restore and purge, the soft-trigger migration), the logging settings page
// "/logging-config.html" and the lists page "/lists.html".
namespace rivo::web {

// The soft-trigger advice of the status page; an empty warning shows none.
struct SoftTriggerStatusView {
    std::string warning;
    int rewriteCount = 0;
    int okCount = 0;
    int foreignCount = 0;
};

// What a soft-trigger migration tells the status page.
struct SoftTriggerMigrateReport {
    std::string outcome;  // "success", "partial" or "fail"
    bool bindAdvanced = false;
    std::size_t items = 0;  // rules handled
    std::string successMessage;
    std::string errorMessage;
};

// What the status, logging settings and lists pages work with.
struct StatusModule {
    const storage::DbHandle& db;
    nx::NxClient& nx;
    storage::SettingsStore& settings;
    std::filesystem::path backupDir;
    // Brings what the program keeps in memory from the database (the schedules' cron entries)
    // in line with a database that was just restored; unset: nothing to do.
    std::function<void()> afterRestore;
    // Reads the Nx server's id and version again and keeps the program's web page in place.
    std::function<void()> refreshServerIdentity;
    // Applies the log level of the "debug" setting at once.
    std::function<void()> setLogLevel;
    // Sets the bound of the recent actions log and stores it.
    std::function<void(int limit)> setMaxRecentActions;
    std::shared_ptr<const Templates> templates;
    // The failure of the last upkeep of the web page in the Nx client; unset or empty: none.
    std::function<std::string()> webPageEnsureWarning;
    // The soft-trigger drift advice with the counts of its pre-scan; unset: no advice.
    std::function<SoftTriggerStatusView()> softTriggerStatus;
    // Migrates the soft-trigger rules to the server of that id; unset: not available, and the
    // page says so instead of reporting a migration.
    std::function<SoftTriggerMigrateReport(std::string_view hardwareId)> softTriggerMigrate;
};

// A line of the status page beside its success and error lines: what happens next after a
// change, or why a value was not taken.
struct StatusNote {
    std::string text;
    bool warning = false;
};

// The status page, with the Nx configuration for everyone while the Nx server is not connected,
// and everything else for operators only. The page never holds the stored Nx password.
void handleStatusGet(StatusModule& m, RequestContext& c);

// Applies a submission of the status form (the body is read as a form whatever its declared
// type; an unreadable one answers 400). Without login only the Nx port, user name and password
// are taken, and only while "nxstatus" is "Not Connected"; a new Nx port then needs the password
// too. An operator also sets the program's port and the debug switch and runs one action:
// backup, restore or purge. A port that is not a number from 1 to 65535 is not stored. Every
// change of the Nx account ends in the administrator check ("NxAdmin is set" / "Not an
// NxAdmin"); then the Nx server's identity is refreshed and the page shown. The soft-trigger
// migration runs alone, for a logged-in operator while connected, and changes no setting.
void handleStatusPost(StatusModule& m, RequestContext& c);

// The status page built from the settings as they are now, with the result lines.
void renderStatusAfterAction(StatusModule& m, RequestContext& c, std::string successMessage, std::string errorMessage,
                             const std::vector<StatusNote>& notes = {});

// GET: the recent actions log settings. POST (operators): stores a non-empty
// "recentActionsLogging" as it is, applies a "maxRecentActions" that is a decimal integer above
// zero, ignores anything else and redirects to "/status.html"; an unreadable form answers 400.
void handleLoggingConfig(StatusModule& m, RequestContext& c);

// The entries of the lists table, by list name then value, for operators. A failure to read
// them ends the process.
void handleListsGet(StatusModule& m, RequestContext& c);

// Installs the status, logging settings and lists pages.
void installStatusPages(Router& router, StatusModule module);

}  // namespace rivo::web
