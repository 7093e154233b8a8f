#include "agent/receipt/markup.hpp"

#include <gtest/gtest.h>

#include "agent/receipt/fonts.hpp"
#include "agent/receipt/receipt.hpp"
#include "lib/text/text.hpp"

namespace kvirn::agent::receipt {
namespace {

TEST(Markup, SplitJournal) {
    using V = std::vector<std::string>;
    struct Case {
        std::string in;
        V want;
    } cases[] = {
        {"a\r\nb\nc", V{"a", "b", "c"}},
        {"a\n\nb\n\n\n", V{"a", "", "b"}},
        {"\n\n\r\n", V{}},
        {"", V{}},
        {"a\rb\r\n", V{"a\rb"}},  // a lone CR stays
    };
    for (const auto& c : cases) EXPECT_EQ(SplitJournal(c.in), c.want) << c.in;
}

TEST(Markup, LinesTable) {
    struct Case {
        std::string line;
        bool emphasized;
        bool qr;
        std::string cleared;
    } cases[] = {
        {"!{{word}}!", true, false, "word"},
        {"!{{}}!", false, false, ""},
        {"x!{{word}}!", false, false, "xword"},
        {"!{{a}}!b}}!", true, false, "ab"},
        {"!{{ {{qr-code}} }}!", true, true, " {{qr-code}} "},
        {"Label: {{ qr-code }}", false, true, "Label: {{ qr-code }}"},
        {"{{\tqr-code\r}}", false, true, "{{\tqr-code\r}}"},
        {"{{qr-code}", false, false, "{{qr-code}"},
        {"{{ qr code }}", false, false, "{{ qr code }}"},
        {"{{ {{qr-code}}", false, true, "{{ {{qr-code}}"},
        {"!{!{{{", false, false, "!{{"},  // one pass: a marker formed by the removal stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsEmphasizedLine(c.line), c.emphasized) << c.line;
        EXPECT_EQ(IsQRCodeLine(ClearLine(c.line)), c.qr) << c.line;
        EXPECT_EQ(ClearLine(c.line), c.cleared) << c.line;
    }
}

TEST(Fonts, TableLookupAndFallBack) {
    EXPECT_EQ(FontNames(), (std::vector<std::string>{"IBM Plex", "Consolas", "Lucida", "NK57"}));
    struct Case {
        std::string name;
        std::string row;
        double scaleX, scaleY;
        int lineSpacing;
        std::string file;
    } cases[] = {
        {"IBM Plex", "IBM Plex", 0.8, 1.0, 3, "IBMPlexMono-Regular.ttf"},
        {"Consolas", "Consolas", 0.88, 1.2, 5, "Consolas.ttf"},
        {"Lucida", "Lucida", 0.8, 1.2, 5, "LucidaConsole-Regular.ttf"},
        {"NK57", "NK57", 1.0, 1.0, 2, "nk57-monospace-cd-bk.ttf"},
        {"", "IBM Plex", 0.8, 1.0, 3, "IBMPlexMono-Regular.ttf"},
        {"ibm plex", "Monospaced", 1.0, 1.0, 1, "IBMPlexMono-Regular.ttf"},
        {"Arial", "Monospaced", 1.0, 1.0, 1, "IBMPlexMono-Regular.ttf"},
    };
    for (const auto& c : cases) {
        const FontEntry e = ResolveFont(c.name);
        EXPECT_EQ(e.Name, c.row) << c.name;
        EXPECT_EQ(e.Size, 20);
        EXPECT_EQ(e.ScaleX, c.scaleX);
        EXPECT_EQ(e.ScaleY, c.scaleY);
        EXPECT_EQ(e.LineSpacing, c.lineSpacing);
        EXPECT_EQ(e.File(), c.file);
        auto [normal, tall] = e.faces(20, false, 2);
        EXPECT_DOUBLE_EQ(tall->Ky(), 2 * normal->Ky());
        EXPECT_DOUBLE_EQ(tall->Kx(), normal->Kx());
        EXPECT_DOUBLE_EQ(normal->Kx(), 40 * c.scaleX * normal->GetFont().WidthScale() / normal->GetFont().Upem());
    }
    EXPECT_FALSE(LookupFont("Monospaced"));
}

// A row sized for the named font fits: each row's 48 characters at its own size are as wide as
// the named face's advance makes them (its stand-in's outlines scaled where it has one), and a
// receipt of such rows fits a 576-dot head printed one pixel per dot.
TEST(Fonts, RowsAreAsWideAsTheNamedFaces) {
    struct Case {
        std::string row;
        double advance;  // the named face's, em
    } cases[] = {
        {"IBM Plex", 600.0 / 1000},   // IBM Plex Mono, carried
        {"Consolas", 1126.0 / 2048},  // 0.5498
        {"Lucida", 1234.0 / 2048},    // Lucida Console, 0.6025
        {"NK57", 0.48},               // NK57 Monospace Condensed
    };
    const std::string row48 = "Račun 48 znakova: ČĆŽŠĐ čćžšđ ЉЊЋЏ љњћџ 1.234,56";
    ASSERT_EQ(text::UTF16Len(row48), 48u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const FontEntry e = *LookupFont(c.row);
        auto [normal, tall] = e.faces(e.Size, true, 1);
        const double want = 48 * c.advance * e.Size * e.ScaleX;
        EXPECT_NEAR(normal->Width(row48), want, 1e-3);
        for (char32_t r : std::u32string(U"0MWiЖш ")) EXPECT_NEAR(normal->Advance(r), c.advance * e.Size * e.ScaleX, 1e-9);
        // The outlines are scaled with the advance: a wide letter stays inside its cell.
        const typeface::glyph& w = normal->GetFont().Glyph(U'W');
        EXPECT_LE((w.maxX - w.minX) * normal->Kx(), normal->Advance(U'W') * 1.1);
        Options o = AgentDefaults(row48 + "\n" + row48, std::nullopt);
        o.Font.Name = c.row;
        o.Font.Size = 0;  // the row's own size
        auto img = Render(o);
        ASSERT_TRUE(img) << img.error().Text();
        EXPECT_LE(img->width, 576);
        EXPECT_EQ(img->width, 5 + static_cast<int>(want + 0.5) + 5);
    }
}

}  // namespace
}  // namespace kvirn::agent::receipt
