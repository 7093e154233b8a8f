/*
 * Runs named tasks on a fixed set of pools, each with one worker thread and a heap of jobs ordered
 * by due time. Start queues a first periodic job for each registered task; Loop takes due jobs,
 * runs them with the pool unlocked and queues the next periodic run. RunByName and Submit add
 * one-off jobs, Advance pulls a periodic job forward, and Go runs work outside the pools. The
 * scheduler's mu guards the task map, the last run times and started_, while each pool's mu guards
 * its heap, sequence counter and wake flag. Where both are held, the scheduler's is taken first.
 */
#include "tasks/scheduler.hpp"

#include <algorithm>
#include <optional>

#include "lib/error/deps.hpp"
#include "logging/log.hpp"
#include "logging/panic.hpp"

namespace kvirn::tasks {

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Longest sleep of a worker with an empty heap; a push wakes it sooner.
constexpr auto kIdleWait = 1h;
constexpr auto kInProgressPoll = 100ms;

int64_t MillisSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

}  // namespace

// Turns a returned error or an exception into a log entry, so a failing task can't end the thread
// it runs on. An empty function counts as success.
void RunSafe(std::string_view name, const std::function<Result<void>()>& fn) {
    std::string msg = fmt::format("Task execution failed: {}", name);
    try {
        if (!fn) return;
        auto r = fn();
        if (!r) logging::Error(msg, {{"err", r.error()}});
    } catch (...) {
        logging::Error(msg, {{"panic", logging::CurrentPanic()}, {"stack", logging::StackText()}});
    }
}

Scheduler::Scheduler(InProgressFunc inProgress, NowFunc now)
    : InProgress(std::move(inProgress)),
      Now(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })) {}

Result<std::unique_ptr<Scheduler>> NewScheduler(SchedulerDeps d) {
    // Both functions are required here, whereas New accepts empty ones: the clock then falls back
    // to the system clock, and periodic runs don't wait for signing.
    TRY(RequireDeps("tasks", {{"InProgress", bool(d.InProgress)}, {"Now", bool(d.Now)}}));
    return std::make_unique<Scheduler>(std::move(d.InProgress), std::move(d.Now));
}

std::unique_ptr<Scheduler> New(Scheduler::InProgressFunc inProgress, Scheduler::NowFunc now) {
    return std::make_unique<Scheduler>(std::move(inProgress), std::move(now));
}

Scheduler::~Scheduler() {
    Join();
    // A task still running on a worker could call Go after the wait inside Stop, so the wait is
    // repeated once the workers have been joined.
    adhoc.Wait();
}

void Scheduler::Join() {
    Stop();
    // The joinable check lets Join run again, or without a Start before it.
    for (auto& p : pools_)
        if (p.worker.joinable()) p.worker.join();
}

void Scheduler::Add(Task task) {
    // Tasks are shared and immutable, so a queued job keeps its own task even when a later Add
    // replaces the entry of that name. A task added after Start gets no periodic job and runs only
    // through RunByName.
    auto t = std::make_shared<const Task>(std::move(task));
    std::lock_guard lock(mu);
    tasks[t->Name] = std::move(t);
}

void Scheduler::Add(std::vector<Task> ts) {
    for (auto& t : ts) Add(std::move(t));
}

// Heap order: a job comes first when it is due earlier, or due at the same instant and
// queued earlier. The standard heap keeps its greatest element first, hence the reversal.
bool Scheduler::Later(const Job& a, const Job& b) { return a.at == b.at ? a.seq > b.seq : a.at > b.at; }

void Scheduler::Push(Pool& p, Job job) {
    {
        std::lock_guard lock(p.mu);
        // The number is given under the lock and replaces the 0 that callers pass, so jobs due at
        // the same instant run in the order they were queued.
        job.seq = ++p.seq;
        p.jobs.push_back(std::move(job));
        std::push_heap(p.jobs.begin(), p.jobs.end(), Later);
    }
    Wake(p);
}

void Scheduler::Wake(Pool& p) {
    {
        std::lock_guard lock(p.mu);
        // The flag outlives the notification: if the worker is busy running a job, its next wait
        // sees the flag and returns at once.
        p.wake = true;
    }
    p.cv.notify_one();
}

