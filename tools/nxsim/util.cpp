/*
 * Text, GUID, version, encoding, URL and JSON helpers shared by the simulator, all free functions
 * with no shared state. Randomness for GUIDs and random text comes from randomU64, which prefers
 * OpenSSL and falls back to a per-thread generator. The JSON helpers build on one another:
 * jsonAtPath walks dotted paths, projectFields uses it to copy chosen members, and stripDefaults
 * recurses through nested values.
 */
#include "util.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

namespace nxsim {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Falls back to a Mersenne Twister seeded once per thread from std::random_device only when
// RAND_bytes reports failure.
uint64_t randomU64() {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        static thread_local std::mt19937_64 gen{std::random_device{}()};
        v = gen();
    }
    return v;
}

}  // namespace

// Surrounding blanks are trimmed and braces are removed only when both are present on a
// 38-character text; then dashes must sit at offsets 8, 13, 18 and 23 with hex digits everywhere
// else, so "{ABCDEF01-2345-6789-ABCD-EF0123456789}" yields the same text bare and lower case.
std::optional<std::string> parseGuid(const std::string& text) {
    std::string t = trim(text);
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36) return std::nullopt;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return std::nullopt;
        } else if (!isHex(t[i])) {
            return std::nullopt;
        }
    }
    return toLower(t);
}

std::string bracedGuid(const std::string& text) {
    auto g = parseGuid(text);
    return g ? "{" + *g + "}" : text;
}

// Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, giving the RFC
// 4122 version-4 random layout; dashes go before bytes 4, 6, 8 and 10, which produces the
// 8-4-4-4-12 grouping.
std::string newGuid() {
    unsigned char b[16];
    for (int i = 0; i < 2; ++i) {
        uint64_t v = randomU64();
        std::memcpy(b + 8 * i, &v, 8);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

std::string randomText(size_t length) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < length) out += alphabet[randomU64() % 62];
    return out;
}

namespace {
// An empty part, one with any non-digit or one too large for int64 counts as 0, so the part
// "2-beta" compares as 0.
int64_t versionPart(const std::vector<std::string>& parts, size_t i) {
    if (i >= parts.size() || parts[i].empty()) return 0;
    for (char c : parts[i])
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    try {
        return std::stoll(parts[i]);
    } catch (...) {
        return 0;
    }
}
}  // namespace

