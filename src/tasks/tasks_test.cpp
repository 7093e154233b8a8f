/*
 * Exercises the scheduler and the thread group with real threads, polling atomics, recorded names
 * or captured log lines until an expected event shows up. Two clocks are in play: jobs fall due on
 * the steady clock, while the clock handed to the scheduler as Now can be faked to steer the
 * early-run test. Tasks with long delays are therefore brought forward with Advance, whatever the
 * fake clock says. State that jobs capture by reference has to outlive the workers, so it is
 * generally declared before the scheduler, whose destructor joins them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "logging/capture.hpp"
#include "tasks/scheduler.hpp"

using namespace kvirn;
using namespace kvirn::tasks;
using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// Polls a condition; the deadline is a safety net, not a measurement.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds deadline = 20s) {
    // The condition is tested before the clock, so one that already holds returns true at once,
    // and one that turns true during the last sleep still counts.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A gate that a job waits on until the test opens it.
class Gate {
public:
    // The flag stays set, so an Open that comes before Pass is not lost and later passes go
    // straight through.
    void Open() {
        std::lock_guard l(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void Pass() {
        std::unique_lock l(mu_);
        // Set before the wait, so Entered tells the test that the job now occupies its worker. The
        // wait releases mu_, which lets Entered and Open take it meanwhile.
        entered_ = true;
        cv_.wait(l, [&] { return open_; });
    }
    bool Entered() {
        std::lock_guard l(mu_);
        return entered_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false, entered_ = false;
};

// A settable clock, atomic because the test moves it while workers read it. Fn captures this, so
// the object must outlive the scheduler that holds the function.
struct FakeNow {
    std::atomic<int64_t> ns{system_clock::now().time_since_epoch().count()};
    void Set(system_clock::time_point t) { ns = t.time_since_epoch().count(); }
    void Add(std::chrono::nanoseconds d) { ns += d.count(); }
    Scheduler::NowFunc Fn() {
        return [this] { return system_clock::time_point(system_clock::duration(ns.load())); };
    }
};

// Records the order in which jobs ran.
struct Trail {
    std::mutex mu;
    std::vector<std::string> v;
    void Add(std::string s) {
        std::lock_guard l(mu);
        v.push_back(std::move(s));
    }
    // Returns a copy, so the caller can compare it without the lock while workers go on appending.
    std::vector<std::string> Get() {
        std::lock_guard l(mu);
        return v;
    }
    size_t Size() { return Get().size(); }
};

// The counter is held by reference and must outlive the task's runs. Pool stays 0, which puts the
// task on the first worker, the one Drain watches.
Task Counting(std::string name, std::atomic<int>& runs, Duration delay, Duration period) {
    Task t;
    t.Name = std::move(name);
    t.Delay = delay;
    t.Period = period;
    t.Run = [&runs]() -> Result<void> {
        ++runs;
        return {};
    };
    return t;
}

// Returns once the first worker has finished every job queued before: a periodic job that
// just ran is then back in the heap, where Advance can find it.
void Drain(Scheduler& s) {
    std::atomic<bool> done{false};
    // The marker falls due after jobs that are already due, and a worker runs one job at a time,
    // so its run shows that the one before it is over.
    s.Submit("Drain", [&]() -> Result<void> {
        done = true;
        return {};
    });
    // A failed ASSERT leaves only this function; the calling test is marked as failed but goes on.
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
}

}  // namespace

TEST(Scheduler, PeriodicRunsWithStartAndEndLines) {
    logging::Capture cap;
    std::atomic<int> loud{0}, quiet{0}, once{0}, ended{0};
    // A plain int is enough, since only Every touches it and Every is asked between runs on one
    // worker.
    int everyCalls = 0;
    {
        // The inner block destroys the scheduler and so joins its workers, which makes the counts
        // below final.
        Scheduler s(nullptr, nullptr);
        // Exempt from the early-run test: a run skipped by it would still ask Every.
        auto exempt = [](Task t) {
            t.SkipTimeCheck = true;
            return t;
        };
        s.Add(exempt(Counting("Loud", loud, 1ms, 5ms)));
        Task q = exempt(Counting("Quiet", quiet, 1ms, 5ms));
        q.Silent = true;
        s.Add(q);
        // A period of 0 ends the task after its first run.
        s.Add(Counting("Once", once, 1ms, 0ms));
        Task e = exempt(Counting("EveryEnds", ended, 1ms, 5ms));
        // Wins over the 5 ms period: the calls after runs one and two give 2 ms, the call after
        // run three gives 0 and ends the task.
        e.Every = [&everyCalls]() -> Duration { return ++everyCalls < 3 ? Duration(2ms) : Duration(0); };
        s.Add(e);
        s.Start();
        // Once more than a few periodic runs happened on the same worker, the finished tasks are done.
        ASSERT_TRUE(WaitFor([&] { return loud >= 4 && quiet >= 4 && ended >= 3; }))
            << loud << " " << quiet << " " << ended;
        // With ended at 3 this asks for nine runs of Loud, which leaves time for a wrong fourth
        // run of EveryEnds to show up.
        ASSERT_TRUE(WaitFor([&] { return loud >= ended + 6; }));
    }
    EXPECT_EQ(once, 1);
    EXPECT_EQ(ended, 3);  // Every gave 0 after the third run
    EXPECT_EQ(cap.Count({"level=INFO", "msg=\"Task scheduler started\"", "tasks=4"}), 1u);
    // Lower bounds, because the number of runs depends on timing.
    EXPECT_GE(cap.Count({"level=DEBUG", "msg=\"---> Start Loud\""}), 4u);
    EXPECT_GE(cap.Count({"level=DEBUG", "msg=\"---> End Loud\"", " ms="}), 4u);
    EXPECT_EQ(cap.Count({"Quiet"}), 0u);
}

TEST(Scheduler, JobsOfOnePoolRunInQueueOrderAndPoolsAreIndependent) {
    logging::Capture cap;
    Trail trail;
    Gate gate;
    std::atomic<int> second{0};
    Scheduler s(nullptr, nullptr);
    Task other = Counting("SecondPool", second, 1ms, 2ms);
    other.Pool = 1;
    s.Add(other);
    Task named;
    named.Name = "Named";
    // An hour keeps the periodic run out of the test, so a "Named" in the trail can only come from
    // RunByName.
    named.Delay = 1h;
    named.Run = [&]() -> Result<void> {
        trail.Add("Named");
        return {};
    };
    s.Add(named);
    s.Start();
    // Holds the first worker, so that everything queued next piles up behind it and the order of
    // the heap becomes visible.
    s.Submit("Gate", [&]() -> Result<void> {
        gate.Pass();
        return {};
    });
    ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));
    for (int i = 1; i <= 4; ++i)
        s.Submit(fmt::format("Job{}", i), [&, i]() -> Result<void> {
            trail.Add(fmt::format("Job{}", i));
            return {};
        });
    // Without a readiness test the run is queued at once, and takes its place between Job4 and
    // Job5.
    s.RunByName("Named");
    s.Submit("Job5", [&]() -> Result<void> {
        trail.Add("Job5");
        return {};
    });
    // Pool 0 is held up; pool 1 goes on.
    int before = second;
    // The count was read after the gate had stopped the first worker, so these five runs happen
    // while that worker is blocked.
    ASSERT_TRUE(WaitFor([&] { return second >= before + 5; }));
    EXPECT_EQ(trail.Size(), 0u);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return trail.Size() == 6; }));
    // The heap orders by due time and then by sequence number, so jobs due at the same instant
    // keep the order of their queueing.
    EXPECT_EQ(trail.Get(), (std::vector<std::string>{"Job1", "Job2", "Job3", "Job4", "Named", "Job5"}));
    // One-off runs are logged with "--->>", periodic ones with "--->".
    EXPECT_EQ(cap.Count({"msg=\"--->> Start Job3\""}), 1u);
    EXPECT_EQ(cap.Count({"msg=\"--->> End Job3\"", " ms="}), 1u);
}

TEST(Scheduler, EarlyRunTestUsesHalfTheDelay) {
    // With a delay of 20 s, a run less than 10 s after the last one is too early: 9 is skipped and
    // 10 runs. In the second case 12 counts from the last real run; had the skip at 9 been
    // recorded, only 3 s would have passed and the third run would be skipped too.
    struct Case {
        bool skipTimeCheck;
        std::vector<int> secondsAfterLastRun;  // each an Advance at last run + that many seconds
        std::vector<bool> ran;
    } cases[] = {
        {false, {9, 10}, {false, true}},
        {false, {9, 9, 12}, {false, false, true}},  // a skipped run keeps the last-run time
        {true, {0, 1}, {true, true}},
    };
    for (const auto& c : cases) {
        logging::Capture cap;
        FakeNow now;
        auto t0 = system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}) + 10h;
        now.Set(t0);
        std::atomic<int> runs{0};
        Scheduler s(nullptr, now.Fn());
        // Delay and period pass in real time and are far longer than the test normally takes, so
        // the runs come from Advance.
        Task t = Counting("CheckCertificateExpiring", runs, 20s, 3h);
        t.SkipTimeCheck = c.skipTimeCheck;
        s.Add(t);
        s.Start();
        s.Advance("CheckCertificateExpiring");  // the first run: never skipped
        ASSERT_TRUE(WaitFor([&] { return cap.Count({"---> End CheckCertificateExpiring"}) == 1; }));
        int want = 1;
        size_t skips = 0;
        for (size_t i = 0; i < c.secondsAfterLastRun.size(); ++i) {
            Drain(s);
            now.Set(t0 + std::chrono::seconds(c.secondsAfterLastRun[i]));
            s.Advance("CheckCertificateExpiring");
            if (c.ran[i]) {
                ++want;
                ASSERT_TRUE(WaitFor([&] { return runs == want; })) << i;
                // Only a real run moves the base, so the next offset is counted from the same
                // moment as the scheduler's own last-run time.
                t0 = t0 + std::chrono::seconds(c.secondsAfterLastRun[i]);
            } else {
                ++skips;
                ASSERT_TRUE(WaitFor([&] {
                    return cap.Count({"level=DEBUG",
                                      "msg=\"Skipping task because it started too early (Computer was probably put "
                                      "to sleep)\"",
                                      "task=CheckCertificateExpiring"}) == skips;
                })) << i;
                EXPECT_EQ(runs, want);
            }
        }
    }
}

TEST(Scheduler, ReadinessTestOfPeriodicRuns) {
    logging::Capture cap;
    std::atomic<int> runs{0}, asked{0};
    std::atomic<int> mode{0};  // 0 not ready, 1 failing, 2 ready
    Scheduler s(nullptr, nullptr);
    Task t = Counting("SubmitPending", runs, 1ms, 2ms);
    t.SkipTimeCheck = true;
    t.Ready = [&]() -> Result<bool> {
        // Counting the questions shows that runs came due even though the work was never called.
        ++asked;
        if (mode == 1) return Fail(Error::New("store: not initialized"));
        return mode == 2;
    };
    s.Add(t);
    s.Start();
    // Three questions prove that a not-ready answer leaves the task scheduled.
    ASSERT_TRUE(WaitFor([&] { return asked >= 3; }));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(cap.Count({"SubmitPending"}), 0u);  // not ready: no line at all
    mode = 1;
    // Two error lines show that a failing readiness test does not end the schedule either.
    ASSERT_TRUE(WaitFor([&] {
        return cap.Count({"level=ERROR", "msg=\"Failed to check if task was ready: SubmitPending\"",
                          "err=\"store: not initialized\""}) >= 2;
    }));
    EXPECT_EQ(runs, 0);
    mode = 2;
    ASSERT_TRUE(WaitFor([&] { return runs >= 2; }));
}

TEST(Scheduler, PeriodicRunsWaitWhileAnInvoiceIsSigned) {
    logging::Capture cap;
    std::atomic<bool> signing{true};
    std::atomic<int> polls{0}, runs{0};
    Scheduler s(
        [&] {
            // A growing count tells the test that the worker is inside the signing wait.
            ++polls;
            return signing.load();
        },
        nullptr);
    s.Add(Counting("RecoverAudit", runs, 1h, 1h));
    s.Start();
    s.Advance("RecoverAudit");
    ASSERT_TRUE(WaitFor([&] { return polls >= 3; }));
    EXPECT_EQ(runs, 0);
    // A one-off run does not wait; it runs after the periodic run on the same worker.
    std::atomic<int> oneOff{0};
    s.Submit("NotifyActive", [&]() -> Result<void> {
        ++oneOff;
        return {};
    });
    // Further polls show the worker still held by the periodic run, so the one-off job behind it
    // cannot have started.
    ASSERT_TRUE(WaitFor([&] { return polls >= 6; }));
    EXPECT_EQ(oneOff, 0);
    signing = false;
    ASSERT_TRUE(WaitFor([&] { return runs == 1 && oneOff == 1; }));
}

TEST(Scheduler, StopDuringTheSigningWaitFinishesTheRun) {
    logging::Capture cap(logging::Level::Debug);
    std::atomic<bool> signing{true};
    std::atomic<int> polls{0}, runs{0};
    auto s = New(
        [&] {
            ++polls;
            return signing.load();
        },
        nullptr);
    s->Add(Counting("RecoverAudit", runs, 1h, 1h));
    s->Start();
    s->Advance("RecoverAudit");
    ASSERT_TRUE(WaitFor([&] { return polls >= 2; }));
    // There are no Go threads here, so Stop returns while the worker is still polling.
    s->Stop();
    // Read after Stop, so that a higher count proves the wait outlasts the stop signal.
    const int seen = polls;
    ASSERT_TRUE(WaitFor([&] { return polls > seen; }));  // still waiting for the signing
    EXPECT_EQ(runs, 0);
    signing = false;
    ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
    s.reset();  // joins the workers
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(cap.Count({"msg=\"---> Start RecoverAudit\""}), 1u);
    EXPECT_EQ(cap.Count({"msg=\"---> End RecoverAudit\""}), 1u);
}

TEST(Scheduler, RunByName) {
    logging::Capture cap;
    FakeNow now;
    std::atomic<int> runs{0};
    std::atomic<int> mode{2};
    Scheduler s([] { return true; }, now.Fn());  // one-off runs ignore the in-progress wait
    Task t = Counting("SyncTime", runs, 30s, 30s);
    t.Silent = true;
    t.Ready = [&]() -> Result<bool> {
        if (mode == 1) return Fail(Error::New("no time server"));
        return mode == 2;
    };
    s.Add(t);
    s.Start();

    // An unknown name is ignored without a log line.
    s.RunByName("Unknown");
    s.RunByName("SyncTime");
    ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
    ASSERT_TRUE(WaitFor([&] { return cap.Count({"msg=\"--->> End SyncTime\"", " ms="}) == 1; }));
    EXPECT_EQ(cap.Count({"msg=\"--->> Start SyncTime\""}), 1u);  // one-off lines in spite of Silent
    EXPECT_EQ(cap.Count({"Unknown"}), 0u);

    mode = 1;
    s.RunByName("SyncTime");  // the readiness test runs on this thread
    // Needs no polling: the readiness test has failed and been logged before RunByName returns.
    EXPECT_EQ(cap.Count({"level=ERROR", "msg=\"Task execution failed: SyncTime\"", "err=\"no time server\""}), 1u);
    mode = 0;
    s.RunByName("SyncTime");
    mode = 2;
    s.RunByName("SyncTime");
    ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
    // Five calls and two starts: the unknown name, the failing test and the not-ready answer
    // queued nothing.
    EXPECT_EQ(cap.Count({"msg=\"--->> Start SyncTime\""}), 2u);
}

TEST(Scheduler, OneOffRunLeavesTheLastRunTime) {
    logging::Capture cap;
    FakeNow now;
    std::atomic<int> runs{0};
    // The fake clock stands still here, so a second periodic run comes 0 s after the first, well
    // under the 10 s that a 20 s delay asks for.
    Scheduler s(nullptr, now.Fn());
    s.Add(Counting("Task", runs, 20s, 1h));
    s.Start();
    s.RunByName("Task");
    ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
    s.Advance("Task");  // a periodic run right after: not skipped, since only periodic runs count
    ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
    EXPECT_EQ(cap.Count({"Skipping task"}), 0u);
    Drain(s);
    s.Advance("Task");  // now the last periodic run is recent
    ASSERT_TRUE(WaitFor([&] { return cap.Count({"Skipping task", "task=Task"}) == 1; }));
    EXPECT_EQ(runs, 2);
}

TEST(Scheduler, FailingTasksAreLoggedAndTheWorkerGoesOn) {
    logging::Capture cap;
    std::atomic<int> failures{0}, after{0};
    Scheduler s(nullptr, nullptr);
    Task thrower;
    thrower.Name = "Thrower";
    thrower.Delay = 1ms;
    thrower.Period = 2ms;
    thrower.SkipTimeCheck = true;
    thrower.Run = [&]() -> Result<void> {
        ++failures;
        throw std::runtime_error("index out of range");
    };
    s.Add(thrower);
    Task failing;
    failing.Name = "Failing";
    failing.Delay = 1ms;
    failing.Period = 2ms;
    failing.SkipTimeCheck = true;
    failing.Run = []() -> Result<void> { return Fail(Error::New("Couldn't submit Audit Package: offline")); };
    s.Add(failing);
    s.Start();
    ASSERT_TRUE(WaitFor([&] { return failures >= 3; }));  // still scheduled after a throw
    s.Submit("After", [&]() -> Result<void> {
        ++after;
        // Not derived from std::exception, to show that the value itself is logged, as panic=42.
        throw 42;
    });
    // The exception has to be caught inside Go, because a function given to a ThreadGroup must not
    // throw.
    s.Go("Finalize", false, []() -> Result<void> { throw std::logic_error("go failed"); });
    // Has to come before Stop, since jobs still queued at the stop are not run.
    ASSERT_TRUE(WaitFor([&] { return after == 1; }));
    s.Stop();
    auto thrown = cap.Find({"level=ERROR", "msg=\"Task execution failed: Thrower\"", "panic=\"index out of range\""});
    ASSERT_FALSE(thrown.empty());
    EXPECT_NE(thrown[0].find(" stack="), std::string::npos);
    EXPECT_GE(cap.Count({"level=ERROR", "msg=\"Task execution failed: Failing\"",
                         "err=\"Couldn't submit Audit Package: offline\""}),
              1u);
    // Stop does not wait for workers, so this line may still be on its way. The Finalize lines
    // below need no polling, as Stop has waited for that thread.
    EXPECT_TRUE(WaitFor([&] { return cap.Count({"msg=\"Task execution failed: After\"", "panic=42"}) == 1; }));
    EXPECT_EQ(cap.Count({"msg=\"Task execution failed: Finalize\"", "panic=\"go failed\""}), 1u);
    EXPECT_EQ(cap.Count({"msg=\"===> End Finalize\""}), 1u);
}

TEST(Scheduler, StopWaitsForGoThreadsOnly) {
    logging::Capture cap;
    std::atomic<bool> stopCalled{false}, finished{false}, silentRan{false};
    Gate gate;
    auto s = New(nullptr, nullptr);
    std::atomic<int> runs{0};
    Task blocking;
    blocking.Name = "Blocking";
    blocking.Delay = 1ms;
    blocking.Run = [&]() -> Result<void> {
        ++runs;
        gate.Pass();
        return {};
    };
    s->Add(blocking);
    s->Start();
    ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));
    s->Go("VerifyPin", false, [&]() -> Result<void> {
        while (!stopCalled) std::this_thread::sleep_for(1ms);
        // Keeps the thread busy past the call of Stop, so that a Stop that did not wait would
        // return with finished still false.
        std::this_thread::sleep_for(20ms);
        finished = true;
        return {};
    });
    s->Go("Quiet", true, [&]() -> Result<void> {
        silentRan = true;
        return {};
    });
    stopCalled = true;
    s->Stop();  // returns although a worker is still in its run
    EXPECT_TRUE(finished);
    EXPECT_TRUE(silentRan);
    EXPECT_EQ(cap.Count({"level=DEBUG", "msg=\"===> Start VerifyPin\""}), 1u);
    EXPECT_EQ(cap.Count({"level=DEBUG", "msg=\"===> End VerifyPin\""}), 1u);
    EXPECT_EQ(cap.Count({"Quiet"}), 0u);
    // Jobs queued after the stop never run; a Go after it still does.
    std::atomic<bool> late{false}, lateGo{false};
    // The first worker is still held at the gate, so this job is queued with the stop signal
    // already up.
    s->Submit("Late", [&]() -> Result<void> {
        late = true;
        return {};
    });
    s->Go("LateGo", true, [&]() -> Result<void> {
        lateGo = true;
        return {};
    });
    // Must come before the reset, whose join would otherwise wait for a worker stuck at the gate.
    gate.Open();
    s.reset();  // joins the workers and the Go threads
    EXPECT_FALSE(late);
    EXPECT_TRUE(lateGo);
    EXPECT_EQ(runs, 1);
}

TEST(ThreadGroup, ReapsEndedThreadsAndWaitsForAll) {
    ThreadGroup g;
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(g.Go([&] { ++done; }));
    g.Wait();
    EXPECT_EQ(done, 200);
    EXPECT_EQ(g.Running(), 0u);
    // A thread may start another one while Wait runs.
    g.Go([&] {
        // Gives Wait time to begin before the inner Go. The outer function is still counted when
        // it starts the inner thread, so the count cannot reach zero in between.
        std::this_thread::sleep_for(5ms);
        g.Go([&] { ++done; });
    });
    g.Wait();
    // A group already emptied returns at once.
    g.Wait();
    EXPECT_EQ(done, 201);
}
