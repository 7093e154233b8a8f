/*
 * Checks Spawn from the child's side: a shell looks at its own descriptors and signal state under
 * /proc and answers with its exit status, which RunShell collects. Tests that change the signals
 * or stdout of the test process put them back for those that follow.
 */
#include "lib/proc/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kvirn::proc {
namespace {

// Runs a shell line in a child started by Spawn; its exit status, -1 when it didn't start.
int RunShell(const std::string& line, SpawnOptions options = {}) {
    auto pid = Spawn({"/bin/sh", "-c", line}, options);
    if (!pid) return -1;
    int st = 0;
    while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives 128 plus its number, as shells report it, so it cannot pass for an
    // exit status of 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(Spawn, ChildStartsClean) {
    int open = ::open("/dev/zero", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(open, 3);
    // Blocked and ignored signals both survive exec, so a plain start would hand them to the
    // child.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ignore{}, prev{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGINT, &ignore, &prev), 0);

    // SigBlk and SigIgn are hexadecimal masks in which signal n has bit n-1; SIGINT is 2, hence
    // the mask value 2 in the last case.
    struct Case {
        std::string name, line;
    } cases[] = {
        {"stdin is /dev/null", R"sh(test "$(readlink /proc/self/fd/0)" = /dev/null)sh"},
        {"descriptors above 2 closed", "test ! -e /proc/self/fd/" + std::to_string(open)},
        {"no blocked signal", R"sh(grep -Eq '^SigBlk:[[:space:]]*0+$' /proc/self/status)sh"},
        {"SIGINT back to default", R"sh(mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status); test $((0x$mask & 2)) -eq 0)sh"},
    };
    for (const auto& c : cases) EXPECT_EQ(RunShell(c.line), 0) << c.name;

    sigaction(SIGINT, &prev, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(open);
}

TEST(Spawn, SearchesPathOnlyWhenAsked) {
    auto found = Spawn({"sh", "-c", "exit 3"}, {.SearchPath = true});
    ASSERT_TRUE(found) << found.error().Text();
    int st = 0;
    while (::waitpid(*found, &st, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);

    // Without SearchPath the bare name is looked up in the working directory, which must hold no
    // sh.
    auto missing = Spawn({"sh", "-c", "exit 0"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "start sh: no such file or directory");
    ASSERT_NE(missing.error().As<Errno>(), nullptr);
    EXPECT_EQ(missing.error().As<Errno>()->code, ENOENT);
}

TEST(Spawn, OutputToNullWhereTheParentsIsClosed) {
    // Flushed while descriptor 1 is still open.
    fflush(stdout);
    int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ::close(1);
    // Looks at descriptor 2, because inside the command substitution descriptor 1 is the pipe that
    // collects readlink's output.
    int quiet = RunShell(R"sh(test "$(readlink /proc/self/fd/2)" = /dev/null)sh", {.NullOutputWhenClosed = true});
    int plain = RunShell("test ! -e /proc/self/fd/1");
    ::dup2(saved, 1);
    ::close(saved);
    // Checked only after stdout is back, so that a failure message can be seen.
    EXPECT_EQ(quiet, 0);
    EXPECT_EQ(plain, 0);
}

}  // namespace
}  // namespace kvirn::proc
