/*
 * Decides which Nx users a user roster may hold or disable, and pushes a stored roster's wanted
 * login states to the Nx server. A user is protected if they are the owner, if their name matches
 * the program's own login name, or if they appear in the administrator list. That list is fetched
 * lazily by one AdminLookup and reused for the whole operation. An apply refreshes the session,
 * prunes the stored roster against the listed users, lists the users again, and sends one enable
 * or disable call per member whose user is live, collecting attempted and failed ids. Every apply
 * outcome, early failures included, passes through one recording step that writes the
 * recent-action log and the history.
 */
#include "roster/user_roster_apply.h"

#include <algorithm>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "storage/setting_keys.h"

namespace rivo::roster {
namespace {

// Comma-joins ids without spaces for log and error text: {"a","b"} gives "a,b", and an empty list
// gives "".
std::string joinIDs(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

// The "Username" setting with surrounding blanks trimmed; protection compares it with user names
// so the program never disables the account it logs in with.
std::string ownUsername(storage::SettingsStore& settings) {
    return std::string(trimSpace(settings.getSetting(storage::keys::kUsername)));
}

}  // namespace

Result<bool> AdminLookup::isAdmin(std::string_view name) {
    // The server is asked only on the first call. A failed answer is cached as well, so every
    // later test in the same operation returns that same error without a second request.
    if (!names_) names_ = nx_.AdminNames();
    if (!*names_) return names_->error();
    // Exact, case-sensitive match of the name against the listed administrator names.
    return std::find((*names_)->begin(), (*names_)->end(), name) != (*names_)->end();
}

Protection userProtection(AdminLookup& admins, std::string_view ownUsername, const nx::User& u) {
    // Owner first, so no administrator request is ever made for the owner.
    if (u.IsOwner) return Protection::Protected;
    const std::string_view own = trimSpace(ownUsername);
    // Both sides are trimmed and lowered, so own " Rivo " matches user "rivo". An empty own name
    // is skipped so it cannot match a user whose name trims to empty.
    if (!own.empty() && toLowerAscii(own) == toLowerAscii(trimSpace(u.Name))) return Protection::Protected;
    // A nameless user is turned into a failed test instead of a lookup of an empty name, so it
    // falls into the Unknown branch below.
    Result<bool> admin =
        u.Name.empty() ? Result<bool>(Error::badInput("admin check: user without a name")) : admins.isAdmin(u.Name);
    if (!admin) {
        // Not knowing whether a user administers the system is never a reason to lock them out.
        log::warn("User Roster: admin check failed, user treated as protected",
                  {{"userID", u.ID}, {"name", u.Name}, {"err", admin.error()}});
        return Protection::Unknown;
    }
    return *admin ? Protection::Protected : Protection::None;
}

bool isProtectedUser(AdminLookup& admins, std::string_view ownUsername, const nx::User& u) {
    // Unknown counts as protected here; callers of this yes/no form cannot tell it apart from a
    // real protection.
    return userProtection(admins, ownUsername, u) != Protection::None;
}

Result<std::vector<nx::User>> listEligibleUserRosterUsers(RosterDeps& deps) {
    auto users = deps.nx.ListUsers();
    if (!users) return users.error();
    const std::string own = ownUsername(deps.settings);
    // One lookup for the whole list, so the administrator names are fetched at most once however
    // many users there are.
    AdminLookup admins(deps.nx);
    std::vector<nx::User> eligible;
    // Users are moved out of the fetched list into the result, keeping the server's order.
    for (auto& u : *users)
        if (isEligibleUserRosterMemberType(u.Type) && !isProtectedUser(admins, own, u))
            eligible.push_back(std::move(u));
    return eligible;
}

Result<UserRoster> prepareUserRoster(RosterDeps& deps, std::string_view rosterID) {
    // Existence is checked before asking the server, so an unknown roster id costs no request and
    // deletes nothing.
    if (getUserRoster(deps.db, rosterID).RosterId.empty())
        return Error::notFound("user roster " + quote(rosterID) + " not found");
    auto users = deps.nx.ListUsers();
    if (!users) return users.error();
    // The server always lists at least the account this program works through: an empty list is
    // no answer, and taking it as one would drop every member.
    if (users->empty()) return Error::unavailable("list users: no users listed");
    // Members with no match in the map built from the listed users are deleted from the database
    // for good, which is why an empty list is refused above.
    dropMissingUserRosterMembers(deps.db, rosterID, liveUsersByID(*users));
    // Read again because the drop changed the members; the second not-found covers a roster that
    // vanished between the two reads.
    UserRoster roster = getUserRoster(deps.db, rosterID);
    if (roster.RosterId.empty()) return Error::notFound("user roster " + quote(rosterID) + " not found");
    return roster;
}

nx::RuleApplyResult applyUserRoster(RosterDeps& deps, std::string_view rosterID) {
    // Every return path goes through here, so the recent-action entry (actor and target both the
    // roster id) and the history always agree, with success meaning AllOK().
    auto record = [&](const nx::RuleApplyResult& result) {
        if (deps.logRecentAction) deps.logRecentAction(rosterID, kApplyUserRosterAction, rosterID, result.AllOK());
        storage::recordHistory(deps.history, deps.origin, storage::kItemUserRoster, kApplyUserRosterAction, rosterID,
                               result.AllOK(), result.FailedIDs);
        return result;
    };
    // An early failure names the roster id itself as the only failed id, since no member was
    // tried.
    auto failEnd = [&] { return record(nx::ruleApplyAllFail({std::string(rosterID)})); };
    // The session is refreshed before any listing or update, so those calls all run on the fresh
    // token.
    if (Status refreshed = deps.nx.RefreshSession(); !refreshed) {
        log::warn("User Roster apply: bearer refresh failed", {{"rosterID", rosterID}, {"err", refreshed.error()}});
        return failEnd();
    }
    auto roster = prepareUserRoster(deps, rosterID);
    if (!roster) {
        log::warn("User Roster apply: prepare failed", {{"rosterID", rosterID}, {"err", roster.error()}});
        return failEnd();
    }
    // A second, fresh list is used for the apply itself. An empty one is treated as an error here
    // too, so no member is matched against an empty map.
    auto users = deps.nx.ListUsers();
    if (users && users->empty()) users = Error::unavailable("list users: no users listed");
    if (!users) {
        log::warn("User Roster apply: list users failed", {{"rosterID", rosterID}, {"err", users.error()}});
        return failEnd();
    }
    const LiveUsers live = liveUsersByID(*users);
    const std::string own = ownUsername(deps.settings);
    AdminLookup admins(deps.nx);

    std::vector<std::string> attempted;
    std::vector<std::string> failed;
    for (const auto& m : roster->Members) {
        // Lookup uses the normalized id, while the update below sends the member's id as stored.
        auto user = live.find(normalizeUserID(m.UserID));
        // A member whose user is not live is neither attempted nor failed, so it cannot turn the
        // outcome into partial.
        if (user == live.end()) continue;
        // Only disables are screened; an enable is always sent, even for a protected user.
        if (!m.Enabled) {
            const Protection protection = userProtection(admins, own, user->second);
            if (protection == Protection::Unknown) {
                // Kept enabled, but the disable the roster asks for was not done: not a success.
                attempted.push_back(m.UserID);
                failed.push_back(m.UserID);
                continue;
            }
            if (protection == Protection::Protected) {
                log::debug("User Roster apply: skip Protected User disable",
                           {{"rosterID", rosterID}, {"userID", m.UserID}, {"name", user->second.Name}});
                // A protected user is left alone and not counted as attempted, so skipping them
                // alone still gives "all-ok".
                continue;
            }
        }
        attempted.push_back(m.UserID);
        if (Status set = deps.nx.SetUserEnabled(m.UserID, m.Enabled); !set) {
            log::warn("User Roster apply: member update failed",
                      {{"rosterID", rosterID}, {"userID", m.UserID}, {"err", set.error()}});
            failed.push_back(m.UserID);
        }
    }

    // With three members attempted and one failed the outcome is "partial" with that one id; with
    // nothing attempted it is "all-ok", as the rules for this apply describe.
    nx::RuleApplyResult result = nx::ruleApplyFromFailed(attempted, std::move(failed));
    if (!result.AllOK()) {
        log::warn("User Roster apply incomplete",
                  {{"rosterID", rosterID}, {"outcome", result.Outcome}, {"failedUserIDs", joinIDs(result.FailedIDs)}});
    }
    return record(result);
}

Status applyUserRosterByName(RosterDeps& deps, std::string_view rosterID) {
    nx::RuleApplyResult result = applyUserRoster(deps, rosterID);
    // Reduces the full result to a Status for callers that need only success or failure; the error
    // message carries the outcome and the joined failed ids.
    if (result.AllOK()) return okStatus();
    return Error::unavailable("apply user roster " + quote(rosterID) + ": " + result.Outcome +
                              " (failed: " + joinIDs(result.FailedIDs) + ")");
}

}  // namespace rivo::roster
