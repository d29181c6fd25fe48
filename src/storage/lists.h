#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "storage/database.h"

namespace rivo::storage {

// One entry of the lists table: the list it belongs to and its value.
struct ListItem {
    std::string List;
    std::string Value;
};

// Every entry of the lists table, by list name, then value. Errors carry the driver's text.
[[nodiscard]] Result<std::vector<ListItem>> getListItems(Database& db);

}  // namespace rivo::storage
