/*
 * Reads and writes rule groups in the profileState and profile tables, and resolves their members
 * against the mirror's rule table. Queries go through mustSucceed, and a whole group is written in
 * one transaction that first deletes its old rows. getProfileMembers is the core reader. It joins
 * member rows to mirrored rules, falls back to a spelling-insensitive lookup for ids stored in
 * another form, and reports ids with no mirrored rule separately. getProfileRules and getProfiles
 * build on it.
 */
#include "automation/profile_store.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/storage_guard.h"
#include "common/text.h"
#include "nx/rule_mirror.h"
#include "storage/schema.h"

namespace rivo::automation {
namespace {

// The first column of every row of `stmt`, as text.
std::vector<std::string> names(storage::Statement& stmt, std::string_view action) {
    // Steps until the statement has no more rows; step errors go through mustSucceed.
    std::vector<std::string> out;
    while (mustSucceed(stmt.step(), action)) out.push_back(stmt.columnText(0));
    return out;
}

void deleteRows(storage::Transaction& tx, storage::Sql sql, std::string_view id) {
    auto stmt = mustSucceed(tx.prepare(sql), "delete rule group rows");
    // Each delete takes the group id as its only parameter.
    stmt.bind(1, id);
    mustSucceed(stmt.run(), "delete rule group rows");
}

}  // namespace

std::vector<Profile> getProfiles(storage::Database& db) {
    // DISTINCT collapses repeated group rows. SQL orders by byte value, so the stable sort below
    // reorders by lower-case name: "B", "a" becomes "a", "B".
    auto stmt =
        mustSucceed(db.prepare("SELECT DISTINCT profileID FROM profileState ORDER BY profileID;"), "get rule groups");
    std::vector<Profile> profiles;
    for (auto& name : names(stmt, "get rule groups")) {
        Profile p;
        // The members are read before the name is moved out of `name`.
        p.Rules = getProfileRules(db, name);
        p.ProfileId = std::move(name);
        profiles.push_back(std::move(p));
    }
    std::stable_sort(profiles.begin(), profiles.end(), [](const Profile& a, const Profile& b) {
        return toLowerAscii(a.ProfileId) < toLowerAscii(b.ProfileId);
    });
    return profiles;
}

Profile getProfile(storage::Database& db, std::string_view id) {
    // The lookup is by profileName, while getProfiles lists by profileID; saveProfile writes both
    // columns with the same value.
    auto stmt =
        mustSucceed(db.prepare("SELECT profileName FROM profileState WHERE profileName =? LIMIT 1;"), "get rule group");
    stmt.bind(1, id);
    Profile p;
    p.ProfileId = mustSucceed(stmt.step(), "get rule group") ? stmt.columnText(0) : std::string(id);
    p.Rules = getProfileRules(db, id);
    return p;
}

ProfileMembers getProfileMembers(storage::Database& db, std::string_view profileName) {
    // Ids are stored in their canonical form, so the mirror's key finds a member's rule at once.
    // A member without such a row is looked for under any spelling (a row written by an older
    // version, or a restored backup, until the next start makes the ids canonical).
    auto stmt = mustSucceed(
        db.prepare("SELECT profile.ruleID, rule.ID, rule.comment, rule.eventType, rule.actionType, rule.disabled, "
                   "coalesce(profile.enable, 0), coalesce(profile.activate, 0) "
                   "FROM profile LEFT JOIN rule ON rule.ID = profile.ruleID WHERE profile.profileID = ?;"),
        "get rule group rules");
    // Column 0 is the stored member id. Columns 1 to 5 come from the joined rule and are all null
    // when the join finds none. Columns 6 and 7 are the wanted flags, with null read as 0.
    stmt.bind(1, profileName);
    // The fallback statement is prepared once, on the first member the join misses, and reset for
    // each later one.
    std::optional<storage::Statement> anySpelling;
    ProfileMembers members;
    // add reads five consecutive columns starting at `at`, so the same code serves the joined row
    // (from 1) and the fallback row (from 0). The id is normalized in both cases.
    auto add = [&](storage::Statement& row, int at, bool enable, bool activate) {
        nx::EventRulesJson rule;
        rule.ID = storage::normalizeRuleID(row.columnText(at));
        rule.Comment = row.columnText(at + 1);
        rule.EventType = row.columnText(at + 2);
        rule.ActionType = row.columnText(at + 3);
        rule.Disabled = row.columnInt64(at + 4) != 0;
        rule.RivoEnabled = enable;
        rule.RivoActivated = activate;
        members.Rules.push_back(std::move(rule));
    };
    while (mustSucceed(stmt.step(), "get rule group rules")) {
        // Only a stored value of exactly 1 counts as enabled or activated.
        const bool enable = stmt.columnInt64(6) == 1, activate = stmt.columnInt64(7) == 1;
        // A non-null rule.ID means the join found the rule under the stored id.
        if (!stmt.isNull(1)) {
            add(stmt, 1, enable, activate);
            continue;
        }
        if (!anySpelling)
            anySpelling = mustSucceed(db.prepare("SELECT ID, comment, eventType, actionType, disabled FROM rule "
                                                 "WHERE lower(trim(replace(replace(ID, '{', ''), '}', ''))) = "
                                                 "lower(trim(replace(replace(?, '{', ''), '}', '')));"),
                                      "get rule group rules");
        // The fallback strips braces, trims and lower-cases both sides, so "{ABC}" matches "abc".
        // One member can match several rule rows, and each match is added.
        anySpelling->reset();
        anySpelling->bind(1, stmt.columnText(0));
        bool found = false;
        while (mustSucceed(anySpelling->step(), "get rule group rules")) {
            add(*anySpelling, 0, enable, activate);
            found = true;
        }
        // A member is missing only when no spelling matches; it is kept in canonical form.
        if (!found) members.MissingIDs.push_back(storage::normalizeRuleID(stmt.columnText(0)));
    }
    // Only the held rules are sorted; MissingIDs keep the row order.
    nx::sortByLowerComment(members.Rules);
    return members;
}

std::vector<nx::EventRulesJson> getProfileRules(storage::Database& db, std::string_view profileName) {
    return getProfileMembers(db, profileName).Rules;
}

std::pair<bool, int> ContainsRuleset(const std::vector<nx::EventRulesJson>& rules, std::string_view ruleID) {
    // Both ids are normalized before they are compared, so a rule stored in another form still
    // matches. The first match wins.
    const std::string wanted = storage::normalizeRuleID(ruleID);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (storage::normalizeRuleID(rules[i].ID) == wanted) return {true, static_cast<int>(i)};
    }
    return {false, -1};
}

