/*
 * Finds an embedded file by binary search over the path-sorted table; only an exact path match
 * returns an entry.
 */
#include "web/assets.h"

#include <algorithm>

namespace rivo::web {

const Asset* findAsset(std::string_view path) {
    auto assets = embeddedAssets();
    auto it = std::lower_bound(assets.begin(), assets.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

}  // namespace rivo::web
