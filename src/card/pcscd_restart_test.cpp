// Runs in a rig of its own without a shared pcscd (tests/rig/run --only none), so that it
// may stop and start pcscd itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "card/pcsc_backend.hpp"
#include "card/testing/vpcd_card.hpp"
#include "card/testing/watch_events.hpp"
#include "rig/isolated.hpp"
#include "rig/stop.hpp"

extern char** environ;

using namespace kvirn::card;
using namespace std::chrono_literals;

namespace {

// pcscd with the rig's virtual readers, owned by the test.
class Pcscd {
public:
    // Returns once the first virtual reader is listed or 20 seconds have passed, without telling
    // which, so the test asks Running() afterwards. KVIRN_ROOT must be set, because a std::string
    // cannot be built from null; the test checks that before it creates a Pcscd.
    Pcscd() {
        const std::string conf = std::string(std::getenv("KVIRN_ROOT")) + "/tests/rig/reader.conf.d";
        // With --foreground pcscd stays in the spawned process, so pid_ remains the one to stop.
        std::vector<char*> argv = {const_cast<char*>("/usr/sbin/pcscd"), const_cast<char*>("--foreground"),
                                   const_cast<char*>("--config"), const_cast<char*>(conf.c_str()), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The readers come up after the socket.
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && !Listed();)
            std::this_thread::sleep_for(50ms);
    }
    ~Pcscd() {
        if (pid_ <= 0) return;
        rig::Stop(pid_);
        // Clears the socket file after the stop, so that the next instance does not meet the old
        // one's.
        unlink("/run/pcscd/pcscd.comm");
    }
    bool Running() const { return pid_ > 0 && Listed(); }

private:
    // A failed step just means not yet up, and each poll makes its own context because none can be
    // had before the service answers.
    static bool Listed() {
        if (!kvirn::card::testing::VpcdAvailable()) return false;
        auto ctx = pcsc::Context::EstablishContext();
        if (!ctx) return false;
        auto readers = (*ctx)->ListReaders();
        return readers && std::find(readers->begin(), readers->end(), "Virtual PCD 00 00") != readers->end();
    }

    pid_t pid_ = -1;
};


}  // namespace

TEST(PcscdRestart, WatchFindsTheCardAgain) {
    RIG_REQUIRE_ISOLATED_NETWORK();
    RIG_REQUIRE_PEER(std::getenv("KVIRN_ROOT") && access("/usr/sbin/pcscd", X_OK) == 0, "pcscd");
    ASSERT_FALSE(kvirn::card::testing::VpcdAvailable()) << "a shared pcscd runs: start this test with --only none";
    auto backend = PCSC::NewPCSC();
    kvirn::card::testing::WatchEvents events;
    size_t seen = 0;
    auto pcscd = std::make_unique<Pcscd>();
    ASSERT_TRUE(pcscd->Running());
    // Declared after backend and events, so on every return, a failed ASSERT included, the thread
    // is stopped and joined before the objects it refers to are destroyed.
    std::jthread watch([&](std::stop_token st) { backend->Watch(st, [&](const WatchEvent& e) { events.Add(e); }); });
    {
        // The card outlives pcscd in this block, so the removal event must come from the loss of
        // the resource manager and not from the card being taken out.
        kvirn::card::testing::VpcdCard card;
        ASSERT_TRUE(events.WaitFor(WatchInserted, "Virtual PCD 00 00", seen));
        pcscd.reset();  // the resource manager goes away under the watch
        ASSERT_TRUE(events.WaitFor(WatchRemoved, "Virtual PCD 00 00", seen));
    }
    pcscd = std::make_unique<Pcscd>();
    ASSERT_TRUE(pcscd->Running());
    kvirn::card::testing::VpcdCard again;
    // The same watch, still running since before the stop, has to find the new pcscd by itself.
    ASSERT_TRUE(events.WaitFor(WatchInserted, "Virtual PCD 00 00", seen));
    auto conn = backend->Connect("Virtual PCD 00 00");
    ASSERT_TRUE(conn) << conn.error().Text();
    auto reply = (*conn)->Transmit({0x88, 0x14, 0x04, 0x00, 0x00});
    ASSERT_TRUE(reply) << reply.error().Text();
    watch.request_stop();
}
