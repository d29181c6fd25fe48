#pragma once

#include <span>
#include <string_view>

namespace rivo::web {

// One file compiled into the executable: templates, style sheets, scripts, fonts, images.
struct Asset {
    std::string_view path;  // "templates/css/rivo.css"
    std::string_view bytes;
    std::string_view contentType;  // from the extension; empty when the extension is unknown
};

// Every embedded file, sorted by path (generated at build time).
std::span<const Asset> embeddedAssets();

// The embedded file of exactly this path, or nullptr. Nothing is read from the disk, and a
// path that is not one of the table's canonical names ("..", "//", "%2e") finds nothing.
const Asset* findAsset(std::string_view path);

}  // namespace rivo::web
