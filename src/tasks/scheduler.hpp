// The task scheduler: named periodic tasks on two worker threads, one-off runs on those
// workers, and one-off functions on threads of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/error/error.hpp"
#include "tasks/thread_group.hpp"

namespace kvirn::tasks {

using Duration = std::chrono::nanoseconds;

// One named job. The scheduler keeps it as registered and never changes it.
struct Task {
    std::string Name;
    Duration Delay{};                       // from Start to the first periodic run
    Duration Period{};                      // between periodic runs; 0 or less: no run after the first
    std::function<Duration()> Every;        // asked after each periodic run; wins over Period
    int Pool = 0;                           // the worker: 0 or 1 (anything else counts as 0)
    bool Silent = false;                    // no start and end lines for periodic runs
    bool SkipTimeCheck = false;             // exempt from the early-run test
    std::function<Result<bool>()> Ready;    // readiness test; absent means always ready
    std::function<Result<void>()> Run;      // the work

    // Every() when present, else Period.
    Duration period() const { return Every ? Every() : Period; }
};

// What a user of one-off runs needs of the scheduler.
class Runner {
public:
    virtual ~Runner() = default;
    // Runs fn on a thread of its own, which Stop waits for.
    virtual void Go(std::string name, bool silent, std::function<Result<void>()> fn) = 0;
    // Queues a one-off run of a registered task when its readiness test passes.
    virtual void RunByName(std::string_view name) = 0;
};

class Scheduler final : public Runner {
public:
    using InProgressFunc = std::function<bool()>;
    using NowFunc = std::function<std::chrono::system_clock::time_point()>;

    // inProgress: true while an invoice is being signed (may be empty); now: the fiscal clock.
    Scheduler(InProgressFunc inProgress, NowFunc now);
    // Raises the stop signal and joins every thread, workers included.
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Registers tasks by name; a later task of the same name replaces the earlier one.
    void Add(Task task);
    void Add(std::vector<Task> tasks);
    // Queues every registered task's periodic job at Delay from now and starts the workers.
    void Start();
    // Raises the stop signal and waits for the threads of Go; the workers end on their own.
    void Stop();
    // Stop, then waits for the workers: for an owner whose tasks use what it is about to end.
    void Join();

    void RunByName(std::string_view name) override;
    // Moves the task's next periodic run, when it lies in the future, to now.
    void Advance(std::string_view name);
    // Queues a one-off function on the first worker.
    void Submit(std::string name, std::function<Result<void>()> fn);
    void Go(std::string name, bool silent, std::function<Result<void>()> fn) override;

    const InProgressFunc InProgress;
    const NowFunc Now;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using TaskPtr = std::shared_ptr<const Task>;

    struct Job {
        SteadyTime at;
        TaskPtr task;
        bool periodic = false;
        bool oneShot = false;
        uint64_t seq = 0;
    };

    struct Pool {
        std::mutex mu;
        std::vector<Job> jobs;  // a min-heap by (at, seq)
        uint64_t seq = 0;
        bool wake = false;  // a wake queue of capacity one
        std::condition_variable_any cv;
        std::thread worker;
    };

    static bool Later(const Job& a, const Job& b);
    Pool& PoolOf(const Task& t) { return pools_[t.Pool == 1 ? 1 : 0]; }
    void Push(Pool& p, Job job);
    void Wake(Pool& p);
    void Loop(Pool& p);
    void RunPeriodic(const TaskPtr& t);
    Duration PeriodOf(const Task& t);
    TaskPtr Find(std::string_view name);

    std::mutex mu;
    std::map<std::string, TaskPtr, std::less<>> tasks;
    std::map<std::string, std::chrono::system_clock::time_point, std::less<>> lastRun;
    Pool pools_[2];
    ThreadGroup adhoc;
    std::stop_source stopped;
    bool started_ = false;
};

struct SchedulerDeps {
    Scheduler::InProgressFunc InProgress;  // an invoice is being signed
    Scheduler::NowFunc Now;                // the fiscal clock
};
// Fails when either is missing.
Result<std::unique_ptr<Scheduler>> NewScheduler(SchedulerDeps deps);
std::unique_ptr<Scheduler> New(Scheduler::InProgressFunc inProgress, Scheduler::NowFunc now);

// Calls fn; an error it returns or an exception that escapes it is logged at ERROR as
// "Task execution failed: " and the name, and goes no further.
void RunSafe(std::string_view name, const std::function<Result<void>()>& fn);

}  // namespace kvirn::tasks
