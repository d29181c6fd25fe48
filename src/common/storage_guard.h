#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/fatal.h"
#include "common/result.h"

namespace rivo {

// For the tables whose storage errors end the process (the rule mirror, the rule group and
// timer tables): the value of `result`, or `fatal` with "<action>: <error>".
template <class T>
T mustSucceed(Result<T> result, std::string_view action) {
    if (!result) fatal(std::string(action) + ": " + result.error().message());
    return std::move(*result);
}

inline void mustSucceed(Status status, std::string_view action) {
    if (!status) fatal(std::string(action) + ": " + status.error().message());
}

}  // namespace rivo
