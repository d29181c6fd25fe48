/*
 * Turns JSON library exceptions into texts built only from the error's number, its kind and, for
 * parse errors, the byte offset, leaving out the library's own message.
 */
#include "common/json_error.h"

namespace rivo {
namespace {

// The library numbers its exceptions by kind: 1xx parse, 2xx iterator, 3xx type, 4xx range.
const char* kindOf(int id) {
    if (id >= 100 && id < 200) return "parse error";
    if (id >= 200 && id < 300) return "invalid iterator";
    if (id >= 300 && id < 400) return "type error";
    if (id >= 400 && id < 500) return "out of range";
    // Ids outside 100–499 get the plain kind "error".
    return "error";
}

}  // namespace

std::string jsonErrorText(const nlohmann::json::exception& e) {
    std::string text = std::string("JSON ") + kindOf(e.id) + " " + std::to_string(e.id);
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
        text += " at byte " + std::to_string(parse->byte);
    return text;
}

std::string exceptionText(const std::exception& e) {
    // A JSON error is detected by its dynamic type; any other exception keeps its what() text.
    if (const auto* json = dynamic_cast<const nlohmann::json::exception*>(&e)) return jsonErrorText(*json);
    return e.what();
}

Error jsonError(std::string_view context, const nlohmann::json::exception& e) {
    return Error(std::string(context) + ": " + jsonErrorText(e));
}

}  // namespace rivo
