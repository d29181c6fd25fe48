/*
 * Keeps a local rule table that mirrors the Nx event rules and answers rule queries from it.
 * refreshRules reads the server's list, then createDbRulesFromUnified replaces the whole table in
 * one transaction under a process-wide mutex. That rebuild skips rules without a comment and the
 * program's own soft-trigger handler. getRule and getRules read rows back; getRules first asks the
 * client to refresh and returns that status alongside the rows. Ids are stored normalized, and the
 * disabled column is the inverse of Enabled.
 */
#include "nx/rule_mirror.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "common/storage_guard.h"
#include "common/text.h"
#include "nx/nx_client.h"
#include "storage/schema.h"
#include "storage/setting_keys.h"

namespace rivo::nx {
namespace {

// Rebuilds write the whole table; one at a time keeps two of them from meeting on the
// same primary key and from interleaving their rows.
std::mutex rebuildMutex;

// Column order must match the SELECTs of getRule and getRules: ID, comment, eventType, actionType,
// disabled. The id is normalized again on read.
EventRulesJson readRuleRow(storage::Statement& stmt) {
    EventRulesJson rule;
    rule.ID = storage::normalizeRuleID(stmt.columnText(0));
    rule.Comment = stmt.columnText(1);
    rule.EventType = stmt.columnText(2);
    rule.ActionType = stmt.columnText(3);
    rule.Disabled = stmt.columnInt64(4) != 0;
    return rule;
}

}  // namespace

// Example: hardware id "abc" gives "_rivo_event_trigger_abc". A rule with exactly this comment is
// treated as the handler and kept out of the mirror.
std::string softTriggerHandlerComment(std::string_view hardwareID) {
    return "_rivo_event_trigger_" + std::string(hardwareID);
}

void createDbRuleFromUnified(storage::Transaction& tx, const UnifiedEventRule& rule) {
    const std::string id = storage::normalizeRuleID(rule.ID);
    if (id.empty()) {
        log::debug("Skipping unified rule with empty ID during createDbRuleFromUnified");
        return;
    }
    if (id != rule.ID) log::debug("Normalized unified rule ID", {{"from", rule.ID}, {"to", id}});

    // Deleting first turns the insert into a replace. Two server rules whose ids normalize alike
    // leave one row, from the later one.
    auto remove = mustSucceed(tx.prepare("DELETE FROM rule WHERE ID = ?;"), "delete mirrored rule");
    remove.bind(1, id);
    mustSucceed(remove.run(), "delete mirrored rule");

    auto insert = mustSucceed(
        tx.prepare("INSERT INTO rule (ID, comment, eventType, actionType, disabled) VALUES (?, ?, ?, ?, ?);"),
        "insert mirrored rule");
    // The table keeps a disabled flag, so Enabled is inverted here.
    insert.bind(1, id).bind(2, rule.Comment).bind(3, rule.EventType).bind(4, rule.ActionType).bind(5, !rule.Enabled);
    mustSucceed(insert.run(), "insert mirrored rule");
}

void createDbRulesFromUnified(storage::Database& db, const std::vector<UnifiedEventRule>& rules,
                              std::string_view hardwareID) {
    const std::string handlerComment = softTriggerHandlerComment(hardwareID);
    std::lock_guard lock(rebuildMutex);
    auto tx = mustSucceed(db.begin(), "rebuild rule mirror");
    // The table is cleared inside the transaction, so rules removed on the server disappear from
    // the mirror at commit.
    mustSucceed(tx.exec("DELETE FROM rule;"), "clear rule mirror");
    bool handlerSeen = false;
    for (const auto& rule : rules) {
        if (rule.Comment.empty()) {
            log::debug("Skipping rule without comment", {{"id", rule.ID}});
            continue;
        }
        if (rule.Comment == handlerComment) {
            handlerSeen = true;
            log::debug("Rivo Soft Trigger handler already exists, skipping DB row.");
            continue;
        }
        createDbRuleFromUnified(tx, rule);
        log::debug("Creating rule", {{"comment", rule.Comment}});
    }
    mustSucceed(tx.commit(), "rebuild rule mirror");
    // handlerSeen only affects this log line; nothing is created here.
    if (!handlerSeen) log::debug("Rivo Soft Trigger handler not in Event Rules list; EnsureHandler will create it");
}

Status refreshRules(NxApi& api, storage::Database& db) {
    // The server is read before the lock: no lock is held across an Nx request.
    auto rules = getEventRulesUnified(api);
    if (!rules) {
        log::error("Rule mirror kept as it was: the Nx rule list could not be read", {{"err", rules.error()}});
        return wrap(rules.error(), "refresh rule mirror");
    }
    // A partial list still rebuilds the mirror, so rules that could not be read are dropped from
    // the table until a later refresh reads them.
    createDbRulesFromUnified(db, rules->Rules, api.settings().getSetting(storage::keys::kHardwareId));
    if (!rules->complete()) {
        std::string ids;
        for (const auto& id : rules->SkippedIDs) ids += (ids.empty() ? "" : ",") + id;
        log::warn("Rule mirror refreshed without the rules that could not be read",
                  {{"skipped", rules->SkippedIDs.size()}, {"ruleIDs", ids}});
    }
    log::debug("Refreshed rules");
    return okStatus();
}

EventRulesJson getRule(storage::Database& db, std::string_view id) {
    // The stored ID is stripped of braces, trimmed and lowered in SQL, so it compares equal to the
    // normalized argument even for a row written in another spelling.
    auto stmt = mustSucceed(db.prepare("SELECT ID, comment, eventType, actionType, disabled FROM rule "
                                       "WHERE lower(trim(replace(replace(ID, '{', ''), '}', ''))) = ? LIMIT 1;"),
                            "get rule");
    stmt.bind(1, storage::normalizeRuleID(id));
    // When no row matches, the result is a default EventRulesJson with an empty ID.
    if (!mustSucceed(stmt.step(), "get rule")) return {};
    return readRuleRow(stmt);
}

RuleRows getRules(storage::Database& db, storage::SettingsStore& settings, NxClient& nx) {
    // A failed refresh does not stop the read: the rows already mirrored are returned together
    // with the refresh's status.
    Status refreshed = nx.RefreshRules();
    // The prefix may appear anywhere in the comment. An empty prefix gives "%%", which matches
    // every non-null comment.
    const std::string pattern = "%" + settings.getSetting(storage::keys::kRulePrefix) + "%";
    auto stmt = mustSucceed(db.prepare("SELECT ID, comment, eventType, actionType, disabled FROM rule "
                                       "WHERE comment LIKE ? ORDER BY comment;"),
                            "get rules");
    stmt.bind(1, pattern);
    std::vector<EventRulesJson> rules;
    while (mustSucceed(stmt.step(), "get rules")) {
        EventRulesJson rule = readRuleRow(stmt);
        rule.RivoEnabled = !rule.Disabled;
        rules.push_back(std::move(rule));
    }
    // The rows are re-sorted by lowered comment, so the SQL order only decides between comments
    // that lower alike.
    sortByLowerComment(rules);
    return {std::move(rules), std::move(refreshed)};
}

void sortByLowerComment(std::vector<EventRulesJson>& rules) {
    // Each key is lowered once, and each rule moved once.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) keys.emplace_back(toLowerAscii(rules[i].Comment), i);
    // stable_sort keeps comments equal after lowering, such as "Door" and "door", in their SQL
    // order.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<EventRulesJson> sorted;
    sorted.reserve(rules.size());
    for (const auto& key : keys) sorted.push_back(std::move(rules[key.second]));
    rules = std::move(sorted);
}

}  // namespace rivo::nx
