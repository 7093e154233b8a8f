/*
 * Exercises the package helper from request file to installation. The fixture leaves a signed
 * request and a stored package in the update folder, RunHelper consumes them, and a recording
 * callback takes the place of the package manager. Success shows in the returned build and the
 * recorded package, failure in the returned error and in result.json. The last test runs real
 * shell commands through RunPackageManager to look at the process it starts.
 */
#include "update/install_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "update/testing/fixture.hpp"

namespace kvirn::update {
namespace {

// The install callback captures this, so a test steers it through installFails and reads its
// record from installed; both have to be set before RunHelper is called.
class HelperTest : public testing::ServiceFixture {
protected:
    // The request for build 58 with one package, the package stored as the service left it.
    void Request(const std::string& listed, const std::string& stored, const std::string& name = "kvirn.deb") {
        // The signed release describes the listed bytes while the folder gets the stored ones, so
        // passing two different strings imitates a package changed after its download.
        std::string token = Release(58, {{name, listed}});
        ASSERT_TRUE(fsx::MkdirAll(fsx::Join({dir, "update", "58"})));
        ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({dir, "update", "58", unpacked(name)}), stored));
        ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({dir, "update", "install"}),
                                         R"({"release":")" + token + R"(","file":")" + name + R"("})"));
    }
    HelperDeps helper() {
        return HelperDeps{dir, signer.Public(), "deb",
                          [this](const std::string& format, const std::string& package) -> Result<void> {
                              // The package is read inside the callback because RunHelper deletes
                              // its private copy as soon as Install returns.
                              installed.push_back(format + " " + fsx::ReadFile(package).value_or("?"));
                              if (installFails) return Fail(Error::New("dpkg: exit status 1"));
                              return {};
                          },
                          [this] { return clock; }};
    }
    // An absent file reads as empty, which is the expected state after a success: RunHelper writes
    // an answer only when it fails.
    std::string ResultFile() { return fsx::ReadFile(fsx::Join({dir, "update", "result.json"})).value_or(""); }
    std::vector<std::string> installed;
    bool installFails = false;
};

// "package bytes" and "other bytes!!" are both 13 bytes long, so the changed package passes the
// size comparison and only the SHA-256 can refuse it.
TEST_F(HelperTest, Cases) {
    struct Case {
        std::string name, listed, stored, file;
        bool installFails;
        std::string err;  // empty: installed
    } cases[] = {
        {"the package", "package bytes", "package bytes", "kvirn.deb", false, ""},
        {"changed after the download", "package bytes", "other bytes!!", "kvirn.deb", false,
         "update: the package doesn't match the release (size or SHA-256)"},
        {"compressed", "package bytes", "package bytes", "kvirn.deb.gz", false, "update: a package must not be compressed"},
        {"the package manager fails", "package bytes", "package bytes", "kvirn.deb", true, "dpkg: exit status 1"},
    };
    for (const auto& c : cases) {
        installed.clear();
        installFails = c.installFails;
        ::unlink(fsx::Join({dir, "update", "result.json"}).c_str());
        Request(c.listed, c.stored, c.file);
        auto r = RunHelper(helper());
        // Holds for the failing cases too, since RunHelper deletes the request right after reading
        // it and before it parses anything.
        EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "install"}))) << c.name;
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
            EXPECT_EQ(*r, 58);
            EXPECT_EQ(installed, std::vector<std::string>{"deb " + c.stored}) << c.name;
            EXPECT_EQ(ResultFile(), "") << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().Text(), c.err) << c.name;
        // The whole file is compared, so the field order and the time taken from the fixture's
        // clock count as well.
        EXPECT_EQ(ResultFile(), R"({"build":58,"error":")" + c.err + R"(","time":"2026-12-15T12:00:00Z"})") << c.name;
        // When the package manager fails, the callback has already recorded the package; the other
        // failures must stop before Install is reached.
        if (!c.installFails) {
            EXPECT_TRUE(installed.empty()) << c.name;
        }
    }
}

TEST_F(HelperTest, RequestsThatAreNotTrusted) {
    EXPECT_EQ(RunHelper(helper()).error().Text(), "update: no installation was requested");
    testing::Signer other;
    ASSERT_TRUE(fsx::MkdirAll(fsx::Join({dir, "update"})));
    ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({dir, "update", "install"}),
                                     R"({"release":")" + other.Token(R"({"typ":"release","env":"demo","build":58})") +
                                         R"(","file":"kvirn.deb"})"));
    // Parse fails before a build number is known, so this error is only returned and no answer is
    // written.
    EXPECT_TRUE(RunHelper(helper()).error().Is(ErrInvalidSignature));
    EXPECT_TRUE(installed.empty());
    // A request naming a file the release does not list.
    Request("x", "x");
    std::string req = MUST(fsx::ReadFile(fsx::Join({dir, "update", "install"})));
    // The 9 is the length of "kvirn.deb". Only the file field outside the signed token changes, so
    // the signature still holds and the refusal comes from comparing the name with the release's
    // own list.
    req.replace(req.find("kvirn.deb"), 9, "../../etc");
    ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({dir, "update", "install"}), req));
    EXPECT_EQ(RunHelper(helper()).error().Text(), "update: build 58 has no package \"../../etc\" for linux-amd64");
    EXPECT_TRUE(installed.empty());
    EXPECT_EQ(InstallPackage("zip", "/x").error().Text(), "update: unknown package format \"zip\"");
}

// The package manager (here a stand-in) starts with nothing blocked although the service
// blocks the termination signals for its own threads, and without the service's descriptors.
TEST_F(HelperTest, PackageManagerStartsClean) {
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
    // A child process inherits the mask of the thread that starts it, so these signals would show
    // up in the command's status if the start did not clear them.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    int inherited = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    std::string out = fsx::Join({dir, "status"});
    // The shell's own status is read through exec: while it waits for a child, sh blocks
    // every signal itself.
    auto r = RunPackageManager({"/bin/sh", "-c", "ls /proc/$$/fd > " + out + ".fd; exec cat /proc/self/status > " + out});
    // Restored before the first assertion on the result, because a failing ASSERT returns at once
    // and would leave the signals blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(inherited);
    ASSERT_TRUE(r) << r.error().Text();
    std::string status = MUST(fsx::ReadFile(out));
    // SigBlk is the mask of blocked signals in hexadecimal; all zeros means that none is blocked.
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
    // The newline in front lets the first entry match as well. Searching with a newline on both
    // sides keeps descriptor 5 from being found in 15.
    std::string fds = "\n" + MUST(fsx::ReadFile(out + ".fd"));
    EXPECT_EQ(fds.find("\n" + std::to_string(inherited) + "\n"), std::string::npos) << fds;

    EXPECT_EQ(RunPackageManager({"/bin/sh", "-c", "exit 2"}).error().Text(), "/bin/sh: exit status 2");
    // The program cannot be executed, so the error carries the errno of the start and not an exit
    // status.
    EXPECT_EQ(RunPackageManager({"/nonexistent/dpkg"}).error().Text(),
              "fork/exec /nonexistent/dpkg: no such file or directory");
}

}  // namespace
}  // namespace kvirn::update
