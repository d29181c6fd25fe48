/*
 * Reads every lists row in name-then-value order, stepping until no row is left; a prepare or step
 * failure is wrapped with "read lists".
 */
#include "storage/lists.h"

namespace rivo::storage {

Result<std::vector<ListItem>> getListItems(Database& db) {
    auto stmt = db.prepare("SELECT listName, value FROM lists ORDER BY listName, value;");
    if (!stmt) return wrap(stmt.error(), "read lists");
    std::vector<ListItem> items;
    while (true) {
        auto row = stmt->step();
        if (!row) return wrap(row.error(), "read lists");
        if (!*row) break;
        items.push_back({stmt->columnText(0), stmt->columnText(1)});
    }
    return items;
}

}  // namespace rivo::storage
