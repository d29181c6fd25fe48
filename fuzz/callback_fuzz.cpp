// The body of the Nx server's soft-trigger callback (POST "/api/v1/?callback"), which
// arrives without a login from the Nx host.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "web/callback_body.h"

namespace {

// What the body must yield: a JSON object's "module" and "name_action" strings, missing and
// null members empty; anything else yields nothing.
rivo::web::CallbackBody expected(std::string_view body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {};
    rivo::web::CallbackBody out;
    for (auto [key, field] : {std::pair{"module", &out.module}, std::pair{"name_action", &out.nameAction}}) {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) continue;
        if (!it->is_string()) return {};
        *field = it->get<std::string>();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = rivo::fuzz::text(data, size);
    const rivo::web::CallbackBody parsed = rivo::web::parseCallbackBody(body);
    const rivo::web::CallbackBody want = expected(body);
    RIVO_FUZZ_CHECK(parsed.module == want.module);
    RIVO_FUZZ_CHECK(parsed.nameAction == want.nameAction);
    return 0;
}
