/*
 * Runs the update service against a local HTTP server, a clock moved by hand and folders prepared
 * on disk, to pin down when it checks, downloads, installs or gives up. A test sets the mode, the
 * state file and the server's answers, then makes and starts the service and calls Tick after each
 * move of the clock. Downloads run in the background, so a test waits for them before it looks at
 * the outcome. Results are read from the published notes, the restart counter, the server's hit
 * counts and the files left behind.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "events/events.hpp"
#include "lib/httpclient/testing/peer.hpp"
#include "update/testing/fixture.hpp"

namespace kvirn::update {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// 12:00 UTC on 15 December is 13:00 in the fiscal zone (+01:00).
Time fiscal(int hour, int minute) {
    // Taking one hour off turns fiscal time into UTC: fiscal(1, 59) is 00:59 UTC on the 15th.
    return Time(std::chrono::sys_days(std::chrono::December / 15 / 2026)) + std::chrono::hours(hour - 1) +
           std::chrono::minutes(minute);
}

// The start belongs to the window and the end does not, so 02:00 is in and 05:00 is out. A window
// whose end is earlier than its start runs over midnight: 22:00-04:00 holds both 23:30 and 03:59.
// Text that is no window, such as "soon", matches no time here.
TEST(WindowTest, Table) {
    struct Case {
        std::string window;
        int h, m;
        bool in;
    } cases[] = {
        {"02:00-05:00", 1, 59, false}, {"02:00-05:00", 2, 0, true},   {"02:00-05:00", 4, 59, true},
        {"02:00-05:00", 5, 0, false},  {"22:00-04:00", 23, 30, true}, {"22:00-04:00", 3, 59, true},
        {"22:00-04:00", 4, 0, false},  {"22:00-04:00", 12, 0, false}, {"", 12, 0, true},
        {"soon", 3, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inWindow(c.window, fiscal(c.h, c.m)), c.in) << c.window << " " << c.h << ":" << c.m;
}

class PolicyTest : public testing::ServiceFixture {
protected:
    // The tests call this before Make and Start, so that the service finds the state when it
    // starts.
    void WriteState(const std::string& json) {
        ASSERT_TRUE(fsx::MkdirAll(fsx::Join({dir, "update"})));
        ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({dir, "update", "state.json"}), json));
    }
    std::string State() { return fsx::ReadFile(fsx::Join({dir, "update", "state.json"})).value_or(""); }
    // A complete download of build 58 in update/58.
    void Stage(int64_t build = 58) {
        std::string folder = fsx::Join({dir, "update", std::to_string(build)});
        ASSERT_TRUE(fsx::MkdirAll(folder));
        ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({folder, "app"}), "new"));
        ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({folder, "release.token"}), Release(build, {{"app", "new"}}) + "\n"));
    }
    void WaitDownloaded() {
        // Also true when no download has begun, so it means something only after the Tick or call
        // that starts one.
        ASSERT_TRUE(WaitFor([this] { return !svc->Info().Downloading; }));
    }
};

// Successful checks are six hours apart: five hours after the first nothing is requested, and one
// hour more brings the second request.
TEST_F(PolicyTest, FirstTickChecksAtOnceThenAfterSixHours) {
    Make();
    svc->Start();
    auto info = svc->Info();
    EXPECT_FALSE(info.Release);
    EXPECT_EQ(info.Checked, Time{});
    OfferNothing();
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(server.Hits("/check"), 1);
    EXPECT_NE(svc->Info().Checked, Time{});
    Advance(5h);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(server.Hits("/check"), 1);
    Advance(1h);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(server.Hits("/check"), 2);
    // A failed check is repeated after 30 minutes.
    server.Set("/check", Answer{500, ""});
    Advance(6h);
    // This third request gets the 500. The retry interval counts from here, so 29 minutes later
    // the count is still 3 and one more minute makes it 4.
    ASSERT_TRUE(svc->Tick());
    Advance(29min);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(server.Hits("/check"), 3);
    Advance(1min);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(server.Hits("/check"), 4);
    // Mode "off" checks nothing.
    SetMode("off");
    // The last check failed as well, so after an hour a retry would be due if the mode did not
    // forbid it.
    Advance(1h);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(server.Hits("/check"), 4);
}

// The state describes an installation from 56 to 57 that has taken effect. Start removes the
// record, the next Tick publishes the note, and the old program file stays until the readiness
// wait has passed.
TEST_F(PolicyTest, InstalledBuildConcludes) {
    WriteState(R"({"installing":{"from":56,"to":57,"started":"2026-12-15T10:00:00Z","files":["app"]}})");
    ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({progDir, "app.old"}), "old"));
    SetMode("off");
    Make();
    svc->Start();
    EXPECT_EQ(State(), "{}\n");
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(Count("update.installed"), 1);
    // The previous build may still roll back until its readiness wait is over.
    EXPECT_TRUE(fsx::Exists(fsx::Join({progDir, "app.old"})));
    Advance(kReadyLimit);
    // This Tick deletes the backup but must not announce the installation a second time.
    ASSERT_TRUE(svc->Tick());
    EXPECT_FALSE(fsx::Exists(fsx::Join({progDir, "app.old"})));
    EXPECT_EQ(Count("update.installed"), 1);
}

// Build 56 is running although the state says 57 was being installed. The note is published only
// when a failure was recorded for 57; the installing record is dropped in both cases.
TEST_F(PolicyTest, RolledBack) {
    for (bool failed : {true, false}) {
        // Both rounds share the fixture's notes, so the first round's note would otherwise be
        // counted in the second.
        notes.clear();
        std::string f = failed ? R"(,"failed":{"build":57,"error":"x","time":"2026-12-15T10:00:00Z"})" : "";
        WriteState(R"({"installing":{"from":56,"to":57,"started":"2026-12-15T10:00:00Z","files":["app"]})" + f + "}");
        auto d = deps();
        d.Build = 56;
        SetMode("off");
        Make(std::move(d));
        svc->Start();
        ASSERT_TRUE(svc->Tick());
        EXPECT_EQ(Count("update.rolled-back"), failed ? 1 : 0);
        EXPECT_EQ(State().find("installing"), std::string::npos);
    }
}

// Removes the obstacles to an automatic installation one at a time, so that each Tick before the
// last is held back by a known condition. The times run 01:59, 02:00, 02:15 and 02:30.
TEST_F(PolicyTest, AutoInstallsInTheWindowWhenIdle) {
    SetMode("auto");
    Stage();
    OfferNothing();
    server.Set("/check", Answer{200, R"({"release":")" + Release(58, {{"app", "new"}}) + R"(","files":")" +
                                         server.URL("/files/58/") + R"("})"});
    std::atomic<bool> busy{false};
    auto d = deps();
    // Holds a reference, so the test can change the answer between ticks after the callback has
    // been handed over.
    d.Busy = [&busy] { return busy.load(); };
    {
        std::lock_guard l(mu);
        // Set before Make, so the running time counts from 01:59 and is only one minute when the
        // window opens at 02:00.
        clock = fiscal(1, 59);
    }
    Make(std::move(d));
    svc->Start();
    EXPECT_TRUE(svc->Info().Staged);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 0) << "01:59 is outside the window";
    Advance(1min);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 0) << "the program ran for less than 15 minutes";
    Advance(15min);
    // At 02:15 the program has run for 16 minutes, which is enough; this event starts a new quiet
    // period that holds the installation back instead.
    bus->Publish(events::AmountStatusChange{});
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 0) << "an invoice was signed just now";
    Advance(15min);
    // At 02:30 the quiet period is over as well, so the busy callback alone stops the next Tick.
    busy = true;
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 0) << "an invoice is being signed";
    busy = false;
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(svc->Updating());
    // The installation is recorded in the state file, where the next start of the program can find
    // it and conclude it.
    EXPECT_NE(State().find(R"("to": 58)"), std::string::npos) << State();
    EXPECT_NE(State().find(R"("files": [)"), std::string::npos) << State();
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 1) << "one installation at a time";
}

// The program has run for an hour by then, well beyond the 15 minutes, so what holds the
// installation back is the end of the window, which is not part of it.
TEST_F(PolicyTest, AutoOutsideTheWindowAtFiveOClock) {
    SetMode("auto");
    Stage();
    // The offer names the staged build, because an answer without a release would make the service
    // drop it.
    server.Set("/check", Answer{200, R"({"release":")" + Release(58, {{"app", "new"}}) + R"(","files":")" +
                                         server.URL("/files/58/") + R"("})"});
    {
        std::lock_guard l(mu);
        clock = fiscal(4, 0);
    }
    Make();
    svc->Start();
    Advance(60min);  // 05:00
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 0);
}

TEST_F(PolicyTest, ManualDownloadsAndWaitsForTheOperator) {
    SetMode("manual");
    Offer(58, {{"app", "new"}});
    Make();
    svc->Start();
    ASSERT_TRUE(svc->Tick());
    WaitDownloaded();
    auto info = svc->Info();
    ASSERT_TRUE(info.Staged) << info.DownloadError;
    // Published after the download's bookkeeping.
    EXPECT_TRUE(WaitFor([this] { return Count("update.ready") == 1; }));
    // The build is staged, yet another Tick leaves it alone; in this mode the restart comes from
    // InstallNow.
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 0);
    ASSERT_TRUE(svc->InstallNow());
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(Count("update.ready"), 1);
}

// A field of /proc/self/status ("Threads", "VmSize"), as a number.
long SelfStatus(const std::string& field) {
    std::string status = fsx::ReadFile("/proc/self/status").value_or("");
    size_t at = status.find("\n" + field + ":");
    // Skips the newline, the name and the colon, hence the 2. The number parser then passes over
    // the blanks and stops before a unit such as "kB". An absent field gives -1.
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 2));
}

// A release whose file is missing is tried every 30 minutes; the attempts' threads end.
TEST_F(PolicyTest, FailedDownloadsLeaveNoThreads) {
    SetMode("manual");
    Offer(58, {{"app", "new"}});
    server.Set("/files/58/app", Answer{404, "gone\n"});
    Make();
    svc->Start();
    // A failing ASSERT in here leaves only the lambda, so the loop below would go on with its next
    // round.
    auto attempt = [&] {
        ASSERT_TRUE(svc->Tick());
        WaitDownloaded();
        ASSERT_FALSE(svc->Info().DownloadError.empty());
    };
    // One attempt runs before measuring, so that costs paid only once are already part of the
    // baseline.
    attempt();
    const int before = server.Hits("/files/58/app");
    const long threads = SelfStatus("Threads"), vm = SelfStatus("VmSize");
    for (int i = 0; i < 40; ++i) {
        Advance(std::chrono::minutes(30));
        attempt();
    }
    // Each of the 40 rounds moves the clock by exactly the retry interval and so asks for the file
    // once.
    EXPECT_EQ(server.Hits("/files/58/app"), before + 40);
    // Waits because a download's thread may still be ending after the service has stopped
    // reporting the download.
    EXPECT_TRUE(WaitFor([&] { return SelfStatus("Threads") <= threads; })) << SelfStatus("Threads") << " > " << threads;
    // An unjoined thread keeps its 8 MiB stack reserved.
    EXPECT_LT(SelfStatus("VmSize") - vm, 64 * 1024) << "kB";
}

// In this mode a Tick only announces the build. InstallNow then starts the download and the
// installation follows by itself, so no note asks the operator to act on a finished download.
TEST_F(PolicyTest, NotifyWaitsThenInstallNowDownloadsAndInstalls) {
    SetMode("notify");
    Offer(58, {{"app", "new"}});
    Make();
    svc->Start();
    // No check has been made yet, so the service knows of no build to install.
    EXPECT_TRUE(svc->InstallNow().error().Is(ErrNoNewerBuild));
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(Count("update.available"), 1);
    EXPECT_EQ(server.Hits("/files/58/app"), 0);
    ASSERT_TRUE(svc->InstallNow());
    // InstallNow returns before the download is done, so the restart has to be waited for.
    ASSERT_TRUE(WaitFor([this] { return restarts == 1; }));
    EXPECT_EQ(Count("update.ready"), 0);
    EXPECT_EQ(Count("update.ready-auto"), 0);
}

// A recorded failure of build 58 stops both automatic ways, InstallAtStart and Tick, while the
// operator's InstallNow still goes through.
TEST_F(PolicyTest, FailedBuildIsNotInstalledAgainAutomatically) {
    SetMode("auto", "");
    Stage();
    WriteState(R"({"failed":{"build":58,"error":"the new build ended: exit status 1","time":"2026-12-15T10:00:00Z"},)"
               R"("checked":"2026-12-15T11:00:00Z"})");
    server.Set("/check", Answer{200, R"({"release":")" + Release(58, {{"app", "new"}}) + R"(","files":")" +
                                         server.URL("/files/58/") + R"("})"});
    Make();
    svc->Start();
    EXPECT_FALSE(svc->InstallAtStart());
    // Takes the program past its first 15 minutes, so that the recorded failure is what holds the
    // installation back.
    Advance(1h);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 0);
    ASSERT_TRUE(svc->InstallNow());
    EXPECT_EQ(restarts, 1);
}

TEST_F(PolicyTest, InstallAtStartNeedsARecentCheck) {
    SetMode("auto");
    Stage();
    WriteState(R"({"checked":"2026-12-12T11:00:00Z"})");  // 73 hours before 12:00 on the 15th
    Make();
    svc->Start();
    // Only the installation is refused for the old check; the staged build itself stays available.
    EXPECT_FALSE(svc->InstallAtStart());
    EXPECT_TRUE(svc->Info().Staged);
    // This check is 47 hours old at 12:00 on the 15th and is accepted, so the limit lies between
    // 47 and 73 hours.
    WriteState(R"({"checked":"2026-12-13T13:00:00Z"})");
    // A new service is needed for the rewritten state file to be taken up at a start.
    Make();
    svc->Start();
    EXPECT_TRUE(svc->InstallAtStart());
    EXPECT_EQ(restarts, 1);
}

// The first Tick learns of 59 and downloads it instead of installing the staged 58, whose folder
// is then removed. The second Tick installs 59 without the clock moving again.
TEST_F(PolicyTest, NewerOfferIsDownloadedFirst) {
    SetMode("auto", "");
    Stage(58);
    Offer(59, {{"app", "newer"}});
    Make();
    svc->Start();
    // Without this hour the first 15 minutes of running would explain the absent restart just as
    // well.
    Advance(1h);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 0) << "58 is not installed while 59 is offered";
    WaitDownloaded();
    EXPECT_EQ(svc->Info().Release->Build, 59);
    EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "58"})));
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(restarts, 1);
}

TEST_F(PolicyTest, DownloadFailureIsRetriedAfterThirtyMinutes) {
    SetMode("manual");
    Offer(58, {{"app", "new"}});
    server.Set("/files/58/app", Answer{404, ""});
    Make();
    svc->Start();
    ASSERT_TRUE(svc->Tick());
    WaitDownloaded();
    EXPECT_EQ(svc->Info().DownloadError, "app: " + server.URL("/files/58/app") + ": 404 Not Found");
    Advance(29min);
    ASSERT_TRUE(svc->Tick());
    // No download was started by this Tick, so the wait returns at once and the hit count stays at
    // 1.
    WaitDownloaded();
    EXPECT_EQ(server.Hits("/files/58/app"), 1);
    Advance(1min);
    ASSERT_TRUE(svc->Tick());
    WaitDownloaded();
    EXPECT_EQ(server.Hits("/files/58/app"), 2);
}

// A failed check says nothing about the offer and leaves the staged build in place. Only a valid
// answer without a release makes the service forget it and delete its folder.
TEST_F(PolicyTest, StagedBuildForgottenWhenNoLongerOffered) {
    Stage(58);
    Make();
    svc->Start();
    server.Set("/check", Answer{500, ""});
    EXPECT_FALSE(svc->Check());
    EXPECT_TRUE(fsx::Exists(fsx::Join({dir, "update", "58"})));
    OfferNothing();
    ASSERT_TRUE(svc->Check());
    EXPECT_FALSE(svc->Info().Release);
    EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "58"})));
}

TEST_F(PolicyTest, ManualInstallationNeverDownloads) {
    SetMode("auto");
    Offer(58, {{"app", "new"}});
    auto d = deps();
    // A default Platform has Method::Manual, which outweighs the mode "auto": the build is
    // announced with a note of its own, nothing is downloaded, and InstallNow is refused.
    d.Platform = Platform{};
    Make(std::move(d));
    svc->Start();
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(Count("update.available-manual"), 1);
    EXPECT_FALSE(svc->Info().Downloading);
    EXPECT_TRUE(svc->InstallNow().error().Is(ErrManualOnly));
}

TEST_F(PolicyTest, UnusableDownloadsAreRemovedAtStart) {
    Stage(58);
    Stage(60);
    // The token is validly signed but names build 61 in the folder of build 60, and this mismatch
    // makes the download unusable.
    ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({dir, "update", "60", "release.token"}), Release(61, {{"app", "new"}})));
    ASSERT_TRUE(fsx::MkdirAll(fsx::Join({dir, "update", "57"})));
    ASSERT_TRUE(fsx::MkdirAll(fsx::Join({dir, "update", "59"})));  // interrupted: kept
    Make();
    svc->Start();
    // With 60 rejected and 59 incomplete, 58 is the newest complete download and becomes the known
    // release.
    EXPECT_EQ(svc->Info().Release->Build, 58);
    EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "57"})));
    EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "60"})));
    EXPECT_TRUE(fsx::Exists(fsx::Join({dir, "update", "59"})));
}

// Follows the hand-over to the package helper from the service's side: the request is written to
// "install", the answer is read from "result.json", and the wait ends after 30 minutes.
TEST_F(PolicyTest, Helper) {
    auto d = deps();
    d.Platform.Method = Method::Helper;
    d.Platform.Format = "deb";
    SetMode("manual");
    Make(std::move(d));
    svc->Start();
    // No installation under way: an answer found is deleted.
    std::string result = fsx::Join({dir, "update", "result.json"});
    ASSERT_TRUE(fsx::WriteFileAtomic(result, R"({"build":58})"));
    ASSERT_TRUE(svc->Tick());
    EXPECT_FALSE(fsx::Exists(result));

    // Two files for one package.
    auto two = Parse(signer.Public(), Release(58, {{"a.deb", "1"}, {"b.deb", "2"}})).value();
    // Called directly, since the number of files is checked here and a refusal must come before
    // the request file is written.
    EXPECT_EQ(svc->request(Staged{two, "t"}).error().Text(),
              "update: build 58 has 2 files for linux-amd64, want one package");
    EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "install"})));

    Stage(58);
    Make([&] {
        auto e = deps();
        e.Platform.Method = Method::Helper;
        return e;
    }());
    svc->Start();
    ASSERT_TRUE(svc->InstallNow());
    // The token is passed on as stored in release.token, so the newline at its end appears escaped
    // in the JSON.
    EXPECT_EQ(MUST(fsx::ReadFile(fsx::Join({dir, "update", "install"}))),
              R"({"release":")" + Release(58, {{"app", "new"}}) + "\\n" + R"(","file":"app"})");
    // The program keeps running while the helper works, so it is installing without being about to
    // restart itself.
    EXPECT_FALSE(svc->Updating());
    EXPECT_TRUE(svc->Info().Installing);
    // An answer for another build is ignored until 30 minutes have passed.
    ASSERT_TRUE(fsx::WriteFileAtomic(result, R"({"build":57,"time":"2026-12-15T12:00:00Z"})"));
    ASSERT_TRUE(svc->Tick());
    EXPECT_TRUE(svc->Info().Installing);
    // The build still running reads an answer for 58: the installation did not take.
    ASSERT_TRUE(fsx::WriteFileAtomic(result, R"({"build":58,"time":"2026-12-15T12:00:00Z"})"));
    // Stops checks and downloads from interfering; an installation under way is still followed to
    // its end in this mode.
    SetMode("off");
    ASSERT_TRUE(svc->Tick());
    auto info = svc->Info();
    EXPECT_FALSE(info.Installing);
    ASSERT_TRUE(info.Failed);
    // The answer carries no error, but a successful installation would have replaced the running
    // build, so the service records a failure of its own wording.
    EXPECT_EQ(info.Failed->Error, "the service wasn't restarted");
    EXPECT_FALSE(fsx::Exists(result));
    EXPECT_EQ(Count("update.failed"), 1);

    // No answer within 30 minutes.
    ASSERT_TRUE(svc->InstallNow());
    Advance(30min);
    ASSERT_TRUE(svc->Tick());
    EXPECT_EQ(svc->Info().Failed->Error, "the update helper didn't answer (is corvanthel-kvirn-update.path enabled?)");
    // The unanswered request is withdrawn, so a helper that wakes up late finds nothing to
    // install.
    EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "install"})));
}

}  // namespace
}  // namespace kvirn::update

namespace kvirn::update {
namespace {

// A server that sends the start of a body and then nothing, until the client goes.
class StallingServer {
public:
    StallingServer() {
        // Fills in port_, which URL needs, and must come before the thread that accepts on fd_.
        fd_ = httpclient::testing::ListenLoopback(port_);
        thread_ = std::jthread([this] {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            accepted_ = true;
            // Announces 1000 bytes and sends 3, so the client goes on waiting for the other 997.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc";
            (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            char buf[4096];
            // Reads the request and then blocks until the client closes its end, which ends the
            // loop.
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        });
    }
    // The shutdown wakes an accept that is still waiting because no client came; without it the
    // join that follows when thread_ is destroyed would not return.
    ~StallingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    bool Accepted() const { return accepted_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> accepted_{false};
    // Declared last so that it is destroyed, and thereby joined, before the other members the
    // thread uses.
    std::jthread thread_;
};

TEST_F(PolicyTest, StopEndsARunningDownload) {
    StallingServer stall;
    // The listed file is 1000 bytes long, the same as the length the stalling server announces.
    server.Set("/check", Answer{200, R"({"release":")" + Release(58, {{"app", std::string(1000, 'x')}}) +
                                         R"(","files":")" + stall.URL() + R"("})"});
    Make();
    svc->Start();
    ASSERT_TRUE(svc->Tick());
    // Makes sure the connection exists, so that Stop meets a transfer under way and not one about
    // to begin.
    ASSERT_TRUE(WaitFor([&] { return stall.Accepted(); }));
    EXPECT_TRUE(svc->Info().Downloading);
    svc->Stop();  // returns once the download has ended
    auto info = svc->Info();
    EXPECT_FALSE(info.Downloading);
    // Only the start of the message is compared; the text after it depends on how the transfer was
    // cut off.
    EXPECT_TRUE(info.DownloadError.starts_with("app: Get \"" + stall.URL() + "app\": ")) << info.DownloadError;
    // The three bytes received must not be left under the file's final name, where they could pass
    // for a complete download.
    EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "58", "app"})));
}

}  // namespace
}  // namespace kvirn::update
