#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.h"

// The one process logger: one line of key=value pairs per record on standard output,
// "time" (milliseconds, zone offset), "level", "msg", then the attributes.
namespace rivo::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute. Texts are quoted and escaped on output when they need it; numbers,
// booleans and errors (their message) are written as text.
struct Attr {
    Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
    Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
    Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
    Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Attr(std::string_view k, T v)
        : key(k), value(std::to_string(v)) {}
    Attr(std::string_view k, double v);
    Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}

    std::string key;
    std::string value;
};

using Sink = std::function<void(std::string_view line)>;

class Logger {
public:
    Logger(Level level, Sink sink) : level_(level), sink_(std::move(sink)) {}
    bool enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(level_); }
    Level level() const { return level_; }
    const Sink& sink() const { return sink_; }
    void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

private:
    Level level_;
    Sink sink_;
};

// The current logger. Replacing it is safe while other threads log: each record is
// written by either the old or the new logger as a whole.
std::shared_ptr<const Logger> current();
void replace(std::shared_ptr<const Logger> logger);

// Builds a new logger at `level` over the current sink and installs it.
void setLevel(Level level);
// Installs a logger at the current level writing to `sink` (tests capture records this way).
void setSink(Sink sink);
// The standard output sink, one whole line per write.
Sink stdoutSink();

// The level word of the "debug" setting: "true"/"debug" → Debug, "warn" → Warn,
// "error" → Error, anything else → Info.
Level levelFromSetting(std::string_view word);

bool enabled(Level level);
void debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// The record text without the trailing newline; exposed for tests.
std::string formatRecord(std::int64_t unixMillis, Level level, std::string_view msg, std::initializer_list<Attr> attrs);
// A value as it appears after "key=": bare, or quoted with escapes when it is empty or
// holds blanks, '=', '"' or control characters.
std::string formatValue(std::string_view value);

}  // namespace rivo::log
