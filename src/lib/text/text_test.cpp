/*
 * Checks the text helpers mostly through tables of inputs and expected results, with the failing
 * input or expected text printed where it helps. The cases gather at the edges: broken or overlong
 * UTF-8, spaces outside ASCII, the ends of the int64_t range and the switch to exponent form.
 * TrimSpace is also compared with a plain forward scan, on fixed inputs and on random strings
 * built from whole and broken sequences.
 */
#include "lib/text/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>

using namespace kvirn::text;
using namespace std::chrono_literals;

TEST(Text, Quote) {
    // The string with a NUL is given its length, as it would otherwise end at the first byte.
    // "\x82" and "a" are separate literals because a hex escape takes every hex digit that
    // follows, 'a' included.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a\"b\\c'", R"("a\"b\\c'")"},
        {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"\xff\xE2\x82" "a", R"("\xff\xe2\x82a")"},
        {"\xC2\xA0", R"("\u00a0")"},
        {"\xC2\xAD", R"("\u00ad")"},
        {"\xE2\x80\xA8", R"("\u2028")"},
        {"\xE3\x80\x80", R"("\u3000")"},
        {"\xEF\xBB\xBF", R"("\ufeff")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"é Ђ € 😀", "\"é Ђ € 😀\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, QuoteRune) {
    // The double quote stays plain between single quotes, and a surrogate is quoted as U+FFFD.
    struct Case {
        char32_t in;
        std::string want;
    } cases[] = {
        {U'E', "'E'"}, {U'\'', R"('\'')"}, {U'\\', R"('\\')"}, {U'\t', R"('\t')"},
        {U'"', "'\"'"}, {0xA0, R"('\u00a0')"}, {0xD800, "'\xEF\xBF\xBD'"}, {U'Ђ', "'Ђ'"},
    };
    for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << c.want;
}

TEST(Text, DecodingAndLengths) {
    // A cut-off sequence gives one U+FFFD per byte, not one for the whole.
    EXPECT_EQ(Runes("\xE2\x82" "a"), std::u32string({0xFFFD, 0xFFFD, U'a'}));
    EXPECT_EQ(Runes("\xC0\xAF"), std::u32string({0xFFFD, 0xFFFD}));          // overlong
    EXPECT_EQ(Runes("\xF4\x90\x80\x80"), std::u32string(4, 0xFFFD));          // above U+10FFFF
    EXPECT_EQ(ValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
    // An emoji is one code point but two UTF-16 units, and an invalid byte counts 1 in both.
    struct Case {
        std::string in;
        size_t runes, utf16;
    } cases[] = {
        {"", 0, 0}, {"abc", 3, 3}, {"Ђак", 3, 3}, {"😀", 1, 2}, {"a\xff", 2, 2}, {"€😀x", 3, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuneCount(c.in), c.runes) << c.in;
        EXPECT_EQ(UTF16Len(c.in), c.utf16) << c.in;
    }
}

TEST(Text, Trimming) {
    // The two trims differ both ways: control bytes such as 0x01 go only with TrimCtl, NBSP only
    // with TrimSpace. An invalid byte survives both.
    struct Case {
        std::string in, space, ctl;
    } cases[] = {
        {"  a b \t\r\n", "a b", "a b"},
        {"\xC2\xA0x\xC2\xA0", "x", "\xC2\xA0x\xC2\xA0"},          // NBSP is space, not a control
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is neither
        {"\xE3\x80\x80y\xE2\x80\xA9", "y", "\xE3\x80\x80y\xE2\x80\xA9"},
        {std::string("\x01x\x1f", 3), std::string("\x01x\x1f", 3), "x"},
        {"\xff ", "\xff", "\xff"},
        {"   ", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrimSpace(c.in), c.space) << Quote(c.in);
        EXPECT_EQ(TrimCtl(c.in), c.ctl) << Quote(c.in);
    }
}

// The end found by decoding every rune from the start, as TrimSpace did before it looked
// from the back.
static std::string_view ForwardTrimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        Rune r = DecodeRune(s.substr(start));
        if (!r.valid || !IsSpace(r.cp)) break;
        start += r.size;
    }
    // Starting at start makes an input of nothing but space come out empty.
    size_t end = start;
    for (size_t i = start; i < s.size();) {
        Rune r = DecodeRune(s.substr(i));
        i += r.size;
        if (!r.valid || !IsSpace(r.cp)) end = i;
    }
    return s.substr(start, end - start);
}

