#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nxsim {

using json = nlohmann::json;

// GUIDs: parsed from braced or bare text in any letter case; written braced and lower case.
std::optional<std::string> parseGuid(const std::string& text);  // bare lower-case form
std::string bracedGuid(const std::string& bareOrBraced);        // "{...}", or the text unchanged when not a GUID
std::string newGuid();                                          // bare lower-case random GUID
std::string randomText(size_t length);                          // [A-Za-z0-9]

// Version texts compared part by part as integers, a missing or non-numeric part counting as 0.
int compareVersions(const std::string& a, const std::string& b);
bool versionAtLeast(const std::string& version, const std::string& target);

std::vector<std::string> split(const std::string& text, char sep);
std::string toLower(std::string text);
std::string trim(const std::string& text);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
bool globMatch(const std::string& pattern, const std::string& text);  // '*' matches any run of characters
std::string percentDecode(const std::string& text);
std::string percentEncodeUserInfo(const std::string& text);
std::string base64Encode(const std::string& data);
std::string base64Decode(const std::string& data);

// A JSON value at a dotted path ("osInfo.variant"), or nullptr when absent.
const json* jsonAtPath(const json& object, const std::string& path);
// A copy of `object` holding only the members named by the dotted paths in `paths`.
json projectFields(const json& object, const std::vector<std::string>& paths);
// Removes members whose value is the type's default (false, 0, "", [], {} and null), recursively.
json stripDefaults(const json& value);
// The value as text for filtering and ordering: strings as they are, other values as compact JSON.
std::string jsonText(const json& value);

// A parsed absolute URL "scheme://[user[:password]@]host[:port]/path?query".
struct Url {
    std::string scheme;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    bool hasUserInfo = false;
    std::string host;
    int port = 0;
    std::string pathAndQuery = "/";
};
std::optional<Url> parseUrl(const std::string& text);

// Nx text check "containsKeywords": empty keywords accept anything; otherwise the text must contain at
// least one of the blank-separated keywords (case-sensitive substring).
bool containsKeywords(const std::string& text, const std::string& keywords);

std::string nowIso();
int64_t nowMs();

}  // namespace nxsim
