/*
 * Runs jobs at the occurrences of their cron schedules, driven by one background thread. addJob
 * parses the expression and sets the entry's Next at once. start recomputes every Next from the
 * current time and launches run, which holds mutex_ except while waiting for the earliest Next or
 * a notification on wake_. Each change to items_ notifies wake_, so the loop recomputes its
 * deadline. Due jobs are handed to tasks_, and stop clears running_ and then joins the loop.
 */
#include "automation/cron_scheduler.h"

#include <algorithm>
#include <exception>

#include "common/json_error.h"
#include "common/log.h"

namespace rivo::automation {

CronScheduler::CronScheduler(TaskGroup& tasks, Options options) : tasks_(tasks), options_(std::move(options)) {}

CronScheduler::~CronScheduler() { stop(); }

CronTime CronScheduler::nowSeconds() const { return date::floor<std::chrono::seconds>(options_.clock->wallNow()); }

Result<int> CronScheduler::addJob(std::string_view expression, Job job) {
    // With no zone set in the options, the host zone is looked up here, on the first add.
    auto schedule = parseCron(expression, options_.local ? options_.local : hostTimeZone());
    if (!schedule) return schedule.error();
    return addJob(*schedule, std::move(job));
}

int CronScheduler::addJob(const CronSchedule& schedule, Job job) {
    // The next occurrence is computed before the mutex is taken.
    const CronTime next = schedule.next(nowSeconds());
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    items_.push_back(Item{Entry{id, next, kCronZeroTime}, schedule, std::move(job)});
    wake_.notify_all();
    return id;
}

void CronScheduler::remove(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(items_, [id](const Item& item) { return item.entry.ID == id; });
    wake_.notify_all();
}

void CronScheduler::removeAll() {
    std::lock_guard lock(mutex_);
    items_.clear();
    wake_.notify_all();
}

std::vector<CronScheduler::Entry> CronScheduler::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& item : items_) out.push_back(item.entry);
    return out;
}

std::optional<CronScheduler::Entry> CronScheduler::entry(int id) const {
    std::lock_guard lock(mutex_);
    for (const auto& item : items_)
        if (item.entry.ID == id) return item.entry;
    return std::nullopt;
}

void CronScheduler::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    const CronTime now = nowSeconds();
    // Occurrences missed between adding an entry and start are not caught up; each entry counts
    // from start's moment.
    for (auto& item : items_) item.entry.Next = item.schedule.next(now);
    loop_ = std::thread([this] { run(); });
}

void CronScheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        wake_.notify_all();
    }
    // Joining from the loop thread itself is skipped, because a thread cannot join itself.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

bool CronScheduler::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// The wait can end early, through a notification or spuriously; the scan below runs only items
// whose Next is at or before now, so an early wake just loops again. Next is recomputed from now
// rather than from the old Next, so late wake-ups collapse missed runs into one. Example: an
// every-minute entry due at 09:00 and seen at 09:03 runs once, with Next set to 09:04.
void CronScheduler::run() {
    std::unique_lock lock(mutex_);
    while (running_) {
        std::optional<CronTime> earliest;
        for (const auto& item : items_) {
            const CronTime next = item.entry.Next;
            if (next != kCronZeroTime && (!earliest || next < *earliest)) earliest = next;
        }
        std::optional<TimePoint> deadline;
        if (earliest) deadline = TimePoint{*earliest};
        options_.wait(wake_, lock, deadline);
        if (!running_) break;

        const CronTime now = nowSeconds();
        for (auto& item : items_) {
            if (item.entry.Next == kCronZeroTime || item.entry.Next > now) continue;
            item.entry.Prev = item.entry.Next;
            item.entry.Next = item.schedule.next(now);
            // The job is copied into the task, so removing the entry does not affect a run in
            // progress. Exceptions a job throws are logged with its entry id, not passed on.
            tasks_.start([job = item.job, id = item.entry.ID] {
                try {
                    job();
                } catch (const std::exception& e) {
                    log::error("Scheduled job failed", {{"entryID", id}, {"err", exceptionText(e)}});
                }
            });
        }
    }
}

}  // namespace rivo::automation
