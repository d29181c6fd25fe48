#include "web/callback_body.h"

#include <nlohmann/json.hpp>

#include "common/json_members.h"

namespace rivo::web {

// Any nlohmann exception, from parsing or from a read, returns a fresh empty body, so a module
// that was already read is dropped as well.
CallbackBody parseCallbackBody(std::string_view body) {
    CallbackBody out;
    try {
        const auto json = nlohmann::json::parse(body);
        jsonio::read(json, "module", out.module);
        jsonio::read(json, "name_action", out.nameAction);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return out;
}

}  // namespace rivo::web
