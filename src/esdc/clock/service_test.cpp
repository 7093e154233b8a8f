/*
 * Drives the clock service with hand-moved wall, monotonic and boot clocks and a scripted
 * exchange, so that ages of days and jumps of seconds need no waiting. The fixture records the
 * InSync value of each Clock event, and the tests compare that list after calling Sync or
 * checkClockChange themselves. Three tests use real threads: one for the monitor loop, one for
 * readers during a running Sync, and one that runs a child process whose wall clock libfaketime
 * moves.
 */
#include "esdc/clock/service.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/bus.hpp"
#include "logging/capture.hpp"
#include "rig/isolated.hpp"

extern char** environ;

namespace kvirn::esdc::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// 2026-12-15T10:00:00.123987654Z.
const SysTime kStart = SysTime(std::chrono::seconds(1797328800)) + 123987654ns;

// A computer clock the test moves by hand: Advance moves every clock, Jump only the wall.
struct FakeComputer {
    // Atomic because the monitor and reader threads read the clocks while the test moves them. All
    // three count nanoseconds; mono and boot start at 1,000 s.
    std::atomic<int64_t> wall{kStart.time_since_epoch().count()};
    std::atomic<int64_t> mono{1'000'000'000'000};
    std::atomic<int64_t> boot{1'000'000'000'000};

    ComputerClock Clock() {
        // The lambdas keep a pointer to this object, so it has to outlive the Service that holds
        // them.
        return {[this] { return SysTime(nanoseconds(wall.load())); },
                [this] { return SteadyTime(nanoseconds(mono.load())); },
                [this] { return BootClock::time_point(nanoseconds(boot.load())); }};
    }
    void Advance(nanoseconds d) {
        wall += d.count();
        mono += d.count();
        boot += d.count();
    }
    void Jump(nanoseconds d) { wall += d.count(); }
    SysTime Wall() const { return SysTime(nanoseconds(wall.load())); }
};

class ClockTest : public ::testing::Test {
protected:
    ClockTest() {
        bus->Subscribe<events::Clock>([this](events::Clock e) {
            // The handler runs on the publishing thread, which can be the drift monitor's, so the
            // list needs the lock.
            std::lock_guard lk(mu);
            published.push_back(e.InSync);
        });
    }

    std::vector<bool> Events() {
        std::lock_guard lk(mu);
        return published;
    }
    // A clock whose exchange answers with next (an offset or an error).
    std::unique_ptr<Service> Make(Service::Online online = nullptr) {
        // A null online counts as online. The check interval stays at its default, because these
        // tests call checkClockChange directly.
        return std::make_unique<Service>(
            bus, std::move(online),
            [this](const std::string& server) -> Result<nanoseconds> {
                ++exchanges;
                lastServer = server;
                // Read at call time, so a test scripts the following Sync by assigning next.
                return next;
            },
            computer.Clock());
    }

    FakeComputer computer;
    std::shared_ptr<events::Bus> bus = events::NewBus();
    std::mutex mu;
    std::vector<bool> published;
    Result<nanoseconds> next = 2500ms;
    int exchanges = 0;
    std::string lastServer;
};

TEST_F(ClockTest, BeforeTheFirstMeasurementItIsTheComputersTimeCutToMilliseconds) {
    auto clk = Make();
    // 10:00:00.123987654 UTC is 11:00 at the +01:00 of the fiscal zone, and the digits after .123
    // are cut, not rounded to .124.
    EXPECT_EQ(clk->Now().String(), "2026-12-15T11:00:00.123+01:00");
    EXPECT_EQ(clk->Now().UnixMilli(), std::chrono::floor<std::chrono::milliseconds>(kStart).time_since_epoch().count());
    EXPECT_EQ(clk->Offset(), 0ns);
    EXPECT_FALSE(clk->Computed());
    EXPECT_TRUE(clk->SyncRequired());
}

