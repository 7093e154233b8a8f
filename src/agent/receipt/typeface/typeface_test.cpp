/*
 * Checks font loading and faces against numbers worked out by hand from a known font, and against
 * FreeType's own rendering. The tests take a font from the per-process cache, build faces on it,
 * and then compare metrics, inspect a single glyph mask, or draw text on a small image and compare
 * whole pixel buffers. Fonts are therefore shared between tests, while every test makes its own
 * faces and so starts with empty mask caches.
 */
#include "agent/receipt/typeface/typeface.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "agent/receipt/typeface/carried.hpp"
#include "agent/receipt/typeface/serbian.hpp"

namespace kvirn::agent::receipt::typeface {
namespace {

constexpr const char* kPlex = "IBMPlexMono-Regular.ttf";

// The carried "IBMPlexMono-Regular.ttf" is IBM Plex Mono 2.5: 1000 units per em, ascender
// 1025, descender 275, recommended height 1300 (no line gap), every advance 600.
TEST(Face, MeasuresAgainstHandComputedValues) {
    // The raw metrics are asserted rather than expected because the numbers below are computed
    // from them; a different font under this name stops the test here.
    Font& f = MustLoad(kPlex);
    ASSERT_EQ(f.Upem(), 1000);
    ASSERT_EQ(f.Ascent(), 1025);
    ASSERT_EQ(f.Descent(), 275);
    ASSERT_EQ(f.LineGap(), 0);
    ASSERT_EQ(f.WidthScale(), 1);  // carried as it is

    // Size 20 with these scales gives 16 pixels per em across and 24 down, so a mix-up of the two
    // axes shows in the results.
    auto face = NewFace(f, 20, 0.8, 1.2, false);
    EXPECT_DOUBLE_EQ(face->Kx(), 20 * 0.8 / 1000);       // 0.016
    EXPECT_DOUBLE_EQ(face->Advance(U'Ж'), 9.6);          // 600 x 0.016
    EXPECT_DOUBLE_EQ(face->Ascent(), 1025 * 24.0 / 1000);  // 24.6
    EXPECT_DOUBLE_EQ(face->Descent(), 275 * 24.0 / 1000);  // 6.6
    EXPECT_EQ(face->RoundAscent(), 25);                   // trunc(24.6 + 0.95)
    EXPECT_EQ(face->RoundHeight(), 25 + 7);               // trunc(6.6 + 0.95 + 0)
    // The text is six bytes of UTF-8 but four characters; counting bytes would give 57.6.
    EXPECT_FLOAT_EQ(face->Width("Šđ 1"), 4 * 9.6f);       // 38.4
    EXPECT_EQ(face->RoundWidth("Šđ 1"), 38);
    EXPECT_EQ(face->RoundWidth(""), 0);
    EXPECT_EQ(face->boldStrength(), 0);
    // Bold strength follows the vertical scale, not the horizontal one: 24 / 48 is half a pixel.
    EXPECT_DOUBLE_EQ(NewFace(f, 20, 0.8, 1.2, true)->boldStrength(), 20 * 1.2 / 48);

    // A vertical scale of 0 is 1.
    EXPECT_DOUBLE_EQ(NewFace(f, 20, 1, 0, false)->Ky(), NewFace(f, 20, 1, 1, false)->Ky());
}

// Rounding to the nearest quarter can carry into the whole part: 10.9 is 43.6 quarters, rounds to
// 44 and becomes pixel 11 with offset 0. Below zero the offset still counts rightward from the
// whole pixel: -0.3 rounds to -1 quarter, which is pixel -1 plus 3 quarters.
TEST(Quarter, Table) {
    struct Case {
        double v;
        int64_t whole;
        int q;
    } cases[] = {
        {10.1, 10, 0}, {10.4, 10, 2}, {10.9, 11, 0}, {10.125, 10, 1},  // half a quarter rounds up
        {10.0, 10, 0}, {10.75, 10, 3}, {-0.1, 0, 0},  {-0.3, -1, 3},
    };
    for (const auto& c : cases) {
        auto [w, q] = quarter(c.v);
        EXPECT_EQ(w, c.whole) << c.v;
        EXPECT_EQ(q, c.q) << c.v;
    }
}

TEST(Face, SameCharacterAtQuarterPositionsUsesItsOwnMask) {
    Font& f = MustLoad(kPlex);
    auto face = NewFace(f, 20, 1, 1, false);
    imaging::NRGBA a = imaging::NRGBA::New(40, 30), b = imaging::NRGBA::New(40, 30);
    face->Draw(a, imaging::Black, "l", 10.1, 20);
    face->Draw(b, imaging::Black, "l", 10.0, 20);
    EXPECT_EQ(a.pix, b.pix);  // 10.1 and 10 share offset 0
    imaging::NRGBA c = imaging::NRGBA::New(40, 30), d = imaging::NRGBA::New(40, 30);
    // 10.9 rounds up to the next whole pixel, so it must match a pen at 11 and not one at 10.
    face->Draw(c, imaging::Black, "l", 10.9, 20);
    face->Draw(d, imaging::Black, "l", 11.0, 20);
    EXPECT_EQ(c.pix, d.pix);
    imaging::NRGBA e = imaging::NRGBA::New(40, 30);
    // 10.4 rounds to offset 2, half a pixel, so the stem's edges get other coverage.
    face->Draw(e, imaging::Black, "l", 10.4, 20);
    EXPECT_NE(e.pix, b.pix);
}

TEST(Face, SpaceHasNoOutlineButAdvances) {
    Font& f = MustLoad(kPlex);
    const glyph& g = f.Glyph(U' ');
    EXPECT_TRUE(g.segs.empty());
    EXPECT_EQ(g.advance, 600);
    // Bold is on so that thickening an empty outline is covered too; it must not produce ink.
    auto face = NewFace(f, 20, 1, 1, true);
    imaging::NRGBA img = imaging::NRGBA::New(60, 30);
    face->Draw(img, imaging::Black, "   ", 1, 20);
    EXPECT_TRUE(std::all_of(img.pix.begin(), img.pix.end(), [](uint8_t v) { return v == 0; }));

    // "a" after two spaces lands where "a" at x + 2 advances does.
    imaging::NRGBA one = imaging::NRGBA::New(60, 30), two = imaging::NRGBA::New(60, 30);
    face->Draw(one, imaging::Black, "  a", 1, 20);
    // An advance is 12 pixels here, so the single letter goes to x = 25. Both pens end on a whole
    // pixel and use the same mask.
    face->Draw(two, imaging::Black, "a", 1 + 2 * face->Advance(U' '), 20);
    EXPECT_EQ(one.pix, two.pix);
}

TEST(Face, BoldMaskReachesFurtherRightAndUp) {
    Font& f = MustLoad(kPlex);
    const glyph& g = f.Glyph(U'H');
    auto normal = NewFace(f, 40, 1, 1, false), bold = NewFace(f, 40, 1, 1, true);
    // k is pixels per font unit and b repeats the bold strength for size 40 at vertical scale 1,
    // about 0.83 pixels.
    const double k = 40.0 / f.Upem(), b = 40.0 / 48;
    const glyphMask& n = normal->mask(U'H', g, 0, 0);
    const glyphMask& m = bold->mask(U'H', g, 0, 0);
    ASSERT_TRUE(n.mask && m.mask);
    // A mask has one pixel of margin on each side of the outline's box: the offset moves back by 1
    // and the size grows by 2.
    EXPECT_EQ(n.offX, std::floor(g.minX * k) - 1);
    EXPECT_EQ(n.offY, std::floor(g.minY * k) - 1);
    EXPECT_EQ(n.mask->width, std::ceil(g.maxX * k) - std::floor(g.minX * k) + 2);
    // Bold widens the box by b to the right and upward only, so the left edge and the bottom stay
    // where the normal glyph has them.
    EXPECT_EQ(m.offX, n.offX);
    EXPECT_EQ(m.offY, std::floor(g.minY * k - b) - 1);
    EXPECT_EQ(m.mask->width, std::ceil(g.maxX * k + b) - std::floor(g.minX * k) + 2);
    EXPECT_EQ(m.mask->height, std::ceil(g.maxY * k) - std::floor(g.minY * k - b) + 2);
    int inkN = 0, inkB = 0;
    for (uint8_t v : n.mask->pix) inkN += v;
    for (uint8_t v : m.mask->pix) inkB += v;
    EXPECT_GT(inkB, inkN * 5 / 4);
}

TEST(Face, OverLargeGlyphMaskIsSkipped) {
    Font& f = MustLoad(kPlex);
    // At this size an advance of 600 units is 60000 pixels, far beyond maxMaskSide. The mask stays
    // empty and Draw has to pass over it without touching the image.
    auto face = NewFace(f, 100000, 1, 1, false);
    const glyph& g = f.Glyph(U'W');
    EXPECT_FALSE(face->mask(U'W', g, 0, 0).mask.has_value());
    imaging::NRGBA img = imaging::NRGBA::New(10, 10);
    face->Draw(img, imaging::Black, "W", 0, 5);
    EXPECT_TRUE(std::all_of(img.pix.begin(), img.pix.end(), [](uint8_t v) { return v == 0; }));
    // Comparisons with not-a-number are false, so a plain "larger than the limit" test would let
    // this size through.
    auto nan = NewFace(f, std::nan(""), 1, 1, true);
    EXPECT_FALSE(nan->mask(U'W', g, 0, 0).mask.has_value());
}

TEST(Load, CachesAndNamesUnknownFonts) {
    auto a = Load(kPlex), b = Load(kPlex);
    ASSERT_TRUE(a && b);
    // Compares pointers: the second call must return the same Font, not an equal copy.
    EXPECT_EQ(*a, *b);
    auto bad = Load("Arial.ttf");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "typeface: unknown font \"Arial.ttf\"");
    EXPECT_FALSE(Load("../typeface.hpp"));
}

TEST(Load, EveryCarriedFontCoversSerbian) {
    for (const std::string& path : CarriedPaths()) {
        // Carried paths include the "fonts/" directory, which Load puts in front itself, so it is
        // cut off here.
        auto f = Load(path.substr(std::string("fonts/").size()));
        ASSERT_TRUE(f) << path;
        for (char32_t c : SerbianCharacters()) EXPECT_TRUE((*f)->Has(c)) << path << " U+" << std::hex << int(c);
    }
}

// Every character of a monospaced carried font advances by the same width, in em: IBM Plex Mono
// its own, each stand-in the width of the face it stands in for, made from its free font by
// the horizontal scale.
TEST(Load, MonospacedFontsAdvanceAsTheFacesTheyStandFor) {
    struct Case {
        const char* name;
        double advance;  // em
        double widthScale;
    } cases[] = {
        {kPlex, 0.6000, 1},
        {"Consolas.ttf", 0.5498, 0.9162},               // Liberation Mono
        {"LucidaConsole-Regular.ttf", 0.6025, 1.0008},  // DejaVu Sans Mono, 1234 / 1233
        {"nk57-monospace-cd-bk.ttf", 0.4800, 0.7999},   // Liberation Mono
    };
    std::u32string text = SerbianCharacters();
    for (char32_t c = 0x20; c < 0x7F; ++c) text += c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Font& f = MustLoad(k.name);
        EXPECT_NEAR(f.WidthScale(), k.widthScale, 0.00005);
        // At size 1 and scale 1 an advance comes out directly in em. The tolerance is half of the
        // table's last decimal.
        auto face = NewFace(f, 1, 1, 1, false);
        for (char32_t c : text) EXPECT_NEAR(face->Advance(c), k.advance, 0.00005) << "U+" << std::hex << int(c);
    }
}

