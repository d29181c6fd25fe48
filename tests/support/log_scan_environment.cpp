// Linked into every test program: all log records of the run are written at Debug level and
// scanned for the simulator's secrets (its passwords and the session tokens it issues); a test
// fails when one of its records carries one, and the run fails when a record written outside
// any test does. Records go to standard output only for a test that failed, the last ones of
// that test (secrets masked), so a passing run stays quiet.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/log_secrets.h"

namespace rivo::testing {
namespace {

constexpr std::size_t kKeptRecords = 400;
constexpr std::size_t kReportedLeaks = 20;

class LogScan {
public:
    void record(std::string_view line) {
        std::vector<std::string> found = secrets().foundIn(line);
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::lock_guard lock(mutex_);
        if (!found.empty()) {
            std::vector<std::string>& leaks = test ? testLeaks_ : outsideLeaks_;
            if (leaks.size() < kReportedLeaks) leaks.push_back(secrets().masked(std::string(line)));
        }
        recent_.emplace_back(line);
        if (recent_.size() > kKeptRecords) recent_.pop_front();
    }

    void startTest() {
        std::lock_guard lock(mutex_);
        recent_.clear();
        testLeaks_.clear();
    }

    std::deque<std::string> recent() {
        std::lock_guard lock(mutex_);
        return recent_;
    }

    // The records of the current test that carry a secret, and those written outside any test.
    std::vector<std::string> testLeaks() {
        std::lock_guard lock(mutex_);
        return testLeaks_;
    }
    std::vector<std::string> outsideLeaks() {
        std::lock_guard lock(mutex_);
        return outsideLeaks_;
    }

    static LogSecrets& secrets() { return LogSecrets::forThisRun(); }

private:
    std::mutex mutex_;
    std::deque<std::string> recent_;
    std::vector<std::string> testLeaks_;
    std::vector<std::string> outsideLeaks_;
};

std::string leakReport(const std::vector<std::string>& leaks) {
    std::string report = std::to_string(leaks.size()) + (leaks.size() >= kReportedLeaks ? " or more" : "") +
                         " log record(s) carry a password or a session token of the simulator:\n";
    for (const auto& l : leaks) report += "  " + l + "\n";
    return report;
}

LogScan& scan() {
    static LogScan* instance = new LogScan;  // outlives threads that still log at exit
    return *instance;
}

class LogScanEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        try {
            (void)LogScan::secrets();
        } catch (const std::exception& e) {
            FAIL() << "log secret scan: " << e.what();
        }
        previous_ = log::current();
        log::replace(
            std::make_shared<const log::Logger>(log::Level::Debug, [](std::string_view line) { scan().record(line); }));
    }

    void TearDown() override {
        if (previous_) log::replace(previous_);
        if (auto leaks = scan().outsideLeaks(); !leaks.empty()) ADD_FAILURE() << "Outside tests, " << leakReport(leaks);
    }

private:
    std::shared_ptr<const log::Logger> previous_;
};

// Runs before the result printer, so that a test whose records leaked a secret is reported
// as failed.
class LogScanListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { scan().startTest(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (auto leaks = scan().testLeaks(); !leaks.empty()) ADD_FAILURE() << leakReport(leaks);
        if (!info.result()->Failed()) return;
        auto records = scan().recent();
        std::string out = "--- last " + std::to_string(records.size()) + " log records of the failed test\n";
        for (const auto& r : records) out += LogScan::secrets().masked(r) + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new LogScanEnvironment);
    // Test ends reach the listeners in reverse order: this one comes before the printer.
    ::testing::UnitTest::GetInstance()->listeners().Append(new LogScanListener);
    return true;
}();

}  // namespace
}  // namespace rivo::testing
