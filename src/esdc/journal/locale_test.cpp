/*
 * Checks which tags ParseTag accepts, which field each part lands in, and that Tag rebuilds the
 * text.
 */
#include "esdc/journal/locale.hpp"

#include <gtest/gtest.h>

namespace kvirn::esdc::journal {
namespace {

TEST(Locale, ParseTagAndTag) {
    // The wanted locales are in field order, language, country, variant. A second part is stored
    // as the variant even when it looks like a country, so "en-US" expects {"en", "", "US"}.
    struct Row {
        const char* text;
        bool ok;
        Locale want;
    } rows[] = {
        {"sr-Cyrl-RS", true, {"sr", "RS", "Cyrl"}},
        {"sr-Latin-RS", true, {"sr", "RS", "Latin"}},
        {"en-US", true, {"en", "", "US"}},
        {"en", true, {"en", "", ""}},
        {"SRP-cyrl-rs", true, {"SRP", "rs", "cyrl"}},
        {"abcdefgh-x", true, {"abcdefgh", "", "x"}},
        {"", false, {}},
        {"sr_RS", false, {}},
        {"sr-", false, {}},
        {"-sr", false, {}},
        {"sr--RS", false, {}},
        {"a-b-c-d", false, {}},
        {"sr-R5", false, {}},
        {"sr RS", false, {}},
        {"šr", false, {}},
        {"sr-Cyrl-RS.yaml", false, {}},
    };
    for (const auto& r : rows) {
        auto [l, ok] = ParseTag(r.text);
        EXPECT_EQ(ok, r.ok) << r.text;
        if (!r.ok) continue;
        EXPECT_EQ(l, r.want) << r.text;
        // An accepted tag must come back unchanged, letter case included, because texts are looked
        // up by it.
        EXPECT_EQ(l.Tag(), r.text);
    }
}

TEST(Locale, TagSkipsEmptyParts) {
    EXPECT_EQ(DefaultLocale().Tag(), "sr-Cyrl-RS");
    EXPECT_EQ((Locale{"sr", "RS", ""}).Tag(), "sr-RS");
    EXPECT_EQ((Locale{"", "RS", "Cyrl"}).Tag(), "Cyrl-RS");
    EXPECT_EQ(Locale{}.Tag(), "");
}

}  // namespace
}  // namespace kvirn::esdc::journal