void Scheduler::Start() {
    size_t count;
    {
        std::lock_guard lock(mu);
        if (started_) return;
        started_ = true;
        // One time for all tasks: those with equal delays fall due together, and the sequence
        // number decides between them.
        auto now = steady_clock::now();
        for (auto& [name, t] : tasks) Push(PoolOf(*t), Job{now + t->Delay, t, true, false, 0});
        count = tasks.size();
    }
    for (auto& p : pools_) p.worker = std::thread([this, &p] { Loop(p); });
    logging::Info("Task scheduler started", {{"tasks", count}});
}

// Wakes the sleeping workers through the stop token but doesn't join them; that is left to Join.
// Jobs still queued are dropped, while one already running is finished.
void Scheduler::Stop() {
    stopped.request_stop();
    adhoc.Wait();
}

Scheduler::TaskPtr Scheduler::Find(std::string_view name) {
    std::lock_guard lock(mu);
    auto it = tasks.find(name);
    return it == tasks.end() ? nullptr : it->second;
}

void Scheduler::RunByName(std::string_view name) {
    TaskPtr t = Find(name);
    if (!t) return;
    // Ready is called on the caller's thread, before anything is queued. The job then skips the
    // checks of RunPeriodic: it neither waits for signing nor looks at or updates the last run
    // time.
    if (t->Ready) {
        Result<bool> ready = false;
        try {
            ready = t->Ready();
        } catch (...) {
            logging::Error(fmt::format("Task execution failed: {}", t->Name), {{"panic", logging::CurrentPanic()}});
            return;
        }
        // An empty result means the check failed and is logged; a false value means not ready, and
        // the request is dropped silently.
        if (!ready) {
            logging::Error(fmt::format("Task execution failed: {}", t->Name), {{"err", ready.error()}});
            return;
        }
        if (!*ready) return;
    }
    Push(PoolOf(*t), Job{steady_clock::now(), t, false, true, 0});
}

void Scheduler::Advance(std::string_view name) {
    TaskPtr t = Find(name);
    if (!t) return;
    Pool& p = PoolOf(*t);
    {
        std::lock_guard lock(p.mu);
        // A periodic job that is running right now has been taken off the heap, so it isn't found
        // and its schedule stays as it is.
        auto it = std::find_if(p.jobs.begin(), p.jobs.end(),
                               [&](const Job& j) { return j.periodic && j.task == t; });
        auto now = steady_clock::now();
        if (it != p.jobs.end() && it->at > now) {
            it->at = now;
            // Changing a due time in the middle breaks the heap order, so the heap is rebuilt. The
            // advanced run still passes the checks of RunPeriodic, and the following one is
            // counted from the new due time.
            std::make_heap(p.jobs.begin(), p.jobs.end(), Later);
        }
    }
    Wake(p);
}

void Scheduler::Submit(std::string name, std::function<Result<void>()> fn) {
    auto t = std::make_shared<Task>();
    t->Name = std::move(name);
    t->Run = std::move(fn);
    // The task isn't entered in the map, so RunByName and Advance can't find it. It takes its turn
    // with the other jobs of the first pool.
    Push(pools_[0], Job{steady_clock::now(), std::move(t), false, true, 0});
}

void Scheduler::Go(std::string name, bool silent, std::function<Result<void>()> fn) {
    // The function and name are moved or copied into the closure, because the work may outlive
    // this call. Silent drops only the start and end lines; failures are still logged.
    bool ok = adhoc.Go([name, silent, fn = std::move(fn)] {
        if (!silent) logging::Debug(fmt::format("===> Start {}", name));
        RunSafe(name, fn);
        if (!silent) logging::Debug(fmt::format("===> End {}", name));
    });
    if (!ok) logging::Error(fmt::format("Task execution failed: {}", name), {{"err", "couldn't start a thread"}});
}

Duration Scheduler::PeriodOf(const Task& t) {
    try {
        return t.period();
    } catch (...) {
        // A failing period function keeps the task on its fixed period.
        logging::Error(fmt::format("Task execution failed: {}", t.Name),
                       {{"panic", logging::CurrentPanic()}, {"stack", logging::StackText()}});
        return t.Period;
    }
}

