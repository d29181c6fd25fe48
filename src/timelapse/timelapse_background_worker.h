#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "common/tasks.h"
#include "storage/database.h"
#include "timelapse/timelapse_job_records.h"

// The one worker that runs archive and export jobs, one at a time, on the program's task
// runtime. It sleeps until something wakes it: an enqueue, the end of a job, the start.
namespace rivo::timelapse {

struct TimelapseBackgroundWorkerDeps {
    // The database in use; null when none is open (the worker then claims nothing).
    std::function<std::shared_ptr<storage::Database>()> db;
    // Run a claimed job of each kind to its end; they report only through the job row.
    std::function<void(storage::Database&, const timelapseArchiveJob&)> runArchive;
    std::function<void(storage::Database&, const timelapseExportJob&)> runExport;
    const Clock* clock = &Clock::system();
};

class TimelapseBackgroundWorker {
public:
    explicit TimelapseBackgroundWorker(TimelapseBackgroundWorkerDeps deps);
    TimelapseBackgroundWorker(const TimelapseBackgroundWorker&) = delete;
    TimelapseBackgroundWorker& operator=(const TimelapseBackgroundWorker&) = delete;

    // Marks the jobs a stopped process left running as failed ("Failed to recover interrupted
    // timelapse background jobs" is logged when that fails, and the worker starts anyway), starts
    // the loop on `tasks` until `shutdown` is cancelled, and wakes it once so that pending jobs
    // left from before are taken. A job is never cut off: the loop ends after the running job.
    void start(TaskGroup& tasks, const ShutdownSignal& shutdown);
    // One wake-up without waiting; wake-ups given while one is pending collapse into it.
    void signal();
    // Wakes the loop so that it sees a cancelled shutdown signal at once.
    void stop();

    // Runs one claimed job by its kind; another kind does nothing.
    void runTimelapseBackgroundJob(storage::Database& db, const timelapseBackgroundJobClaim& claim);

    // Claims tried so far: the database work the worker has done.
    std::int64_t claimAttempts() const;

private:
    void loop(const ShutdownSignal& shutdown);
    // True when a wake-up came, false when the loop is to end.
    bool waitForTimelapseBackgroundWorkerSignal(const ShutdownSignal& shutdown);

    TimelapseBackgroundWorkerDeps deps_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool token_ = false;
    bool stopping_ = false;
    std::int64_t claimAttempts_ = 0;
};

}  // namespace rivo::timelapse
