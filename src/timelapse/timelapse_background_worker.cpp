/*
 * Runs one background loop that sleeps on a condition variable until a token is set, then claims
 * and runs at most one job per wake-up. `signal` sets the token and `stop` sets the stopping flag,
 * both under the mutex the loop waits on, so a wake-up given before the loop sleeps is not lost.
 * After each job the loop gives itself a token, so the tables are checked again without an outside
 * signal. The claim counter is read under the same mutex.
 */
#include "timelapse/timelapse_background_worker.h"

#include <chrono>

#include "common/log.h"
#include "timelapse/timelapse_background_job.h"

namespace rivo::timelapse {
namespace {

// How often a sleeping worker looks at the shutdown signal on its own; `stop` wakes it sooner.
// It does no database work then.
constexpr std::chrono::seconds kShutdownCheck{1};

}  // namespace

TimelapseBackgroundWorker::TimelapseBackgroundWorker(TimelapseBackgroundWorkerDeps deps) : deps_(std::move(deps)) {}

void TimelapseBackgroundWorker::start(TaskGroup& tasks, const ShutdownSignal& shutdown) {
    // Recovery runs before the loop starts, so a job left running by a stopped process is failed
    // first. A row left running would make every claim return nothing.
    if (auto db = deps_.db()) {
        if (Status recovered = recoverInterruptedTimelapseBackgroundJobs(*db, *deps_.clock); !recovered)
            log::error("Failed to recover interrupted timelapse background jobs", {{"err", recovered.error()}});
    }
    tasks.start([this, &shutdown] { loop(shutdown); });
    // This first token lets the loop's initial wait return at once and take pending jobs.
    signal();
}

void TimelapseBackgroundWorker::signal() {
    {
        std::lock_guard lock(mutex_);
        // The token is a flag, not a count: several signals before a wait collapse into one
        // wake-up.
        token_ = true;
    }
    wake_.notify_one();
}

void TimelapseBackgroundWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
}

std::int64_t TimelapseBackgroundWorker::claimAttempts() const {
    std::lock_guard lock(mutex_);
    return claimAttempts_;
}

void TimelapseBackgroundWorker::runTimelapseBackgroundJob(storage::Database& db,
                                                          const timelapseBackgroundJobClaim& claim) {
    if (claim.Kind == kJobKindExport) {
        if (deps_.runExport) deps_.runExport(db, claim.ExportJob);
    } else if (claim.Kind == kJobKindArchive) {
        if (deps_.runArchive) deps_.runArchive(db, claim.ArchiveJob);
    }
}

bool TimelapseBackgroundWorker::waitForTimelapseBackgroundWorkerSignal(const ShutdownSignal& shutdown) {
    std::unique_lock lock(mutex_);
    while (!token_) {
        // Stop and shutdown are checked only while no token is pending. The timed wait makes a
        // cancelled shutdown visible within about a second even without a notify.
        if (stopping_ || shutdown.cancelled()) return false;
        wake_.wait_for(lock, kShutdownCheck);
    }
    token_ = false;
    // A token taken together with a stop or a cancelled shutdown still ends the loop.
    return !stopping_ && !shutdown.cancelled();
}

void TimelapseBackgroundWorker::loop(const ShutdownSignal& shutdown) {
    // The first wake-up comes from `start`.
    if (!waitForTimelapseBackgroundWorkerSignal(shutdown)) return;
    while (!shutdown.cancelled()) {
        std::shared_ptr<storage::Database> db = deps_.db();
        // With no database the loop sleeps until the next signal instead of spinning.
        if (!db) {
            if (!waitForTimelapseBackgroundWorkerSignal(shutdown)) return;
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // Counted before the claim, so failed claims count too.
            ++claimAttempts_;
        }
        auto claim = claimNextPendingTimelapseBackgroundJob(*db, *deps_.clock);
        if (!claim) {
            log::error("Timelapse background worker claim failed", {{"err", claim.error()}});
            if (!waitForTimelapseBackgroundWorkerSignal(shutdown)) return;
            continue;
        }
        // Nothing pending, or a job already running: sleep until woken.
        if (!*claim) {
            if (!waitForTimelapseBackgroundWorkerSignal(shutdown)) return;
            continue;
        }
        runTimelapseBackgroundJob(*db, **claim);
        signal();
        // Loop to take the token just given: the tables are checked once more after each job.
        if (!waitForTimelapseBackgroundWorkerSignal(shutdown)) return;
    }
}

}  // namespace rivo::timelapse
