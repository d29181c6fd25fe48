/*
 * Builds the text patterns that mark a secret in a log record, and finds or masks them in a
 * record. addForms expands each secret into its raw, JSON-escaped and two percent-encoded forms,
 * and adds each of these also as the logger escapes it. Patterns are kept without duplicates and
 * longest first. Session tokens are found separately, by their shape. forThisRun loads the
 * simulator's fixture once, and every lookup and addition shares one mutex.
 */
#include "support/log_secrets.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace rivo::testing {
namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Percent-encoded as a URL path or user info part, or (`blankAsPlus`) as a query component.
std::string percentEncoded(std::string_view s, bool blankAsPlus) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Unreserved characters pass unchanged. Any other byte, including each byte of a multibyte
        // character, becomes %XX: for example '@' (0x40) becomes %40.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && blankAsPlus) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string jsonEscaped(std::string_view s) {
    // Dumping a JSON string gives it in quotes, and the replace handler swaps invalid UTF-8 for a
    // replacement character instead of throwing. The substr then drops the two quotes.
    std::string text = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return text.substr(1, text.size() - 2);
}

// The text as the logger writes it inside a quoted value.
std::string logEscaped(std::string_view s) {
    std::string text = quote(s);
    return text.substr(1, text.size() - 2);
}

}  // namespace

std::size_t findSessionToken(std::string_view line, std::size_t from, std::size_t* length) {
    // Each "vms-" is a candidate. After a candidate fails, the search resumes one character past
    // its start, so overlapping candidates are still tried.
    for (auto at = line.find("vms-", from); at != std::string_view::npos; at = line.find("vms-", at + 1)) {
        std::size_t i = at + 4;
        std::size_t first = i;
        while (i < line.size() && isAlnum(line[i])) ++i;
        // The first run needs at least 8 letters or digits followed by '-'. For example,
        // "vms-abcdefgh-12345678" matches with length 21, while "vms-abc-12345678" is skipped.
        if (i - first < 8 || i >= line.size() || line[i] != '-') continue;
        std::size_t second = ++i;
        while (i < line.size() && isAlnum(line[i])) ++i;
        // The second run also needs at least 8 characters. The token ends at the first character
        // that is not a letter or digit, and its length counts from "vms-".
        if (i - second < 8) continue;
        if (length) *length = i - at;
        return at;
    }
    return std::string_view::npos;
}

LogSecrets::LogSecrets(const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) addForms(secret);
}

void LogSecrets::add(const std::string& secret) {
    std::lock_guard lock(mutex_);
    addForms(secret);
}

void LogSecrets::addForms(const std::string& secret) {
    // An empty secret is ignored, since every line would contain it.
    if (secret.empty()) return;
    for (const std::string& form :
         {secret, jsonEscaped(secret), percentEncoded(secret, false), percentEncoded(secret, true)}) {
        for (const std::string& written : {form, logEscaped(form)}) {
            // This linear check removes duplicates: a secret made only of unreserved characters
            // gives identical forms, and each is stored once.
            if (std::find(patterns_.begin(), patterns_.end(), written) == patterns_.end()) patterns_.push_back(written);
        }
    }
    // Longer forms first, so that masking replaces a whole form rather than a part of it.
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

LogSecrets& LogSecrets::forThisRun() {
    static LogSecrets secrets = [] {
        std::ifstream in(RIVO_NXSIM_FIXTURE_PATH);
        if (!in)
            throw std::runtime_error(std::string("cannot read the simulator's fixture ") + RIVO_NXSIM_FIXTURE_PATH);
        std::stringstream text;
        text << in.rdbuf();
        const auto fixture = nlohmann::json::parse(text.str());
        std::vector<std::string> passwords;
        for (const auto& user : fixture.at("users")) passwords.push_back(user.value("password", ""));
        for (const auto& device : fixture.at("devices"))
            passwords.push_back(device.value("credentials", nlohmann::json::object()).value("password", ""));
        // Missing password fields read as empty and are skipped by addForms. A fixture with fewer
        // than two non-empty passwords is rejected.
        if (std::count_if(passwords.begin(), passwords.end(), [](const auto& p) { return !p.empty(); }) < 2)
            throw std::runtime_error("the simulator's fixture lists no passwords");
        return LogSecrets(passwords);
    }();
    return secrets;
}

std::vector<std::string> LogSecrets::foundIn(std::string_view line) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& p : patterns_)
        if (line.find(p) != std::string_view::npos) found.push_back(p);
    // A line is reported as holding a token once, however many tokens it contains.
    if (findSessionToken(line) != std::string_view::npos) found.emplace_back("vms-…");
    return found;
}

std::string LogSecrets::masked(std::string line) const {
    std::lock_guard lock(mutex_);
    // Going longest first means a whole encoded form is replaced before any shorter form that lies
    // inside it.
    for (const auto& p : patterns_)
        for (auto at = line.find(p); at != std::string::npos; at = line.find(p, at))
            line.replace(at, p.size(), "<secret>");
    std::size_t length = 0;
    // Each search restarts where the last replacement began; "<token>" holds no "vms-", so the
    // scan moves past it.
    for (auto at = findSessionToken(line, 0, &length); at != std::string::npos;
         at = findSessionToken(line, at, &length))
        line.replace(at, length, "<token>");
    return line;
}

}  // namespace rivo::testing
