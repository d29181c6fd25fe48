/*
 * Byte-level text helpers: quoting for messages, ASCII lowering and trimming, URL splitting,
 * percent decoding and encoding, and calendar conversion and formatting of Unix seconds. The
 * string helpers work on single bytes, with no locale. The views returned by trimSpace and
 * splitUrl point into their input, which must outlive them.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace rivo {
namespace {

// Gives the value 0 to 15 of one hex digit in either case, and -1 for any other byte.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Other control bytes and DEL become \x with two hex digits, so byte 1 gives \x01.
                // Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact.
                if (c < 0x20 || c == 0x7f) {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = s.find_first_not_of(blanks);
    // An empty input, or one made only of blanks, gives an empty view.
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::optional<UrlParts> splitUrl(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string_view afterScheme = url.substr(schemeEnd + 3);
    const std::size_t restAt = std::min(afterScheme.find_first_of("/?#"), afterScheme.size());
    return UrlParts{url.substr(0, schemeEnd), afterScheme.substr(0, restAt), afterScheme.substr(restAt)};
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A '%' needs two more bytes, so "%4" at the end fails, as do non-hex digits such as
            // "%zz". An escaped "%2B" yields '+' and is not turned into a space.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string escapePathSegment(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            // Upper-case hex: "a/b" becomes "a%2Fb" and "." becomes "%2E", so no slash or dot
            // segment survives.
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::tm localCalendar(long long unixSeconds) {
    std::time_t secs = static_cast<std::time_t>(unixSeconds);
    // The fields are zeroed first. The reentrant functions fill them without shared static
    // storage, and if the conversion fails the zeroed fields are returned.
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    return tm;
}

std::tm utcCalendar(long long unixSeconds) {
    std::time_t secs = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    return tm;
}

std::string formatLocalTime(long long unixSeconds, const char* pattern) {
    std::tm tm = localCalendar(unixSeconds);
    char buf[64];
    // strftime returns 0 when the result would not fit in 64 bytes, which gives an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string localTimestamp(long long unixSeconds) { return formatLocalTime(unixSeconds, "%Y-%m-%d %H:%M:%S"); }

}  // namespace rivo
