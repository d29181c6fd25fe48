#pragma once

#include <string>
#include <string_view>

namespace rivo::web {

// The JSON body of the Nx server's soft-trigger callback: {"module":"eventRules",
// "name_action":"<rule group>"} or {"module":"timers","name_action":"<timer id>"}.
struct CallbackBody {
    std::string module;
    std::string nameAction;
};

// Reads the body leniently: missing or null members stay empty and unknown members are
// ignored; a body that is not a JSON object, or a member that is not a string, leaves both
// empty.
CallbackBody parseCallbackBody(std::string_view body);

}  // namespace rivo::web
