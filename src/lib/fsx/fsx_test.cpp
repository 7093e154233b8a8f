#include "lib/fsx/fsx.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

TEST(Fsx, AtomicWriteKeepsModeAndLeavesNoTemporary) {
    const std::string dir = TempDir();
    const std::string path = dir + "/last.json";
    ASSERT_TRUE(WriteFileAtomic(path, "{}\n"));
    EXPECT_EQ(*ReadFile(path), "{}\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(WriteFileAtomic(path, "{\"a\": 1}\n"));
    EXPECT_EQ(*ReadFile(path), "{\"a\": 1}\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    auto entries = ReadDir(dir);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "last.json");

    auto missing = WriteFileAtomic(dir + "/no/such/file", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(kvirn::IsNotExist(missing.error()));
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
