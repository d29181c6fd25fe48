#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers.
namespace rivo {

// `s` in double quotes with quotes, backslashes and control characters escaped
// ("cam \"1\"\n" → "\"cam \\\"1\\\"\\n\"").
std::string quote(std::string_view s);

// ASCII letters lowered; other bytes unchanged.
std::string toLowerAscii(std::string_view s);

// `s` without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

// Percent-decoding; std::nullopt on a broken escape. `plusIsSpace` for query and form text.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The parts of "scheme://authority[/path][?query][#fragment]": the scheme before "://", the
// authority up to the first of "/?#", and the rest from there on (possibly empty); std::nullopt
// when the text has no "://". Nothing is checked or decoded.
struct UrlParts {
    std::string_view scheme, authority, rest;
};
std::optional<UrlParts> splitUrl(std::string_view url);

// `s` as one URL path segment: letters, digits, "-", "_" and "~" stay, every other byte is
// percent-encoded, so an id cannot add segments, dot segments or a query to a path.
std::string escapePathSegment(std::string_view s);

// The calendar fields of `unixSeconds` in the host's time zone and in UTC.
std::tm localCalendar(long long unixSeconds);
std::tm utcCalendar(long long unixSeconds);

// `unixSeconds` in local time through a strftime pattern ("%Y%m%d" → "20261217").
std::string formatLocalTime(long long unixSeconds, const char* pattern);

// The local time of `unixSeconds` as YYYY-MM-DD hh:mm:ss (24-hour).
std::string localTimestamp(long long unixSeconds);

}  // namespace rivo
