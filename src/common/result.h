#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace rivo {

// An error value with a readable text and a kind. Context is added by wrapping, so the text
// reads from the outermost action to the root cause: "get timelapse \"x\": not found". The kind
// says what the caller can do about it, and a web handler answers with its status
// (`httpStatusFor` in web/http.h).
class Error {
public:
    enum class Kind {
        Internal,     // the program or its storage failed
        BadInput,     // the request or the data given is not acceptable
        NotFound,     // what was named does not exist
        Unavailable,  // an outside part (the Nx server, ffmpeg, a disk) cannot serve now
        Conflict,     // the request clashes with the current state (a name taken, a job running)
    };

    Error() = default;
    explicit Error(std::string message, Kind kind = Kind::Internal) : message_(std::move(message)), kind_(kind) {}

    static Error badInput(std::string message) { return Error(std::move(message), Kind::BadInput); }
    static Error notFound(std::string message) { return Error(std::move(message), Kind::NotFound); }
    static Error unavailable(std::string message) { return Error(std::move(message), Kind::Unavailable); }
    static Error conflict(std::string message) { return Error(std::move(message), Kind::Conflict); }

    const std::string& message() const { return message_; }
    Kind kind() const { return kind_; }
    // Callers answer 404 when the text says "not found", whatever layer produced it.
    bool isNotFound() const { return kind_ == Kind::NotFound || message_.find("not found") != std::string::npos; }

private:
    std::string message_;
    Kind kind_ = Kind::Internal;
};

// "context: cause", keeping the cause's kind.
inline Error wrap(const Error& cause, std::string_view context) {
    std::string text(context);
    text += ": ";
    text += cause.message();
    return Error(std::move(text), cause.kind());
}

// A value or an error. Test it with `if (!r)`, read it with `*r` / `r->`, the error with `r.error()`.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

    T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace rivo
