#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

// JSON library errors as texts that are safe to log. The library's own texts quote the
// input where the parser stopped, which can be a password or a token; these keep only the
// kind of the error, its number and, for a parse error, the byte position.
namespace rivo {

// "JSON parse error 101 at byte 7", "JSON type error 302", ...
std::string jsonErrorText(const nlohmann::json::exception& e);

// The text of any exception that is safe to log: `jsonErrorText` for a JSON library error,
// else its own text.
std::string exceptionText(const std::exception& e);

// `jsonErrorText` as an error behind `context`: "context: JSON parse error 101 at byte 7".
Error jsonError(std::string_view context, const nlohmann::json::exception& e);

}  // namespace rivo