TEST(Text, TrimSpaceMatchesForwardScan) {
    // Where the trimmed text lies in the input, not only what it reads.
    auto place = [](std::string_view in, std::string_view out) { return std::pair(out.data() - in.data(), out.size()); };
    // Built by count, since a "\0" literal would convert to an empty string.
    const std::string nul(1, '\0');
    // Many inputs put a cut or invalid sequence next to the trailing space, where a scan from the
    // back could misjudge the rune boundary.
    const std::vector<std::string> cases = {
        "", " ", "   \t\n\v\f\r", "a", " a ", "x  ", "  x",
        "\xC2\x85", "a\xC2\x85", "\xC2\x85" "a", "a\xC2\xA0", "\xC2\xA0" "a \xC2\xA0 ",
        "a\xE3\x80\x80", "\xE3\x80\x80" "a\xE3\x80\x80  ", "a\xE2\x80\xA8\xE2\x80\xA9 ",
        "a\xC2", "a\xC2 ", "a \xE3\x80", "a\xE3\x80 ", "a\xF0\x9F\x98", "a \x80", "\x80", "\x80 ",
        "a\xC2\xC2\xA0", "a\xE2\x80\x8B", "a\xED\xA0\x80 ", "a\xC0\xA0", "\xff \xff",
        nul, nul + " ", " " + nul, "a" + nul + " ", "\x1f\x1c\x1d\x1e\x85", " \x7f", "\x01 ",
        "\xE2\x80\xA8", "{\"a\":1}\n", "  Ђак  ",
    };
    for (const auto& c : cases) EXPECT_EQ(place(c, TrimSpace(c)), place(c, ForwardTrimSpace(c))) << Quote(c);

    // Broken pieces may join into valid runes: "\xC2" followed by "\xA0" makes an NBSP, and
    // "\xE3\x80" followed by "\x80" makes U+3000.
    const std::vector<std::string> pieces = {
        "a", "Z", "0", "{", " ", "\t", "\n", "\r", "\v", "\f", nul, "\x1c", "\x7f",
        "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80\x8B", "\xEF\xBB\xBF",
        "é", "Ђ", "😀", "\xff", "\x80", "\xA0", "\xC2", "\xE3\x80", "\xF0\x9F\x98", "\xED\xA0\x80", "\xC0\x85",
    };
    // A fixed seed, so a failing string comes up again on the next run with the same library.
    std::mt19937 rng(20261215);
    // Up to 24 pieces; zero gives the empty string.
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), count(0, 24);
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        for (size_t k = count(rng); k > 0; --k) s += pieces[piece(rng)];
        // ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(place(s, TrimSpace(s)), place(s, ForwardTrimSpace(s))) << Quote(s);
    }
}

TEST(Text, CaseMapping) {
    // The long s folds to 's', though it is neither the upper nor the lower case of 'S'.
    EXPECT_TRUE(EqualFold("ſale", "Sale"));
    EXPECT_TRUE(EqualFold("Chec\xE2\x84\xAA", "Check"));  // Kelvin sign
    EXPECT_TRUE(EqualFold("ДИНАР", "динар"));
    EXPECT_FALSE(EqualFold("ß", "ss"));
    EXPECT_FALSE(EqualFold("abc", "ab"));
    // "ß" has no single upper-case code point and stays, the dotless i becomes a plain I, and the
    // invalid byte turns into U+FFFD.
    EXPECT_EQ(ToUpper("ßǆıa\xff"), "ßǄIA\xEF\xBF\xBD");
    EXPECT_EQ(ToLower("ĐAK"), "đak");
    // The title form of this letter is a code point of its own, different from the upper case
    // checked above.
    EXPECT_EQ(ToTitleRune(U'ǆ'), U'ǅ');
    EXPECT_TRUE(AsciiEqualFold("Content-Type", "content-TYPE"));
}

