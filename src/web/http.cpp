/*
 * Parses and queries the plain request and response values of one HTTP exchange. makeRequest
 * splits a raw target into a decoded path and a query multimap, and both query parsers share one
 * pair splitter that differs only in whether a broken escape drops the pair or fails the whole
 * text. Header and cookie lookups scan their lists in order and return the first match, with
 * header names compared without case. The origin checks read only the Host, Origin and Sec-Fetch-
 * headers, the remote address and the local port, so they run on requests built without sockets.
 * FileBody reads its window of an owned descriptor with pread.
 */
#include "web/http.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "common/text.h"

namespace rivo::web {
namespace {

// Equal only when both lengths match; each byte goes through unsigned char before tolower, so
// bytes above 0x7F never reach it as negative values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Strips only spaces and tabs, from both ends; other whitespace such as CR stays.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits on "&"; a pair with a broken escape fails the whole text when `strict`, else is
// left out.
std::optional<Query> splitPairs(std::string_view text, bool strict) {
    Query out;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are skipped and never fail, even
        // in strict mode.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        // A pair without "=" gets an empty value: "flag" yields key "flag" and value "".
        auto key = percentDecode(pair.substr(0, eq), true);
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!key || !value) {
            if (strict) return std::nullopt;
            continue;
        }
        // The multimap keeps duplicate keys, so "a=1&a=2" stores both pairs.
        out.emplace(std::move(*key), std::move(*value));
    }
    return out;
}

}  // namespace

// A missing key and a key with an empty value both give ""; hasQueryKey tells them apart.
std::string WebRequest::queryValue(std::string_view key) const {
    auto it = query.find(key);
    return it == query.end() ? std::string{} : it->second;
}

std::optional<std::string> WebRequest::cookie(std::string_view name) const {
    // The raw Cookie header is split on ';' and trimmed, and the first part whose trimmed name
    // matches exactly, with case, wins.
    std::string_view rest = cookieHeader;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view part = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        auto eq = part.find('=');
        // Parts without '=' are skipped rather than ending the search.
        if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
        std::string_view value = trim(part.substr(eq + 1));
        // One pair of surrounding double quotes is removed, so "\"abc\"" gives "abc"; a lone quote
        // stays, since the value must be at least two characters.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> WebRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoreCase(k, name)) return v;
    return std::nullopt;
}

WebRequest makeRequest(std::string method, std::string target) {
    WebRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    // t views r.target after the move into r, so the views refer to r's own string.
    std::string_view t = r.target;
    auto q = t.find('?');
    std::string_view rawPath = t.substr(0, q);
    // A path that does not decode falls back to its raw text instead of rejecting the request.
    r.path = percentDecode(rawPath, false).value_or(std::string(rawPath));
    // Non-strict splitting returns nullopt in no case, because bad pairs are only dropped, so the
    // dereference always has a value.
    if (q != std::string_view::npos) r.query = *splitPairs(t.substr(q + 1), false);
    return r;
}

// Only the status and a Location header are set; body and contentType keep their values.
void WebResponse::redirect(std::string location) {
    status = 302;
    headers.emplace_back("Location", std::move(location));
}

void WebResponse::setCookie(std::string_view name, std::string headerValue) {
    std::string prefix = std::string(name) + "=";
    // Earlier cookies of the same name are found by the "name=" prefix of the header value, so
    // setting "a" leaves "ab=..." in place. The new header goes last.
    std::erase_if(headers, [&](const auto& h) { return h.first == "Set-Cookie" && h.second.starts_with(prefix); });
    headers.emplace_back("Set-Cookie", std::move(headerValue));
}

std::string WebResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoreCase(k, name)) return v;
    return {};
}

int httpStatusFor(const Error& error) {
    // isNotFound is checked before the kind, so such an error answers 404 even when its kind is
    // BadInput or Conflict.
    if (error.isNotFound()) return 404;
    switch (error.kind()) {
        case Error::Kind::BadInput: return 400;
        case Error::Kind::NotFound: return 404;
        case Error::Kind::Conflict: return 409;
        case Error::Kind::Unavailable: return 503;
        // Internal breaks to the 500 below.
        case Error::Kind::Internal: break;
    }
    return 500;
}

