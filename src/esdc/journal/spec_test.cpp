/*
 * Checks that each FormatSpec field is filled from its own setting, with the built-in patterns and
 * after the live configuration changes.
 */
#include "esdc/journal/spec.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kvirn::esdc::journal {
namespace {

TEST(SpecOf, FollowsTheCurrentSettings) {
    auto settings = config::Defaults({"journal.row-length=48"});
    ASSERT_TRUE(settings) << settings.error().Text();
    const Locale locale{"sr", "RS", "Latn"};
    struct {
        const char* name;
        std::function<void(config::Config&)> change;
        FormatSpec want;
    } cases[] = {
        {"built-in patterns", [](config::Config&) {},
         {48, "#,##0.00", "#,##0.###", "#,##0.00", "dd.MM.yyyy. HH:mm:ss", locale}},
        {"every key its own field",
         [](config::Config& c) {
             // Four different one-letter patterns make two swapped fields show up as a mismatch.
             c.Journal.RowLength = 32;
             c.Journal.Format = {"P", "Q", "A", "D"};
         },
         {32, "P", "Q", "A", "D", locale}},
    };
    // The cases share one settings object and changes stay applied, so the built-in patterns must
    // come first.
    for (const auto& c : cases) {
        (*settings)->Apply(c.change);
        // Get() runs after Apply, so the spec is built from the changed settings.
        FormatSpec got = SpecOf((*settings)->Get()->Journal, locale);
        EXPECT_EQ(got.RowLength, c.want.RowLength) << c.name;
        EXPECT_EQ(got.Price, c.want.Price) << c.name;
        EXPECT_EQ(got.Qty, c.want.Qty) << c.name;
        EXPECT_EQ(got.Amount, c.want.Amount) << c.name;
        EXPECT_EQ(got.DateTime, c.want.DateTime) << c.name;
        EXPECT_EQ(got.Locale, c.want.Locale) << c.name;
    }
}

}  // namespace
}  // namespace kvirn::esdc::journal
