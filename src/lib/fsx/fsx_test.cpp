/*
 * Checks the file helpers against real files in folders under /tmp. A test that touches the file
 * system makes a folder of its own and deletes it at the end, so no test sees another's files. The
 * write tests look at the result or error text and then at the folder listing, where a leftover
 * temporary file would show as an extra name. Flush failures come from a system call filter that
 * cannot be taken off again, so they are set up in the child processes of death tests, while the
 * parent inspects the folder the child wrote to.
 */
#include "lib/fsx/fsx.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/fsx/testing/failing_calls.hpp"

using namespace kvirn::fsx;

namespace {
// The template must be a writable array, since mkdtemp replaces the six X in place and returns the
// same buffer; the returned string copies it before the array goes out of scope.
std::string TempDir() {
    char tmpl[] = "/tmp/fsx_test.XXXXXX";
    return mkdtemp(tmpl);
}
}  // namespace

TEST(Fsx, CleanJoinBase) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "."}, {"a//b", "a/b"}, {"a/./b/", "a/b"}, {"a/b/../c", "a/c"}, {"/../x", "/x"},
        {"../../x", "../../x"}, {"a/..", "."}, {"/", "/"}, {"//", "/"}, {"a/b/", "a/b"}, {"a\\b", "a\\b"},
    };
    for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // The empty part adds nothing, and ".." takes back the folder before it: "/data", "AB12" and
    // "../x.json" give "/data/x.json".
    EXPECT_EQ(Join({"/data", "", "AB12/", "../x.json"}), "/data/x.json");
    // Unlike Clean, which turns an empty path into ".", joining only empty parts stays empty.
    EXPECT_EQ(Join({"", ""}), "");
    EXPECT_EQ(Base(""), ".");
    EXPECT_EQ(Base("/a/b/"), "b");
    EXPECT_EQ(Base("/"), "/");
    EXPECT_EQ(Dir("/a/b"), "/a");
    EXPECT_EQ(Dir("b"), ".");
}

// Gives the permission bits together with setuid, setgid and sticky, without the file type. The
// value for a failed stat, 0xFFFF, lies above the largest masked value, 07777, so a missing file
// can never equal an expected mode.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// Names in ReadDir's order, dot files included, which is what lets a comparison catch leftover
// temporary files. The folder must be readable, as the result is used without a check.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = ReadDir(dir);
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
}