// The coverage of a glyph equals FreeType's own unhinted rendering of it, within a percent.
TEST(Face, CoverageAgreesWithFreeType) {
    auto data = CarriedFile(std::string("fonts/") + kPlex);
    ASSERT_TRUE(data);
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face ft;
    // FreeType keeps reading from this buffer instead of copying it, so data has to outlive ft.
    ASSERT_EQ(FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data->data()), data->size(), 0, &ft), 0);
    ASSERT_EQ(FT_Set_Pixel_Sizes(ft, 0, 48), 0);
    auto face = NewFace(MustLoad(kPlex), 48, 1, 1, false);
    for (char32_t c : std::u32string(U"Ag@Ђш")) {
        ASSERT_EQ(FT_Load_Char(ft, c, FT_LOAD_NO_HINTING | FT_LOAD_RENDER), 0);
        const FT_Bitmap& bm = ft->glyph->bitmap;
        // Total coverage is compared, not single pixels, because the two bitmaps have different
        // margins; the sum does not depend on where the glyph sits in its box.
        double want = 0;
        for (unsigned y = 0; y < bm.rows; ++y)
            for (unsigned x = 0; x < bm.width; ++x) want += bm.buffer[y * bm.pitch + x];
        const glyphMask& m = face->mask(c, MustLoad(kPlex).Glyph(c), 0, 0);
        ASSERT_TRUE(m.mask);
        double got = 0;
        for (uint8_t v : m.mask->pix) got += v;
        EXPECT_NEAR(got, want, want * 0.01) << "U+" << std::hex << int(c);
    }
    FT_Done_Face(ft);
    FT_Done_FreeType(lib);
}

