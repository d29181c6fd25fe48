#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "nx/nx_client.h"
#include "nx/records.h"
#include "nx/rule_enable.h"
#include "roster/user_roster.h"
#include "storage/action_history.h"
#include "storage/database.h"
#include "storage/settings.h"

// Applying user rosters to the Nx server: which users may be members, which users a roster may
// never disable, bringing a stored roster into line with the server, and the apply itself.
namespace rivo::roster {

// The Nx server as a roster sees it.
class RosterNx {
public:
    virtual ~RosterNx() = default;
    // Logs in with the stored account and keeps the token.
    [[nodiscard]] virtual Status RefreshSession() = 0;
    // Every Nx user, in the server's order.
    [[nodiscard]] virtual Result<std::vector<nx::User>> ListUsers() = 0;
    // The names of the Nx administrators; an error when the server could not tell.
    [[nodiscard]] virtual Result<std::vector<std::string>> AdminNames() = 0;
    [[nodiscard]] virtual Status SetUserEnabled(std::string_view userID, bool enabled) = 0;
};

// `RosterNx` over the program's Nx client.
class NxClientRosterNx final : public RosterNx {
public:
    explicit NxClientRosterNx(nx::NxClient& nx) : nx_(nx) {}

    Status RefreshSession() override { return nx_.RefreshSession(); }
    Result<std::vector<nx::User>> ListUsers() override { return nx_.ListUsers(); }
    Result<std::vector<std::string>> AdminNames() override { return nx_.AdminNames(); }
    Status SetUserEnabled(std::string_view userID, bool enabled) override {
        return nx_.SetUserEnabled(userID, enabled);
    }

private:
    nx::NxClient& nx_;
};

// Records one entry of the recent actions log: (who acted, action, target, success).
using RecentActionLog =
    std::function<void(std::string_view actor, std::string_view action, std::string_view target, bool success)>;

// What rosters reach besides their own tables: the Nx server, the setting "Username" (the
// account this program logs in with), the recent actions log and the lasting history (unset:
// nothing is recorded), and on whose behalf an apply runs.
struct RosterDeps {
    storage::Database& db;
    RosterNx& nx;
    storage::SettingsStore& settings;
    RecentActionLog logRecentAction;
    storage::HistoryRecorder history{};
    storage::ActionOrigin origin{};
};

inline constexpr std::string_view kApplyUserRosterAction = "Apply User Roster";

// Whether a roster may disable a user: `None` (it may), `Protected` (never), `Unknown` (the
// administrator test could not tell, which protects the user all the same).
enum class Protection { None, Protected, Unknown };

// The administrator test of one operation (an apply, a picker): the Nx server is asked for its
// administrators once, on the first test that needs them, and every later test of the operation
// reads that answer (a failed answer included).
class AdminLookup {
public:
    explicit AdminLookup(RosterNx& nx) : nx_(nx) {}
    [[nodiscard]] Result<bool> isAdmin(std::string_view name);

private:
    RosterNx& nx_;
    std::optional<Result<std::vector<std::string>>> names_;
};

// The protection of `u`, as `isProtectedUser` describes it, telling a failed administrator test
// apart.
Protection userProtection(AdminLookup& admins, std::string_view ownUsername, const nx::User& u);

// True for a user no roster may disable: the system's owner; the account this program logs in
// with (`ownUsername` and the user's name compared trimmed and ignoring case; an empty
// `ownUsername` matches nobody); an Nx administrator. When the administrator test cannot tell
// (the server does not answer it, or the user has no name to ask about), the user counts as
// protected and Warn "User Roster: admin check failed, user treated as protected" (userID, name,
// err) says why.
bool isProtectedUser(AdminLookup& admins, std::string_view ownUsername, const nx::User& u);

// The users that may be made members, in the server's order: eligible type and not protected.
// An error of the user list is returned as it is.
[[nodiscard]] Result<std::vector<nx::User>> listEligibleUserRosterUsers(RosterDeps& deps);

// The stored roster brought into line with the Nx server: members whose user is gone or no
// longer of an eligible type are deleted for good, then the roster is read again. Errors: "user
// roster %q not found", the error of the user list, or "list users: no users listed" for an empty
// list (nothing is deleted then).
[[nodiscard]] Result<UserRoster> prepareUserRoster(RosterDeps& deps, std::string_view rosterID);

// Applies a roster: every member whose user exists is set to its wanted login state, except that
// a protected user is never disabled. A member to be disabled whose administrator test failed is
// not disabled and counts as failed (nothing is sent for it). "all-ok" when nothing failed (also
// when nothing was sent), "partial" when some of the members tried failed, "all-fail" when all
// did; `FailedIDs` holds the failed user ids in member order. A failed session refresh,
// preparation or user list (an empty list included) is "all-fail" with the roster's name as the
// only failed id; nothing is sent and no member is dropped then. Recorded as the recent action
// "Apply User Roster", successful exactly when "all-ok".
nx::RuleApplyResult applyUserRoster(RosterDeps& deps, std::string_view rosterID);

// `applyUserRoster` for callers that need only success or failure (a schedule target): an
// error "apply user roster %q: %s (failed: %s)" (name, outcome, failed ids) unless "all-ok".
[[nodiscard]] Status applyUserRosterByName(RosterDeps& deps, std::string_view rosterID);

}  // namespace rivo::roster
