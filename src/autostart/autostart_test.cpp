/*
 * Checks the autostart entry from three sides: the exact text, the files on disk, and the
 * arguments that a real launch through GLib delivers. Tests that touch files use the fixture,
 * which gives each its own temporary folder, and pass a configuration folder below it so that the
 * user's own entries stay untouched. The environment test is the exception: it changes
 * process-wide variables and puts them back at the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autostart/autostart.hpp"
#include "lib/fsx/fsx.hpp"

namespace kvirn::autostart {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The config folder isn't created here, so a test starts without it and has to make it or let
// Enable do so. Entry spells the file name out instead of using entryFileName, so a changed name
// shows up as a failure.
class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvirn-autostart-XXXXXX";
        // mkdtemp replaces the X characters in the array itself, which is why tmpl is a writable
        // array and is read only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Entry() { return dir_ + "/config/autostart/corvanthel-kvirn.desktop"; }
    std::string dir_;
};

// Raw strings hold the expected text just as it stands in the file, after both quoting layers, so
// no C++ escapes blur the count of backslashes.
TEST(CommandLine, Quoting) {
    struct Case {
        Args args;
        std::string exec;
    } cases[] = {
        {{"/opt/kvirn/corvanthel-kvirn", "-login"}, "/opt/kvirn/corvanthel-kvirn -login"},
        {{"/opt/my apps/kvirn", "-login"}, R"("/opt/my apps/kvirn" -login)"},
        {{"/usr/bin/kvirn", "-dir", "/srv/kasa 1", "-login"}, R"(/usr/bin/kvirn -dir "/srv/kasa 1" -login)"},
        // Shell quoting doubles the backslash, desktop string escaping doubles both again.
        {{"/srv/a b\\"}, R"("/srv/a b\\\\")"},
        {{"50%"}, "50%%"},
        {{""}, R"("")"},
        {{"it's"}, R"("it's")"},
        {{"$HOME"}, R"("\\$HOME")"},
        {{"say \"hi\""}, R"("say \\"hi\\"")"},
        {{"tab\tin"}, R"("tab\tin")"},
        {{"Čačak"}, "Čačak"},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandLine(c.args), c.exec) << c.args[0];
}

// GLib reads the entry the way desktop sessions do: launching it must hand the program
// exactly the arguments we wrote.
TEST_F(AutostartTest, GLibLaunchGivesBackTheArguments) {
    // The blank in the folder name makes the program path itself need quotes.
    std::string progDir = dir_ + "/my apps";
    fs::create_directories(progDir);
    std::string prog = progDir + "/kvirn";
    std::string out = dir_ + "/argv";
    // The script writes its arguments to a temporary file, each ended by a NUL, and renames it
    // when done, so whoever waits for argv never sees half of it. The path in out goes in
    // unquoted, which works because it contains no blanks.
    ASSERT_TRUE(fsx::WriteFileAtomic(prog, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.tmp\"\n"
                                           "mv \"$0.tmp\" " + out + "\n"));
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);

    // One argument for each hard case, among them a backslash right before the closing quote, an
    // empty argument, a percent sign and text that a shell would expand.
    Args args = {prog,        "-dir", "/srv/kasa 1/", "C:\\kasa dir\\", "50%", "", "it's", "$HOME `id` \"q\"",
                 "tab\there", "ćirilica Ђ", "a;b|c&d", "-login"};
    ASSERT_EQ(Enable("Corvanthel Kvirn", args, dir_ + "/config"), true);

    std::string script = dir_ + "/launch.py";
    // launch returns without waiting for the program, hence the polling, at most 600 times 0.1 s,
    // or about a minute. After a timeout it still prints "launched"; the missing output file then
    // fails the test further down.
    ASSERT_TRUE(fsx::WriteFileAtomic(script, R"(import os, sys, time
try:
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio
except Exception:
    print("skip"); sys.exit(0)
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
if info is None or not info.launch([], None):
    print("unreadable"); sys.exit(0)
for _ in range(600):
    if os.path.exists(sys.argv[2]): break
    time.sleep(0.1)
print("launched")
)"));
    // Standard error is merged in, so a Python failure appears in the compared text.
    std::string cmd = "/usr/bin/python3 '" + script + "' '" + Entry() + "' '" + out + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string result;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) result += buf;
    pclose(p);
    if (result == "skip\n") GTEST_SKIP() << "python3-gi is not installed";
    ASSERT_EQ(result, "launched\n");

    auto got = fsx::ReadFile(out);
    ASSERT_TRUE(got);
    Args received;
    std::string cur;
    // NUL ends an argument rather than separating two, so an empty one still gives an element: a,
    // NUL, NUL, b, NUL yields "a", "" and "b".
    for (char c : *got) {
        if (c == '\0') {
            received.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The program path is left out, since "$@" in the script doesn't contain it.
    EXPECT_EQ(received, Args(args.begin() + 1, args.end()));
}

TEST_F(AutostartTest, EnableWritesOnlyChanges) {
    std::string home = dir_ + "/config";
    Args args = {"/opt/kvirn/kvirn", "-login"};
    EXPECT_EQ(Enable("Corvanthel Kvirn", args, home), true);
    EXPECT_EQ(fsx::ReadFile(Entry()).value(),
              "[Desktop Entry]\nType=Application\nName=Corvanthel Kvirn\nExec=/opt/kvirn/kvirn -login\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    struct stat st{};
    ASSERT_EQ(stat(Entry().c_str(), &st), 0);
    // The umask can be read only by setting it, so the lambda sets 0 and restores the old value at
    // once. With 022 the expected mode is 0644, with 077 it is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());

    ino_t ino = st.st_ino;
    EXPECT_EQ(Enable("Corvanthel Kvirn", args, home), false);
    ASSERT_EQ(stat(Entry().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino);  // not rewritten

    // Other arguments, another name and a foreign content each make the text differ, so each leads
    // to a write.
    EXPECT_EQ(Enable("Corvanthel Kvirn", {"/opt/kvirn/kvirn", "-dir", "/srv/k", "-login"}, home), true);
    EXPECT_EQ(Enable("Corvanthel Kvirn Test", {"/opt/kvirn/kvirn", "-dir", "/srv/k", "-login"}, home), true);
    ASSERT_TRUE(fsx::WriteFileAtomic(Entry(), "edited by hand\n"));
    EXPECT_EQ(Enable("Corvanthel Kvirn", args, home), true);
    EXPECT_EQ(Enable("Corvanthel Kvirn", args, home), false);
}

TEST_F(AutostartTest, DisableRemovesOnce) {
    std::string home = dir_ + "/config";
    EXPECT_EQ(Disable("Corvanthel Kvirn", home), false);  // no folder at all
    ASSERT_TRUE(fsx::MkdirAll(home + "/autostart"));
    EXPECT_EQ(Disable("Corvanthel Kvirn", home), false);  // folder, no entry
    ASSERT_EQ(Enable("Corvanthel Kvirn", {"/opt/kvirn/kvirn", "-login"}, home), true);
    EXPECT_EQ(Disable("Corvanthel Kvirn", home), true);
    EXPECT_FALSE(fs::exists(Entry()));
    EXPECT_EQ(Disable("Corvanthel Kvirn", home), false);
}

TEST_F(AutostartTest, EnableFailsWhereNoFolderCanBeMade) {
    ASSERT_TRUE(fsx::WriteFileAtomic(dir_ + "/config", "a file, not a folder"));
    auto r = Enable("Corvanthel Kvirn", {"/opt/kvirn/kvirn", "-login"}, dir_ + "/config");
    // Tests that the Result holds an error; a successful "not written" would count as true here.
    EXPECT_FALSE(r);
}

TEST_F(AutostartTest, FolderFromTheEnvironment) {
    const char* oldX = std::getenv("XDG_CONFIG_HOME");
    const char* oldH = std::getenv("HOME");
    // Copied because the setenv calls below may invalidate the pointers from getenv. Afterwards
    // oldX and oldH serve just to tell unset from empty.
    std::string savedX = oldX ? oldX : "", savedH = oldH ? oldH : "";
    struct Case {
        const char* xdg;  // nullptr: unset
        std::string want;
    } cases[] = {
        {"/xdg/conf", "/xdg/conf/autostart"},
        {"relative/conf", dir_ + "/.config/autostart"},
        {"", dir_ + "/.config/autostart"},
        {nullptr, dir_ + "/.config/autostart"},
    };
    // Points the fallback at a known folder, so the expected paths don't depend on who runs the
    // test.
    setenv("HOME", dir_.c_str(), 1);
    for (const auto& c : cases) {
        if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(Folder().value(), c.want) << (c.xdg ? c.xdg : "unset");
    }
    // HOME is still set here, and the folder passed in wins over it.
    EXPECT_EQ(Folder("/given").value(), "/given/autostart");
    if (oldX) setenv("XDG_CONFIG_HOME", savedX.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    if (oldH) setenv("HOME", savedH.c_str(), 1);
    else unsetenv("HOME");
}

// The executable itself is never created, as only its folder is compared.
TEST_F(AutostartTest, LoginArguments) {
    std::string install = dir_ + "/kasa 1";
    fs::create_directories(install);
    fs::create_symlink(install, dir_ + "/link");
    std::string exe = install + "/corvanthel-kvirn";
    struct Case {
        std::string dir;
        Args want;
    } cases[] = {
        {install, {exe, "-login"}},
        {install + "/./", {exe, "-login"}},
        {dir_ + "/link", {exe, "-login"}},  // the same folder by identity
        {dir_, {exe, "-dir", dir_, "-login"}},
        {dir_ + "/missing", {exe, "-dir", dir_ + "/missing", "-login"}},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginArguments(exe, c.dir), c.want) << c.dir;
    // The blank in "kasa 1" carries the login arguments through the quoting as well.
    EXPECT_EQ(CommandLine(LoginArguments(exe, install)), "\"" + exe + "\" -login");
}

}  // namespace
}  // namespace kvirn::autostart
