#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_members.h"

// One list of JSON members per record, walked in both directions. A record `R` lists its
// members, in the order they are written, in a function of its own namespace:
//
//     void fields(auto& v, jsonio::Is<R> auto& r) {
//         v("id", r.ID);                             // always written
//         v("comment", r.Comment, Omit::WhenEmpty);  // left out when empty, zero or false
//         v("osInfo", r.OsInfo);                     // a nested record: always written as an object
//         v("auth", r.Auth);                         // an optional member: written only when set
//         v.object("parameters", [&](auto& p) { p("space", r.Space); });  // members one level down
//     }
//
// `writeFields` walks the list into an ordered object; `readFields` reads it the lenient way of
// `read` (common/json_members.h): a missing or null member leaves the field as it is, a member of the
// wrong type throws and fails the whole decode; members the list does not name are dropped.
namespace rivo::jsonio {

enum class Omit { Never, WhenEmpty };

// `R` is the record `T` or its const view: the type a field list takes, so that one list
// serves the reader (which fills the record) and the writer (which only looks at it).
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// `T` has a field list that the visitor `V` can walk.
template <class T, class V>
concept Record = requires(V& v, T& r) { fields(v, r); };

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

// Whether a member marked Omit::WhenEmpty is left out: an empty text or list, false, zero.
template <class T>
bool isEmptyValue(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return !value;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value == 0;
    } else {
        return value.empty();
    }
}

class Writer {
public:
    explicit Writer(nlohmann::ordered_json& j) : j_(j) {}

    template <class T>
    void operator()(const char* key, const T& value, Omit omit = Omit::Never) {
        if constexpr (isOptional<T>) {
            if (value) (*this)(key, *value);
        } else if constexpr (Record<const T, Writer>) {
            j_[key] = write(value);
        } else {
            if (omit == Omit::WhenEmpty && isEmptyValue(value)) return;
            j_[key] = value;
        }
    }

    // An object member holding the members that `list` names; always written.
    template <class List>
    void object(const char* key, List&& list) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        Writer inner(j);
        list(inner);
        j_[key] = std::move(j);
    }

    template <class T>
    static nlohmann::ordered_json write(const T& record) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        Writer writer(j);
        fields(writer, record);
        return j;
    }

private:
    nlohmann::ordered_json& j_;
};

class Reader {
public:
    // Throws, as the member reader does, when `j` is not an object.
    explicit Reader(const nlohmann::json& j) : j_(j) {
        if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
    }

    template <class T>
    void operator()(const char* key, T& field, Omit = Omit::Never) {
        if constexpr (isOptional<T>) {
            readOptional(key, field);
        } else if constexpr (Record<T, Reader>) {
            if (const nlohmann::json* m = member(j_, key)) read(*m, field);
        } else {
            jsonio::read(j_, key, field);
        }
    }

    // The members that `list` names, read from the object member `key` when it is present.
    template <class List>
    void object(const char* key, List&& list) {
        if (const nlohmann::json* m = member(j_, key)) {
            Reader inner(*m);
            list(inner);
        }
    }

    template <class T>
    static void read(const nlohmann::json& j, T& record) {
        Reader reader(j);
        fields(reader, record);
    }

private:
    template <class T>
    void readOptional(const char* key, std::optional<T>& field) {
        if constexpr (Record<T, Reader>) {
            // A record that is present is read afresh.
            if (const nlohmann::json* m = member(j_, key)) {
                T record;
                read(*m, record);
                field = std::move(record);
            }
        } else {
            jsonio::read(j_, key, field);
        }
    }

    const nlohmann::json& j_;
};

// The record as an ordered object, in the order of its field list.
template <class T>
nlohmann::ordered_json writeFields(const T& record) {
    return Writer::write(record);
}

// Sets the record's fields from the members of `j`; throws nlohmann::json::exception as
// described above.
template <class T>
void readFields(const nlohmann::json& j, T& record) {
    Reader::read(j, record);
}

}  // namespace rivo::jsonio
