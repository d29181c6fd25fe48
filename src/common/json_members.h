#pragma once

#include <optional>

#include <nlohmann/json.hpp>

// Reading members of JSON objects (the Nx server's answers, callback bodies): lenient about
// missing or null members, strict about their types (a wrong type throws, which fails the whole
// decode).
namespace rivo::jsonio {

// The member `key` of the object `j`, or null when it is missing or null.
inline const nlohmann::json* member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Sets `field` from the member when present; leaves it as it is otherwise.
template <class T>
void read(const nlohmann::json& j, const char* key, T& field) {
    if (const nlohmann::json* m = member(j, key)) m->get_to(field);
}

template <class T>
void read(const nlohmann::json& j, const char* key, std::optional<T>& field) {
    if (const nlohmann::json* m = member(j, key)) field = m->get<T>();
}

}  // namespace rivo::jsonio
