#include "lib/fsx/fsx.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/fsx/testing/failing_calls.hpp"

using namespace kvirn::fsx;

namespace {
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
    EXPECT_EQ(Join({"/data", "", "AB12/", "../x.json"}), "/data/x.json");
    EXPECT_EQ(Join({"", ""}), "");
    EXPECT_EQ(Base(""), ".");
    EXPECT_EQ(Base("/a/b/"), "b");
    EXPECT_EQ(Base("/"), "/");
    EXPECT_EQ(Dir("/a/b"), "/a");
    EXPECT_EQ(Dir("b"), ".");
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = ReadDir(dir);
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
}

TEST(Fsx, AtomicWriteModes) {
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
    auto busy = WriteFileAtomic(dir + "/busy", "x");
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Text().starts_with("rename " + dir + "/.busy.")) << busy.error().Text();
    EXPECT_TRUE(IsDir(dir + "/busy/inner"));

    // A temporary name beyond the longest file name: the creation fails.
    const std::string longName = dir + "/" + std::string(240, 'n');
    FILE* f = fopen(longName.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("old", f);
    fclose(f);
    auto tooLong = WriteFileAtomic(longName, "new");
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(tooLong.error().Text().starts_with("open " + dir + "/.nnn")) << tooLong.error().Text();
    EXPECT_EQ(*ReadFile(longName), "old");

    EXPECT_EQ(Names(dir), (std::vector<std::string>{"busy", std::string(240, 'n')}));
    std::system(("rm -rf " + dir).c_str());
}

// A failed flush is told to the caller's callback and the file is still replaced.
TEST(FsxDeathTest, AtomicWriteGoesOnAfterAFailedFlush) {
    const std::string dir = TempDir();
    const std::string path = dir + "/a.json";
    ASSERT_TRUE(WriteFileAtomic(path, "old"));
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
    EXPECT_EQ(Names(dir), std::vector<std::string>{"a.json"});
    std::system(("rm -rf " + dir).c_str());
}

TEST(Fsx, ReadDirSortedAndLimits) {
    const std::string dir = TempDir();
    for (const char* n : {"b.json", "B.json", "a", "10", "9"}) ASSERT_TRUE(WriteFileAtomic(dir + "/" + n, n));
    ASSERT_TRUE(MkdirAll(dir + "/sub/deeper"));
    ASSERT_EQ(symlink("/no/such/target", (dir + "/dangling").c_str()), 0);  // must not fail the listing
    auto entries = ReadDir(dir);
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (auto& e : *entries) names.push_back(e.name + (e.dir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "B.json", "a", "b.json", "dangling", "sub/"}));
    EXPECT_FALSE(ReadFileLimited(dir + "/b.json", 3));
    EXPECT_TRUE(ReadFileLimited(dir + "/b.json", 6));
    auto r = ReadFile(dir + "/none");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "open " + dir + "/none: no such file or directory");
    std::system(("rm -rf " + dir).c_str());
}
