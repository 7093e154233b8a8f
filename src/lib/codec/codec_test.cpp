/*
 * Checks the codec against fixed pairs of plain and encoded data, in both directions, and against
 * inputs that must fail. For the table of bad base64 the full error text is compared, so the
 * reported byte positions are held fixed too.
 */
#include "lib/codec/codec.hpp"

#include <gtest/gtest.h>

using namespace kvirn::codec;

TEST(Codec, Base64Standard) {
    // Lengths 0 to 4 cover each size of the last group; the bytes ff fe fd give the indexes 63,
    // 63, 59, 61 and so reach '/'.
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xff\xfe\xfd", "//79"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64(c.plain), c.encoded);
        auto d = DecodeBase64(c.encoded);
        ASSERT_TRUE(d) << c.encoded;
        EXPECT_EQ(AsString(*d), c.plain);
    }
    // Line breaks are skipped anywhere; non-zero trailing bits are accepted.
    EXPECT_EQ(AsString(*DecodeBase64("Zm9v\r\nYg\n==")), "foob");
    // 'h' is 33, binary 100001: its upper two bits complete the "f" and the lower four are
    // dropped.
    EXPECT_EQ(AsString(*DecodeBase64("Zh==")), "f");
    struct Bad {
        std::string in;
        std::string err;
    } bad[] = {
        {"Zm9v Yg==", "illegal base64 data at input byte 4"},
        {"Zm9-", "illegal base64 data at input byte 3"},
        {"Zm_v", "illegal base64 data at input byte 2"},
        {"Z===", "illegal base64 data at input byte 1"},
        {"Zg==Zg==", "illegal base64 data at input byte 4"},
        {"=abc", "illegal base64 data at input byte 0"},
    };
    for (const auto& b : bad) {
        auto d = DecodeBase64(b.in);
        ASSERT_FALSE(d) << b.in;
        EXPECT_EQ(d.error().Text(), b.err);
    }
    EXPECT_FALSE(DecodeBase64("Zm9"));   // missing padding
    EXPECT_FALSE(DecodeBase64("Zg="));
}

TEST(Codec, Base64URL) {
    // fb ff bf gives the indexes 62, 63, 62, 63, where the alphabets differ; the fourth byte
    // leaves a short group.
    const Bytes data = {0xfb, 0xff, 0xbf, 0x01};
    EXPECT_EQ(Base64URL(data), "-_-_AQ");
    EXPECT_EQ(*DecodeBase64URL("-_-_AQ"), data);
    EXPECT_FALSE(DecodeBase64URL("-_-_AQ=="));
    EXPECT_FALSE(DecodeBase64URL("+/+/"));
    EXPECT_FALSE(DecodeBase64URL("A"));
}

TEST(Codec, Hex) {
    const Bytes data = {0x88, 0x13, 0x0a, 0xff};
    EXPECT_EQ(HexUpper(data), "88130AFF");
    EXPECT_EQ(HexLower(data), "88130aff");
    EXPECT_EQ(HexSpaced(data), "88 13 0A FF");
    EXPECT_EQ(*DecodeHex("88130aFF"), data);
    EXPECT_FALSE(DecodeHex("881"));
    EXPECT_FALSE(DecodeHex("8g"));
}
