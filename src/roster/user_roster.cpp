/*
 * Stores user rosters in two tables and keeps schedule targets in step with roster names. Saves
 * and renames each run in one transaction built from the private helpers: readRoster reads the
 * state row and members, checkRoster validates, deleteRosterRows then writeRoster replace the
 * rows, and rewriteTargets repoints schedule targets. The public readers work on the database
 * directly and log errors instead of returning them, giving empty or partial results.
 * deleteUserRoster and dropMissingUserRosterMembers run each delete on its own and log failures.
 */
#include "roster/user_roster.h"

#include "common/log.h"
#include "common/text.h"

namespace rivo::roster {
namespace {

// Reads the member rows of `stmt` into `out`; a step that fails ends the reading with its error
// (SQLite cannot go past a row it failed to produce).
Status scanMembers(storage::Statement& stmt, std::vector<UserRosterMember>& out) {
    while (true) {
        auto row = stmt.step();
        // step gives an error, false once the rows run out, or true with a row loaded into the
        // statement's columns.
        if (!row) return row.error();
        if (!*row) return okStatus();
        UserRosterMember m;
        m.UserID = stmt.columnText(0);
        // Both callers select userID then enable, in that column order; any non-zero enable counts
        // as enabled.
        m.Enabled = stmt.columnInt64(1) != 0;
        out.push_back(std::move(m));
    }
}

// Whether the roster is stored, and its members, through `tx`; any database error is returned.
Result<UserRoster> readRoster(storage::Transaction& tx, std::string_view rosterID) {
    auto state = tx.prepare("SELECT rosterID FROM userRosterState WHERE rosterID = ? LIMIT 1;");
    if (!state) return state.error();
    auto row = state->bind(1, rosterID).step();
    if (!row) return row.error();
    UserRoster r;
    // No state row means no roster: the empty RosterId that renameUserRoster reads as not found,
    // and the members are not queried.
    if (!*row) return r;
    r.RosterId = state->columnText(0);
    auto members = tx.prepare("SELECT userID, enable FROM userRosterMember WHERE rosterID = ? ORDER BY userID;");
    if (!members) return members.error();
    members->bind(1, rosterID);
    if (Status read = scanMembers(*members, r.Members); !read) return read.error();
    return r;
}

Status checkRoster(const UserRoster& r) {
    if (r.RosterId.empty()) return Error::badInput("roster id required");
    for (const auto& m : r.Members) {
        if (m.UserID.empty()) return Error::badInput("member user id required");
        // An empty Type passes, because members read from the database carry no type; a renamed
        // roster reaches this check with empty types only.
        if (!m.Type.empty() && !isEligibleUserRosterMemberType(m.Type))
            return Error::badInput("ineligible member type " + quote(m.Type) + " for user " + m.UserID);
    }
    return okStatus();
}

Status deleteRosterRows(storage::Transaction& tx, std::string_view rosterID) {
    auto members = tx.prepare("DELETE FROM userRosterMember WHERE rosterID = ?;");
    if (!members) return members.error();
    if (Status done = members->bind(1, rosterID).run(); !done) return done;
    auto state = tx.prepare("DELETE FROM userRosterState WHERE rosterID = ?;");
    if (!state) return state.error();
    return state->bind(1, rosterID).run();
}

// Replaces the stored roster of `r.RosterId` with `r` inside `tx`.
Status writeRoster(storage::Transaction& tx, const UserRoster& r) {
    // Deleting first turns the save into a replace: a roster of the same name loses its old
    // members instead of keeping them beside the new ones.
    if (Status done = deleteRosterRows(tx, r.RosterId); !done) return done;
    auto state = tx.prepare("INSERT INTO userRosterState (rosterID) VALUES (?);");
    if (!state) return state.error();
    if (Status done = state->bind(1, r.RosterId).run(); !done) return done;
    auto member = tx.prepare("INSERT INTO userRosterMember (rosterID, userID, enable) VALUES (?, ?, ?);");
    if (!member) return member.error();
    for (const auto& m : r.Members) {
        // The one prepared insert is reset before each member so that it can run again with new
        // bindings; an empty member list stores the state row alone.
        member->reset();
        if (Status done = member->bind(1, r.RosterId).bind(2, m.UserID).bind(3, m.Enabled ? 1 : 0).run(); !done)
            return done;
    }
    return okStatus();
}

Status rewriteTargets(storage::Transaction& tx, std::string_view oldRosterID, std::string_view newRosterID) {
    auto stmt = tx.prepare("UPDATE scheduleTarget SET targetId = ? WHERE targetType = ? AND targetId = ?;");
    if (!stmt) return stmt.error();
    // Only targets of type "userroster" with the old id move; when there are none, the update
    // changes no rows and still succeeds.
    return stmt->bind(1, newRosterID).bind(2, kTargetUserRoster).bind(3, oldRosterID).run();
}

}  // namespace

// Only the ends are trimmed: " bob " and "bob" match, while "b ob" stays as it is.
std::string normalizeUserID(std::string_view id) { return std::string(trimSpace(id)); }

bool isEligibleUserRosterMemberType(std::string_view userType) {
    return userType == "cloud" || userType == "local" || userType == "ldap";
}

LiveUsers liveUsersByID(const std::vector<nx::User>& users) {
    LiveUsers live;
    for (const auto& u : users) {
        std::string id = normalizeUserID(u.ID);
        // When two ids normalize to the same key, such as "7" and " 7 ", the later user replaces
        // the earlier one.
        if (!id.empty()) live.insert_or_assign(std::move(id), u);
    }
    return live;
}

Status createUserRoster(storage::Database& db, const UserRoster& r) {
    // The checks run before a transaction is opened, so bad input never reaches the database.
    if (Status checked = checkRoster(r); !checked) return checked;
    auto tx = db.begin();
    if (!tx) return tx.error();
    if (Status written = writeRoster(*tx, r); !written) return written;
    return tx->commit();
}

std::vector<UserRosterMember> getUserRosterMembers(storage::Database& db, std::string_view rosterID) {
    auto stmt = db.prepare("SELECT userID, enable FROM userRosterMember WHERE rosterID = ? ORDER BY userID;");
    if (!stmt) {
        log::error("getUserRosterMembers", {{"err", stmt.error()}, {"rosterID", rosterID}});
        return {};
    }
    stmt->bind(1, rosterID);
    std::vector<UserRosterMember> members;
    // Rows read before a failing step are kept and returned, so the list can be partial while the
    // error is only logged.
    if (Status read = scanMembers(*stmt, members); !read)
        log::error("getUserRosterMembers scan", {{"err", read.error()}});
    return members;
}

UserRoster getUserRoster(storage::Database& db, std::string_view rosterID) {
    auto stmt = db.prepare("SELECT rosterID FROM userRosterState WHERE rosterID = ? LIMIT 1;");
    if (!stmt) {
        log::error("getUserRoster", {{"err", stmt.error()}, {"rosterID", rosterID}});
        return {};
    }
    stmt->bind(1, rosterID);
    auto row = stmt->step();
    if (!row) {
        log::error("getUserRoster", {{"err", row.error()}, {"rosterID", rosterID}});
        return {};
    }
    if (!*row) return {};
    UserRoster r;
    r.RosterId = stmt->columnText(0);
    // Members come from a separate query outside any transaction. If it fails, the roster still
    // reads as found, with no members.
    r.Members = getUserRosterMembers(db, r.RosterId);
    return r;
}

std::vector<std::string> getUserRosterNames(storage::Database& db) {
    std::vector<std::string> names;
    // NOCASE ignores only ASCII case, giving "alpha", "Beta", "gamma".
    auto stmt = db.prepare("SELECT rosterID FROM userRosterState ORDER BY rosterID COLLATE NOCASE;");
    if (!stmt) {
        log::error("getUserRosters", {{"err", stmt.error()}});
        return names;
    }
    while (true) {
        auto row = stmt->step();
        if (!row) {
            log::error("getUserRosters", {{"err", row.error()}});
            break;
        }
        if (!*row) break;
        names.push_back(stmt->columnText(0));
    }
    return names;
}

std::vector<UserRoster> getUserRosters(storage::Database& db) {
    std::vector<UserRoster> rosters;
    for (auto& name : getUserRosterNames(db)) {
        UserRoster r;
        // Members are read before the name is moved out of `name`, which the query still needs.
        r.Members = getUserRosterMembers(db, name);
        r.RosterId = std::move(name);
        rosters.push_back(std::move(r));
    }
    return rosters;
}

bool userRosterExists(storage::Database& db, std::string_view rosterID) {
    // Goes through getUserRoster, so a database error reads as not existing, and the members are
    // queried even though only the name is used.
    return !getUserRoster(db, rosterID).RosterId.empty();
}

void deleteUserRoster(storage::Database& db, std::string_view rosterID) {
    // The three deletes run without a shared transaction, so after a failure some rows of the
    // roster can remain while others are gone.
    auto targets = db.prepare("DELETE FROM scheduleTarget WHERE targetType = ? AND targetId = ?;");
    Status done = targets ? targets->bind(1, kTargetUserRoster).bind(2, rosterID).run() : Status(targets.error());
    if (!done)
        log::error("Error deleting schedule targets for user roster", {{"err", done.error()}, {"rosterID", rosterID}});

    auto members = db.prepare("DELETE FROM userRosterMember WHERE rosterID = ?;");
    done = members ? members->bind(1, rosterID).run() : Status(members.error());
    if (!done) log::error("deleteUserRoster members", {{"err", done.error()}, {"rosterID", rosterID}});

    auto state = db.prepare("DELETE FROM userRosterState WHERE rosterID = ?;");
    done = state ? state->bind(1, rosterID).run() : Status(state.error());
    if (!done) log::error("deleteUserRoster state", {{"err", done.error()}, {"rosterID", rosterID}});
}

Status renameUserRoster(storage::Database& db, std::string_view oldRosterID, std::string_view newRosterID) {
    if (oldRosterID.empty() || newRosterID.empty()) return Error::badInput("roster rename requires old and new ids");
    // Equal names return before any check, even when no roster of that name is stored.
    if (oldRosterID == newRosterID) return okStatus();

    // The roster is read inside the transaction that moves it: an unreadable member list fails
    // the rename instead of moving an empty roster and deleting the old one. The schedule targets
    // move in the same transaction, so schedules never point at a name that is not stored.
    auto tx = db.begin();
    if (!tx) return tx.error();
    auto old = readRoster(*tx, oldRosterID);
    if (!old) return old.error();
    if (old->RosterId.empty()) return Error::notFound("user roster " + quote(oldRosterID) + " not found");
    UserRoster moved{std::string(newRosterID), std::move(old->Members)};
    if (Status checked = checkRoster(moved); !checked) return checked;
    if (Status rewritten = rewriteTargets(*tx, oldRosterID, newRosterID); !rewritten) {
        log::error("Error rewriting schedule target ids", {{"err", rewritten.error()},
                                                           {"targetType", kTargetUserRoster},
                                                           {"oldID", oldRosterID},
                                                           {"newID", newRosterID}});
        return rewritten;
    }
    // Writing under the new name first replaces any roster already stored there. Because the names
    // differ, deleting the old name's rows afterwards cannot touch the new ones.
    if (Status written = writeRoster(*tx, moved); !written) return written;
    if (Status deleted = deleteRosterRows(*tx, oldRosterID); !deleted) return deleted;
    if (Status committed = tx->commit(); !committed) return committed;
    log::debug("Rewrote schedule target ids",
               {{"targetType", kTargetUserRoster}, {"oldID", oldRosterID}, {"newID", newRosterID}});
    return okStatus();
}

int dropMissingUserRosterMembers(storage::Database& db, std::string_view rosterID, const LiveUsers& liveByID) {
    int dropped = 0;
    // The members are read once, up front; if that read fails, only the rows it did return are
    // checked.
    for (const auto& m : getUserRosterMembers(db, rosterID)) {
        auto live = liveByID.find(normalizeUserID(m.UserID));
        // Lookups use the normalized id, but the delete binds the stored id unchanged so that it
        // matches the row exactly.
        if (live != liveByID.end() && isEligibleUserRosterMemberType(live->second.Type)) continue;
        auto stmt = db.prepare("DELETE FROM userRosterMember WHERE rosterID = ? AND userID = ?;");
        Status done = stmt ? stmt->bind(1, rosterID).bind(2, m.UserID).run() : Status(stmt.error());
        if (!done) {
            log::error("dropMissingUserRosterMembers",
                       {{"err", done.error()}, {"rosterID", rosterID}, {"userID", m.UserID}});
            continue;
        }
        ++dropped;
    }
    return dropped;
}

}  // namespace rivo::roster