TEST_F(ClockTest, MeasuredOffsetIsAppliedAndSurvivesFailedSyncs) {
    logging::Capture log(logging::Level::Debug);
    auto clk = Make();
    ASSERT_TRUE(clk->Sync("time.test"));
    EXPECT_EQ(lastServer, "time.test");
    EXPECT_EQ(clk->Offset(), 2500ms);
    EXPECT_TRUE(clk->Computed());
    EXPECT_FALSE(clk->SyncRequired());
    // 00.123987654 s plus 2.5 s is 02.623987654 s, cut to .623.
    EXPECT_EQ(clk->Now().String(), "2026-12-15T11:00:02.623+01:00");
    EXPECT_EQ(Events(), std::vector<bool>{true});
    EXPECT_EQ(log.Count({"Trying to synchronize time with the NTP server", "server=time.test"}), 1u);
    EXPECT_EQ(log.Count({"Time synchronization successful", "offset=2.5s"}), 1u);

    next = Fail(Error::New("ntp: short response"));
    // One hour is far below the 48 hours of kSyncStale, so the failure that follows must change
    // neither the offset nor the events.
    computer.Advance(1h);
    auto r = clk->Sync("time.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "couldn't synchronize time: ntp: short response");
    EXPECT_EQ(clk->Offset(), 2500ms);
    EXPECT_EQ(clk->Now().String(), "2026-12-15T12:00:02.623+01:00");
    EXPECT_EQ(Events(), std::vector<bool>{true}) << "a recent offset stays in use without an event";

    // A negative offset replaces it; the cut stays a cut toward the past.
    next = -1500ms - 400us;
    ASSERT_TRUE(clk->Sync("time.test"));
    // 11:00:00.123987654 UTC less 1.5004 s is 10:59:58.623587654, cut to .623.
    EXPECT_EQ(clk->Now().String(), "2026-12-15T11:59:58.623+01:00");
}

TEST_F(ClockTest, RoundedToSecondsHalvesUp) {
    struct Row {
        // The part beyond the whole second. Now cuts it to milliseconds before the rounding, so
        // 499.999 ms counts as 499 and goes down, while 500 goes up.
        nanoseconds sub;
        const char* want;
    } rows[] = {
        {0ns, "2026-12-15T11:00:00+01:00"},
        {499ms + 999us, "2026-12-15T11:00:00+01:00"},
        {500ms, "2026-12-15T11:00:01+01:00"},
        {999ms + 999999ns, "2026-12-15T11:00:01+01:00"},
    };
    auto clk = Make();
    for (const auto& row : rows) {
        // Setting the wall alone is enough, since Now reads neither of the other clocks.
        computer.wall = (std::chrono::floor<std::chrono::seconds>(kStart) + row.sub).time_since_epoch().count();
        EXPECT_EQ(clk->NowRoundedToSeconds().String(), row.want) << row.sub.count();
    }
}

TEST_F(ClockTest, DriftOfMoreThanThreeSecondsMarksTheClockOutOfSyncOnce) {
    struct Row {
        // The limit itself is still in sync: 3 s passes and 3.001 s does not, in either direction.
        nanoseconds jump;
        bool outOfSync;
    } rows[] = {{3s, false}, {-3s, false}, {3001ms, true}, {-3001ms, true}, {1h, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.jump.count());
        logging::Capture log(logging::Level::Debug);
        published.clear();
        // A new service for each row, so that no flag or baseline is carried over from the row
        // before.
        auto clk = Make();
        ASSERT_TRUE(clk->Sync("time.test"));
        // Drops the true published by the first Sync, leaving only what the drift check publishes.
        published.clear();

        // These 15 s move wall and mono alike and cancel out, so the jump alone remains as drift.
        computer.Advance(15s);
        computer.Jump(row.jump);
        clk->checkClockChange();
        EXPECT_EQ(clk->SyncRequired(), row.outOfSync);
        EXPECT_EQ(Events(), row.outOfSync ? std::vector<bool>{false} : std::vector<bool>{});
        EXPECT_EQ(log.Count({"WARN", "Local clock out of sync. Synchronization required."}), row.outOfSync ? 1u : 0u);
        if (!row.outOfSync) continue;

        // A second jump while out of sync says nothing more; a failed sync says it again.
        computer.Advance(15s);
        computer.Jump(row.jump);
        clk->checkClockChange();
        EXPECT_EQ(Events(), std::vector<bool>{false});
        EXPECT_EQ(log.Count({"Local clock out of sync"}), 1u);
        next = Fail(Error::New("down"));
        // The offset is only 30 s old on the boot clock, so it is the pending flag that makes
        // syncFailed publish.
        EXPECT_FALSE(clk->Sync("time.test"));
        EXPECT_EQ(Events(), (std::vector<bool>{false, false}));

        // A successful sync clears it.
        next = 10ms;
        ASSERT_TRUE(clk->Sync("time.test"));
        EXPECT_FALSE(clk->SyncRequired());
        EXPECT_EQ(Events(), (std::vector<bool>{false, false, true}));
        next = 2500ms;
    }
}

TEST_F(ClockTest, SyncIsDueAfterADayAndAFailureCountsAfterTwo) {
    auto clk = Make();
    ASSERT_TRUE(clk->Sync("time.test"));
    published.clear();
    next = Fail(Error::New("down"));

    // The ages count time asleep: suspended is the part of since spent in suspend.
    struct Row {
        nanoseconds since;
        nanoseconds suspended;
        // A sync is required from 24 hours on, and a failure is published from 48 hours on; one
        // nanosecond less is not enough for either.
        bool required;
        bool failurePublished;
    } rows[] = {
        {10h, 0h, false, false},
        {24h - 1ns, 0h, false, false},
        {24h, 0h, true, false},
        {48h - 1ns, 0h, true, false},
        {48h, 0h, true, true},
        {23h, 22h, false, false},
        {24h, 23h, true, false},
        {48h, 48h, true, true},
    };
    // Each row is set from these saved readings instead of adding to the row before. A failed Sync
    // leaves lastSync_ alone, so all rows measure from the one success above.
    const int64_t mono = computer.mono, boot = computer.boot;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.since.count()) + " " + std::to_string(row.suspended.count()));
        published.clear();
        computer.boot = boot + row.since.count();
        // The monotonic clock stands still in suspend. For 24 h with 23 h suspended, mono moves by
        // 1 h and boot by 24 h, so an age taken from mono would wrongly be too young.
        computer.mono = mono + (row.since - row.suspended).count();
        EXPECT_EQ(clk->SyncRequired(), row.required);
        EXPECT_FALSE(clk->Sync("time.test"));
        EXPECT_EQ(Events(), row.failurePublished ? std::vector<bool>{false} : std::vector<bool>{});
    }
}

