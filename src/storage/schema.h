#pragma once

#include <string>
#include <string_view>

#include "storage/database.h"

namespace rivo::storage {

// Runs one statement without parameters. A failure is fatal: the driver's error text goes to
// standard error with a date and time prefix and the process ends with status 1.
void dbExec(Database& db, Sql sql);

// Sets the journal mode to WAL and creates the sixteen tables and the history's index (IF NOT
// EXISTS), in the order of the schema. Every failure is fatal, as in `dbExec`.
void createSchema(Database& db);

// Creates those of the sixteen tables (and the index) that are missing, in the order of the schema; existing
// tables are left as they are. The first failure is returned with the driver's text.
[[nodiscard]] Status createTables(Database& db);

// The canonical form of an Nx rule id: trimmed, one leading "{" and one trailing "}"
// removed, lower case. Empty when nothing is left.
std::string normalizeRuleID(std::string_view id);

// Brings the ids in `rule` and the ruleIDs in `profile` into canonical form in one
// transaction; a non-canonical row whose canonical id exists already is deleted. Logs Debug
// "Normalized legacy rule IDs in database" with the count when any id changed. Every
// failure is fatal (the transaction is left uncommitted).
void migrateRuleIDsToCanonical(Database& db);

}  // namespace rivo::storage
