/*
 * Tests the download steps with files from the fixture's server, mostly as build 58. offer signs a
 * release that describes given bytes, the server is told separately what to send, and download
 * then has to store the files or fail. Because the described and the served bytes are set apart, a
 * test can choose which check fails. A table at the end covers how joinURL builds the addresses.
 */
#include <gtest/gtest.h>

#include "update/download.hpp"
#include "update/url.hpp"
#include "update/testing/fixture.hpp"

namespace kvirn::update {
namespace {

using testing::Answer;
using testing::Gzip;
using testing::SHA256Hex;

class DownloadTest : public testing::ServiceFixture {
protected:
    // The offer of build 58 with these files, all served from /files/58/.
    update::Offer offer(const std::vector<std::pair<std::string, std::string>>& files) {
        auto r = MUST(Parse(signer.Public(), Release(58, files)));
        return update::Offer{r, Release(58, files), server.URL("/files/58/")};
    }
    std::string in58(const std::string& name) { return fsx::Join({dir, "update", "58", name}); }
};

TEST_F(DownloadTest, Faults) {
    Make();
    std::string body = "the program's bytes";
    std::string gz = Gzip(body);
    std::string badCRC = gz;
    // A gzip file ends with a 4-byte CRC-32 and a 4-byte length, so the eighth byte from the end
    // is the first of the CRC. The release lists these damaged bytes, so the digest matches and it
    // is gunzip that fails.
    badCRC[badCRC.size() - 8] ^= 1;
    const std::string mismatch = "app: the file doesn't match the release (size or SHA-256)";
    struct Case {
        std::string name;
        std::string file;    // the name in the release
        std::string listed;  // the bytes the release describes
        Answer served;
        std::string err;     // empty: success; a prefix ending in ": " for a library's text
    } cases[] = {
        {"exact", "app", body, {200, body}, ""},
        {"one byte longer", "app", body, {200, body + "!"}, mismatch},
        {"one byte shorter", "app", body, {200, body.substr(1)}, mismatch},
        {"another digest", "app", body, {200, std::string(body.size(), 'x')}, mismatch},
        {"gzip", "app.gz", gz, {200, gz}, ""},
        {"two gzip members", "app.gz", gz + Gzip("more"), {200, gz + Gzip("more")}, ""},
        {"not gzip", "app.gz", body, {200, body}, "app.gz: gzip: "},
        {"bad CRC", "app.gz", badCRC, {200, badCRC}, "app.gz: gzip: "},
        {"redirect to ftp", "app", body, {302, "", "ftp://127.0.0.1/app"}, "app: Get \""},
        {"redirect to http", "app", body, {302, "", "/files/elsewhere/app"}, ""},
    };
    // The last case is redirected here, and the content must still match the release's size and
    // digest.
    server.Set("/files/elsewhere/app", Answer{200, body});
    for (const auto& c : cases) {
        server.Set("/files/58/" + c.file, c.served);
        auto r = svc->download(offer({{c.file, c.listed}}));
        std::string target = in58(unpacked(c.file));
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
            auto got = MUST(fsx::ReadFile(target));
            // Two members must come out joined, not just the first.
            EXPECT_EQ(got, c.name == "two gzip members" ? body + "more" : body) << c.name;
            EXPECT_TRUE(fsx::Exists(in58("release.token"))) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            if (c.err.ends_with(": ") || c.err.ends_with("\""))
                EXPECT_TRUE(r.error().Text().starts_with(c.err)) << c.name << ": " << r.error().Text();
            else
                EXPECT_EQ(r.error().Text(), c.err) << c.name;
            EXPECT_FALSE(fsx::Exists(target)) << c.name;
            // zlib's messages name the file, never a descriptor.
            EXPECT_EQ(r.error().Text().find("<fd:"), std::string::npos) << r.error().Text();
            if (c.name == "bad CRC") {
                EXPECT_TRUE(r.error().Text().ends_with(".part: incorrect data check")) << r.error().Text();
            }
        }
        // On success and on failure alike, fetch's Cleanup has to remove its work files.
        for (const auto& e : MUST(fsx::ReadDir(fsx::Join({dir, "update", "58"}))))
            EXPECT_FALSE(e.name.ends_with(".part") || e.name.ends_with(".tmp")) << c.name << ": " << e.name;
        // Without this, a target left by one case would still be there when a later failing case
        // expects none.
        std::error_code ec;
        std::filesystem::remove_all(fsx::Join({dir, "update", "58"}), ec);
    }
}

// The modes are compared exactly: unpacked files get 0755 from gunzip and plain ones 0644 from
// save. Digests in upper case must match too.
TEST_F(DownloadTest, UpperCaseDigestAndModes) {
    Make();
    auto o = offer({{"app.gz", Gzip("x")}, {"lib.so", "y"}});
    for (auto& f : (*o.Release.Files.begin()).second) {
        for (auto& ch : f.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    server.Set("/files/58/app.gz", Answer{200, Gzip("x")});
    server.Set("/files/58/lib.so", Answer{200, "y"});
    ASSERT_TRUE(svc->download(o));
    EXPECT_EQ(std::filesystem::status(in58("app")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
    EXPECT_EQ(std::filesystem::status(in58("lib.so")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    EXPECT_EQ(MUST(fsx::ReadFile(in58("release.token"))), o.Token);
}

// The files are fetched in order, so a is in place when b fails, but the token that marks a
// complete download must be missing.
TEST_F(DownloadTest, SecondOfThreeMissing) {
    Make();
    auto o = offer({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    server.Set("/files/58/a", Answer{200, "1"});
    server.Set("/files/58/c", Answer{200, "3"});
    auto r = svc->download(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "b: " + server.URL("/files/58/b") + ": 404 Not Found");
    EXPECT_TRUE(fsx::Exists(in58("a")));
    EXPECT_FALSE(fsx::Exists(in58("release.token")));
    server.Set("/files/58/b", Answer{200, "2"});
    ASSERT_TRUE(svc->download(o));
    // The retry fetches a again although it is already there.
    EXPECT_EQ(server.Hits("/files/58/a"), 2);
}

TEST_F(DownloadTest, NoFilesAndCleanup) {
    Make();
    auto none = offer({});
    // Leaves no entry for the platform, so download must fail before it creates the folder.
    none.Release.Files.clear();
    EXPECT_EQ(svc->download(none).error().Text(), "update: build 58 has no files for linux-amd64");
    EXPECT_FALSE(fsx::Exists(fsx::Join({dir, "update", "58"})));

    ASSERT_TRUE(fsx::MkdirAll(fsx::Join({dir, "update", "57"})));
    ASSERT_TRUE(fsx::MkdirAll(fsx::Join({dir, "update", "59"})));
    ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({dir, "update", "state.json"}), "{}\n"));
    ASSERT_TRUE(fsx::WriteFileAtomic(fsx::Join({dir, "update", "other"}), "x"));
    server.Set("/files/58/app", Answer{200, "x"});
    ASSERT_TRUE(svc->download(offer({{"app", "x"}})));
    std::vector<std::string> names;
    for (const auto& e : MUST(fsx::ReadDir(fsx::Join({dir, "update"})))) names.push_back(e.name);
    // The folders of the older and the newer build both go, and plain files stay. The comparison
    // also relies on the order in which ReadDir lists the names.
    EXPECT_EQ(names, (std::vector<std::string>{"58", "other", "state.json"}));
}

// The name joins the path, ahead of the query: c?x=1 with app gives c/app?x=1. Dot segments are
// resolved, so /a/../b/./c becomes /b/c, and a missing slash at the end of the base is supplied.
TEST(JoinURLTest, Table) {
    struct Case {
        std::string base, name, want;
    } cases[] = {
        {"https://host/releases/58/", "app.exe.gz", "https://host/releases/58/app.exe.gz"},
        {"https://host/releases/58", "app", "https://host/releases/58/app"},
        {"https://host/a/../b/./c?x=1", "app", "https://host/b/c/app?x=1"},
        {"http://127.0.0.1:80", "app", "http://127.0.0.1:80/app"},
    };
    for (const auto& c : cases) EXPECT_EQ(MUST(joinURL(c.base, c.name)), c.want) << c.base;
}

}  // namespace
}  // namespace kvirn::update
