/*
 * Runs the swap on real files in temporary directories and the restart with small scripts standing
 * in for the builds. The ReplaceTest cases call replace and moveFile directly and compare
 * contents, modes and ".old" files. The RelaunchTest cases stage a build 58 that ends, hangs or
 * answers, then tell from a marker file whether the previous build was started and from the state
 * file what was recorded. A staged build has to be on disk before Start, which looks for it. The
 * last test reads the build number with proxy variables set.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rig/tool.hpp"
#include "update/testing/fixture.hpp"

namespace kvirn::update {
namespace {

using namespace std::chrono_literals;

// A file that can't be read gives "<missing>", so a comparison fails with a readable text.
std::string read(const std::string& p) { return fsx::ReadFile(p).value_or("<missing>"); }

// The mode is set again with chmod because the umask may have taken bits away when the file was
// created.
void write(const std::string& p, const std::string& data, unsigned mode = 0644) {
    ASSERT_TRUE(fsx::WriteFileAtomic(p, data, {.mode = mode}));
    ::chmod(p.c_str(), mode);
}

TEST(ReplaceTest, SwapAndRollback) {
    std::string t = (std::filesystem::temp_directory_path() / "kvirn-swap-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    std::string prog = t + "/prog", src = t + "/src";
    ASSERT_TRUE(fsx::MkdirAll(prog));
    ASSERT_TRUE(fsx::MkdirAll(src));
    write(prog + "/app", "old app", 0750);
    // A leftover of an earlier swap: it must give way to the file moved aside now, so "app.old" is
    // expected to hold "old app" below.
    write(prog + "/app.old", "leftover");
    // Written with 0644, so the 0750 expected below can only come from the replaced file.
    write(src + "/app", "new app");
    write(src + "/new.so", "new lib");
    auto rb = replace(prog, src, {"app", "new.so"});
    ASSERT_TRUE(rb) << rb.error().Text();
    EXPECT_EQ(read(prog + "/app"), "new app");
    EXPECT_EQ(read(prog + "/app.old"), "old app");
    EXPECT_EQ(read(prog + "/new.so"), "new lib");
    struct stat sb{};
    ASSERT_EQ(::stat((prog + "/app").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0750u) << "an installed file keeps the mode of the file it replaces";
    ASSERT_EQ(::stat((prog + "/new.so").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    ASSERT_TRUE((*rb)());
    EXPECT_EQ(read(prog + "/app"), "old app");
    EXPECT_FALSE(fsx::Exists(prog + "/new.so"));
    // This file had no predecessor, so the rollback deletes it and no ".old" may appear either.
    EXPECT_FALSE(fsx::Exists(prog + "/new.so.old"));

    // A second file that cannot be moved aside: the first is put back.
    write(src + "/app", "new app");
    write(prog + "/lib", "old lib");
    // A directory that isn't empty stands where "lib" would be moved to. Neither unlink nor a
    // rename of a file can replace it, so the swap fails at the second file.
    ASSERT_TRUE(fsx::MkdirAll(prog + "/lib.old/busy"));
    write(src + "/lib", "new lib");
    auto failed = replace(prog, src, {"app", "lib"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with("rename " + prog + "/lib: ")) << failed.error().Text();
    // This file had already been swapped when "lib" failed, so its old content proves the
    // rollback.
    EXPECT_EQ(read(prog + "/app"), "old app");
    EXPECT_EQ(read(prog + "/lib"), "old lib");
    std::error_code ec;
    std::filesystem::remove_all(t, ec);
}

TEST(ReplaceTest, MoveAcrossVolumes) {
    std::string t = (std::filesystem::temp_directory_path() / "kvirn-move-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    std::string other = "/dev/shm/kvirn-move-XXXXXX";
    if (::mkdtemp(other.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    struct stat a{}, b{};
    ::stat(t.c_str(), &a);
    ::stat(other.c_str(), &b);
    // On a single volume the rename would succeed and the copy would never run.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "one volume";
    write(other + "/f", "content");
    ASSERT_TRUE(moveFile(other + "/f", t + "/f"));
    EXPECT_EQ(read(t + "/f"), "content");
    EXPECT_FALSE(fsx::Exists(other + "/f"));
    // A target that exists at the copy is refused rather than overwritten.
    write(other + "/g", "other");
    // The rename fails between volumes and the copy finds "f" in place, so the move is refused and
    // the source stays.
    EXPECT_FALSE(moveFile(other + "/g", t + "/f"));
    EXPECT_EQ(read(t + "/f"), "content");
    EXPECT_TRUE(fsx::Exists(other + "/g"));
    std::error_code ec;
    std::filesystem::remove_all(t, ec);
    std::filesystem::remove_all(other, ec);
}

// The previous build is a script under the test program's own file name, because Relaunch derives
// the name to start from the running executable. It writes the marker under a temporary name and
// renames it, so a marker that exists is complete.
class RelaunchTest : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        exe = fsx::Base(ExecutablePath());
        marker = dir + "/started";
        // The previous build: notes its arguments and ends.
        write(fsx::Join({progDir, exe}), "#!/bin/sh\necho \"$@\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "\n", 0755);
    }
    // Build 58 whose executable is the given script.
    void StageScript(const std::string& script) {
        std::string folder = fsx::Join({dir, "update", "58"});
        ASSERT_TRUE(fsx::MkdirAll(folder));
        write(fsx::Join({folder, exe}), script, 0755);
        // Start takes the build from this folder, so the token is signed over the script's real
        // size and hash.
        write(fsx::Join({folder, "release.token"}), Release(58, {{exe, script}}));
    }
    // Relaunch doesn't wait for the previous build it starts, so the marker is polled for.
    bool OldStarted() {
        return WaitFor([this] { return fsx::Exists(marker); });
    }
    std::string exe, marker;
};

TEST_F(RelaunchTest, WithoutStagedBuildStartsAgain) {
    Make();
    svc->Start();
    // Port 1 is a mere filler: without a staged build nothing is asked for readiness.
    ASSERT_TRUE(svc->Relaunch({"-login", "-dir", dir}, 1));
    ASSERT_TRUE(OldStarted());
    EXPECT_EQ(read(marker), "-login -dir " + dir + "\n");
}

TEST_F(RelaunchTest, NewBuildEndsAndIsRolledBack) {
    StageScript("#!/bin/sh\nexit 1\n");
    Make();
    svc->Start();
    ASSERT_TRUE(svc->Relaunch({"-login"}, rig::FreePort()));
    ASSERT_TRUE(OldStarted());
    EXPECT_EQ(read(fsx::Join({progDir, exe})).substr(0, 9), "#!/bin/sh");
    // Both scripts begin with "#!/bin/sh"; only the previous one contains "echo", so this check
    // tells them apart.
    EXPECT_NE(read(fsx::Join({progDir, exe})).find("echo"), std::string::npos) << "the previous build is back";
    std::string state = read(fsx::Join({dir, "update", "state.json"}));
    EXPECT_NE(state.find(R"("build": 58)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("error": "the new build ended: exit status 1")"), std::string::npos) << state;
}

TEST_F(RelaunchTest, NewBuildNeverAnswers) {
    // With exec the shell becomes the sleep process, so the kill at the limit hits it directly and
    // leaves no child behind.
    StageScript("#!/bin/sh\nexec sleep 60\n");
    auto d = deps();
    d.ReadyLimit = 2s;
    Make(std::move(d));
    svc->Start();
    ASSERT_TRUE(svc->Relaunch({}, rig::FreePort()));
    ASSERT_TRUE(OldStarted());
    std::string state = read(fsx::Join({dir, "update", "state.json"}));
    EXPECT_NE(state.find(R"("error": "the new build didn't answer in 2s")"), std::string::npos) << state;
}

TEST_F(RelaunchTest, NewBuildAnswers) {
    // The same port goes into the script and to Relaunch. The first answer, 57, must be passed
    // over; the request about a second later gets 58 and ends the wait.
    uint16_t port = rig::FreePort();
    // Answers build 57 first, then 58, then ends by itself.
    StageScript("#!/usr/bin/env python3\n"
                "import http.server\n"
                "n = [0]\n"
                "class H(http.server.BaseHTTPRequestHandler):\n"
                "    def do_GET(self):\n"
                "        n[0] += 1\n"
                "        b = b'{\"build\":\"58\"}' if n[0] > 1 else b'{\"build\":\"57\"}'\n"
                "        self.send_response(200)\n"
                "        self.send_header('Content-Length', str(len(b)))\n"
                "        self.end_headers()\n"
                "        self.wfile.write(b)\n"
                "    def log_message(self, *a):\n"
                "        pass\n"
                "s = http.server.HTTPServer(('127.0.0.1', " + std::to_string(port) + "), H)\n"
                "s.timeout = 20\n"
                "while n[0] < 2:\n"
                "    s.handle_request()\n");
    Make();
    svc->Start();
    ASSERT_TRUE(svc->Relaunch({}, port));
    EXPECT_FALSE(fsx::Exists(marker));
    EXPECT_EQ(read(fsx::Join({progDir, exe})).substr(0, 12), "#!/usr/bin/e");
    // A successful swap leaves the previous executable beside the new one.
    EXPECT_TRUE(fsx::Exists(fsx::Join({progDir, exe + ".old"})));
    EXPECT_EQ(read(fsx::Join({dir, "update", "state.json"})).find("failed"), std::string::npos);
}

// The readiness read goes to the new build directly, whatever proxy the environment names.
TEST(RunningBuild, DirectUnderAProxy) {
    testing::UpdateServer server;
    server.Set("/ui/api/state", testing::Answer{200, R"({"build":"58"})"});
    const std::string url = server.URL("/ui/api/state");
    EXPECT_EQ(runningBuild(url), 58);
    const char* vars[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
    // The no_proxy variables are cleared too, since an exemption for the loopback address would
    // let the test pass without proving anything.
    for (const char* v : vars) ::unsetenv(v);
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // refuses every connection
    // Through the proxy this read would fail and give 0. The results are compared only after the
    // variables have been removed again.
    int64_t proxied = runningBuild(url);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    ::unsetenv("http_proxy");
    int64_t upper = runningBuild(url);
    for (const char* v : vars) ::unsetenv(v);
    EXPECT_EQ(proxied, 58);
    EXPECT_EQ(upper, 58);
}

}  // namespace
}  // namespace kvirn::update
