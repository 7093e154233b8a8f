/*
 * Runs the bundle installer against a fresh temporary directory for each test and checks both the
 * results it returns and the files left on disk. Install is tried on an empty tree, on one that
 * already has settings, and on trees where a path component blocks it. The later tests call
 * writeNew and PKCS11 directly, so a broken rule can be traced to the layer that holds it.
 * Expected permissions depend on the umask of the process, and the expected settings text is read
 * from the source tree.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bundle/bundle.hpp"
#include "lib/fsx/fsx.hpp"

namespace kvirn::bundle {
namespace {

namespace fs = std::filesystem;

// The mask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process, so a file created by another thread in between would miss the mask.
mode_t Umask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvirn-bundle-XXXXXX";
        // mkdtemp fills in the X characters in place, which is why the template is a writable
        // array and is copied into dir_ only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Config() const { return dir_ + "/config/config.yaml"; }
    std::string dir_;
};

// Falls back to a path relative to the working directory when the variable is unset. A failed read
// gives an empty string, which the caller must reject before comparing.
std::string CarriedSettings() {
    const char* src = std::getenv("KVIRN_SOURCE_DIR");
    auto r = fsx::ReadFile(std::string(src ? src : "../..") + "/assets/config/config.yaml");
    return r ? *r : std::string();
}

TEST_F(BundleTest, FirstStartWritesTheSettingsFileSecondStartNothing) {
    ASSERT_EQ(defaultFiles().size(), 1u) << "the default settings file is not carried";
    EXPECT_EQ(defaultFiles()[0].path, "config/config.yaml");

    auto first = Install(dir_);
    ASSERT_FALSE(first.error) << first.error.Text();
    EXPECT_EQ(first.created, std::vector<std::string>{Config()});
    std::string want = CarriedSettings();
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(fsx::ReadFile(Config()).value(), want);
    struct stat st{};
    ASSERT_EQ(stat((dir_ + "/config").c_str(), &st), 0);
    // With a umask of 022 the directory must be 0755 and the file 0644; with 077 they must be 0700
    // and 0600.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~Umask());
    ASSERT_EQ(stat(Config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~Umask());

    auto second = Install(dir_);
    EXPECT_FALSE(second.error);
    EXPECT_TRUE(second.created.empty());
}

TEST_F(BundleTest, ExistingSettingsAreNeverReplaced) {
    // An empty file counts as existing too, so the check cannot depend on the content.
    for (std::string content : {"", "server:\n  port: 9000\n"}) {
        ASSERT_TRUE(fsx::MkdirAll(dir_ + "/config"));
        ASSERT_TRUE(fsx::WriteFileAtomic(Config(), content));
        auto r = Install(dir_);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.created.empty());
        EXPECT_EQ(fsx::ReadFile(Config()).value(), content);
    }
}

TEST_F(BundleTest, WalkStopsAtTheFirstFailure) {
    // The entries before and after the blocked one show that earlier work is kept and reported
    // while later entries are not reached.
    const DefaultFile tree[] = {
        {"a/one.txt", "one"},
        {"config/config.yaml", "server: {}\n"},
        {"z/two.txt", "two"},
    };
    // "config" is a dangling link: the settings file does not exist and cannot be created.
    fs::create_symlink(dir_ + "/nowhere", dir_ + "/config");
    auto r = Install(dir_, tree);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.Text(), "mkdir " + dir_ + "/config: not a directory");
    EXPECT_EQ(r.created, std::vector<std::string>{dir_ + "/a/one.txt"});
    EXPECT_FALSE(fs::exists(dir_ + "/z"));

    // A target whose status cannot be read for another reason is left alone, silently.
    fs::remove(dir_ + "/config");
    ASSERT_TRUE(fsx::WriteFileAtomic(dir_ + "/config", "a file"));
    // "config" is now a plain file, so looking up a path below it fails with "not a directory"
    // instead of "not found". The walk goes on, and a/one.txt is left from the first run, so only
    // z/two.txt is new.
    auto quiet = Install(dir_, tree);
    EXPECT_FALSE(quiet.error) << quiet.error.Text();
    EXPECT_EQ(quiet.created, std::vector<std::string>{dir_ + "/z/two.txt"});
    EXPECT_EQ(fsx::ReadFile(dir_ + "/z/two.txt").value(), "two");
}

TEST_F(BundleTest, WriteNewKeepsExistingFiles) {
    std::string path = dir_ + "/a/b/file";
    ASSERT_TRUE(writeNew(path, "first"));
    EXPECT_EQ(fsx::ReadFile(path).value(), "first");
    // An existing file is a success, not an error; only the content shows that nothing was
    // written.
    ASSERT_TRUE(writeNew(path, "second"));
    EXPECT_EQ(fsx::ReadFile(path).value(), "first");
}

// A file-size limit makes the disk "fill" part-way through the write, in a child process.
TEST_F(BundleTest, FailedWriteLeavesNoPartialFile) {
    std::string path = dir_ + "/config/config.yaml";
    // The limit is set in the child alone, so the parent can still write files. The child leaves
    // through _exit, which skips the exit handlers and buffered output it inherited.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exceeding the limit raises SIGXFSZ, which ends the process by default. Once it is
        // ignored, the write of 5000 bytes against a limit of 1000 fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        auto r = writeNew(path, std::string(5000, 'x'));
        if (r) _exit(1);
        const Errno* e = r.error().As<Errno>();
        // Exit code 1 means the write succeeded, 2 that the error had the wrong code or text.
        _exit(e && e->code == EFBIG && r.error().Text().rfind("write " + path + ": ", 0) == 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(dir_ + "/config"));
}

TEST_F(BundleTest, PKCS11ChecksTheSystemModule) {
    std::string fake = dir_ + "/lib/opensc-pkcs11.so";
    ASSERT_TRUE(fsx::MkdirAll(dir_ + "/lib"));
    ASSERT_TRUE(fsx::WriteFileAtomic(fake, "not really a module"));

    // The content is plain text, so a pass shows that the module is not loaded or parsed here.
    auto found = PKCS11(dir_, fake);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, fake);
    EXPECT_FALSE(found->written);
    EXPECT_EQ(fsx::ReadFile(fake).value(), "not really a module");

    auto missing = PKCS11(dir_, dir_ + "/lib/none.so");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsNotExist(missing.error()));
    EXPECT_EQ(missing.error().Text(), "stat " + dir_ + "/lib/none.so: no such file or directory");

    // Nothing is ever written into the installation directory.
    auto entries = fsx::ReadDir(dir_);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "lib");

    // Runs only on machines that have the system module; elsewhere the default path stays
    // untested.
    if (fs::exists(OpenSCModule())) {
        auto sys = PKCS11(dir_);
        ASSERT_TRUE(sys);
        EXPECT_EQ(sys->path, OpenSCModule());
        EXPECT_FALSE(sys->written);
    }
}

}  // namespace
}  // namespace kvirn::bundle