void deleteProfileRows(storage::Transaction& tx, std::string_view id) {
    // Both deletes run inside the caller's transaction.
    deleteRows(tx, "DELETE FROM profile WHERE profileID = ?;", id);
    deleteRows(tx, "DELETE FROM profileState WHERE profileID = ?;", id);
}

void saveProfile(storage::Database& db, const Profile& p, std::string_view oldProfileId) {
    auto tx = mustSucceed(db.begin(), "save rule group");
    // The new name's rows are always cleared, so a save replaces the group instead of adding to
    // it. On a rename the old name's rows go as well.
    if (!oldProfileId.empty() && oldProfileId != p.ProfileId) deleteProfileRows(tx, oldProfileId);
    deleteProfileRows(tx, p.ProfileId);

    auto state = mustSucceed(tx.prepare("INSERT INTO profileState (profileName, profileID, enabled) VALUES(?, ?, ?)"),
                             "save rule group");
    state.bind(1, p.ProfileId).bind(2, p.ProfileId).bind(3, p.Enable);
    mustSucceed(state.run(), "save rule group");

    auto member = mustSucceed(
        tx.prepare(R"(INSERT INTO profile ("profileID", "ruleID", "activate", "enable") VALUES (?,?,?,?);)"),
        "save rule group");
    for (const auto& rule : p.Rules) {
        // Only rules marked as members are written, so the full rule list of an edit can be passed
        // in directly. Each one is stored with activate true and its wanted enabled state.
        if (!rule.RivoActivated) continue;
        const std::string id = storage::normalizeRuleID(rule.ID);
        // An id that normalizes to empty is logged and not stored.
        if (id.empty()) {
            log::debug("Skipping profile rule link with empty ID", {{"profileId", p.ProfileId}});
            continue;
        }
        // reset lets the one prepared insert be bound again for each member.
        member.reset();
        member.bind(1, p.ProfileId).bind(2, id).bind(3, true).bind(4, rule.RivoEnabled);
        mustSucceed(member.run(), "save rule group");
    }
    // Nothing written in this function is committed before this line.
    mustSucceed(tx.commit(), "save rule group");
}

Status updateProfileTimerRuleGroups(storage::Database& db, std::string_view oldProfileId,
                                    std::string_view newProfileId) {
    auto stmt = db.prepare("UPDATE timerRuleGroup SET ruleGroup = ? WHERE ruleGroup = ?;");
    // Errors are returned as a Status instead of going through mustSucceed, so the caller decides
    // what to do.
    if (!stmt) return stmt.error();
    return stmt->bind(1, newProfileId).bind(2, oldProfileId).run();
}

std::vector<TimerRuleGroup> getProfilesForTimers(storage::Database& db) {
    auto stmt = mustSucceed(db.prepare("SELECT DISTINCT profileID FROM profile ORDER BY profileID;"),
                            "get rule groups for timers");
    std::vector<TimerRuleGroup> groups;
    // Groups come from member rows, not from profileState, so a group without members is left out.
    // ID and RuleGroup both get the name, and Start and Stop stay false.
    for (auto& name : names(stmt, "get rule groups for timers")) groups.push_back({name, name, false, false});
    return groups;
}

}  // namespace rivo::automation