TEST_F(ClockTest, OfflineMeasuresNothingAndAppliesTheFailureRule) {
    std::atomic<bool> online{false};
    auto clk = Make([&] { return online.load(); });

    // Nothing measured yet: out of sync is published, and there is no error.
    EXPECT_TRUE(clk->Sync("time.test"));
    // The online test has to come before the exchange, so the counter stays at 0.
    EXPECT_EQ(exchanges, 0);
    EXPECT_EQ(Events(), std::vector<bool>{false});
    EXPECT_FALSE(clk->Computed());

    online = true;
    ASSERT_TRUE(clk->Sync("time.test"));
    online = false;
    published.clear();
    computer.Advance(10h);
    EXPECT_TRUE(clk->Sync("time.test"));
    EXPECT_EQ(exchanges, 1);
    EXPECT_TRUE(Events().empty()) << "an offset measured 10 hours ago stays in use";
    EXPECT_EQ(clk->Offset(), 2500ms);

    // After a jump the failure rule speaks even while the offset is recent.
    computer.Advance(15s);
    computer.Jump(4s);
    clk->checkClockChange();
    // Drops the event of the check itself, so that the one expected below can come only from the
    // offline Sync.
    published.clear();
    EXPECT_TRUE(clk->Sync("time.test"));
    EXPECT_EQ(Events(), std::vector<bool>{false});
}

TEST_F(ClockTest, DriftMonitorThreadPublishesAJumpAndStops) {
    // Built without Make to get a 5 ms interval, so that a check follows the jump soon.
    auto clk = std::make_unique<Service>(bus, nullptr, [](const std::string&) -> Result<nanoseconds> { return 0ns; },
                                         computer.Clock(), 5ms);
    clk->Start();
    clk->Start();  // already running
    // Start takes its baseline before it returns, so this jump counts even if the monitor thread
    // has not run yet.
    computer.Jump(10s);
    // Waits for the first event, at most about 5 s, instead of sleeping for a fixed time.
    for (int i = 0; i < 1000 && Events().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Events(), std::vector<bool>{false});
    EXPECT_TRUE(clk->SyncRequired());
    clk->Stop();
    clk->Stop();

    // Started again, it begins from the current readings: an earlier jump is not counted.
    ASSERT_TRUE(clk->Sync("time.test"));
    published.clear();
    computer.Jump(10s);
    clk->Start();
    // Long enough for several 5 ms checks. The jump came while no monitor ran, and Start took a
    // new baseline after it, so none of them may publish.
    std::this_thread::sleep_for(30ms);
    clk->Stop();
    EXPECT_TRUE(Events().empty());
}

