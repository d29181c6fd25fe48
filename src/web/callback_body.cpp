#include "web/callback_body.h"

#include <nlohmann/json.hpp>

#include "nx/json_members.h"

namespace rivo::web {

CallbackBody parseCallbackBody(std::string_view body) {
    CallbackBody out;
    try {
        const auto json = nlohmann::json::parse(body);
        nx::jsonio::read(json, "module", out.module);
        nx::jsonio::read(json, "name_action", out.nameAction);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return out;
}

}  // namespace rivo::web
