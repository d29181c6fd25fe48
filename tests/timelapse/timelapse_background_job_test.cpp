/*
 * Tests the persistence and scheduling of timelapse background jobs. Archive and export jobs are
 * written as database rows, read back, listed and deleted. They are then claimed one at a time,
 * oldest first across both kinds, and a restart fails any that were running and removes their
 * files. The TimelapseJobs fixture gives each test a fresh database and a manual clock fixed at
 * 2024-03-10 08:15:00, so every timestamp the repositories write can be compared exactly.
 * TimelapseWorker drives the real background worker with runners that record job ids and can be
 * held mid-job through a mutex and condition variable, so tests can watch job order, wake-ups and
 * shutdown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "storage/storage_fixture.h"
#include "support/temp_dir.h"
#include "timelapse/fake_timelapse_nx.h"
#include "timelapse/timelapse_archive_repo.h"
#include "timelapse/timelapse_background_job.h"
#include "timelapse/timelapse_background_worker.h"
#include "timelapse/timelapse_export_repo.h"

namespace rivo::timelapse {
namespace {

namespace fs = std::filesystem;
using testing::columnOf;
using testing::scalarOf;

// Builds a day-scoped archive job with fixed options and bucket; only the id, creation time,
// status and timelapse vary, so tests can order jobs by CreatedAt alone.
timelapseArchiveJob archiveJob(std::string id, std::string createdAt, std::string status = "pending",
                               std::string timelapseId = "Yard") {
    timelapseArchiveJob job;
    job.JobId = std::move(id);
    job.TimelapseId = std::move(timelapseId);
    job.Scope = "day";
    job.ScopeParams.Day = "2024-03-09";
    job.Options.Resolution = "both";
    job.Options.RemoveSources = false;
    job.Options.TargetDurationSeconds = 30;
    job.BucketLabel = "2024-03-09";
    job.Status = std::move(status);
    job.CreatedAt = std::move(createdAt);
    return job;
}

// Builds a camera-scoped export job for the folder Gate; as with archiveJob, the caller picks the
// id, creation time, status and timelapse.
timelapseExportJob exportJob(std::string id, std::string createdAt, std::string status = "pending",
                             std::string timelapseId = "Yard") {
    timelapseExportJob job;
    job.JobId = std::move(id);
    job.TimelapseId = std::move(timelapseId);
    job.Scope = "camera";
    job.ScopeParams.FolderName = "Gate";
    job.Options.Resolution = "hi";
    job.Options.TargetDurationSeconds = 10;
    job.BucketLabel = "Gate";
    job.Status = std::move(status);
    job.CreatedAt = std::move(createdAt);
    return job;
}

class TimelapseJobs : public testing::FreshDatabase {
protected:
    // ASSERT_TRUE inside a void helper returns only from the helper, so a failed insert marks the
    // test failed but the calling test body keeps running.
    void addArchive(const timelapseArchiveJob& job) {
        Status st = createTimelapseArchiveJob(*db, job);
        ASSERT_TRUE(st) << st.error().message();
    }
    void addExport(const timelapseExportJob& job) {
        Status st = createTimelapseExportJob(*db, job);
        ASSERT_TRUE(st) << st.error().message();
    }
    // Runs any single-value query, not only status columns; the tests also read JSON columns and
    // concatenated fields through it.
    std::string statusOf(storage::Sql sql) { return scalarOf(*db, sql); }

    // Every StartedAt and CompletedAt written through this clock is its current value, 08:15:00,
    // until a test calls advance().
    ManualClock clock{testing::localTime(2024, 3, 10, 8, 15, 0)};
};

TEST_F(TimelapseJobs, ArchiveRowsRoundTripAndListNewestFirst) {
    timelapseArchiveJob first = archiveJob("20240310_081500_0000000a", "2024-03-10 08:15:00");
    // The folder name holds quotes, so the stored scopeParams JSON must escape them, as the
    // expected string below shows.
    first.ScopeParams.Selected = {{"Gate \"1\"", "2024_03_09_07_05_00"}};
    addArchive(first);
    addArchive(archiveJob("20240310_091500_0000000b", "2024-03-10 09:15:00"));
    // This row belongs to "Other", so listing "Yard" below returns two rows, not three.
    addArchive(archiveJob("20240310_101500_0000000c", "2024-03-10 10:15:00", "pending", "Other"));

    // The stored options include flatten:false even though the helper never sets it, and the
    // duration 30 is written as 30.0.
    EXPECT_EQ(statusOf("SELECT options FROM timelapseArchiveJob WHERE jobId = '20240310_081500_0000000a';"),
              R"({"flatten":false,"removeSources":false,"resolution":"both","targetDurationSeconds":30.0})");
    EXPECT_EQ(statusOf("SELECT scopeParams FROM timelapseArchiveJob WHERE jobId = '20240310_081500_0000000a';"),
              R"({"day":"2024-03-09","selected":[{"folderName":"Gate \"1\"","runTimestamp":"2024_03_09_07_05_00"}]})");

    auto got = getTimelapseArchiveJob(*db, "20240310_081500_0000000a");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Status, "pending");
    ASSERT_EQ(got->ScopeParams.Selected.size(), 1u);
    EXPECT_EQ(got->ScopeParams.Selected[0].FolderName, "Gate \"1\"");
    ASSERT_TRUE(got->Options.RemoveSources.has_value());
    EXPECT_FALSE(*got->Options.RemoveSources);
    // Fields never written read back as an empty string or zero rather than failing the read.
    EXPECT_EQ(got->StartedAt, "");
    EXPECT_EQ(got->ScopedBytes, 0);

    // Newest first by CreatedAt: the 09:15 row precedes the 08:15 row.
    auto list = listTimelapseArchiveJobs(*db, "Yard");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].JobId, "20240310_091500_0000000b");
    EXPECT_EQ((*list)[1].JobId, "20240310_081500_0000000a");

    auto missing = getTimelapseArchiveJob(*db, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "archive job \"nope\" not found");
    // The first delete succeeds; a second delete of the same id reports not found rather than
    // succeeding with nothing removed.
    EXPECT_TRUE(deleteTimelapseArchiveJob(*db, "20240310_091500_0000000b"));
    Status again = deleteTimelapseArchiveJob(*db, "20240310_091500_0000000b");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "archive job \"20240310_091500_0000000b\" not found");
}

TEST_F(TimelapseJobs, ArchiveJsonLeavesOutEmptyMembersAndThePartialPath) {
    timelapseArchiveJob job = archiveJob("j1", "2024-03-10 08:15:00");
    // With the options cleared, the JSON keeps only flatten:false, and the PartialPath set next
    // never appears in it.
    job.Options = {};
    job.PartialPath = "/srv/x/.partial/j1.zip";
    const nlohmann::json j = toJson(job);
    EXPECT_EQ(
        j.dump(),
        R"({"bucketLabel":"2024-03-09","createdAt":"2024-03-10 08:15:00","jobId":"j1","options":{"flatten":false},)"
        R"("scope":"day","scopeParams":{"day":"2024-03-09"},"status":"pending","timelapseId":"Yard"})");
}

TEST_F(TimelapseJobs, ExportRowsKeepOutputsAndStaging) {
    addExport(exportJob("e1", "2024-03-10 08:15:00"));
    // A new export row stores an empty JSON array for its camera outputs.
    EXPECT_EQ(statusOf("SELECT cameraOutputs FROM timelapseExportJob WHERE jobId = 'e1';"), "[]");
    std::vector<timelapseExportCameraOutput> planned = {{"Gate", "/srv/t/exports/a.mp4", "/srv/t/p/Gate_export.mp4"},
                                                        {"Yard", "/srv/t/exports/b.mp4", "/srv/t/p/Yard_export.mp4"}};
    // Staging records the work directory, an estimate of 1234 bytes and the planned outputs, each
    // with its final path and its partial path.
    ASSERT_TRUE(updateTimelapseExportJobStaging(*db, "e1", "/srv/t/p", 1234, planned));
    auto got = getTimelapseExportJob(*db, "e1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->PartialDir, "/srv/t/p");
    EXPECT_EQ(got->EstimatedBytes, 1234);
    ASSERT_EQ(got->CameraOutputs.size(), 2u);
    EXPECT_EQ(got->CameraOutputs[1].PartialPath, "/srv/t/p/Yard_export.mp4");

    // Completion replaces the outputs with the final list, clears PartialDir, overwrites
    // EstimatedBytes with 99 and stamps CompletedAt from the clock; the empty partial path is left
    // out of the JSON below.
    ASSERT_TRUE(completeTimelapseExportJob(*db, "e1", {{"Gate", "/srv/t/exports/a.mp4", ""}}, 99, clock));
    got = getTimelapseExportJob(*db, "e1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, "completed");
    EXPECT_EQ(got->PartialDir, "");
    EXPECT_EQ(got->EstimatedBytes, 99);
    EXPECT_EQ(got->CompletedAt, "2024-03-10 08:15:00");
    EXPECT_EQ(toJson(got->CameraOutputs).dump(), R"([{"folderName":"Gate","outputPath":"/srv/t/exports/a.mp4"}])");

    // Staging an unknown id fails with a not-found error kind.
    Status gone = updateTimelapseExportJobStaging(*db, "missing", "/x", 1, {});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().isNotFound());
}

TEST_F(TimelapseJobs, JobIdIsCreationTimeAndRandomHex) {
    auto a = newTimelapseJobId(testing::localTime(2024, 3, 9, 7, 5, 0), "archive");
    auto b = newTimelapseJobId(testing::localTime(2024, 3, 9, 7, 5, 0), "archive");
    ASSERT_TRUE(a && b);
    // The id is the creation time as yyyymmdd_hhmmss plus eight lowercase hex digits; two ids made
    // in the same second still differ through that suffix.
    EXPECT_TRUE(std::regex_match(*a, std::regex("20240309_070500_[0-9a-f]{8}"))) << *a;
    EXPECT_NE(*a, *b);
}

TEST_F(TimelapseJobs, ClaimTakesTheOldestPendingJobOfEitherKind) {
    // Inserted out of order: the export goes in first but is five seconds younger. The completed
    // and failed rows are older than both, yet a claim never takes them.
    addExport(exportJob("export-10-00-05", "2024-03-10 10:00:05"));
    addArchive(archiveJob("archive-10-00-00", "2024-03-10 10:00:00"));
    addArchive(archiveJob("archive-done", "2024-03-10 09:00:00", "completed"));
    addExport(exportJob("export-failed", "2024-03-10 08:00:00", "failed"));

    // Claiming moves the row to running and sets StartedAt to the clock time, 08:15:00, not to its
    // creation time.
    auto first = claimNextPendingTimelapseBackgroundJob(*db, clock);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->Kind, "archive");
    EXPECT_EQ((*first)->ArchiveJob.JobId, "archive-10-00-00");
    EXPECT_EQ((*first)->ArchiveJob.Status, "running");
    EXPECT_EQ((*first)->ArchiveJob.StartedAt, "2024-03-10 08:15:00");
    EXPECT_EQ((*first)->ArchiveJob.ScopeParams.Day, "2024-03-09");

    // One job at a time across both kinds.
    auto blocked = claimNextPendingTimelapseBackgroundJob(*db, clock);
    ASSERT_TRUE(blocked) << blocked.error().message();
    EXPECT_FALSE(blocked->has_value());
    // The export stays pending while the archive runs, so one running job of either kind blocks
    // claims of both kinds.
    EXPECT_EQ(statusOf("SELECT status FROM timelapseExportJob WHERE jobId = 'export-10-00-05';"), "pending");

    // Once the archive completes, the export is the only pending row and is claimed next, with its
    // options read back intact.
    ASSERT_TRUE(completeTimelapseArchiveJob(*db, "archive-10-00-00", "/z.zip", 5, clock));
    auto second = claimNextPendingTimelapseBackgroundJob(*db, clock);
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->Kind, "export");
    EXPECT_EQ((*second)->ExportJob.JobId, "export-10-00-05");
    EXPECT_EQ((*second)->ExportJob.Options.TargetDurationSeconds, 10);

    ASSERT_TRUE(failTimelapseExportJob(*db, "export-10-00-05", "boom", clock));
    // With nothing pending, a claim still succeeds but holds no job, which is how an empty queue
    // is told apart from a database error.
    auto none = claimNextPendingTimelapseBackgroundJob(*db, clock);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST_F(TimelapseJobs, RecoveryFailsRunningJobsAndRemovesTheirFiles) {
    const fs::path root = dir / "storage/timelapse/Yard";
    const fs::path partialZip = root / "archives/.partial/a1.zip";
    const fs::path movedZip = root / "archives/Yard_day_2024-03-09_20240310_081500.zip";
    const fs::path keptZip = root / "archives/kept.zip";
    const fs::path workDir = root / "exports/.partial/e1";
    const fs::path finishedVideo = root / "exports/Yard_camera_Gate_Gate_20240310_081500.mp4";
    const fs::path picture = root / "Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg";
    // Each file holds one byte; the set spans partial and final outputs of two running jobs, a
    // completed job's zip and a captured picture.
    for (const fs::path& p : {partialZip, movedZip, keptZip, workDir / "Gate_frames.txt", workDir / "Gate_export.mp4",
                              finishedVideo, picture})
        testing::writeFile(p, "x");

    addArchive(archiveJob("a1", "2024-03-10 08:15:00", "running"));
    // Both the partial and the final zip path are recorded on a1, so recovery must remove both,
    // including the one outside .partial.
    ASSERT_TRUE(updateTimelapseArchiveJobPaths(*db, "a1", partialZip.string(), movedZip.string(), 10));
    addArchive(archiveJob("a2", "2024-03-10 08:16:00", "pending"));
    addArchive(archiveJob("a3", "2024-03-10 08:17:00", "completed"));
    // a3 is completed, so its zip must survive recovery.
    ASSERT_TRUE(updateTimelapseArchiveJobPaths(*db, "a3", "", keptZip.string(), 1));
    addExport(exportJob("e1", "2024-03-10 08:18:00", "running"));
    ASSERT_TRUE(updateTimelapseExportJobStaging(
        *db, "e1", workDir.string(), 5, {{"Gate", finishedVideo.string(), (workDir / "Gate_export.mp4").string()}}));

    // The clock moves from 08:15 to 08:20, which is the CompletedAt that recovery writes on the
    // failed jobs.
    clock.advance(std::chrono::minutes(5));
    Status recovered = recoverInterruptedTimelapseBackgroundJobs(*db, clock);
    ASSERT_TRUE(recovered) << recovered.error().message();

    auto a1 = getTimelapseArchiveJob(*db, "a1");
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->Status, "failed");
    EXPECT_EQ(a1->ErrorMessage, "interrupted by service restart");
    EXPECT_EQ(a1->CompletedAt, "2024-03-10 08:20:00");
    EXPECT_EQ(a1->PartialPath, "");
    auto e1 = getTimelapseExportJob(*db, "e1");
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->Status, "failed");
    EXPECT_EQ(e1->ErrorMessage, "interrupted by service restart");
    EXPECT_EQ(e1->PartialDir, "");
    // Pending and completed rows are left as they were; only running rows are failed.
    EXPECT_EQ(statusOf("SELECT status FROM timelapseArchiveJob WHERE jobId = 'a2';"), "pending");
    EXPECT_EQ(statusOf("SELECT status FROM timelapseArchiveJob WHERE jobId = 'a3';"), "completed");

    EXPECT_FALSE(fs::exists(partialZip));
    EXPECT_FALSE(fs::exists(movedZip));
    EXPECT_FALSE(fs::exists(workDir));
    EXPECT_FALSE(fs::exists(finishedVideo));
    // Only files named by interrupted rows are removed: a3's zip and the snapshot picture stay.
    EXPECT_TRUE(fs::exists(keptZip));
    EXPECT_TRUE(fs::exists(picture));
}

TEST_F(TimelapseJobs, RecoveryStopsAtUndecodableOutputs) {
    addExport(exportJob("e1", "2024-03-10 08:18:00", "running"));
    // Unreadable cameraOutputs JSON makes recovery return an error and leave the row running, so
    // its status does not change when the outputs to remove cannot be read.
    testing::execOrFail(*db, "UPDATE timelapseExportJob SET cameraOutputs = '{broken' WHERE jobId = 'e1';");
    Status recovered = recoverInterruptedTimelapseExportJobs(*db, clock);
    EXPECT_FALSE(recovered);
    EXPECT_EQ(statusOf("SELECT status FROM timelapseExportJob WHERE jobId = 'e1';"), "running");
}

TEST_F(TimelapseJobs, FailWithCleanupRemovesThePartialZipNamedInTheRow) {
    const fs::path partialZip = dir / "t/archives/.partial/a1.zip";
    testing::writeFile(partialZip, "zip");
    addArchive(archiveJob("a1", "2024-03-10 08:15:00", "running"));
    ASSERT_TRUE(updateTimelapseArchiveJobPaths(*db, "a1", partialZip.string(), "", 3));
    // The path argument is empty; the zip removed is the one stored in the row, and the row keeps
    // the error text with partialPath cleared.
    failTimelapseArchiveJobWithCleanup(*db, "a1", "", "disk full", clock);
    EXPECT_FALSE(fs::exists(partialZip));
    EXPECT_EQ(statusOf("SELECT status || '|' || errorMessage || '|' || partialPath FROM timelapseArchiveJob;"),
              "failed|disk full|");
}

// The worker over the real database file, with runners that record what they ran and can be
// held in the middle of a job.
class TimelapseWorker : public TimelapseJobs {
protected:
    // db hands back the fixture's database on every call; both runners go through run(), differing
    // only in which completion call it makes.
    void SetUp() override {
        TimelapseJobs::SetUp();
        worker = std::make_unique<TimelapseBackgroundWorker>(TimelapseBackgroundWorkerDeps{
            .db = [this] { return db; },
            .runArchive = [this](storage::Database& d, const timelapseArchiveJob& job) { run(d, job.JobId, true); },
            .runExport = [this](storage::Database& d, const timelapseExportJob& job) { run(d, job.JobId, false); },
            .clock = &clock});
    }
    // release() must come first, because a runner still held would block tasks.wait() forever;
    // then shutdown is signalled, the worker stopped and every task awaited.
    void TearDown() override {
        release();
        shutdown.cancel();
        worker->stop();
        tasks.wait();
    }

    // Records the start, then blocks under the mutex while hold is true. It then completes the job
    // on the worker's thread with the database it was given and records the finish. Each change
    // notifies, so waitFor can wake.
    void run(storage::Database& d, const std::string& jobId, bool archive) {
        std::unique_lock lock(mutex);
        started.push_back(jobId);
        changed.notify_all();
        changed.wait(lock, [this] { return !hold; });
        Status done = archive ? completeTimelapseArchiveJob(d, jobId, "/out.zip", 1, clock)
                              : completeTimelapseExportJob(d, jobId, {}, 1, clock);
        EXPECT_TRUE(done) << done.error().message();
        finished.push_back(jobId);
        changed.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    // Waits (bounded) until `count` jobs have started or finished.
    bool waitFor(const std::vector<std::string>& list, std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return list.size() >= count; });
    }
    // Polls the worker's claim counter with yields, since claims are counted inside the worker and
    // no condition variable is signalled for them; gives up after ten seconds.
    bool waitForClaims(std::int64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (worker->claimAttempts() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::mutex mutex;
    std::condition_variable changed;
    // While true, every runner blocks after recording its start; started and finished are only
    // touched under mutex.
    bool hold = false;
    std::vector<std::string> started, finished;
    ShutdownSignal shutdown;
    TaskGroup tasks;
    std::unique_ptr<TimelapseBackgroundWorker> worker;
};

TEST_F(TimelapseWorker, RunsJobsOneAtATimeOldestFirst) {
    // Set before start, so the first job stays running while the others are queued.
    hold = true;
    addArchive(archiveJob("first", "2024-03-10 08:00:00"));
    worker->start(tasks, shutdown);
    ASSERT_TRUE(waitFor(started, 1));

    // Two jobs queued while the first runs: neither starts until it ends, then the older one.
    addExport(exportJob("later", "2024-03-10 08:00:09"));
    addArchive(archiveJob("earlier", "2024-03-10 08:00:05"));
    // Two wake-ups while busy must not start a second job beside the first.
    worker->signal();
    worker->signal();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(started, std::vector<std::string>{"first"});
    }
    release();
    // Three finishes: first, then earlier (08:00:05) before later (08:00:09), even though later
    // was inserted first.
    ASSERT_TRUE(waitFor(finished, 3));
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, (std::vector<std::string>{"first", "earlier", "later"}));
    // Both archive rows, first and earlier, end completed.
    EXPECT_EQ(statusOf("SELECT group_concat(status) FROM timelapseArchiveJob;"), "completed,completed");
}

TEST_F(TimelapseWorker, WakeUpsWhileBusyCollapseIntoOneCheckAndIdleDoesNoDatabaseWork) {
    hold = true;
    addArchive(archiveJob("only", "2024-03-10 08:00:00"));
    worker->start(tasks, shutdown);
    ASSERT_TRUE(waitFor(started, 1));
    // The single claim at start found the job.
    EXPECT_EQ(worker->claimAttempts(), 1);
    for (int i = 0; i < 20; ++i) worker->signal();
    release();
    ASSERT_TRUE(waitFor(finished, 1));
    // After the job ends the count reaches two and stays there: the twenty signals and the end of
    // the job together caused one further claim, which found nothing.
    ASSERT_TRUE(waitForClaims(2));
    // Asleep now: nothing happens until the next wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(worker->claimAttempts(), 2);

    addExport(exportJob("next", "2024-03-10 08:01:00"));
    worker->signal();
    ASSERT_TRUE(waitFor(finished, 2));
    // One claim ran the new job and one more found the queue empty, four in all.
    ASSERT_TRUE(waitForClaims(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(worker->claimAttempts(), 4);
}

TEST_F(TimelapseWorker, StartRecoversInterruptedJobsThenRunsPendingOnes) {
    // Left running as if the service had stopped mid-job; start fails it before claiming, so only
    // the pending export is run.
    addArchive(archiveJob("cut-off", "2024-03-10 07:00:00", "running"));
    addExport(exportJob("waiting", "2024-03-10 07:30:00"));
    worker->start(tasks, shutdown);
    ASSERT_TRUE(waitFor(finished, 1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, std::vector<std::string>{"waiting"});
    EXPECT_EQ(statusOf("SELECT status || '|' || errorMessage FROM timelapseArchiveJob WHERE jobId = 'cut-off';"),
              "failed|interrupted by service restart");
}

TEST_F(TimelapseWorker, ShutdownWaitsForTheRunningJob) {
    hold = true;
    addArchive(archiveJob("long", "2024-03-10 08:00:00"));
    worker->start(tasks, shutdown);
    ASSERT_TRUE(waitFor(started, 1));
    shutdown.cancel();
    worker->stop();
    // stop() returns while the held job is still inside its task; the task group keeps it until
    // release lets it finish.
    EXPECT_EQ(tasks.running(), 1);
    release();
    tasks.wait();
    EXPECT_EQ(statusOf("SELECT status FROM timelapseArchiveJob;"), "completed");
}

}  // namespace
}  // namespace rivo::timelapse
