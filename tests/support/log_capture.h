#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace rivo::testing {

// Captures every log record written while it lives (at Debug level unless told otherwise),
// passes each on to the logger it replaced, and restores that logger afterwards.
class LogCapture {
public:
    explicit LogCapture(log::Level level = log::Level::Debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // True when a record's text contains `text`.
    bool contains(const std::string& text) const;
    std::string all() const;

private:
    std::shared_ptr<const log::Logger> previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace rivo::testing