TEST(Face, ThreadsShareFontAndFace) {
    Font& f = MustLoad("Consolas.ttf");
    const std::string line = "Рачун ПРОМЕТ ПРОДАЈА 1.234,56 Đ";
    auto reference = imaging::NRGBA::New(400, 40);
    NewFace(f, 20, 0.88, 1.2, true)->Draw(reference, imaging::Black, line, 3.3, 25.6);
    // A fresh face, so the threads fill its mask cache while others read it; the reference came
    // from a face of its own.
    auto shared = NewFace(f, 20, 0.88, 1.2, true);
    std::vector<imaging::NRGBA> out(4, imaging::NRGBA::New(400, 40));
    {
        // The threads join when this vector leaves its block, so the images are finished before
        // they are compared. Each thread writes to its own image; only the face and its font are
        // shared.
        std::vector<std::jthread> ts;
        for (auto& img : out) ts.emplace_back([&] { shared->Draw(img, imaging::Black, line, 3.3, 25.6); });
    }
    for (const auto& img : out) EXPECT_EQ(img.pix, reference.pix);
}

TEST(Face, DrawColorOnGreyPage) {
    auto face = NewFace(MustLoad(kPlex), 30, 1, 1, false);
    imaging::Gray page = imaging::Gray::New(40, 40);
    face->DrawColor(page, 0, "I", 5, 30);
    int black = 0;
    // Counts fully inked pixels only; anti-aliased edges stay grey.
    for (uint8_t v : page.pix) black += v == 0;
    EXPECT_GT(black, 20);
    // A corner the glyph does not reach keeps the white that a new page starts with.
    EXPECT_EQ(page.At(0, 0), 255);
}

}  // namespace
}  // namespace kvirn::agent::receipt::typeface
