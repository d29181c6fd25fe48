/*
 * Installs a capturing logger for as long as the object lives. Each line is stored under the mutex
 * and then handed to the sink of the logger that was current at construction. The destructor puts
 * that logger back.
 */
#include "support/log_capture.h"

namespace rivo::testing {

LogCapture::LogCapture(log::Level level) : previous_(log::current()) {
    // Records also go on to the logger it replaces, so the program-wide scan sees them too.
    log::replace(std::make_shared<const log::Logger>(level, [this, next = previous_->sink()](std::string_view line) {
        {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }
        // The lock is already released here, so the mutex is not held while the next sink runs.
        if (next) next(line);
    }));
}

LogCapture::~LogCapture() { log::replace(previous_); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

std::string LogCapture::all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    // Every line, the last included, ends with a newline; with no lines the result is empty.
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

}  // namespace rivo::testing
