/*
 * Exercises the decimal type through its public functions, mostly with tables of literals and the
 * text each operation must give. Arithmetic results are compared as canonical text rather than
 * with Cmp, because the text also shows the scale: 0.3 and 0.30 are equal under Cmp. Operands
 * mostly come from D, so these tests rely on Parse as well, while New supplies the scales that
 * Parse refuses. Many rows sit where the implementation changes path: at the int64 limits, at 18
 * digits and at scale gaps above 18.
 */
#include "decimal/decimal.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvirn::decimal {
namespace {

// For literals known to be good. MustParse ends the process on a bad one, so a typo in a table
// stops the whole run instead of failing one case.
Decimal D(std::string_view s) { return MustParse(s); }

TEST(Decimal, ParseReadsUnscaledAndScale) {
    struct Case {
        std::string in;
        std::string unscaled;
        int32_t scale;
    };
    // The scale is the number of fraction digits minus the exponent. Eighteen digits are the most
    // read by the int64 loops; longer rows go through GMP, and the pair ending in 808 and 809 lies
    // on either side of what can be stored inline. The last two rows use exactly 1,000 digits, the
    // most accepted, with the leading 0 counted.
    const Case cases[] = {
        {"12.50", "1250", 2},
        {".5", "5", 1},
        {"5.", "5", 0},
        {"1e3", "1", -3},
        {"1.50e1", "150", 1},
        {"-0.00", "0", 2},
        {"+7", "7", 0},
        {"-007.10", "-710", 2},
        {"1E+5", "1", -5},
        {"1e-0005", "1", 5},
        {"0e10000", "0", -10000},
        {"123456789012345678", "123456789012345678", 0},
        {"1234567890123456789", "1234567890123456789", 0},
        {"-9223372036854775808", "-9223372036854775808", 0},
        {"-9223372036854775809", "-9223372036854775809", 0},
        {"123456789012345678901234567890.5", "1234567890123456789012345678905", 1},
        {std::string(1000, '9'), std::string(1000, '9'), 0},
        {"0." + std::string(999, '0'), "0", 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        auto d = Parse(c.in);
        ASSERT_TRUE(d.has_value()) << d.error().Text();
        // Checks the two parts directly, so a mistake in String cannot hide one in Parse.
        EXPECT_EQ(d->Unscaled().get_str(), c.unscaled);
        EXPECT_EQ(d->Scale(), c.scale);
    }
}

TEST(Decimal, ParseErrors) {
    const std::string thousandAndOne(1001, '1');
    struct Case {
        std::string in;
        std::string err;
    };
    // The message quotes the whole input, not just the bad part, and the rows fix how it is
    // escaped: a quote, a backslash, a newline and an invalid byte are escaped, while a valid
    // non-ASCII character appears as it is. An exponent past 32 bits and one merely past 10,000
    // are refused by different checks but give the same text.
    const Case cases[] = {
        {"", "decimal: empty number"},
        {"1e", R"(decimal: invalid number "1e")"},
        {"e5", R"(decimal: invalid number "e5")"},
        {".", R"(decimal: invalid number ".")"},
        {"-", R"(decimal: invalid number "-")"},
        {"-.e1", R"(decimal: invalid number "-.e1")"},
        {"1.2.3", R"(decimal: invalid number "1.2.3")"},
        {"1_000", R"(decimal: invalid number "1_000")"},
        {"1,000", R"(decimal: invalid number "1,000")"},
        {"+-1", R"(decimal: invalid number "+-1")"},
        {"--1", R"(decimal: invalid number "--1")"},
        {" 1", R"(decimal: invalid number " 1")"},
        {"1 ", R"(decimal: invalid number "1 ")"},
        {"NaN", R"(decimal: invalid number "NaN")"},
        {"Inf", R"(decimal: invalid number "Inf")"},
        {"0x10", R"(decimal: invalid number "0x10")"},
        {"1e5e3", R"(decimal: invalid number "1e5e3")"},
        {"1e+", R"(decimal: invalid number "1e+")"},
        {"1e1.5", R"(decimal: invalid number "1e1.5")"},
        {"1e 5", R"(decimal: invalid number "1e 5")"},
        {"\xd9\xa1", R"(decimal: invalid number "١")"},  // ARABIC-INDIC DIGIT ONE
        {"1\"\\\n", R"(decimal: invalid number "1\"\\\n")"},
        {"1\xff", R"(decimal: invalid number "1\xff")"},
        {"1e2147483648", R"(decimal: invalid number "1e2147483648")"},
        {"1e-99999999999999999999", R"(decimal: invalid number "1e-99999999999999999999")"},
        // Outside input is bounded before any arithmetic: over 1,000 digits, or an
        // exponent beyond ±10,000 (which also keeps every scale inside 32 bits).
        {thousandAndOne, "decimal: invalid number \"" + thousandAndOne + "\""},
        {"0." + std::string(1000, '0'), "decimal: invalid number \"0." + std::string(1000, '0') + "\""},
        {"1e10001", R"(decimal: invalid number "1e10001")"},
        {"1e-10001", R"(decimal: invalid number "1e-10001")"},
        {"1e-2147483648", R"(decimal: invalid number "1e-2147483648")"},
        {"1e2147483647", R"(decimal: invalid number "1e2147483647")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        auto d = Parse(c.in);
        ASSERT_FALSE(d.has_value()) << d->String();
        EXPECT_EQ(d.error().Text(), c.err);
    }
    // The limits themselves are accepted.
    EXPECT_TRUE(Parse(std::string(1000, '7')).has_value());
    EXPECT_EQ(D("1e10000").Scale(), -10000);
    EXPECT_EQ(D("1e-10000").Scale(), 10000);
    // The largest scale Parse can produce: 1,000 fraction digits minus an exponent of -10,000.
    EXPECT_EQ(D("." + std::string(1000, '1') + "e-10000").Scale(), 11000);
}

TEST(Decimal, Texts) {
    struct Case {
        Decimal d;
        const char* canonical;
        const char* plain;
    };
    const mpz_class big("123456789012345678901234567890");
    // Exponent form depends on the leading digit's exponent, not on the scale alone: -12 at scale
    // 7 gives 2 - 7 - 1 = -6 and stays plain, at scale 8 it gives -7 and switches. Zero counts as
    // one digit, hence 0E-7. The rows with the lowest int64 check that its magnitude is taken
    // without overflow.
    const Case cases[] = {
        {New(1250, 2), "12.50", "12.50"},
        {New(0, 2), "0.00", "0.00"},
        {New(5, 3), "0.005", "0.005"},
        {New(1, 6), "0.000001", "0.000001"},
        {New(1, 7), "1E-7", "0.0000001"},
        {New(0, 7), "0E-7", "0.0000000"},
        {New(123, -2), "1.23E+4", "12300"},
        {New(1, -3), "1E+3", "1000"},
        {New(0, -3), "0E+3", "0"},
        {New(-1234, 1), "-123.4", "-123.4"},
        {New(-5, 2), "-0.05", "-0.05"},
        {New(5, 2), "0.05", "0.05"},
        {New(-12, 7), "-0.0000012", "-0.0000012"},
        {New(-12, 8), "-1.2E-7", "-0.00000012"},
        {New(120, 9), "1.20E-7", "0.000000120"},
        {New(7, 0), "7", "7"},
        {New(-7, 0), "-7", "-7"},
        {New(0, 0), "0", "0"},
        {New(std::numeric_limits<int64_t>::min(), 0), "-9223372036854775808", "-9223372036854775808"},
        {New(std::numeric_limits<int64_t>::min(), 20), "-0.09223372036854775808", "-0.09223372036854775808"},
        {D("-123456789012345678901234567890e-2"), "-1234567890123456789012345678.90",
         "-1234567890123456789012345678.90"},
        {D("123456789012345678901234567890e2"), "1.23456789012345678901234567890E+31",
         "12345678901234567890123456789000"},
        {D("0.000000123456789012345678901234567890"), "1.23456789012345678901234567890E-7",
         "0.000000123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.canonical);
        EXPECT_EQ(c.d.String(), c.canonical);
        EXPECT_EQ(c.d.PlainString(), c.plain);
        EXPECT_EQ(c.d.MarshalJSON(), c.canonical);
        EXPECT_EQ(fmt::format("{}", c.d), c.canonical);
        // The canonical text reads back as the same value at the same scale.
        auto back = Parse(c.canonical);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->Cmp(c.d), 0);
        // Cmp ignores the scale, so the scale needs its own check.
        EXPECT_EQ(back->Scale(), c.d.Scale());
    }
}

TEST(Decimal, Arithmetic) {
    struct Case {
        const char* what;
        Decimal got;
        const char* want;
    };
    // Sums take the larger scale and products add the scales: 1e3 + 1e2 becomes 10 + 1 at scale
    // -2, written 1.1E+3, and 1.5 * 2.00 is 15 × 200 at scale 3. A gap of 19 is the first beyond
    // the power table, so it runs in GMP. The row with 1e10000 passes through a sum of 20,001
    // digits and must come back to the single digit 1.
    const Case cases[] = {
        {"0.10 + 0.2", D("0.10").Add(D("0.2")), "0.30"},
        {"1.5 * 2.00", D("1.5").Mul(D("2.00")), "3.000"},
        {"1 - 0.001", D("1").Sub(D("0.001")), "0.999"},
        {"0.001 - 1", D("0.001").Sub(D("1")), "-0.999"},
        {"1.10 - 1.1", D("1.10").Sub(D("1.1")), "0.00"},
        {"1e3 + 1", D("1e3").Add(D("1")), "1001"},
        {"1e3 + 1e2", D("1e3").Add(D("1e2")), "1.1E+3"},
        {"-2.5 * -4", D("-2.5").Mul(D("-4")), "10.0"},
        {"0 * -4.00", D("0").Mul(D("-4.00")), "0.00"},
        {"1e-10000 + 1e10000 keeps every digit",
         D("1e-10000").Add(D("1e10000")).Sub(D("1e10000")), "1E-10000"},
        // Around the 64-bit edge of the inline representation.
        {"max + 1", D("9223372036854775807").Add(D("1")), "9223372036854775808"},
        {"min - 1", D("-9223372036854775808").Sub(D("1")), "-9223372036854775809"},
        {"(max + 1) - 1", D("9223372036854775808").Sub(D("1")), "9223372036854775807"},
        {"0 - min", D("0").Sub(D("-9223372036854775808")), "9223372036854775808"},
        {"min * -1", D("-9223372036854775808").Mul(D("-1")), "9223372036854775808"},
        {"max * max", D("9223372036854775807").Mul(D("9223372036854775807")),
         "85070591730234615847396907784232501249"},
        {"scale gap 19", D("1").Add(D("1e-19")), "1.0000000000000000001"},
        {"scale gap 40", D("5").Sub(D("1e-40")), "4.9999999999999999999999999999999999999999"},
        {"Neg 0.00", New(0, 2).Neg(), "0.00"},
        {"Neg -0.5", D("-0.5").Neg(), "0.5"},
        {"Neg min", D("-9223372036854775808").Neg(), "9223372036854775808"},
        {"Neg (max+1)", D("9223372036854775808").Neg(), "-9223372036854775808"},
        {"Abs -1.50", D("-1.50").Abs(), "1.50"},
        {"Abs 0.00", D("-0.00").Abs(), "0.00"},
        {"Abs min", D("-9223372036854775808").Abs(), "9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.String(), c.want) << c.what;
}

TEST(Decimal, DivRoundsHalfAwayFromZero) {
    struct Case {
        const char* a;
        const char* b;
        int32_t scale;
        const char* want;
    };
    // At scale 2, 0.005 / 1 is computed as 5 / 10: the remainder 5 is exactly half, so the result
    // is 1, or 0.01. -0.0049 / 1 is -49 / 100, below half, and the zero it rounds to carries no
    // minus sign. Dividing the lowest int64 by -1 gives 2^63, which needs an intermediate wider
    // than 64 bits.
    const Case cases[] = {
        {"10", "3", 4, "3.3333"},
        {"2", "3", 0, "1"},
        {"-1", "8", 2, "-0.13"},
        {"1", "8", 2, "0.13"},
        {"1", "-8", 2, "-0.13"},
        {"-1", "-8", 2, "0.13"},
        {"1", "-8", 3, "-0.125"},
        {"1", "3", 2, "0.33"},
        {"-2", "3", 2, "-0.67"},
        {"0.005", "1", 2, "0.01"},
        {"-0.005", "1", 2, "-0.01"},
        {"0.0049", "1", 2, "0.00"},
        {"-0.0049", "1", 2, "0.00"},
        {"1.00", "0.3", 1, "3.3"},
        {"12345", "10", -1, "1.23E+3"},
        {"12355", "10", -1, "1.24E+3"},
        {"0", "7", 3, "0.000"},
        {"0", "7", -2, "0E+2"},
        {"100", "0.001", 0, "100000"},
        {"1e-30", "3e-30", 40, "0.3333333333333333333333333333333333333333"},
        {"9223372036854775807", "0.5", 0, "18446744073709551614"},
        {"-9223372036854775808", "-1", 0, "9223372036854775808"},
        {"-9223372036854775808", "-2", 0, "4611686018427387904"},
        {"123456789012345678901234567890", "7", 3, "17636684144620811271604938270.000"},
        {"1", "123456789012345678901234567890", 35, "8.10000E-30"},
        {"1", "3", 60, "0.333333333333333333333333333333333333333333333333333333333333"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b + " @" + std::to_string(c.scale));
        EXPECT_EQ(D(c.a).Div(D(c.b), c.scale).String(), c.want);
    }
}

TEST(Decimal, SetScale) {
    struct Case {
        const char* a;
        int32_t scale;
        const char* want;
    };
    // Rounding looks at the full value once: 4.9 at scale -1 is 49 / 100, which gives 0, whereas
    // going through 5 would give 1E+1. 0.9223372036854775807 holds the highest int64 at scale 19,
    // so doubling its remainder in 64 bits would overflow. 123456789012345678901234567890e-100 has
    // 30 digits and drops 100 places, so the answer is 0 without any division.
    const Case cases[] = {
        {"2.345", 2, "2.35"},
        {"-2.345", 2, "-2.35"},
        {"2.344", 2, "2.34"},
        {"2.5", 4, "2.5000"},
        {"2.5", 0, "3"},
        {"-2.5", 0, "-3"},
        {"-2.4", 0, "-2"},
        {"-0.004", 2, "0.00"},
        {"1250", -2, "1.3E+3"},
        {"1e3", 0, "1000"},
        {"1e3", 2, "1000.00"},
        {"0.5", -1, "0E+1"},
        {"5", -1, "1E+1"},
        {"4.9", -1, "0E+1"},
        // A small value far below the new scale: only the half-way test can round up.
        {"0.5000000000000000000", 0, "1"},
        {"0.4999999999999999999", 0, "0"},
        {"0.9223372036854775807", 0, "1"},
        {"0.0000000000000000000000000000000000000000005", 0, "0"},
        {"5e-100", 99, "1E-99"},
        {"123456789012345678901234567890.5", 0, "123456789012345678901234567891"},
        {"-123456789012345678901234567890.5", 0, "-123456789012345678901234567891"},
        {"123456789012345678901234567890e-100", 0, "0"},
        {"9223372036854775807", 20, "9223372036854775807.00000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " @" + std::to_string(c.scale));
        EXPECT_EQ(D(c.a).SetScale(c.scale).String(), c.want);
    }
}

TEST(Decimal, CmpSignIsZero) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // Rows with equal signs are compared at the larger scale: -1.01 and -1.1 become -101 and -110,
    // so the first is greater. Zeros are equal whatever their scale or the sign in the literal.
    const Case cases[] = {
        {"1.50", "1.5", 0},
        {"0.00", "0", 0},
        {"-0.00", "0E+3", 0},
        {"1", "2", -1},
        {"2", "1", 1},
        {"-1", "1", -1},
        {"-1.01", "-1.1", 1},
        {"1e3", "999.9999", 1},
        {"1e-30", "0", 1},
        {"-1e-30", "0", -1},
        {"1e-30", "1.0000000000000000000000000000001e-30", -1},
        {"9223372036854775808", "9223372036854775807", 1},
        {"-9223372036854775809", "-9223372036854775808", -1},
        {"123456789012345678901234567890", "1.23456789012345678901234567890e29", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
        EXPECT_EQ(D(c.a).Cmp(D(c.b)), c.want);
        // Swapping the operands must flip the answer, which also puts the larger scale on the
        // other side.
        EXPECT_EQ(D(c.b).Cmp(D(c.a)), -c.want);
    }
    EXPECT_EQ(D("-0.00").Sign(), 0);
    EXPECT_EQ(D("-0.01").Sign(), -1);
    EXPECT_EQ(D("1e-30").Sign(), 1);
    EXPECT_EQ(D("-99999999999999999999").Sign(), -1);
    EXPECT_TRUE(D("0E-7").IsZero());
    EXPECT_FALSE(D("1E-7").IsZero());
}

TEST(Decimal, Int64IsChecked) {
    struct Case {
        const char* a;
        std::optional<int64_t> want;
    };
    // Truncation comes before the range check, so 9223372036854775807.9999 still fits although its
    // unscaled integer does not, and 92233720368547758070000e-4 divides back to the highest int64.
    // 1e-10000 and 1e10000 are decided from the scale alone, one as 0 and the other as empty.
    const Case cases[] = {
        {"-7.9", -7},
        {"7.9", 7},
        {"1e2", 100},
        {"0.999", 0},
        {"-0.999", 0},
        {"0e10000", 0},
        {"1e-10000", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775807.9999", std::numeric_limits<int64_t>::max()},
        {"922337203685477580.7e1", std::numeric_limits<int64_t>::max()},
        {"92233720368547758070000e-4", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"922337203685477580.8e1", std::nullopt},
        {"1e19", std::nullopt},
        {"1e10000", std::nullopt},
        {"123456789012345678901234567890e-20", 1234567890},
        {"-123456789012345678901234567890e-11", -1234567890123456789},
        {"123456789012345678901234567890e-10", std::nullopt},
        // 2^56 ten-thousandths as the sign request counts them.
        {"7205759403792.7936", 7205759403792},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(D(c.a).Int64(), c.want);
    }
}

TEST(Decimal, Float64) {
    struct Case {
        const char* a;
        double want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Just above 2^53 doubles are 2 apart, so both 16-digit rows are ties between neighbours: the
    // one ending in 993 goes down to 992 and the one ending in 995 goes up to 996. The 1e400 and
    // 1e-400 rows are outside the double range and reach the fallback that chooses infinity or
    // zero.
    const Case cases[] = {
        {"12.50", 12.5},
        {"0.1", 0.1},
        {"-1.23e4", -12300.0},
        {"1e-7", 1e-7},
        {"0E-7", 0.0},
        {"9007199254740993", 9007199254740992.0},  // ties to even
        {"9007199254740995", 9007199254740996.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9e-324", 4.9e-324},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        // Exact equality, because the result must be the nearest double, not a close one.
        EXPECT_EQ(D(c.a).Float64(), c.want);
    }
    // 0.0 and -0.0 compare equal, so the sign of an underflowed zero needs signbit. A literal
    // -0.00 differs: its unscaled integer is 0, which has no sign.
    EXPECT_TRUE(std::signbit(D("-1e-400").Float64()));
    EXPECT_FALSE(std::signbit(D("-0.00").Float64()));
}

TEST(Decimal, Json) {
    struct Case {
        const char* text;
        bool wasString;
        const char* want;  // canonical text, or the error text after "!"
    };
    // The word null is special only as a bare literal; as string content it goes to Parse and
    // fails. Trimming removes the Unicode spaces too, and a string of nothing but spaces ends as
    // the empty-number error. -0.0 loses its sign but keeps its scale.
    const Case cases[] = {
        {"12.50", false, "12.50"},
        {" \t12.50\n", false, "12.50"},
        {"12.50", true, "12.50"},
        {"  12.50 ", true, "12.50"},
        {"\xc2\xa0" "12.50\xe2\x80\xa8", true, "12.50"},  // NBSP, LINE SEPARATOR
        {"1E+3", false, "1E+3"},
        {"-0.0", false, "0.0"},
        {"null", false, "0"},
        {" null ", false, "0"},
        {"null", true, "!decimal: invalid number \"null\""},
        {"", true, "!decimal: empty number"},
        {"   ", true, "!decimal: empty number"},
        {"true", false, "!decimal: invalid number \"true\""},
        {"{}", false, "!decimal: invalid number \"{}\""},
        {"12.50x", true, "!decimal: invalid number \"12.50x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = UnmarshalJSONText(c.text, c.wasString);
        if (c.want[0] == '!') {
            ASSERT_FALSE(d.has_value());
            // Skips the leading ! that marks an error row.
            EXPECT_EQ(d.error().Text(), c.want + 1);
        } else {
            ASSERT_TRUE(d.has_value()) << d.error().Text();
            EXPECT_EQ(d->String(), c.want);
        }
    }
    EXPECT_EQ(UnmarshalJSONText("null", false)->Scale(), 0);
    EXPECT_EQ(New(1250, 2).MarshalJSON(), "12.50");
}

TEST(Decimal, Constants) {
    // Where shared_ptr is two 64-bit pointers, the fields take 8 + 16 + 4 = 28 bytes, padded to
    // 32, so one more 8-byte field would fail here.
    static_assert(sizeof(Decimal) <= 32);
    EXPECT_EQ(Zero.String(), "0");
    EXPECT_EQ(One.String(), "1");
    EXPECT_EQ(Hundred.String(), "100");
    EXPECT_EQ(Zero.Scale(), 0);
    EXPECT_EQ(Hundred.Scale(), 0);
    EXPECT_EQ(Decimal().Cmp(Zero), 0);
    EXPECT_EQ(Decimal().String(), "0");
    EXPECT_EQ(Decimal().Unscaled(), 0);
}

TEST(Decimal, ValuesAreImmutable) {
    const Decimal big = D("123456789012345678901234567890.12");
    // The copy shares the same GMP integer as big, so an operation that changed it in place would
    // show in both.
    const Decimal copy = big;
    mpz_class u = big.Unscaled();
    u += 1;  // a copy: the value is untouched
    EXPECT_EQ(big.String(), "123456789012345678901234567890.12");
    const Decimal results[] = {big.Add(One), big.Sub(One), big.Mul(Hundred), big.Neg(), big.Abs(),
                               big.Div(D("3"), 5), big.SetScale(0), big.SetScale(2), big.SetScale(5)};
    EXPECT_EQ(results[0].String(), "123456789012345678901234567891.12");
    EXPECT_EQ(results[3].String(), "-123456789012345678901234567890.12");
    EXPECT_EQ(results[6].String(), "123456789012345678901234567890");
    EXPECT_EQ(big.String(), "123456789012345678901234567890.12");
    EXPECT_EQ(copy.String(), "123456789012345678901234567890.12");

    // Shared between threads without locks.
    std::vector<std::thread> threads;
    std::vector<std::string> got(4);
    // Each thread adds the shared value into its own sum and writes only its own slot; got is
    // sized beforehand, so no element moves. The sums are read only after the joins.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Decimal sum;
            for (int k = 0; k < 1000; ++k) sum = sum.Add(big);
            got[i] = sum.String();
        });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, "123456789012345678901234567890120.00");
}

TEST(Decimal, ProgrammingErrorsThrow) {
    // Returns the exception's text, or a fixed string when nothing is thrown, so a missing throw
    // shows up as a text mismatch. Exceptions that are not a logic_error pass through.
    auto message = [](auto f) -> std::string {
        try {
            f();
        } catch (const std::logic_error& e) {
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(message([] { One.Div(Zero, 2); }), "decimal: division by zero");
    EXPECT_EQ(message([] { One.Div(New(0, 5), 2); }), "decimal: division by zero");
    // The scales sum to one past the int32 limits, above and then below. The lowest int32 is
    // written as -2147483647 - 1 because 2147483648 does not fit an int.
    EXPECT_EQ(message([] { New(1, 2147483647).Mul(New(1, 1)); }), "decimal: scale out of range");
    EXPECT_EQ(message([] { New(1, -2147483647 - 1).Mul(New(1, -1)); }), "decimal: scale out of range");
}

TEST(Decimal, MustParseEndsTheProgramOnABadLiteral) {
    EXPECT_EQ(MustParse("0.75").String(), "0.75");
    // EXPECT_DEATH runs the call in a child process and matches its error output against a regular
    // expression, hence the escaped point.
    EXPECT_DEATH(MustParse("0.75x"), R"(decimal: invalid number "0\.75x")");
    EXPECT_DEATH(MustParse(""), "decimal: empty number");
}

TEST(Decimal, ExtremeScalesStayCheap) {
    // Rescaling or converting far below a value's digits must not build huge powers of ten.
    const Decimal tiny = New(5, std::numeric_limits<int32_t>::max());
    // Dropping 2147483647 places is far past the 38 at which an inline value can still matter, so
    // the answer is 0 with no division.
    EXPECT_EQ(tiny.SetScale(0).String(), "0");
    EXPECT_EQ(tiny.Int64(), 0);
    EXPECT_EQ(tiny.String(), "5E-2147483647");
    // The same shortcut for a GMP value. The gap is 2147483647 + 5, which needs int64.
    EXPECT_EQ(D("123456789012345678901234567890").Mul(tiny).SetScale(-5).String(), "0E+5");
    EXPECT_EQ(D("123456789012345678901234567890").Mul(tiny).Int64(), 0);
    EXPECT_EQ(New(5, std::numeric_limits<int32_t>::min()).Int64(), std::nullopt);
    // The leading digit's exponent is 1 + 2147483648 - 1 = 2147483648, one more than int32 holds.
    EXPECT_EQ(New(5, std::numeric_limits<int32_t>::min()).String(), "5E+2147483648");
    // Zero is answered before the exponent 3 + 0 + 2147483648 could be turned into a power of ten.
    EXPECT_EQ(New(0, std::numeric_limits<int32_t>::min()).Div(One, 3).String(), "0.000");
    EXPECT_EQ(New(0, std::numeric_limits<int32_t>::min()).Int64(), 0);
}

}  // namespace
}  // namespace kvirn::decimal
