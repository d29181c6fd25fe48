/*
 * Shared fixture for the schedule tests: a fresh database with one mirrored rule, two rule groups
 * containing it, two timers, and a ScheduleService wired to both target kinds. Nx generic-event
 * calls and timer starts become strings in one mutex-guarded list, which tests wait on with
 * waitForCalls and drain with takeCalls. The stepped clock drives the scheduler, and tests set its
 * step budget and the task group it settles on. TearDown stops the scheduler before waiting for
 * queued tasks.
 */
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "automation/profile_orchestrator.h"
#include "automation/profile_store.h"
#include "automation/schedule.h"
#include "automation/schedule_store.h"
#include "automation/timer_orchestrator.h"
#include "automation/timer_repo.h"
#include "cron_clock.h"
#include "nx/rule_mirror.h"
#include "storage/storage_fixture.h"
#include "support/fake_settings.h"
#include "support/nx_client_stub.h"

namespace rivo::testing {

// An Nx client whose rule batches answer `answer` and are counted, and whose generic-event
// calls go to `record`.
struct BatchNx : NxClientStub {
    // Guards the batch count and the read of answer, since batches can be sent from scheduler
    // tasks as well as from the test thread.
    std::mutex mutex;
    int batches = 0;
    nx::RuleApplyResult answer{"all-ok", {}};
    // Defaults to a no-op; SetUp replaces it with the fixture's recorder.
    std::function<void(std::string)> record = [](std::string) {};

    nx::RuleApplyResult SetRulesEnabled(const std::vector<nx::RuleEnabledUpdate>&) override {
        std::lock_guard lock(mutex);
        ++batches;
        return answer;
    }
    // Each generic-event call becomes one line such as "event schedule quarter execute"; the
    // handler line brackets the old ID, which is empty when there is none.
    void SendGenericEventNotification(std::string_view type, std::string_view id, std::string_view action) override {
        record("event " + std::string(type) + " " + std::string(id) + " " + std::string(action));
    }
    void CreateGenericEventHandler(std::string_view type, std::string_view id, std::string_view old) override {
        record("handler " + std::string(type) + " " + std::string(id) + " [" + std::string(old) + "]");
    }
    void DeleteGenericEventRules(std::string_view type, std::string_view id) override {
        record("delete rules " + std::string(type) + " " + std::string(id));
    }
};

// Schedules over a fresh database with a rule mirror, recorded timer starts and generic-event
// calls, and a scheduler clock at 2024-01-01 10:07:00 UTC that the test steps.
class ScheduleFixture : public FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        // Wraps the base fixture's database; the handle is passed to both target adapters and,
        // through deps(), to the service.
        handle = std::make_unique<storage::DbHandle>(db);
        nx.record = [this](std::string call) { record(std::move(call)); };
        nx::UnifiedEventRule rule;
        rule.ID = "aaaa-1";
        rule.Comment = "porch light";
        rule.Enabled = true;
        nx::createDbRulesFromUnified(*db, {rule}, "hw");
        // Two rule groups, night and porch, both include aaaa-1 switched on. porch is also saved
        // as a timer below, so one ID names both target kinds.
        automation::Profile night{"night", "night", 1, {}};
        nx::EventRulesJson member;
        member.ID = "aaaa-1";
        member.RivoActivated = true;
        member.RivoEnabled = true;
        night.Rules.push_back(member);
        automation::saveProfile(*db, night);
        automation::saveProfile(*db, automation::Profile{"porch", "porch", 1, {member}});

        // The rule group adapter is added before the timer adapter, and the tests rely on that
        // order in adapters() and in the catalog.
        targets.add(automation::ruleGroupScheduleTarget(*handle, nx));
        for (const char* name : {"porch", "stairs"}) {
            automation::Timer t;
            t.TimerId = name;
            automation::saveTimer(*db, t);
        }
        targets.add(
            automation::timerScheduleTarget(*handle, [this](std::string_view id, const storage::ActionOrigin& origin) {
                record("timer " + std::string(id) + " " + origin.Source);
                return true;
            }));
        // Built last, once the handle exists and both targets are registered.
        service = std::make_unique<automation::ScheduleService>(deps(), tasks, clock.options());
    }

    void TearDown() override {
        // Stopping first keeps the scheduler from queuing more work while the task group drains.
        if (service) service->stopScheduler();
        tasks.wait();
    }

    automation::ScheduleDeps deps() {
        // Designated initializers must follow the declaration order of ScheduleDeps' fields.
        return automation::ScheduleDeps{
            .db = *handle,
            .nx = nx,
            .settings = settings,
            .recentActions = recent,
            .targets = targets,
        };
    }

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        // Notifies while holding the lock, so waitForCalls rechecks the count once the list has
        // grown.
        recorded.notify_all();
    }
    // Blocks until `n` calls have been recorded.
    void waitForCalls(std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate covers calls recorded before the wait began as well as spurious wake-ups.
        recorded.wait(lock, [&] { return calls.size() >= n; });
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        // Returns the calls so far and leaves the list empty for the next step.
        return std::exchange(calls, {});
    }

    static automation::ScheduleTarget target(const char* type, const char* id) {
        // Targets built here are always included.
        return automation::newScheduleTarget(type, id, true);
    }

    automation::Schedule schedule(std::string id, std::string cron, int skip,
                                  std::vector<automation::ScheduleTarget> targets = {}) {
        automation::Schedule s;
        s.ScheduleId = std::move(id);
        s.CronString = std::move(cron);
        s.Skip = skip;
        s.Targets = std::move(targets);
        return s;
    }

    std::mutex mutex;
    std::condition_variable recorded;
    SteppedClock clock{date::sys_days{date::year{2024} / 1 / 1} + std::chrono::hours(10) + std::chrono::minutes(7)};
    std::vector<std::string> calls;
    // Declared before recent, which is constructed from it. The member order also destroys the
    // service before the targets, handle, task group and client.
    FakeSettings settings{{"recentActionsLogging", "true"}};
    automation::RecentActions recent{settings};
    BatchNx nx;
    TaskGroup tasks;
    std::unique_ptr<storage::DbHandle> handle;
    automation::ScheduleTargetModule targets;
    std::unique_ptr<automation::ScheduleService> service;
};

}  // namespace rivo::testing
