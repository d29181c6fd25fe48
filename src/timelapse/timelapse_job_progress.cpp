/*
 * Tracks progress for one job at a time, in a process-wide slot guarded by a mutex. A scope claims
 * the slot for its job at 0. report only raises the percent while that scope still owns the slot,
 * and the destructor frees the slot only if it is still the owner. timelapseJobProgress reads the
 * slot.
 */
#include "timelapse/timelapse_job_progress.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace rivo::timelapse {

namespace {

struct Current {
    std::mutex mu;
    std::string jobId;
    int percent = 0;
};

Current& current() {
    static Current c;
    return c;
}

}  // namespace

TimelapseJobProgressScope::TimelapseJobProgressScope(std::string jobId) : jobId_(std::move(jobId)) {
    auto& c = current();
    std::lock_guard lock(c.mu);
    // A newer scope takes over the slot, and reports from the older one are then ignored.
    c.jobId = jobId_;
    c.percent = 0;
}

TimelapseJobProgressScope::~TimelapseJobProgressScope() {
    auto& c = current();
    std::lock_guard lock(c.mu);
    if (c.jobId == jobId_) c.jobId.clear();
}

void TimelapseJobProgressScope::report(double fraction) {
    if (!std::isfinite(fraction)) return;
    // Truncated then clamped: 0.505 gives 50, 1.0 gives 99, and −0.2 gives 0.
    const int percent = std::clamp(static_cast<int>(fraction * 100), 0, 99);
    auto& c = current();
    std::lock_guard lock(c.mu);
    if (c.jobId == jobId_) c.percent = std::max(c.percent, percent);
}

std::optional<int> timelapseJobProgress(std::string_view jobId) {
    auto& c = current();
    std::lock_guard lock(c.mu);
    // An empty id never matches, so a freed slot is not reported as a job.
    if (jobId.empty() || c.jobId != jobId) return std::nullopt;
    return c.percent;
}

}  // namespace rivo::timelapse
