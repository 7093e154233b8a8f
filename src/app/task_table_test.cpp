/*
 * Checks the task table against a second, hand-written copy of its timing, flags and readiness
 * conditions. Sources builds the table's inputs over a State, whose conditions a test can switch
 * and whose list records the bodies that ran. The tests then call Ready, Run and Every on the
 * tasks directly, without a scheduler or real delays. The callbacks refer to the State, so it must
 * outlive the table built from it.
 */
#include "app/task_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace kvirn;
using namespace kvirn::app;
using namespace std::chrono_literals;

namespace {

// Every readiness condition, all met at first.
struct State {
    // Each entry is worded so that true lets a task run; "no token request" is therefore the
    // reverse of the source RequestingToken, and Sources negates it.
    std::map<std::string, bool> met = {{"card", true},     {"store", true},     {"taxcore", true},
                                       {"no token request", true}, {"results", true}, {"responses", true},
                                       {"resubmit", true}, {"late", true},      {"pending", true},
                                       {"sync due", true}, {"config", true}};
    model::AuditParams params;
    std::vector<std::string> ran;
};

// The callbacks look up the condition when called, so a change to the State shows in a table
// already built. A condition name that is not in the map makes at() throw instead of passing
// unnoticed.
TaskSources Sources(State& st) {
    auto cond = [&st](std::string c) { return [&st, c] { return st.met.at(c); }; };
    // Same lookup as cond, wrapped in a Result for the sources whose test can fail.
    auto gate = [&st](std::string c) { return [&st, c]() -> Result<bool> { return st.met.at(c); }; };
    auto body = [&st](std::string name) {
        return [&st, name]() -> Result<void> {
            st.ran.push_back(name);
            return {};
        };
    };
    return {
        .CardPresent = gate("card"),
        .StoreReady = cond("store"),
        .TaxCoreReady = cond("taxcore"),
        .RequestingToken = [&st] { return !st.met.at("no token request"); },
        .ResultsWaiting = gate("results"),
        .ResponsesKept = gate("responses"),
        .ResubmitWaiting = gate("resubmit"),
        .ProofLate = gate("late"),
        .PackagesPending = gate("pending"),
        .SyncDue = cond("sync due"),
        .ConfigComplete = cond("config"),
        .AuditParams = [&st] { return st.params; },
        .CheckAmount = body("CheckAmount"),
        .CheckAuditIssues = body("CheckAuditIssues"),
        .CheckCertificateExpiring = body("CheckCertificateExpiring"),
        .CheckFreeSpace = body("CheckFreeSpace"),
        .PurgeAuditData = body("PurgeAuditData"),
        .NotifyCommands = body("NotifyCommands"),
        .NotifyOnline = body("NotifyOnline"),
        .ResponseCleanup = body("ResponseCleanup"),
        .ResubmitPackages = body("ResubmitPackages"),
        .POARequest = body("POARequest"),
        .RecoverAudit = body("RecoverAudit"),
        .SubmitPending = body("SubmitPending"),
        .SyncTime = body("SyncTime"),
    };
}

struct Row {
    std::string name;
    tasks::Duration delay, period;  // period 0: given by Every
    bool silent = false, skipTimeCheck = false;
    // An empty set means that the task has no Ready function at all, as for "CheckFreeSpace".
    std::set<std::string> ready;  // the conditions the task waits for
};

const std::vector<Row>& Table() {
    static const std::vector<Row> rows = {
        {"CheckAmount", 20s, 15min, false, false, {"card", "no token request"}},
        {"CheckAuditIssues", 10min, 1h, false, false, {"store", "card"}},
        {"CheckCertificateExpiring", 3h, 3h, true, false, {"card"}},
        {"CheckFreeSpace", 35s, 10min, true, false, {}},
        {"PurgeAuditData", 5min, 6h, false, false, {"store"}},
        {"NotifyCommands", 125s, 125s, false, false, {"store", "taxcore", "results"}},
        {"NotifyOnline", 60s, 3min, false, false, {"taxcore"}},
        {"ResponseCleanup", 53s, 8000s, false, false, {"store", "responses"}},
        {"ResubmitPackages", 60s, 60s, false, false, {"taxcore", "store", "resubmit"}},
        {"POARequest", 10min, 0s, false, false, {"taxcore"}},
        {"RecoverAudit", 5min, 187s, false, false, {"taxcore", "store", "late"}},
        {"SubmitPending", 113s, 187s, false, false, {"taxcore", "store", "pending"}},
        {"SyncTime", 30s, 30s, true, true, {"sync due", "config"}},
    };
    return rows;
}

// The pointer leads into the given list, so the list must stay alive and unchanged while it is
// used; null when no task has the name.
const tasks::Task* Find(const std::vector<tasks::Task>& list, const std::string& name) {
    for (const auto& t : list)
        if (t.Name == name) return &t;
    return nullptr;
}

}  // namespace

