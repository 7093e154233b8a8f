/*
 * Tests the single-instance lock between real processes as well as within one. The test binary
 * starts itself again as a helper, which is told by an environment variable which folder to lock,
 * reports one line through a pipe and then holds the lock until its stdin ends. Helper is the
 * parent's handle on that process, and its Line() must be read before the lock is relied on. Each
 * test works in a fresh temporary folder.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/instance.hpp"
#include "lib/fsx/fsx.hpp"
#include "rig/stop.hpp"

extern char** environ;

namespace kvirn::instance {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelperVar = "KVIRN_INSTANCE_HELPER";

// The test binary doubles as the second process: with the variable set it takes the lock
// on the named folder (or only waits, for "-"), reports one line on descriptor 3 and holds
// the lock until its stdin closes. It runs once main has started, so every global is built.
class HelperMode : public ::testing::Environment {
public:
    // Without the variable this is an ordinary test run and nothing happens. In the helper it
    // never returns, so no test runs there.
    void SetUp() override {
        const char* dir = std::getenv(kHelperVar);
        if (!dir) return;
        // Declared outside the branches so that the lock lives until the process ends, not just
        // until the line is built.
        Lock lock;
        std::string line;
        if (std::string(dir) == "-") {
            line = "waiting";
        } else if (auto r = Acquire(dir)) {
            lock = std::move(*r);
            line = "locked";
        } else {
            line = r.error().Text();
        }
        line += '\n';
        if (write(3, line.data(), line.size()) < 0) std::_Exit(1);
        char c;
        // Reads until end of file, which comes when the parent closes its end of the pipe or dies.
        while (read(0, &c, 1) > 0) {
        }
        // Skips destructors and the test run; the kernel drops the lock with the descriptor.
        std::_Exit(0);
    }
};
// GoogleTest takes ownership of the object and calls its SetUp before the first test.
[[maybe_unused]] auto* const helperMode = ::testing::AddGlobalTestEnvironment(new HelperMode);

class Helper {
public:
    explicit Helper(const std::string& dir) {
        int in[2], out[2];
        // With O_CLOEXEC a helper gets only the copies made by dup2 on 0 and 3. Otherwise a second
        // helper could inherit the writing end of the first one's stdin, and closing it here would
        // no longer end the first.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kHelperVar) + "=" + dir);
        std::vector<char*> envp;
        // Pointers are taken only once env is complete, as a growing vector would move the
        // strings.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        EXPECT_EQ(posix_spawn(&pid_, self, &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends; while it kept out[1] open, reading from a dead helper
        // would never see end of file.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Helper() { Kill(); }

    // The helper's report, waiting generously.
    std::string Line() {
        std::string line;
        char c;
        while (true) {
            pollfd p{stdout_, POLLIN, 0};
            // A timeout of 60 seconds, end of file or an error ends the line as a newline does, so
            // a silent helper yields an empty or partial text and the caller's comparison fails.
            if (poll(&p, 1, 60'000) != 1 || read(stdout_, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }
    // Ends the helper: politely (stdin closed) or as a crash would.
    void End(bool crash = false) {
        if (pid_ <= 0) return;
        // Killed before its stdin closes, so that it cannot leave by the polite way first.
        if (crash) kill(pid_, SIGKILL);
        close(stdin_);
        close(stdout_);
        rig::Stop(pid_, 0);
        // Makes a later End, such as the destructor's, do nothing.
        pid_ = -1;
    }
    void Kill() { End(true); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
};

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/kvirn-instance-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(InstanceTest, SecondProcessIsRefusedUntilTheFirstEnds) {
    // Runs once with a polite end and once with a kill, since the lock must be free after either.
    // The lock file itself stays behind and must not block the next start.
    for (bool crash : {false, true}) {
        Helper first(dir_);
        ASSERT_EQ(first.Line(), "locked");

        auto r = Acquire(dir_);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrAlreadyRunning));
        EXPECT_EQ(r.error().Text(), "Multiple instances are not allowed");
        Helper second(dir_);
        EXPECT_EQ(second.Line(), "Multiple instances are not allowed");

        first.End(crash);
        EXPECT_TRUE(fs::exists(fs::path(dir_) / "kvirn.lock"));
        auto again = Acquire(dir_);
        ASSERT_TRUE(again) << again.error().Text();
        EXPECT_TRUE(again->Held());
    }
}

TEST_F(InstanceTest, OneLockPerDescriptorInTheSameProcess) {
    auto a = Acquire(dir_);
    ASSERT_TRUE(a);
    // A second open gives a second file description, and flock treats the two as rivals even
    // within one process.
    auto b = Acquire(dir_);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(ErrAlreadyRunning));
    a->Release();
    EXPECT_FALSE(a->Held());
    a->Release();  // twice: nothing happens
    // The temporary lock is released at the end of this statement.
    EXPECT_TRUE(Acquire(dir_));
    Lock none;
    none.Release();
}

TEST_F(InstanceTest, TwoDirectoriesTwoLocks) {
    std::string other = dir_ + "/other";
    ASSERT_TRUE(fsx::MkdirAll(other));
    Helper h(other);
    ASSERT_EQ(h.Line(), "locked");
    EXPECT_TRUE(Acquire(dir_));
}

TEST_F(InstanceTest, StaleFileIsUsedAndNeverRewritten) {
    std::string path = dir_ + "/kvirn.lock";
    for (std::string content : {"", "left by an earlier run\n"}) {
        ASSERT_TRUE(fsx::WriteFileAtomic(path, content));
        {
            auto lock = Acquire(dir_);
            ASSERT_TRUE(lock) << lock.error().Text();
        }
        EXPECT_EQ(fsx::ReadFile(path).value(), content);
        EXPECT_TRUE(fs::exists(path));
    }
}

TEST_F(InstanceTest, LockIsNotInheritedByChildren) {
    auto lock = Acquire(dir_);
    ASSERT_TRUE(lock);
    // Had the child inherited the descriptor, the lock would outlive Release here, because flock
    // lasts until the last copy of the descriptor is closed, and the next Acquire would fail.
    Helper child("-");  // spawned while the lock is held, keeps every inherited descriptor
    ASSERT_EQ(child.Line(), "waiting");
    lock->Release();
    EXPECT_TRUE(Acquire(dir_));
}

TEST_F(InstanceTest, UnopenableLockFileIsNotAnInstanceError) {
    // O_CREAT makes the file but not its folder, so open fails. The caller must be able to tell
    // this from a lock held elsewhere.
    auto r = Acquire(dir_ + "/missing");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(ErrAlreadyRunning));
    EXPECT_TRUE(IsNotExist(r.error()));
    EXPECT_EQ(r.error().Text(), "open " + dir_ + "/missing/kvirn.lock: no such file or directory");
}

}  // namespace
}  // namespace kvirn::instance