// Called by a worker with its pool unlocked. A run that is skipped or not ready leaves the last
// run time untouched, and Loop still queues the next one.
void Scheduler::RunPeriodic(const TaskPtr& t) {
    std::optional<std::chrono::system_clock::time_point> last;
    {
        std::lock_guard lock(mu);
        auto it = lastRun.find(t->Name);
        if (it != lastRun.end()) last = it->second;
    }
    // Skips a run that comes less than half the delay after the last one ended, by the Now clock.
    // With a delay of 60 s and an end at 12:00:00, a run at 12:00:29 is skipped and one at
    // 12:00:30 goes ahead.
    if (last && !t->SkipTimeCheck && *last + t->Delay / 2 > Now()) {
        logging::Debug("Skipping task because it started too early (Computer was probably put to sleep)",
                       {{"task", t->Name}});
        return;
    }
    if (t->Ready) {
        std::string msg = fmt::format("Failed to check if task was ready: {}", t->Name);
        Result<bool> ready = false;
        try {
            ready = t->Ready();
        } catch (...) {
            logging::Error(msg, {{"panic", logging::CurrentPanic()}});
            return;
        }
        if (!ready) {
            logging::Error(msg, {{"err", ready.error()}});
            return;
        }
        if (!*ready) return;
    }
    // Holds the task back while signing is in progress, and with it the other jobs of this pool.
    // If InProgress throws, busy stays false and the task runs.
    while (InProgress) {
        bool busy = false;
        try {
            busy = InProgress();
        } catch (...) {
        }
        if (!busy) break;
        // Not cut short by Stop: a run that has begun waiting is finished once the signing ends.
        std::this_thread::sleep_for(kInProgressPoll);
    }
    auto start = steady_clock::now();
    if (!t->Silent) logging::Debug(fmt::format("---> Start {}", t->Name));
    RunSafe(t->Name, t->Run);
    // Taken after the run, so the half-delay check counts from its end; a failed run counts too.
    auto now = Now();
    {
        std::lock_guard lock(mu);
        lastRun[t->Name] = now;
    }
    if (!t->Silent) logging::Debug(fmt::format("---> End {}", t->Name), {{"ms", MillisSince(start)}});
}

void Scheduler::Loop(Pool& p) {
    auto stop = stopped.get_token();
    std::unique_lock lock(p.mu);
    for (;;) {
        Duration wait = kIdleWait;
        std::optional<Job> job;
        if (!p.jobs.empty()) {
            auto now = steady_clock::now();
            if (p.jobs.front().at <= now) {
                // pop_heap moves the earliest job to the back of the vector, where it can be taken
                // off.
                std::pop_heap(p.jobs.begin(), p.jobs.end(), Later);
                job = std::move(p.jobs.back());
                p.jobs.pop_back();
            } else {
                wait = p.jobs.front().at - now;
            }
        }
        if (job) {
            // The job must run unlocked: Push takes the same mutex, both for the next run below
            // and when a task queues work for its own pool.
            lock.unlock();
            if (stop.stop_requested()) return;
            try {
                const TaskPtr& t = job->task;
                if (!job->periodic) {
                    auto start = steady_clock::now();
                    logging::Debug(fmt::format("--->> Start {}", t->Name));
                    RunSafe(t->Name, t->Run);
                    logging::Debug(fmt::format("--->> End {}", t->Name), {{"ms", MillisSince(start)}});
                } else {
                    RunPeriodic(t);
                    Duration period = PeriodOf(*t);
                    // A zero or negative period ends the series, so such a task has just its first
                    // periodic run. The period is asked for after each run and may change between
                    // runs.
                    if (period > Duration::zero()) {
                        auto now = steady_clock::now();
                        auto next = job->at + period;
                        // Missed slots are skipped, not caught up. Due at 0 s with a period of 10
                        // s and finished at 25 s, next starts as 10; (25 - 10) / 10 + 1 = 2
                        // periods are added, which gives 30. A slot that falls exactly on now is
                        // skipped as well.
                        if (next <= now) next += ((now - next) / period + 1) * period;
                        Push(p, Job{next, t, true, false, 0});
                    }
                }
            } catch (...) {
                logging::Error("Task execution failed", {{"panic", logging::CurrentPanic()}});
            }
            lock.lock();
            // Looks at the heap again before sleeping, so all due jobs are run first.
            continue;
        }
        // Ends on a wake, a stop request or the time limit, which is the next job's due time. The
        // heap is then read afresh, since a push may have put an earlier job in front.
        p.cv.wait_for(lock, stop, wait, [&] { return p.wake; });
        if (stop.stop_requested()) return;
        p.wake = false;
    }
}

}  // namespace kvirn::tasks
