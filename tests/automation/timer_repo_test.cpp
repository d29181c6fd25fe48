/*
 * Checks the timer store against a fresh database: saving and reading timers back, edits and
 * renames that replace rows, and the create and delete paths that also update schedule targets and
 * the Nx server. The TimerStorage fixture opens the database, gives the recording Nx double a way
 * to count stored timer rows, then builds TimerDeps over both. The helper queries turn table rows
 * into strings so a whole table can be compared in one check. createTimer and deleteTimer go
 * through deps, while saveTimer, getTimer and deleteTimerRows work on the database alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "automation/timer_orchestrator.h"
#include "automation/timer_records.h"
#include "automation/timer_repo.h"
#include "storage/storage_fixture.h"
#include "support/log_capture.h"
#include "support/recording_nx.h"

namespace rivo::automation {
namespace {

using testing::columnOf;
using testing::describeTimer;
using testing::execOrFail;
using testing::makeTimer;
using testing::timerLink;

// Notes on each delete that reaches the Nx server how many timer rows were stored then.
struct TimerNx : testing::RecordingNx {
    // Set in SetUp and called inside each delete, so the recorded line shows whether the timer
    // rows were still stored when Nx was reached.
    std::function<std::size_t()> rows;

    void DeleteGenericEventRules(std::string_view type, std::string_view name) override {
        RecordingNx::DeleteGenericEventRules(type, name);
        // Extends the line the base call has just added; the count is read at call time, e.g. 2
        // while both T and U are stored.
        calls.back() += " rows=" + std::to_string(rows());
    }
    void DeleteSoftTriggerRules(std::string_view name) override {
        RecordingNx::DeleteSoftTriggerRules(name);
        calls.back() += " rows=" + std::to_string(rows());
    }
};

class TimerStorage : public testing::FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        // Captures this and reads db, which is why the base SetUp runs first.
        nx.rows = [this] { return timerRows(); };
        // deps is built only here, after the database is open; it is what createTimer and
        // deleteTimer receive.
        deps.emplace(TimerDeps{*db, nx});
    }

    std::size_t timerRows() { return columnOf(*db, "SELECT timerId FROM timer;").size(); }
    // One string per schedule target in ID order, e.g. "s1 timer:New", so a test can see which
    // targets a rename or delete touched.
    std::vector<std::string> targets() {
        return columnOf(*db,
                        "SELECT scheduleId || ' ' || targetType || ':' || targetId FROM scheduleTarget ORDER BY ID;");
    }
    std::vector<std::string> links() {
        return columnOf(*db, "SELECT timerId || ' ' || ruleGroup FROM timerRuleGroup ORDER BY ID;");
    }

    TimerNx nx;
    std::optional<TimerDeps> deps;
};

TEST_F(TimerStorage, RoundTripKeepsEveryFieldAndTheGroupOrder) {
    const Timer cases[] = {
        makeTimer("Porch-Light_1", 1, 2, 3, true,
                  {timerLink("Zeta", true, false), timerLink("alpha", false, true), timerLink("Both", true, true)}),
        makeTimer("empty", 0, 0, 0, false, {}),
        // Storage takes names as they come; quotes and non-ASCII text are plain values.
        makeTimer("it's \"quoted\"", 23, 59, 59, false, {timerLink("Ünïcode'; DROP TABLE timer;--", true, false)}),
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.TimerId);
        saveTimer(*db, t);
        // Comparing text forms means field values, group order and start/stop flags must all
        // survive the round trip; describeTimer also expects each link's ID to equal its group.
        EXPECT_EQ(describeTimer(getTimer(*db, t.TimerId)), describeTimer(t));
    }
    std::vector<std::string> all;
    for (const auto& t : getTimers(*db)) all.push_back(describeTimer(t));
    // Timers come back in the order they were saved here, and each group list keeps its saved
    // order rather than being sorted (Zeta before alpha).
    EXPECT_EQ(all, (std::vector<std::string>{"Porch-Light_1 1:2:3 retrigger [Zeta start,alpha stop,Both start stop,]",
                                             "empty 0:0:0 once []",
                                             "it's \"quoted\" 23:59:59 once [Ünïcode'; DROP TABLE timer;-- start,]"}));
    // A missing name yields a Timer with an empty TimerId rather than an error; the same holds for
    // a name differing only in case and for the empty name.
    EXPECT_EQ(getTimer(*db, "missing").TimerId, "");
    EXPECT_EQ(getTimer(*db, "porch-light_1").TimerId, "") << "names compare exactly";
    EXPECT_EQ(getTimer(*db, "").TimerId, "");
}

TEST_F(TimerStorage, SavesReplaceTheRowsOfTheNameAndOfTheOldName) {
    saveTimer(*db, makeTimer("a", 0, 1, 0, false, {timerLink("g1", true, false), timerLink("g2", false, true)}));
    saveTimer(*db, makeTimer("other", 0, 0, 5, false, {timerLink("g1", true, true)}));

    // An edit under the same name keeps one timer row with the new links only.
    saveTimer(*db, makeTimer("a", 0, 2, 0, true, {timerLink("g3", true, true)}), "a");
    EXPECT_EQ(describeTimer(getTimer(*db, "a")), "a 0:2:0 retrigger [g3 start stop,]");

    // A rename removes the old name's rows; a rename onto an existing timer replaces it.
    saveTimer(*db, makeTimer("other", 1, 0, 0, false, {timerLink("g4", false, true)}), "a");
    EXPECT_EQ(getTimer(*db, "a").TimerId, "");
    EXPECT_EQ(describeTimer(getTimer(*db, "other")), "other 1:0:0 once [g4 stop,]");
    // Only "other" remains: the rename dropped the rows of "a" and the earlier "other" row along
    // with its g1 link.
    EXPECT_EQ(timerRows(), 1u);
    EXPECT_EQ(links(), std::vector<std::string>{"other g4"});

    deleteTimerRows(*db, "other");
    // Deleting a name that has no rows is a no-op.
    deleteTimerRows(*db, "never-there");
    EXPECT_EQ(timerRows(), 0u);
    EXPECT_TRUE(links().empty());
}

TEST_F(TimerStorage, CreateRenamesScheduleTargetsAndNxRules) {
    execOrFail(*db,
               "INSERT INTO scheduleTarget (scheduleId, targetType, targetId) VALUES "
               "('s1', 'timer', 'Old'), ('s2', 'rulegroup', 'Old'), ('s3', 'timer', 'Other');");
    createTimer(*deps, makeTimer("Old", 0, 0, 9, false, {timerLink("g", true, false)}));
    // A create with no old name makes one handler call with an empty old name and no rename call.
    EXPECT_EQ(nx.calls, std::vector<std::string>{"handler timer Old <>"});

    nx.calls.clear();
    createTimer(*deps, makeTimer("Old", 0, 0, 8, false, {timerLink("g", true, false)}), "Old");
    EXPECT_EQ(nx.calls, std::vector<std::string>{"handler timer Old <>"}) << "an unchanged name is no rename";

    nx.calls.clear();
    testing::LogCapture logs;
    createTimer(*deps, makeTimer("New", 0, 0, 7, false, {timerLink("g", false, true)}), "Old");
    EXPECT_TRUE(logs.contains("msg=\"Timer rename operation\" oldTimerId=Old newTimerId=New")) << logs.all();
    // On a real rename the handler gets the old name, and a rename from Old to New reaches Nx.
    EXPECT_EQ(nx.calls, (std::vector<std::string>{"handler timer New <Old>", "rename Old New timers"}));
    // Only targets of type timer that point at Old move to New; the rulegroup target with the same
    // id and other timers' targets stay.
    EXPECT_EQ(targets(), (std::vector<std::string>{"s1 timer:New", "s2 rulegroup:Old", "s3 timer:Other"}));
    EXPECT_EQ(getTimer(*db, "Old").TimerId, "");
    EXPECT_EQ(describeTimer(getTimer(*db, "New")), "New 0:0:7 once [g stop,]");
}

TEST_F(TimerStorage, DeleteRemovesNxRulesFirstThenTargetsAndRows) {
    execOrFail(*db,
               "INSERT INTO scheduleTarget (scheduleId, targetType, targetId) VALUES "
               "('s1', 'timer', 'T'), ('s2', 'rulegroup', 'T'), ('s3', 'timer', 'U');");
    saveTimer(*db, makeTimer("T", 0, 0, 1, false, {timerLink("g", true, true)}));
    saveTimer(*db, makeTimer("U", 0, 0, 1, false, {timerLink("g", true, true)}));

    deleteTimer(*deps, "T");
    // rows=2 on both calls shows the Nx rules are removed while T is still stored; its rows go
    // only afterwards.
    EXPECT_EQ(nx.calls, (std::vector<std::string>{"delete-event timer T rows=2", "delete T rows=2"}));
    // Only T's timer-type target is removed; the rulegroup target named T stays.
    EXPECT_EQ(targets(), (std::vector<std::string>{"s2 rulegroup:T", "s3 timer:U"}));
    EXPECT_EQ(getTimer(*db, "T").TimerId, "");
    EXPECT_EQ(links(), std::vector<std::string>{"U g"});
}

TEST_F(TimerStorage, DeleteGoesOnWhenTheScheduleTargetsCannotBeRemoved) {
    saveTimer(*db, makeTimer("T", 0, 0, 1, false, {timerLink("g", true, true)}));
    execOrFail(*db, "DROP TABLE scheduleTarget;");
    testing::LogCapture logs;
    deleteTimer(*deps, "T");
    // The failure is logged at ERROR with the timer id, and the timer and link rows are still
    // deleted after it.
    EXPECT_TRUE(logs.contains("level=ERROR msg=\"Error deleting schedule targets for timer\" err=")) << logs.all();
    EXPECT_TRUE(logs.contains("timerId=T")) << logs.all();
    EXPECT_EQ(timerRows(), 0u);
    EXPECT_TRUE(links().empty());
}

}  // namespace
}  // namespace rivo::automation