TEST(Fsx, AtomicWriteModes) {
    // The umask belongs to the whole process, so it is fixed here for known results and put back
    // at the end: 0666 without the bits of 022 gives 0644.
    const mode_t old = ::umask(022);
    struct Case {
        const char* name;
        AtomicOptions how;
        int existing;  // the replaced file's mode; -1: a new file
        unsigned want;
    } cases[] = {
        {"new file, default", {}, -1, 0600},
        {"new file, 0644", {.mode = 0644}, -1, 0644},
        {"new file, 0666 through the umask", {.mode = 0666}, -1, 0644},
        {"replaced file keeps 0640", {}, 0640, 0640},
        {"replaced file keeps 0604 over 0644", {.mode = 0644}, 0604, 0604},
    };
    for (const auto& c : cases) {
        const std::string dir = TempDir();
        const std::string path = dir + "/last.json";
        if (c.existing >= 0) {
            ASSERT_TRUE(WriteFileAtomic(path, "old"));
            // The mode is set by chmod because the umask does not apply to it; the file just
            // written has the default 0600, which none of the cases expects to be kept.
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        ASSERT_TRUE(WriteFileAtomic(path, "{\"a\": 1}\n", c.how)) << c.name;
        EXPECT_EQ(*ReadFile(path), "{\"a\": 1}\n") << c.name;
        EXPECT_EQ(ModeOf(path), c.want) << c.name;
        EXPECT_EQ(Names(dir), std::vector<std::string>{"last.json"}) << c.name;
        std::system(("rm -rf " + dir).c_str());
    }
    ::umask(old);
}

TEST(Fsx, AtomicWriteFailuresKeepTheTarget) {
    const std::string dir = TempDir();
    auto missing = WriteFileAtomic(dir + "/no/such/file", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(kvirn::IsNotExist(missing.error()));

    // A folder in the target's place: the rename fails.
    ASSERT_TRUE(MkdirAll(dir + "/busy/inner"));
    // A file cannot be renamed over a folder, so this write fails only at its last step, when the
    // temporary file already exists and has to be removed.
    auto busy = WriteFileAtomic(dir + "/busy", "x");
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Text().starts_with("rename " + dir + "/.busy.")) << busy.error().Text();
    EXPECT_TRUE(IsDir(dir + "/busy/inner"));

    // A temporary name beyond the longest file name: the creation fails.
    const std::string longName = dir + "/" + std::string(240, 'n');
    // 240 bytes are a valid name under the usual limit of 255, but the temporary one adds a
    // leading point, another point, 16 digits and ".tmp": 262 bytes. The old file is therefore
    // made with fopen, as WriteFileAtomic could not create it.
    FILE* f = fopen(longName.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("old", f);
    fclose(f);
    auto tooLong = WriteFileAtomic(longName, "new");
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(tooLong.error().Text().starts_with("open " + dir + "/.nnn")) << tooLong.error().Text();
    EXPECT_EQ(*ReadFile(longName), "old");

    // Neither failure left a temporary file: only the folder and the long-named file remain.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"busy", std::string(240, 'n')}));
    std::system(("rm -rf " + dir).c_str());
}

// A failed flush is told to the caller's callback and the file is still replaced.
TEST(FsxDeathTest, AtomicWriteGoesOnAfterAFailedFlush) {
    const std::string dir = TempDir();
    const std::string path = dir + "/a.json";
    ASSERT_TRUE(WriteFileAtomic(path, "old"));
    // The child tells its outcome by exit code: 0 as expected, 1 for a wrong result, 2 when the
    // filter could not be installed. Exactly one report must arrive, and it names the temporary
    // file, not the target.
    EXPECT_EXIT(
        {
            if (!kvirn::fsx::testing::FailFlushes()) std::_Exit(2);
            std::vector<std::string> told;
            AtomicOptions how;
            how.onFlushFailure = [&](const kvirn::Error& e) { told.push_back(e.Text()); };
            auto r = WriteFileAtomic(path, "new", how);
            const bool ok = r && *ReadFile(path) == "new" && told.size() == 1 &&
                            told[0].starts_with("sync " + dir + "/.a.json.") && told[0].ends_with(": input/output error");
            if (!ok) fprintf(stderr, "result %d, told %zu: %s\n", bool(r), told.size(), told.empty() ? "" : told[0].c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Without a callback the failure goes unreported and the write still succeeds.
    EXPECT_EXIT(
        {
            if (!kvirn::fsx::testing::FailFlushes()) std::_Exit(2);
            std::_Exit(WriteFileAtomic(path, "newer") && *ReadFile(path) == "newer" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The children wrote to the real folder, so the parent can see whether either of them left a
    // temporary file.
    EXPECT_EQ(Names(dir), std::vector<std::string>{"a.json"});
    std::system(("rm -rf " + dir).c_str());
}

TEST(Fsx, ReadDirSortedAndLimits) {
    const std::string dir = TempDir();
    // Each file holds its own name as content, which gives "b.json" the 6 bytes the limit checks
    // below rely on.
    for (const char* n : {"b.json", "B.json", "a", "10", "9"}) ASSERT_TRUE(WriteFileAtomic(dir + "/" + n, n));
    ASSERT_TRUE(MkdirAll(dir + "/sub/deeper"));
    ASSERT_EQ(symlink("/no/such/target", (dir + "/dangling").c_str()), 0);  // must not fail the listing
    auto entries = ReadDir(dir);
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (auto& e : *entries) names.push_back(e.name + (e.dir ? "/" : ""));
    // Byte order, not numeric or alphabetical: "10" comes before "9" because '1' is below '9', and
    // "B.json" before "a" because capitals precede small letters. The dangling link is listed as
    // no folder.
    EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "B.json", "a", "b.json", "dangling", "sub/"}));
    EXPECT_FALSE(ReadFileLimited(dir + "/b.json", 3));
    // The limit is inclusive: 6 bytes pass a limit of 6, while 3 is too small.
    EXPECT_TRUE(ReadFileLimited(dir + "/b.json", 6));
    auto r = ReadFile(dir + "/none");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "open " + dir + "/none: no such file or directory");
    std::system(("rm -rf " + dir).c_str());
}

// Only a regular file is a file: a folder, a FIFO or a device in its place is none, and
// reading one neither waits nor reads without end.
TEST(Fsx, OnlyARegularFileIsAFile) {
    const std::string dir = TempDir();
    ASSERT_TRUE(WriteFileAtomic(dir + "/file", "x"));
    ASSERT_TRUE(MkdirAll(dir + "/folder"));
    // No process ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test here.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
    // The device never reports an end, so reading until end of file would not stop.
    ASSERT_EQ(symlink("/dev/zero", (dir + "/zero").c_str()), 0);
    ASSERT_EQ(symlink("/no/such/target", (dir + "/dangling").c_str()), 0);
    struct Case {
        const char* name;
        bool file;
        std::string readError;  // empty: read whole
    } cases[] = {
        {"file", true, ""},
        {"link", true, ""},
        {"folder", false, "read " + dir + "/folder: not a regular file"},
        {"fifo", false, "read " + dir + "/fifo: not a regular file"},
        {"zero", false, "read " + dir + "/zero: not a regular file"},
        {"dangling", false, "open " + dir + "/dangling: no such file or directory"},
        {"missing", false, "open " + dir + "/missing: no such file or directory"},
    };
    for (const auto& c : cases) {
        const std::string p = dir + "/" + c.name;
        EXPECT_EQ(IsFile(p), c.file) << c.name;
        auto whole = ReadFile(p);
        auto lines = ReadLines(p, 16, [](std::string_view) {});
        if (c.readError.empty()) {
            // An error falls back to the empty string, so a failed read shows as a mismatch with
            // "x" instead of an access to a missing value.
            EXPECT_EQ(whole.value_or(""), "x") << c.name;
            EXPECT_TRUE(lines) << c.name;
        } else {
            ASSERT_FALSE(whole) << c.name;
            EXPECT_EQ(whole.error().Text(), c.readError) << c.name;
            ASSERT_FALSE(lines) << c.name;
            EXPECT_EQ(lines.error().Text(), c.readError) << c.name;
        }
    }
    EXPECT_TRUE(Exists(dir + "/folder")) << "a name, not a file";
    std::system(("rm -rf " + dir).c_str());
}

// Lines are read up to the size the file had when opened; a line beyond the bound is skipped
// and counted, the lines around it given whole.
TEST(Fsx, ReadLinesBounded) {
    const std::string dir = TempDir(), path = dir + "/lines";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
        size_t skipped;
    } cases[] = {
        {"empty", "", {}, 0},
        {"last without a line feed", "a\nbb\nccc", {"a", "bb", "ccc"}, 0},
        {"empty lines kept", "a\n\nb\n", {"a", "", "b"}, 0},
        {"at the bound", std::string(8, 'x') + "\n", {std::string(8, 'x')}, 0},
        {"over the bound, between", "a\n" + std::string(9, 'x') + "\nb\n", {"a", "b"}, 1},
        {"over the bound across reads", "a\n" + std::string(200000, 'y') + "\nb", {"a", "b"}, 1},
        {"over the bound at the end", "a\n" + std::string(9, 'z'), {"a"}, 1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFileAtomic(path, c.text));
        std::vector<std::string> got;
        // The bound of 8 counts the line without its line feed: 8 letters and a line feed are
        // given, 9 letters are skipped. Lines are copied into strings because a view does not own
        // its bytes.
        auto n = ReadLines(path, 8, [&](std::string_view l) { got.emplace_back(l); });
        ASSERT_TRUE(n) << c.name;
        EXPECT_EQ(*n, c.skipped) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
    }
    // Lines appended while it is read are not: a file that grows as fast as it is read ends.
    ASSERT_TRUE(WriteFileAtomic(path, "a\nb\n"));
    size_t seen = 0;
    // The file has 4 bytes when opened, and every call appends 5 more. Reading to the current end
    // would find a new line each time and never finish; stopping at 4 bytes gives just "a" and
    // "b".
    auto n = ReadLines(path, 8, [&](std::string_view) {
        ++seen;
        FILE* f = fopen(path.c_str(), "a");
        fputs("more\n", f);
        fclose(f);
    });
    ASSERT_TRUE(n);
    EXPECT_EQ(seen, 2u);
    std::system(("rm -rf " + dir).c_str());
}

// At start only the temporary files of this program's own writes go: a name that merely
// looks like one, a folder of that name or another's file stays.
TEST(Fsx, RemoveTemporariesTakesOnlyItsOwn) {
    const std::string dir = TempDir();
    const std::vector<std::string> own = {".last.json.0123456789abcdef.tmp", ".a.ffffffffffffffff.tmp"};
    const std::vector<std::string> others = {
        "last.json",
        "a.0123456789abcdef.tmp",         // no leading point
        ".a.tmp",                          // no random part
        ".a.0123456789abcde.tmp",          // 15 digits
        ".a.0123456789ABCDEF.tmp",         // upper case: not ours
        "..0123456789abcdeg.tmp",          // not hexadecimal
        ".0123456789abcdef.tmp",           // no name
    };
    // The finished files carry these names as their targets, so they stand in for what a crashed
    // write leaves behind.
    for (const auto& n : own) ASSERT_TRUE(WriteFileAtomic(dir + "/" + n, "x"));
    for (const auto& n : others) ASSERT_TRUE(WriteFileAtomic(dir + "/" + n, "x"));
    // The name fits the pattern, so only the check for a regular file keeps this folder.
    ASSERT_TRUE(MkdirAll(dir + "/.b.0123456789abcdef.tmp"));
    for (const auto& n : own) EXPECT_TRUE(IsTemporaryName(n)) << n;
    for (const auto& n : others) EXPECT_FALSE(IsTemporaryName(n)) << n;
    EXPECT_EQ(RemoveTemporaries(dir), own.size());
    std::vector<std::string> want = others;
    want.push_back(".b.0123456789abcdef.tmp");
    // The expected names are listed by case, while Names returns them in byte order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir), want);
    // A missing folder counts as nothing removed.
    EXPECT_EQ(RemoveTemporaries(dir + "/none"), 0u);
    std::system(("rm -rf " + dir).c_str());
}

// A write whose flush is required fails when the flush fails, written whole twice; the target
// stays as it was and no temporary file is left.
TEST(FsxDeathTest, ARequiredFlushFailsTheWrite) {
    const std::string dir = TempDir();
    const std::string path = dir + "/a.json";
    ASSERT_TRUE(WriteFileAtomic(path, "old"));
    // Exit codes are as in the other death test. The callback must stay silent here, since the
    // failure is returned as the write's own error. The target and the listing are checked inside
    // the child, right after the failed write.
    EXPECT_EXIT(
        {
            if (!kvirn::fsx::testing::FailFlushes()) std::_Exit(2);
            size_t told = 0;
            AtomicOptions how;
            how.onFlushFailure = [&](const kvirn::Error&) { ++told; };
            how.flushRequired = true;
            auto r = WriteFileAtomic(path, "new", how);
            const std::vector<std::string> only = {"a.json"};
            const bool ok = !r && r.error().Text().starts_with("sync " + dir + "/.a.json.") &&
                            r.error().Text().ends_with(": input/output error") && *ReadFile(path) == "old" &&
                            told == 0 && Names(dir) == only;
            if (!ok) fprintf(stderr, "result %d: %s\n", bool(r), r ? "" : r.error().Text().c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(*ReadFile(path), "old");
    std::system(("rm -rf " + dir).c_str());
}
