/*
 * Tables of cases pin down what pattern texts mean, which error each bad text gives and how values
 * look once formatted. Parsing is checked through the four numbers and the stored text, errors
 * through their exact message, and formatting by parsing pattern and value anew for each row. A
 * last test covers the version of the parser that ends the program, and the default Pattern.
 */
#include "decimal/pattern.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kvirn::decimal {
namespace {

TEST(Pattern, Parse) {
    struct Case {
        const char* text;
        int minInt, minFrac, maxFrac, group;
    };
    // Columns are minInt, minFrac, maxFrac and group. "0,0,00." shows them apart: four zeros give
    // minInt 4, two characters after the last comma give group 2, and the bare point adds no
    // fraction places.
    const Case cases[] = {
        {"#,##0.00", 1, 2, 2, 3},
        {"#,##0.###", 1, 0, 3, 3},
        {"0", 1, 0, 0, 0},
        {".00", 0, 2, 2, 0},
        {".", 0, 0, 0, 0},
        {"#,#", 0, 0, 0, 1},
        {"#,##,##0", 1, 0, 0, 3},
        {",##0", 1, 0, 0, 3},
        {"0000", 4, 0, 0, 0},
        {"#.00", 0, 2, 2, 0},
        {"##0.0##", 1, 1, 3, 0},
        {"0,0,00.", 4, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = ParsePattern(c.text);
        // This has to be fatal because the lines below dereference p; a failure therefore also
        // skips the remaining cases.
        ASSERT_TRUE(p.has_value()) << p.error().Text();
        EXPECT_EQ(p->String(), c.text);
        EXPECT_EQ(p->MinInt(), c.minInt);
        EXPECT_EQ(p->MinFrac(), c.minFrac);
        EXPECT_EQ(p->MaxFrac(), c.maxFrac);
        EXPECT_EQ(p->Group(), c.group);
    }
}

TEST(Pattern, ParseErrors) {
    struct Case {
        const char* text;
        const char* err;
    };
    // Expected messages are raw strings, so their backslashes are literal: the text "\\0" is a
    // backslash and a zero, and its quoted form shows the backslash doubled. The byte 0xff appears
    // escaped in the quoted text but as the replacement character in the part after "unsupported".
    const Case cases[] = {
        {"", R"(invalid number pattern "")"},
        {"#,", R"(invalid number pattern "#,")"},
        {",", R"(invalid number pattern ",")"},
        {"0,.00", R"(invalid number pattern "0,.00")"},
        {"x,", R"(invalid number pattern "x,")"},  // the trailing ',' is checked first
        {"0#", R"(invalid number pattern "0#": '#' after '0')"},
        {"#0#.00", R"(invalid number pattern "#0#.00": '#' after '0')"},
        {"0.#0", R"(invalid number pattern "0.#0": '0' after '#')"},
        {"0.0.0", R"(invalid number pattern "0.0.0": unsupported '.')"},
        {"0.0,0", R"(invalid number pattern "0.0,0": unsupported ',')"},
        {"x", R"(invalid number pattern "x": unsupported 'x')"},
        {"#,##0.00 €", R"(invalid number pattern "#,##0.00 €": unsupported ' ')"},
        {"€0", R"(invalid number pattern "€0": unsupported '€')"},
        {"'0", R"(invalid number pattern "'0": unsupported '\'')"},
        {"\\0", R"(invalid number pattern "\\0": unsupported '\\')"},
        {"0\t", R"(invalid number pattern "0\t": unsupported '\t')"},
        {"0\xff", R"(invalid number pattern "0\xff": unsupported '�')"},
        // The integer part decides before the fraction part, and the first offence wins.
        {"0#.#0", R"(invalid number pattern "0#.#0": '#' after '0')"},
        {"x.y", R"(invalid number pattern "x.y": unsupported 'x')"},
        {"0.x#0", R"(invalid number pattern "0.x#0": unsupported 'x')"},
        {"0.#0x", R"(invalid number pattern "0.#0x": '0' after '#')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = ParsePattern(c.text);
        // Reading error() below is only valid without a value, hence the fatal check.
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().Text(), c.err);
    }
}

TEST(Pattern, Format) {
    // The three sets differ in more than looks: the first swaps the usual roles of '.' and ',',
    // which would expose mixed-up symbols, and the last uses characters that take more than one
    // byte in UTF-8.
    const Symbols comma{.Decimal = U',', .Group = U'.'};
    const Symbols point{.Decimal = U'.', .Group = U','};
    const Symbols wide{.Decimal = U'\u066B', .Group = U'\u00A0'};
    struct Case {
        const char* pattern;
        Symbols sym;
        const char* value;
        const char* want;
    };
    // Rounding cases sit on both sides of the half: 0.005 goes up to 0,01, while -0.004 becomes
    // zero and loses its sign. -999999.995 carries through every digit, so the result gains a
    // seventh integer digit and another separator. "0000" with 123456 shows that minInt is a
    // minimum and doesn't cut digits.
    const Case cases[] = {
        {"#,##0.00", comma, "1234.5", "1.234,50"},
        {"#,##0.00", comma, "1234567.891", "1.234.567,89"},
        {"#,##0.00", comma, "0.005", "0,01"},
        {"#,##0.00", comma, "-0.004", "0,00"},
        {"#,##0.00", comma, "-0.005", "-0,01"},
        {"#,##0.00", comma, "0", "0,00"},
        {"#,##0.00", comma, "123", "123,00"},
        {"#,##0.00", comma, "-999999.995", "-1.000.000,00"},
        {"#,##0.00", comma, "1e3", "1.000,00"},
        {"#,##0.00", point, "1234567.891", "1,234,567.89"},
        {"#,##0.00", wide, "-1234567.891", "-1\u00A0234\u00A0567\u066B89"},
        {"#,##0.###", comma, "2.50", "2,5"},
        {"#,##0.###", comma, "2.0004", "2"},
        {"#,##0.###", comma, "2.0005", "2,001"},
        {"#,##0", comma, "-1234.5", "-1.235"},
        {"#,##0", comma, "-0.4", "0"},
        {"0000", comma, "7", "0007"},
        {"0000", comma, "123456", "123456"},
        {"#.00", comma, "0.5", ",50"},
        {"#.##", comma, "0", "0"},
        {"#.##", comma, "0.001", "0"},
        {"#.##", comma, "-0.001", "0"},
        {"#.##", comma, "0.1", ",1"},
        {"#", comma, "0", "0"},
        {".", comma, "12.5", "13"},
        {"#,#", comma, "1234", "1.2.3.4"},
        {"#,##,##0", comma, "1234567", "1.234.567"},
        {"0,0,00", point, "1234567", "1,23,45,67"},
        {"#,##0.00", comma, "123456789012345678901234567890.125", "123.456.789.012.345.678.901.234.567.890,13"},
        {"0.00", comma, "1e-10000", "0,00"},
    };
    for (const auto& c : cases) {
        // The pattern alone would not identify a row, as many rows share one, so the value is
        // added to the trace.
        SCOPED_TRACE(std::string(c.pattern) + " " + c.value);
        EXPECT_EQ(MustParsePattern(c.pattern).Format(MustParse(c.value), c.sym), c.want);
    }
}

TEST(Pattern, MustParsePatternEndsTheProgramOnABadPattern) {
    // The death test runs the statement in a child process, so the test goes on afterwards. The
    // expected text is a regular expression matched against the child's stderr; it contains no
    // special characters and so matches literally.
    EXPECT_DEATH(MustParsePattern("0#"), R"(invalid number pattern "0#": '#' after '0')");
    // All four numbers of a default Pattern are 0, so 2.5 is rounded to a whole number, away from
    // zero, and gives 3.
    EXPECT_EQ(Pattern().Format(MustParse("2.5"), Symbols{}), "3");
    EXPECT_EQ(Pattern().String(), "");
}

}  // namespace
}  // namespace kvirn::decimal
