/*
 * Checks key parsing, token parsing and the file rules through tables of cases, where an empty
 * expected error means success. The payload and oneFile helpers build JSON text by hand, so that a
 * case can spoil a single value, and a Signer then signs it. A case about the content thus passes
 * the signature check and fails at the rule it is meant for.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/codec/codec.hpp"
#include "update/testing/expect.hpp"
#include "update/testing/signer.hpp"

namespace kvirn::update {
namespace {

using testing::Signer;
using testing::ExpectErrorText;

// 64 hex digits decode to the 32 bytes that validate requires.
const std::string kDigest(64, 'a');

// The build and files arguments go into the JSON without quotes, so a case can pass -5, or "58"
// with its own quotes to get a string where a number belongs. The default for files uses kDigest,
// which therefore has to be defined above.
std::string payload(std::string typ = "release", std::string env = "demo", std::string build = "58",
                    std::string files = R"({"linux-amd64":[{"name":"app.gz","size":10,"sha256":")" + kDigest + R"("}]})") {
    return R"({"typ":")" + typ + R"(","env":")" + env + R"(","build":)" + build +
           R"(,"version":"1.1","published":"2026-12-01T10:00:00+01:00","notes":"n","files":)" + files + "}";
}

// Lists a single file under a platform called "p", which is why the expected errors in FileChecks
// begin with "update: p:".
std::string oneFile(const std::string& name, const std::string& size = "10", const std::string& digest = kDigest) {
    return R"({"p":[{"name":")" + name + R"(","size":)" + size + R"(,"sha256":")" + digest + R"("}]})";
}

TEST(ReleaseTest, ParseKey) {
    Signer s;
    // The inputs of 31 and 33 bytes are valid Base64 on either side of the required 32, so they
    // fail on length alone. The last case shows that the error quotes the text after trimming.
    struct Case {
        std::string text;
        std::string err;  // empty: success
        size_t size;
    } cases[] = {
        {"   \n", "", 0},
        {" " + s.PublicText() + "\n", "", 32},
        {codec::Base64(std::string(31, 'x')), "update: invalid public key \"" + codec::Base64(std::string(31, 'x')) + "\"", 0},
        {codec::Base64(std::string(33, 'x')), "update: invalid public key \"" + codec::Base64(std::string(33, 'x')) + "\"", 0},
        {" not base64! ", "update: invalid public key \"not base64!\"", 0},
    };
    for (const auto& c : cases) {
        auto k = ParseKey(c.text);
        if (c.err.empty()) {
            // An ASSERT, because reading the size of a failed result in the next line would be
            // wrong.
            ASSERT_TRUE(k) << c.text << ": " << k.error().Text();
            EXPECT_EQ(k->size(), c.size);
        } else {
            ASSERT_FALSE(k) << c.text;
            EXPECT_EQ(k.error().Text(), c.err);
        }
    }
}

// Covers the token from the outside in: separator, encoding, signature, JSON, then the fields of
// the release. Which error a case expects also shows how far Parse got before it stopped.
TEST(ReleaseTest, TokenForms) {
    Signer s, other;
    std::string p = payload();
    std::string good = s.Token(p);
    std::string pay64 = codec::Base64URL(codec::AsBytes(p));
    std::string sig64 = codec::Base64URL(s.Sign(p));
    // A signature of 64 bytes takes 86 characters without padding, and 86 % 4 is 2, so this adds
    // two "=" signs, which the decoder must refuse.
    auto padded = [](std::string b) {
        while (b.size() % 4) b += '=';
        return b;
    };
    // The truncated signature keeps 40 characters, which decode cleanly to 30 bytes, so it fails
    // as an invalid signature and not as a malformed token. The case with keys in other case also
    // leaves out version, published and files, showing that a release may lack them.
    struct Case {
        std::string name, token, err;  // err: exact text, or a prefix ending in ": "
    } cases[] = {
        {"plain", good, ""},
        {"blanks and a line end around", "  " + good + "\r\n", ""},
        {"no dot", pay64 + sig64, "update: malformed release"},
        {"two dots", good + ".x", "update: malformed release: "},
        {"padded signature", pay64 + "." + padded(sig64), "update: malformed release: "},
        {"standard alphabet", codec::Base64(p) + "." + sig64, "update: malformed release: "},
        {"signed over the Base64 text", pay64 + "." + codec::Base64URL(s.Sign(pay64)), "update: invalid release signature"},
        {"another key", other.Token(p), "update: invalid release signature"},
        {"truncated signature", pay64 + "." + sig64.substr(0, 40), "update: invalid release signature"},
        {"Release type", s.Token(payload("Release")), "update: token type \"Release\", want \"release\""},
        {"test environment", s.Token(payload("release", "test")), "update: release for environment \"test\""},
        {"build 0", s.Token(payload("release", "demo", "0")), "update: release without a build number"},
        {"build -5", s.Token(payload("release", "demo", "-5")), "update: release without a build number"},
        {"build as text", s.Token(payload("release", "demo", "\"58\"")), "update: malformed release: "},
        {"not JSON", s.Token("{nope"), "update: malformed release: "},
        {"published not RFC 3339", s.Token(R"({"typ":"release","env":"demo","build":5,"published":"yesterday"})"),
         "update: malformed release: "},
        {"extra key, keys in other case", s.Token(R"({"TYP":"release","Env":"prod","build":5,"extra":[1]})"), ""},
        {"empty files", s.Token(payload("release", "demo", "58", "{}")), ""},
    };
    for (const auto& c : cases) {
        auto r = Parse(s.Public(), c.token);
        if (c.err.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
            // Skips the checks below, which read the error of a failed result.
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        ExpectErrorText(r.error().Text(), c.err, c.name);
    }
    // Compares the error by identity, as callers do, and not just by its text.
    EXPECT_TRUE(Parse(s.Public(), other.Token(p)).error().Is(ErrInvalidSignature));
    // The missing key is reported before the token is looked at, even though this token is good.
    EXPECT_EQ(Parse({}, good).error().Text(), "update: no update key");
}

TEST(ReleaseTest, FileChecks) {
    Signer s;
    // 6 characters plus 122 make 128, the longest name allowed, and the first 6 use each permitted
    // punctuation mark. The refused long name in the table has 129.
    std::string name128 = "a._~+-" + std::string(122, 'b');
    // The digest cases separate a wrong length (63 digits) from a wrong digit (63 digits and a
    // "g"), while 64 capital "F" pass. In the case with two files the error names the second one,
    // since the first has already taken the name "app".
    struct Case {
        std::string files, err;
    } cases[] = {
        {oneFile(".hidden"), "update: p: invalid file name \".hidden\""},
        {oneFile("a/b"), "update: p: invalid file name \"a/b\""},
        {oneFile("a b"), "update: p: invalid file name \"a b\""},
        {oneFile(""), "update: p: invalid file name \"\""},
        {oneFile("a" + std::string(128, 'b')), "update: p: invalid file name \"a" + std::string(128, 'b') + "\""},
        {oneFile(name128), ""},
        {oneFile("app", "10", std::string(63, 'a')), "update: p: app: invalid size or SHA-256"},
        {oneFile("app", "10", std::string(63, 'a') + "g"), "update: p: app: invalid size or SHA-256"},
        {oneFile("app", "0"), "update: p: app: invalid size or SHA-256"},
        {oneFile("app", "10", std::string(64, 'F')), ""},
        // Two files on one installed name, or one on the token's, would overwrite each other.
        {R"({"p":[{"name":"app","size":1,"sha256":")" + kDigest + R"("},{"name":"app.gz","size":1,"sha256":")" +
             kDigest + R"("}]})",
         "update: p: app.gz: two files of the build share the name \"app\""},
        {oneFile("release.token.gz"), "update: p: release.token.gz: the name \"release.token\" is kept for the release itself"},
        {oneFile("release.token"), "update: p: release.token: the name \"release.token\" is kept for the release itself"},
        {R"({"p":[]})", ""},
    };
    for (const auto& c : cases) {
        // Goes through Parse and not straight to validate, so the file rules are shown to apply to
        // signed tokens as well.
        auto r = Parse(s.Public(), s.Token(payload("release", "demo", "58", c.files)));
        if (c.err.empty()) {
            EXPECT_TRUE(r) << c.files << ": " << r.error().Text();
        } else {
            ASSERT_FALSE(r) << c.files;
            EXPECT_EQ(r.error().Text(), c.err);
        }
    }
}

TEST(ReleaseTest, Fields) {
    Signer s;
    auto r = Parse(s.Public(), s.Token(payload()));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Build, 58);
    EXPECT_EQ(r->Env, "demo");
    EXPECT_EQ(r->Version, "1.1");
    EXPECT_EQ(r->Notes, "n");
    // The text comes back with its +01:00 offset, so the time isn't converted to UTC on the way.
    EXPECT_EQ(r->Published.String(), "2026-12-01T10:00:00+01:00");
    // Stops the test on null, as the next line dereferences the pointer.
    ASSERT_NE(r->For("linux-amd64"), nullptr);
    EXPECT_EQ(r->For("linux-amd64")->at(0).Name, "app.gz");
    EXPECT_EQ(unpacked("app.gz"), "app");
    EXPECT_EQ(unpacked("x.gz"), "x");
    // Two characters are too short to hold the suffix, so the name stays whole.
    EXPECT_EQ(unpacked("gz"), "gz");
}

}  // namespace
}  // namespace kvirn::update
