/*
 * Checks the link from the inside out: the payload bytes, the refusals, the escaping, the finished
 * URL, and a QR code of it read back by an external tool. Response supplies a fixed sign response
 * in which the amount varies, so differences between payloads come from the UID, buyer and amount.
 */
#include "esdc/invoice/verification_url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/codec/codec.hpp"
#include "qrcode/qrcode.hpp"
#include "rig/isolated.hpp"
#include "rig/tool.hpp"

namespace kvirn::esdc::invoice {
namespace {

// The counters have unequal bytes so that byte order shows: 0x01020304 must appear as 04 03 02 01,
// and 258 as 02 01 00 00.
card::SignResponse Response(decimal::Decimal amount) {
    card::SignResponse r;
    r.DateTime = model::Instant::FromUnix(1700000000, 123'456'789);  // 1700000000123 ms
    r.InvoiceType = model::InvoiceType::Training;
    r.TransactionType = model::TransactionType::Refund;
    r.Amount = amount;
    r.TotalCounter = 0x01020304;
    r.TransactionTypeCounter = 258;
    r.EncryptedInternalData = {0xAA, 0xBB, 0xCC};
    r.DigitalSignature = {0x11, 0x22};
    return r;
}

// Expected payloads were built byte by byte from the layout, their MD5 computed apart.
TEST(VerificationPayload, ByteLayout) {
    // In the first case 123.45 becomes 1234500, or 0x12D644, stored as 44 d6 12 and five zero
    // bytes. In the second, -5.5 becomes -55000 in two's complement, 28 29 followed by six ff
    // bytes.
    struct Case {
        std::string uid;
        std::optional<std::string> buyer;
        decimal::Decimal amount;
        size_t n;  // buyer bytes in the payload
        std::string hex;
    } cases[] = {
        {"ABCD1234", std::nullopt, decimal::New(12345, 2), 0,  // 123.45; no buyer
         "0341424344313233344142434431323334040302010201000044d61200000000000000018bcfe5687b030100aabbcc1122"
         "b4b6ef64ae4fa82833886cc2c63c70e4"},
        {"AB12", "10:123\xc5\xa1", decimal::New(-55, 1), 7,  // short UID padded; š as one "?"
         "034142313200000000414231320000000004030201020100002829ffffffffffff0000018bcfe5687b03010731303a3132333f"
         "aabbcc1122697f402153289752a05255a00a000fb1"},
        {"X", "", decimal::New(123456789, 5), 0,  // 1234.56789: fraction dropped
         "035800000000000000580000000000000004030201020100004e61bc00000000000000018bcfe5687b030100aabbcc1122"
         "f2b3f9f0fc68a3fd58b065bcbf186f84"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        auto p = VerificationPayload(c.uid, c.buyer, Response(c.amount));
        ASSERT_TRUE(p) << p.error().Text();
        EXPECT_EQ(codec::HexLower(*p), c.hex);
        // 60 fixed bytes, the buyer, 3 bytes of internal data and 2 of signature.
        EXPECT_EQ(p->size(), 60 + c.n + 3 + 2);
    }
}

TEST(VerificationPayload, NegativeAmountTruncatesTowardZero) {
    auto p = VerificationPayload("X", std::nullopt, Response(decimal::New(-123456789, 5)));
    ASSERT_TRUE(p);
    int64_t units = 0;
    // The amount starts at offset 25, after 1 version byte, 16 UID bytes and two 4-byte counters.
    // Reading from its last byte down undoes the little-endian order.
    for (int i = 7; i >= 0; i--) units = (units << 8) | (*p)[25 + i];
    // -1234.56789 scales to -12345678.9; rounding down would give -12345679 instead.
    EXPECT_EQ(units, -12345678);
}

TEST(VerificationURL, Refusals) {
    std::string sh127, sh128;
    // Each step adds one character of two bytes, so a limit counted in bytes would already refuse
    // sh127.
    for (int i = 0; i < 127; i++) sh127 += "\xc5\xa1";
    sh128 = sh127 + "a";
    struct Case {
        std::string prefix, uid;
        std::optional<std::string> buyer;
        std::string err;  // empty: accepted
    } cases[] = {
        {"", "ABCD1234", std::nullopt, "baseUri is empty"},
        {"p?vl=", "ABCD12345", std::nullopt, "requestedBy.length > 8"},
        {"p?vl=", "ABCD1234", sh128, "buyerId.length > 127"},
        {"p?vl=", "ABCD1234", sh127, ""},  // 127 characters in 254 bytes
        {"p?vl=", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid + " " + c.err);
        auto u = VerificationURL(c.prefix, c.uid, c.buyer, Response(decimal::New(1, 0)));
        if (c.err.empty())
            EXPECT_TRUE(u) << u.error().Text();
        else
            EXPECT_EQ(u ? "" : u.error().Text(), c.err);
    }
}

TEST(VerificationURL, QueryEscape) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a+b/c==", "a%2Bb%2Fc%3D%3D"},
        {"a b", "a+b"},
        {"\xc5\xa1?&%", "%C5%A1%3F%26%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

// Uses the same input as the first ByteLayout case. Its 65 bytes leave two over after groups of
// three, hence the single "=" at the end, escaped as %3D.
TEST(VerificationURL, PrefixThenEscapedBase64) {
    auto u = VerificationURL("https://tap.example/v/?vl=", "ABCD1234", std::nullopt, Response(decimal::New(12345, 2)));
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(*u,
              "https://tap.example/v/?vl="
              "A0FCQ0QxMjM0QUJDRDEyMzQEAwIBAgEAAETWEgAAAAAAAAABi8%2FlaHsDAQCqu8wRIrS272SuT6goM4hswsY8cOQ%3D");
}

TEST(VerificationURL, QRCodeDecodesToTheURL) {
    RIG_REQUIRE_PEER(access("/usr/bin/zbarimg", X_OK) == 0, "zbarimg");
    card::SignResponse r = Response(decimal::New(99999999, 2));
    // The larger blocks make a payload of 840 bytes, 1120 Base64 characters, so the QR code is
    // tested with a long URL.
    r.EncryptedInternalData.assign(512, 0x5A);
    r.DigitalSignature.assign(256, 0xC3);
    auto u = VerificationURL("https://sandbox.suf.example/v/?vl=", "RX4F7Y5L", "10:987654321", r);
    ASSERT_TRUE(u) << u.error().Text();
    auto gif = qrcode::VerificationGIF(*u, 0, 4);
    ASSERT_TRUE(gif) << gif.error().Text();

    // The process id keeps test processes running at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("vurl-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string img = dir / "qr.gif", out = dir / "out.txt";
    // The temporary stream closes at the end of this statement, so the image is fully written
    // before the tool opens it.
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(gif->data()), gif->size());
    EXPECT_EQ(rig::RunTool({"zbarimg", "--nodbus", "--quiet", "--raw", img}, out), 0);
    std::stringstream got;
    got << std::ifstream(out).rdbuf();
    // The tool ends the decoded text with a line feed, which is not part of the URL.
    EXPECT_EQ(got.str(), *u + "\n");
    // The ASSERT checks come before the directory is created and EXPECT does not return early, so
    // a failed comparison still reaches this cleanup.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvirn::esdc::invoice
