#pragma once

#include <optional>
#include <string>
#include <string_view>

// How far the running archive or export job has come, in percent, for the gallery's progress
// bar. It lives in memory only: one job runs at a time, and a job cut off by a stop of the
// process is failed at the next start anyway.
namespace rivo::timelapse {

// Marks `jobId` as the job whose progress is reported, at 0 %, and forgets it again when the
// scope ends (the job's row then tells its outcome).
class TimelapseJobProgressScope {
public:
    explicit TimelapseJobProgressScope(std::string jobId);
    ~TimelapseJobProgressScope();
    TimelapseJobProgressScope(const TimelapseJobProgressScope&) = delete;
    TimelapseJobProgressScope& operator=(const TimelapseJobProgressScope&) = delete;

    // `fraction` of the work done (0 to 1). Shown as a whole percent, below 100 until the job
    // has ended, and never going back.
    void report(double fraction);

private:
    std::string jobId_;
};

// The percent of `jobId` while it runs; nothing for any other job.
[[nodiscard]] std::optional<int> timelapseJobProgress(std::string_view jobId);

}  // namespace rivo::timelapse