std::string queryEscape(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The c < 0x80 test keeps bytes above ASCII out, whatever the locale's isalnum says about
        // them.
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Any other byte becomes '%' and the uppercase hex digits of its high and low nibble:
            // a space (0x20) gives "%20". Each byte of a multibyte UTF-8 character is escaped
            // separately.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Strict, unlike makeRequest: a single bad escape anywhere rejects the whole text.
std::optional<Query> parseQuery(std::string_view text) { return splitPairs(text, true); }

std::optional<Query> parseForm(const WebRequest& request) {
    std::string_view type = request.contentType;
    // Parameters after ';' are cut off, and the media type is compared without case, so
    // "Application/X-WWW-Form-Urlencoded; charset=UTF-8" is accepted.
    type = trim(type.substr(0, type.find(';')));
    if (!equalsIgnoreCase(type, "application/x-www-form-urlencoded")) return std::nullopt;
    // The size limit is checked before any parsing work is done.
    if (request.body.size() > kMaxFormBytes) return std::nullopt;
    return parseQuery(request.body);
}

bool isLoopbackAddress(std::string_view address) {
    if (address.starts_with("::ffff:")) address.remove_prefix(7);
    return address == "::1" || address.starts_with("127.");
}

namespace {

// "host[:port]" of an origin ("scheme://host[:port]"); empty for "null" or anything else.
std::string_view originAuthority(std::string_view origin) {
    // Everything after "://" up to the first '/' is the authority; text without a scheme, such as
    // "null", gives an empty result.
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    origin.remove_prefix(scheme + 3);
    return origin.substr(0, origin.find('/'));
}

// Splits "host[:port]" ("[v6]:port" for IPv6); the port is empty when absent.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view authority) {
    // "[::1]:8080" keeps the brackets in the host ("[::1]") and gives the port "8080"; an unclosed
    // '[' returns the whole text as the host.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return {authority, {}};
        std::string_view rest = authority.substr(close + 1);
        return {authority.substr(0, close + 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
    }
    // Without brackets the last ':' splits, so "localhost:80" gives "localhost" and "80".
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return {authority, {}};
    return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// Needs exactly four dot-separated runs of one to three digits; values are not range-checked.
// "1.2.3", "1..2.3" and "1.2.3.4." fail.
bool isIPv4Literal(std::string_view host) {
    int parts = 0;
    while (true) {
        auto dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace

bool isCrossSiteRequest(const WebRequest& request) {
    // When Sec-Fetch-Site is present it decides alone; the Origin comparison runs only without it.
    if (auto site = request.header("Sec-Fetch-Site"))
        return !equalsIgnoreCase(trim(*site), "same-origin") && !equalsIgnoreCase(trim(*site), "none");
    auto origin = request.header("Origin");
    if (!origin) return false;
    std::string host = request.header("Host").value_or("");
    std::string_view authority = originAuthority(trim(*origin));
    return authority.empty() || !equalsIgnoreCase(authority, trim(host));
}

bool isDirectLoopbackCall(const WebRequest& request) {
    // Any Origin header, or any header whose name starts with "Sec-Fetch-" in any case,
    // disqualifies the request.
    if (!isLoopbackAddress(request.remoteAddr) || request.header("Origin")) return false;
    for (const auto& [name, value] : request.headers)
        if (name.size() >= 10 && equalsIgnoreCase(std::string_view(name).substr(0, 10), "Sec-Fetch-")) return false;
    auto host = request.header("Host");
    // The local port must be known, because the Host port is compared with it.
    if (!host || request.localPort <= 0) return false;
    auto [name, port] = splitHostPort(trim(*host));
    bool loopbackName = name == "127.0.0.1" || equalsIgnoreCase(name, "localhost") || name == "[::1]";
    return loopbackName && port == std::to_string(request.localPort);
}

bool hostIsAddressOrLocalhost(const WebRequest& request) {
    auto host = request.header("Host");
    if (!host) return true;  // HTTP/1.0 clients; a browser always sends it
    auto [name, port] = splitHostPort(trim(*host));
    // A bracketed name passes as an IPv6 literal without its contents being checked; the port is
    // not looked at.
    return isIPv4Literal(name) || (name.starts_with('[') && name.ends_with(']')) || equalsIgnoreCase(name, "localhost");
}

FileBody::~FileBody() {
    // A negative fd_ means there is no descriptor to close.
    if (fd_ >= 0) ::close(fd_);
}

long long FileBody::readAt(std::uint64_t offset, char* out, std::size_t length) const {
    if (offset >= size_) return 0;
    // Reads are clamped to the window: with size_ 100, offset 90 and length 64, only 10 bytes are
    // read. At or past the end, 0 is returned without a system call.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    while (true) {
        // pread reads at start_ + offset and leaves the descriptor's own offset alone, so reads at
        // different offsets do not disturb each other.
        ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(start_ + offset));
        // Interrupted reads are retried; any other failure returns pread's -1.
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::string FileBody::readAll() const {
    std::string all;
    char buf[65536];
    while (all.size() < size_) {
        long long n = readAt(all.size(), buf, sizeof buf);
        // An early end of file (0) or an error stops the loop and returns what was read so far.
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
    // The UTC calendar with fixed English names keeps the output free of the locale.
    std::tm tm = utcCalendar(std::chrono::system_clock::to_time_t(t));
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    // For four-digit years the text is 29 characters, within the 40-byte buffer.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace rivo::web