TEST_F(ClockTest, NowIsReadWhileSyncWaitsForTheServer) {
    // The exchange waits until readers on other threads have read the time many times:
    // a Sync holding the lock through its exchange would never see them.
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    bool readersRan = false;
    Service clk(bus, nullptr,
                [&](const std::string&) -> Result<nanoseconds> {
                    auto until = std::chrono::steady_clock::now() + 10s;
                    // Counting from the value at entry makes each exchange wait for 1,000 new
                    // reads. If readers were blocked, the 10 s limit would turn a hang into a
                    // failed expectation.
                    int from = reads.load();
                    while (reads.load() < from + 1000 && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                    readersRan = reads.load() >= from + 1000;
                    return 1s;
                },
                computer.Clock());
    std::vector<std::jthread> readers;
    std::atomic<bool> sane{true};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                // The fake wall stands still here, so the difference is about 0 before the first
                // offset is stored and about 1 s after it. The 1 ms allowed below zero covers the
                // cut to milliseconds in Now.
                auto d = clk.Now().Sub(model::InstantOf(computer.Wall()));
                if (d < -1ms || d > 1s) sane = false;
                (void)clk.NowRoundedToSeconds();
                (void)clk.Offset();
                (void)clk.SyncRequired();
                ++reads;
            }
        });
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clk.Sync("time.test"));
    // The readers watch this flag and not the stop token of their jthread, so it must be set
    // before they are joined.
    stop = true;
    // Destroying the jthreads joins them, so reads and sane no longer change when they are
    // checked.
    readers.clear();
    EXPECT_TRUE(readersRan);
    EXPECT_TRUE(sane) << "Now is the computer's time, or it plus the offset";
}

// The real computer clocks under libfaketime: the test runs itself again with the wall clock
// faked through a file, moves it by 3.5 s and expects the drift monitor to notice.
TEST(ClockJump, DriftMonitorSeesTheWallClockJump) {
    constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    // The test has two roles. With the variable set it is the child, which runs the service under
    // the faked clock; without it, it is the parent, which prepares the file and environment and
    // judges the exit status.
    if (const char* file = std::getenv("KVIRN_CLOCK_JUMP_FILE")) {
        auto bus = events::NewBus();
        std::atomic<int> outOfSync{0};
        bus->Subscribe<events::Clock>([&](events::Clock e) { outOfSync += e.InSync ? 0 : 1; });
        // The empty ComputerClock keeps the real system clocks, the ones libfaketime intercepts.
        Service clk(bus, nullptr, [](const std::string&) -> Result<nanoseconds> { return 0ns; }, {}, 20ms);
        ASSERT_TRUE(clk.Sync("time.test"));
        clk.Start();
        // Several 20 ms checks pass at an unchanged setting, to show that running under the
        // library does not itself look like a jump.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(outOfSync, 0);
        // The temporary stream closes at the end of the statement, so the new setting is in the
        // file before the wait begins. 3.5 s lies above the 3 s limit.
        std::ofstream(file) << "+3.5\n";
        for (int i = 0; i < 500 && outOfSync == 0; ++i) std::this_thread::sleep_for(10ms);
        clk.Stop();
        // Stop has joined the monitor, so the count is final. It stays at one because later checks
        // find the flag already set.
        EXPECT_EQ(outOfSync, 1);
        EXPECT_TRUE(clk.SyncRequired());
        return;
    }
    RIG_REQUIRE_PEER(access(kFaketime, R_OK) == 0, kFaketime);

    char dir[] = "/tmp/kvirn-clockjump.XXXXXX";
    // mkdtemp writes the generated name into its argument, so dir has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/ft.rc";
    // The file has to exist with a zero shift before the child starts, or there would be no steady
    // state to jump from.
    std::ofstream(file) << "+0\n";
    std::vector<std::string> env;
    // The preload comes before the sanitizer, and clang's allocator, which reads the clock while
    // it maps memory unless it never returns any, would call into it before it is set up.
    const std::string asanExtra = "verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1";
    std::string asan = "ASAN_OPTIONS=" + asanExtra;
    for (char** e = environ; *e; ++e) {
        // Options that are already set are kept and extended. The entry is left out of env here,
        // so the name appears there once.
        if (std::string_view(*e).starts_with("ASAN_OPTIONS="))
            asan = std::string(*e) + ":" + asanExtra;
        else
            env.emplace_back(*e);
    }
    env.push_back(asan);
    // The monotonic clock stays real: if it moved with the wall, the drift would remain 0.
    // NO_CACHE makes the library read the file again, so the child sees its own change. The last
    // variable selects the child's role and keeps it from spawning another.
    env.insert(env.end(), {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME_TIMESTAMP_FILE=" + file,
                           "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "KVIRN_CLOCK_JUMP_FILE=" + file});
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not change from here until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ClockJump.DriftMonitorSeesTheWallClockJump";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Cleaned up only after the child has ended, since it reads and rewrites the file; rmdir needs
    // the directory empty.
    std::remove(file.c_str());
    rmdir(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run under libfaketime failed: " << status;
}

}  // namespace
}  // namespace kvirn::esdc::clock
