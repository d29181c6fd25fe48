#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rivo::testing {

// Secrets that no log record may carry, and how to find them in a record's text. Each
// secret is looked for as it is and in the forms it takes on the way into a record: JSON
// escaped, percent-encoded (as URL user info) and escaped by the logger. Nx session tokens
// are found by their shape: "vms-", letters and digits, "-", letters and digits.
class LogSecrets {
public:
    explicit LogSecrets(const std::vector<std::string>& secrets);

    // The secrets of this test run: the passwords of the simulator's fixture (every user and
    // camera password) and those that tests added. Throws std::runtime_error when the fixture
    // cannot be read.
    static LogSecrets& forThisRun();

    // Adds a secret, e.g. a password a test gives an account; safe while others scan.
    void add(const std::string& secret);

    // The secrets `line` carries, each in the form found; a token is reported as "vms-…".
    std::vector<std::string> foundIn(std::string_view line) const;
    // `line` with every secret found replaced by "<secret>", every token by "<token>".
    std::string masked(std::string line) const;

private:
    void addForms(const std::string& secret);

    mutable std::mutex mutex_;
    std::vector<std::string> patterns_;  // longest first
};

// Where a session token starts in `line`, or npos.
std::size_t findSessionToken(std::string_view line, std::size_t from = 0, std::size_t* length = nullptr);

}  // namespace rivo::testing
