/*
 * Formats and writes log records. The current Logger is an immutable object held by a
 * function-local shared_ptr that gMutex guards. Each log call copies the pointer under the lock,
 * then formats and writes outside it, so a replaced logger lives until its in-flight writes
 * finish. setLevel and setSink build a new Logger from the current one instead of changing it.
 * Each record is one line of key=value pairs, with a local time carrying milliseconds and a zone
 * offset.
 */
#include "common/log.h"

#include "common/text.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace rivo::log {
namespace {

std::mutex gMutex;  // guards gLogger only; records are written outside it

std::shared_ptr<const Logger>& slot() {
    // Built on first use: Info level, writing to standard output.
    static std::shared_ptr<const Logger> logger = std::make_shared<const Logger>(Level::Info, stdoutSink());
    return logger;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    // Reached only by a value outside the four named levels.
    return "INFO";
}

bool needsQuoting(std::string_view s) {
    if (s.empty()) return true;
    for (unsigned char c : s) {
        // Bytes up to space cover blanks and control characters, and 0x7f is DEL. Bytes of 0x80
        // and above are written bare.
        if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
    }
    return false;
}

// Seconds since 1970 of a broken-down time read as UTC.
long long secondsOf(const std::tm& t) {
    // Days from civil (proleptic Gregorian), after Howard Hinnant's algorithm.
    const int y = t.tm_year + 1900 - (t.tm_mon < 2 ? 1 : 0);
    // Counting in 400-year eras; y - 399 makes the division round down for negative years.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int m = t.tm_mon + 1;
    // Months are counted from March so that February comes last. For example, 1 March gives doy 0.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The shift makes 1970-01-01 day 0: that date gives era 4, doe 135080, and 4 × 146097 + 135080
    // - 719468 = 0.
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

void appendTime(std::string& out, std::int64_t unixMillis) {
    long long secs = unixMillis / 1000;
    int millis = static_cast<int>(unixMillis % 1000);
    std::tm tm = localCalendar(secs), utc = utcCalendar(secs);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    out += buf;
    // The offset is the local calendar fields read as UTC minus the UTC fields. For example, local
    // 13:00 against UTC 11:00 gives +7200, written as "+02:00".
    long off = static_cast<long>(secondsOf(tm) - secondsOf(utc));
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, ".%03d%c%02ld:%02ld", millis, sign, off / 3600, (off % 3600) / 60);
    out += buf;
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k) {
    char buf[64];
    // %g keeps up to six significant digits, for example 0.5 → "0.5".
    std::snprintf(buf, sizeof buf, "%g", v);
    value = buf;
}

std::string formatValue(std::string_view s) { return needsQuoting(s) ? quote(s) : std::string(s); }

std::string formatRecord(std::int64_t unixMillis, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
    std::string line = "time=";
    appendTime(line, unixMillis);
    line += " level=";
    line += levelName(level);
    line += " msg=";
    line += formatValue(msg);
    for (const Attr& a : attrs) {
        line += ' ';
        line += a.key;
        line += '=';
        line += formatValue(a.value);
    }
    return line;
}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    // Disabled levels return before the clock is read or anything is formatted.
    if (!enabled(level)) return;
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    sink_(formatRecord(now, level, msg, attrs));
}

std::shared_ptr<const Logger> current() {
    std::lock_guard lock(gMutex);
    // The pointer is returned by copy, so the caller keeps that logger alive after the lock is
    // released.
    return slot();
}

void replace(std::shared_ptr<const Logger> logger) {
    std::lock_guard lock(gMutex);
    slot() = std::move(logger);
}

void setLevel(Level level) {
    std::lock_guard lock(gMutex);
    // A fresh Logger replaces the old one, so threads still holding the old pointer keep a
    // consistent level and sink.
    slot() = std::make_shared<const Logger>(level, slot()->sink());
}

void setSink(Sink sink) {
    std::lock_guard lock(gMutex);
    slot() = std::make_shared<const Logger>(slot()->level(), std::move(sink));
}

Sink stdoutSink() {
    return [](std::string_view line) {
        // One static mutex is shared by every sink this returns, so lines from different threads
        // never interleave. Each line is flushed as it is written.
        static std::mutex out;
        std::lock_guard lock(out);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

Level levelFromSetting(std::string_view word) {
    // "true" is accepted as Debug alongside "debug".
    if (word == "true" || word == "debug") return Level::Debug;
    if (word == "warn") return Level::Warn;
    if (word == "error") return Level::Error;
    return Level::Info;
}

bool enabled(Level level) { return current()->enabled(level); }
void debug(std::string_view msg, std::initializer_list<Attr> attrs) { current()->write(Level::Debug, msg, attrs); }
void info(std::string_view msg, std::initializer_list<Attr> attrs) { current()->write(Level::Info, msg, attrs); }
void warn(std::string_view msg, std::initializer_list<Attr> attrs) { current()->write(Level::Warn, msg, attrs); }
void error(std::string_view msg, std::initializer_list<Attr> attrs) { current()->write(Level::Error, msg, attrs); }

}  // namespace rivo::log
