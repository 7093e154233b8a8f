/*
 * Checks date patterns from three sides: the text they produce, the parts they are split into, and
 * the exact message when they are refused. The first and last are tables of rows, so a new case
 * needs only a new row.
 */
#include "model/date_pattern.hpp"

#include <gtest/gtest.h>

namespace kvirn::model {
namespace {

TEST(DatePattern, ParseAndFormat) {
    // Single-digit fields show the zero padding, and nine different fraction digits show where a
    // narrower width cuts.
    model::CivilTime t{2025, 3, 7, 9, 5, 4, 123456789};
    // A year ending in 05 shows that yy keeps its leading zero.
    model::CivilTime y2005{2005, 11, 30, 23, 59, 0, 120000000};
    struct Row {
        const char* pattern;
        model::CivilTime time;
        const char* want;
    } rows[] = {
        {"dd.MM.yyyy. HH:mm:ss", t, "07.03.2025. 09:05:04"},
        {"HH:mm:ss.SSSS", t, "09:05:04.1234"},
        {"'at' HH", t, "at 09"},
        {"HHmm", t, "0905"},
        {"yy", y2005, "05"},
        {"y", y2005, "2005"},
        {"yyyyyy", y2005, "002005"},
        {"SSS", t, "123"},
        {"S", y2005, "1"},
        {"SSSSSSSSS", y2005, "120000000"},
        {"d.M.", t, "7.3."},
        {"''d''", t, "'7'"},
        {"'it''s' d", t, "it's 7"},
        {"", t, ""},
        {"Ђ 12 - €", t, "Ђ 12 - €"},
    };
    for (const auto& r : rows) {
        auto p = ParseDatePattern(r.pattern);
        // Stops the test here on failure, because the lines below read the parsed value.
        ASSERT_TRUE(p) << r.pattern << ": " << p.error().Text();
        EXPECT_EQ(p->String(), r.pattern);
        EXPECT_EQ(p->Format(r.time), r.want) << r.pattern;
    }
}

// The quoted word and the unquoted space after it must come out as one part, which the formatted
// text alone could not show.
TEST(DatePattern, PartsJoinAdjacentLiterals) {
    auto p = ParseDatePattern("'at' HH:mm");
    ASSERT_TRUE(p);
    std::vector<datePart> want = {{0, 0, "at "}, {'H', 2, ""}, {0, 0, ":"}, {'m', 2, ""}};
    EXPECT_EQ(p->Parts(), want);
}

// Messages are compared whole, so any change of wording or quoting in the parser has to be
// repeated here.
TEST(DatePattern, Errors) {
    struct Row {
        const char* pattern;
        const char* message;
    } rows[] = {
        {"MMM", "invalid date pattern \"MMM\": \"MMM\""},
        {"dd.MM.yyyy HHH", "invalid date pattern \"dd.MM.yyyy HHH\": \"HHH\""},
        {"SSSSSSSSSS", "invalid date pattern \"SSSSSSSSSS\": \"SSSSSSSSSS\""},
        {"EEE", "invalid date pattern \"EEE\": unsupported letter 'E'"},
        {"dd 'x", "invalid date pattern \"dd 'x\": unterminated quote"},
        {"dd'x", "invalid date pattern \"dd'x\": unterminated quote"},
        {"hh:mm", "invalid date pattern \"hh:mm\": unsupported letter 'h'"},
        // The first offending character decides.
        {"x MMM", "invalid date pattern \"x MMM\": unsupported letter 'x'"},
    };
    for (const auto& r : rows) {
        auto p = ParseDatePattern(r.pattern);
        ASSERT_FALSE(p) << r.pattern;
        EXPECT_EQ(p.error().Text(), r.message);
    }
}

}  // namespace
}  // namespace kvirn::model