TEST(Text, ParseNumbers) {
    // Leading zeros don't mean octal. The two ends of int64_t pass and one above the maximum
    // fails; a digit outside ASCII is refused.
    struct IntCase {
        std::string in;
        std::optional<int64_t> want;
    } ints[] = {
        {"0007", 7}, {"+58", 58}, {"-12", -12}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1_000", std::nullopt},
        {"1e3", std::nullopt}, {"١", std::nullopt},
    };
    for (const auto& c : ints) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;

    EXPECT_EQ(ParseBool("True"), true);
    EXPECT_EQ(ParseBool("F"), false);
    EXPECT_EQ(ParseBool("yes"), std::nullopt);
    EXPECT_EQ(ParseBool("tRUE"), std::nullopt);

    // Too small a magnitude reads as zero, too large a one is refused.
    struct FloatCase {
        std::string in;
        std::optional<double> want;
    } floats[] = {
        {"1.5", 1.5}, {"+2", 2}, {"-.5", -0.5}, {"5.", 5}, {"1e3", 1000}, {"2.5E-1", 0.25},
        {"1e-400", 0.0}, {"1e400", std::nullopt}, {"inf", std::nullopt}, {"NaN", std::nullopt},
        {"0x10", std::nullopt}, {"1_0", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
        {"", std::nullopt}, {" 1", std::nullopt},
    };
    for (const auto& c : floats) EXPECT_EQ(ParseFloat(c.in), c.want) << c.in;
}

TEST(Text, NumberTexts) {
    // An empty plain text means PlainFloat isn't checked for that value. 100000 and 1e6 lie on
    // either side of the upper switch to exponent form, 0.0001 and 0.00001 on either side of the
    // lower.
    struct Case {
        double in;
        std::string plain, v;
    } cases[] = {
        {1.0, "1", "1"}, {100, "100", "100"}, {2.5, "2.5", "2.5"}, {100000, "100000", "100000"},
        {1e6, "1000000", "1e+06"}, {0.00001, "0.00001", "1e-05"}, {0.0001, "0.0001", "0.0001"},
        {-1234.5, "-1234.5", "-1234.5"}, {1.5e300, "", "1.5e+300"},
    };
    for (const auto& c : cases) {
        if (!c.plain.empty()) {
            EXPECT_EQ(PlainFloat(c.in), c.plain);
        }
        EXPECT_EQ(FloatText(c.in), c.v);
    }
    EXPECT_EQ(GroupThousands(1234567), "1,234,567");
    EXPECT_EQ(GroupThousands(-1234), "-1,234");
    EXPECT_EQ(GroupThousands(999), "999");
    // The one value whose magnitude does not fit int64_t.
    EXPECT_EQ(GroupThousands(INT64_MIN), "-9,223,372,036,854,775,808");
    EXPECT_EQ(ListText({}), "[]");
    EXPECT_EQ(ListText({"card-missing", "pin-required"}), "[card-missing pin-required]");
}

TEST(Text, Durations) {
    // 3001ms shows that zeros inside a fraction are kept, and 1h that zero minutes and seconds are
    // still written.
    struct Case {
        std::chrono::nanoseconds in;
        std::string want;
    } cases[] = {
        {0ns, "0s"}, {2min, "2m0s"}, {1h, "1h0m0s"}, {2500ms, "2.5s"}, {3001ms, "3.001s"},
        {1500us, "1.5ms"}, {500us, "500µs"}, {7ns, "7ns"}, {-1500ms, "-1.5s"}, {90min + 1ns, "1h30m0.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(DurationText(c.in), c.want);
}
