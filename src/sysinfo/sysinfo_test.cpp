/*
 * Checks the error codes for unusable paths, and the exact byte and MiB figures on a small file
 * system of known size. The exact test mounts in a forked child and gets the figures back as text
 * through a pipe, so that the assertions run in the parent.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sysinfo/sysinfo.hpp"

namespace kvirn::sysinfo {
namespace {

using namespace std::string_literals;

TEST(FreeSpace, Failures) {
    // The s suffix on the second path keeps its embedded NUL, which a plain literal would lose on
    // conversion to a string.
    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {"/nonexistent/kvirn/data", ENOENT},
        {"/tmp\0/x"s, EINVAL},
        {"", ENOENT},
    };
    for (const auto& c : cases) {
        auto r = FreeSpace(c.path);
        ASSERT_FALSE(r) << c.path;
        ASSERT_NE(r.error().As<Errno>(), nullptr) << r.error().Text();
        EXPECT_EQ(r.error().As<Errno>()->code, c.err) << r.error().Text();
        EXPECT_EQ(FreeMB(c.path), -1) << c.path;
    }
    EXPECT_GE(FreeMB("/tmp"), 0);
}

// A tmpfs of exactly 5 MiB in a private mount namespace: 5,242,880 free bytes give 5 MiB,
// one page less gives 4. Runs in a child, which needs the right to mount.
TEST(FreeSpace, ExactSizesOnATmpfs) {
    char tmpl[] = "/tmp/kvirn-sysinfo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // Stays "skip" unless the namespace and both mount calls succeed.
        std::string report = "skip";
        // Marking the tree private keeps the tmpfs from spreading to the parent's mounts; it goes
        // away with the child's namespace.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=5242880") == 0) {
            auto before = FreeSpace(dir);
            int64_t mbBefore = FreeMB(dir);
            int f = open((dir + "/page").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            std::string page(4096, 'x');
            bool wrote = f >= 0 && write(f, page.data(), page.size()) == 4096;
            if (f >= 0) close(f);
            auto after = FreeSpace(dir);
            report = fmt::format("{} {} {} {} {}", before ? *before : 0, mbBefore, wrote, after ? *after : 0,
                                 FreeMB(dir));
        }
        if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
        // _exit leaves without running the exit handlers and stdio flushes inherited from the test
        // process.
        _exit(0);
    }
    // The read loop ends only when every write end is closed, including this copy.
    close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::filesystem::remove_all(dir);
    if (report == "skip") GTEST_SKIP() << "cannot mount a tmpfs here";
    // One 4096-byte page lowers 5,242,880 to 5,238,784, just under 5 MiB, which rounds down to 4.
    EXPECT_EQ(report, "5242880 5 true 5238784 4");
}

}  // namespace
}  // namespace kvirn::sysinfo