// Compares up to the longer list of parts: "6.2" vs "6.10" gives -1 since 2 < 10, and "6.2" vs
// "6.2.0" gives 0 because the missing third part counts as 0.
int compareVersions(const std::string& a, const std::string& b) {
    auto pa = split(a, '.');
    auto pb = split(b, '.');
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        int64_t x = versionPart(pa, i), y = versionPart(pb, i);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

bool versionAtLeast(const std::string& version, const std::string& target) {
    return compareVersions(version, target) >= 0;
}

// Always returns at least one element: "" gives {""}, "a..b" gives {"a", "", "b"} and a trailing
// separator adds a final empty part.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

std::string toLower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Searching resumes after the inserted text, so a replacement that contains `from` is not matched
// again; an empty `from` would match everywhere and is returned unchanged.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// Only '*' is special and matching is case-sensitive; on a mismatch the last star absorbs one more
// character and matching resumes after it. Tracing "a*c" against "abbc": the star first matches
// nothing, 'c' fails against 'b' twice as the star grows to "bb", then 'c' matches and the result
// is true.
bool globMatch(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A '%' not followed by two hex digits is kept literally, and '+' stays as it is rather than
// becoming a space.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Only RFC 3986 unreserved characters pass through; everything else, including ':' and '@',
// becomes upper-case %XX so a user name or password cannot alter the URL's authority.
std::string percentEncodeUserInfo(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Each 3 bytes become 4 characters; a leftover single byte gives 2 characters plus "==" and two
// leftover bytes give 3 plus "=", so "Ma" encodes as "TWE=".
std::string base64Encode(const std::string& data) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    while (i + 2 < data.size()) {
        uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += tbl[n & 63];
        i += 3;
    }
    if (i + 1 == data.size()) {
        uint32_t n = uint8_t(data[i]) << 16;
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Characters outside the standard alphabet, including '=' padding and whitespace, are skipped;
// each 6-bit value is accumulated and a byte is emitted whenever 8 bits are available, and
// leftover bits under 8 are dropped.
std::string base64Decode(const std::string& data) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    uint32_t buf = 0;
    int bits = 0;
    for (char c : data) {
        int v = val(c);
        if (v < 0) continue;
        buf = (buf << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xff);
        }
    }
    return out;
}

// Arrays are not indexed: reaching a non-object before the path ends, or a missing key, yields
// nullptr.
const json* jsonAtPath(const json& object, const std::string& path) {
    const json* cur = &object;
    for (const auto& part : split(path, '.')) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(part);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// Non-objects are returned unchanged and absent paths are skipped; intermediate objects are
// created on demand, so paths "a.b" and "a.c" both land under one "a" object.
json projectFields(const json& object, const std::vector<std::string>& paths) {
    if (!object.is_object()) return object;
    json out = json::object();
    for (const auto& path : paths) {
        if (path.empty()) continue;
        const json* v = jsonAtPath(object, path);
        if (!v) continue;
        json* dst = &out;
        auto parts = split(path, '.');
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            if (!dst->contains(parts[i]) || !(*dst)[parts[i]].is_object()) (*dst)[parts[i]] = json::object();
            dst = &(*dst)[parts[i]];
        }
        (*dst)[parts.back()] = *v;
    }
    return out;
}

namespace {
// Decides whether a value counts as its type's default: null, false, zero, an empty string and an
// empty array or object all do.
bool isDefault(const json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}
}  // namespace

// Children are stripped before being tested, so {"a": {"b": 0}, "c": 1} becomes {"c": 1}; array
// elements are stripped inside but never removed, and an all-default top-level object returns as
// {}.
json stripDefaults(const json& value) {
    if (value.is_array()) {
        json out = json::array();
        for (const auto& e : value) out.push_back(stripDefaults(e));
        return out;
    }
    if (!value.is_object()) return value;
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        json v = stripDefaults(it.value());
        if (!isDefault(v)) out[it.key()] = std::move(v);
    }
    return out;
}

// A string yields its raw contents without quotes, while 5 yields "5" and {"a":1} yields its
// compact dump.
std::string jsonText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::optional<Url> parseUrl(const std::string& text) {
    Url u;
    auto sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    u.scheme = toLower(text.substr(0, sep));
    std::string rest = text.substr(sep + 3);
    auto slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    u.pathAndQuery = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!u.pathAndQuery.empty() && u.pathAndQuery[0] != '/') u.pathAndQuery = "/" + u.pathAndQuery;
    auto hashPos = u.pathAndQuery.find('#');
    if (hashPos != std::string::npos) u.pathAndQuery.resize(hashPos);
    auto at = authority.rfind('@');
    if (at != std::string::npos) {
        u.hasUserInfo = true;
        std::string info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto colon = info.find(':');
        u.user = percentDecode(info.substr(0, colon));
        if (colon != std::string::npos) u.password = percentDecode(info.substr(colon + 1));
    }
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (u.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        for (char c : portText)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        u.port = std::stoi(portText);
    } else {
        u.port = u.scheme == "https" ? 443 : 80;
    }
    return u;
}

// Double quotes group blanks into one keyword and are themselves dropped, so `"foo bar" baz` gives
// the keywords "foo bar" and "baz".
bool containsKeywords(const std::string& text, const std::string& keywords) {
    std::vector<std::string> words;
    std::string cur;
    bool quoted = false;
    for (char c : keywords) {
        if (c == '"') {
            quoted = !quoted;
        } else if (std::isspace(static_cast<unsigned char>(c)) && !quoted) {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    if (words.empty()) return true;
    for (const auto& w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// UTC wall-clock time with milliseconds, shaped as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string nowIso() {
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
    return out;
}

// Wall-clock milliseconds since the Unix epoch; the value can jump if the system clock is changed.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace nxsim