TEST(TaskTable, NamesTimingPoolsFlagsAndBodies) {
    State st;
    const auto list = TaskTable(Sources(st));
    // Equal sizes, together with finding each of the 13 distinct names below, rule out a task that
    // this table does not list.
    ASSERT_EQ(list.size(), Table().size());
    for (const Row& r : Table()) {
        SCOPED_TRACE(r.name);
        const tasks::Task* t = Find(list, r.name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->Delay, r.delay);
        // Only "POARequest" has period 0 here; its Every function has a test of its own.
        if (r.period > 0s) {
            EXPECT_FALSE(t->Every);
            EXPECT_EQ(t->Period, r.period);
        }
        EXPECT_EQ(t->Pool, 0);
        EXPECT_EQ(t->Silent, r.silent);
        EXPECT_EQ(t->SkipTimeCheck, r.skipTimeCheck);
        EXPECT_EQ(bool(t->Ready), !r.ready.empty());
        // With the list emptied first, one run must leave exactly the task's own name, which
        // catches a body wired to the wrong task.
        st.ran.clear();
        ASSERT_TRUE(t->Run);
        EXPECT_TRUE(t->Run());
        EXPECT_EQ(st.ran, std::vector<std::string>{r.name});
    }
}

// Each task waits for exactly its own conditions.
TEST(TaskTable, EachTaskWaitsForItsConditions) {
    State st;
    const auto list = TaskTable(Sources(st));
    for (const Row& r : Table()) {
        // CheckFreeSpace has no Ready, and calling an empty std::function would throw.
        if (r.ready.empty()) continue;
        const tasks::Task* t = Find(list, r.name);
        ASSERT_NE(t, nullptr) << r.name;
        auto ready = t->Ready();
        ASSERT_TRUE(ready) << r.name;
        EXPECT_TRUE(*ready) << r.name << " with every condition met";
        // Switches off one condition at a time and restores it before the next. For
        // "RecoverAudit", losing "late" must make it not ready, while losing "card" must change
        // nothing, so both forgotten and surplus conditions are found.
        for (auto& [cond, met] : st.met) {
            met = false;
            ready = t->Ready();
            ASSERT_TRUE(ready) << r.name;
            EXPECT_EQ(*ready, !r.ready.contains(cond)) << r.name << " without " << cond;
            met = true;
        }
    }
}

// The source is replaced before the table is built, and the other conditions stay met so that the
// failing one is reached. The error has to come through Ready with its text unchanged, not turned
// into a plain "not ready".
TEST(TaskTable, AFailingTestSkipsTheRunWithItsError) {
    State st;
    TaskSources s = Sources(st);
    s.ProofLate = []() -> Result<bool> { return Fail(Error::New("audit: unreadable record")); };
    const auto list = TaskTable(s);
    auto ready = Find(list, "RecoverAudit")->Ready();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().Text(), "audit: unreadable record");
}

TEST(TaskTable, ProofRequestPeriodFollowsTheAuditInterval) {
    State st;
    const auto list = TaskTable(Sources(st));
    const tasks::Task* t = Find(list, "POARequest");
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->Every);
    // An interval of 3 minutes is raised to the minimum of 5, while 0 and -4 fall back to 20; 5
    // and 45 are used as they are.
    const std::pair<int64_t, tasks::Duration> rows[] = {{3, 5min}, {0, 20min}, {-4, 20min}, {5, 5min}, {45, 45min}};
    for (const auto& [minutes, want] : rows) {
        // The table is built once, before this change, so Every has to read the interval anew on
        // each call.
        st.params.AuditInterval = minutes;
        EXPECT_EQ(t->Every(), want) << minutes;
    }
}
