/*
 * Exercises the imaging library on small images whose results can be worked out by hand or checked
 * against a second path, such as bands against a whole image or a file decoded back into its
 * source. It covers blending through masks, scaling, pictures with a width limit, packing to one
 * bit per dot, and the PNG, JPEG and GIF codecs. JPEG and GIF input comes from encoders in the
 * testing namespace, while PNG files come from the encoder under test, so a PNG round trip checks
 * both directions at once. Each test builds its own data, so none depends on another having run.
 */
#include "lib/imaging/imaging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "lib/imaging/testing/encode.hpp"

namespace kvirn::imaging {
namespace {

// A mask with one coverage throughout, so what a pixel becomes depends just on the ink and on what
// lies under it.
Alpha Solid(int w, int h, uint8_t a) {
    Alpha m = Alpha::New(w, h);
    std::fill(m.pix.begin(), m.pix.end(), a);
    return m;
}

TEST(Composite, InkThroughMaskOverDifferentBackgrounds) {
    // Results hold straight, not premultiplied, colour. In the half over half case the alpha is
    // 128 + 128 * 127 / 255 = 191.75, rounded to 192; the white showing through has 63.75 of that,
    // so each channel is 255 * 63.75 / 191.75 = 85.
    struct Case {
        Color dst;
        uint8_t coverage;
        Color want;
    } cases[] = {
        {Transparent, 255, Black},
        {Transparent, 128, {0, 0, 0, 128}},  // colour of the ink, alpha of the coverage
        {Transparent, 0, Transparent},
        {White, 255, Black},
        {White, 128, {127, 127, 127, 255}},
        {{255, 255, 255, 128}, 128, {85, 85, 85, 192}},  // half over half: 3/4 alpha, a third white
    };
    for (const auto& c : cases) {
        NRGBA img = NRGBA::New(1, 1);
        img.Set(0, 0, c.dst);
        DrawMask(img, 0, 0, Solid(1, 1, c.coverage), Black);
        // The casts make the message print numbers; a uint8_t would be streamed as a character.
        EXPECT_EQ(img.At(0, 0), c.want) << int(c.coverage) << " over alpha " << int(c.dst.a);
    }
}

TEST(Composite, ClipsAtEveryEdge) {
    NRGBA img = NRGBA::New(4, 4);
    // Placed at -2, the 3x3 mask covers -2 to 0 on both axes; placed at 3, it covers 3 to 5.
    // Either way a single corner pixel of the 4x4 image lies under it.
    const Alpha m = Solid(3, 3, 255);
    DrawMask(img, -2, -2, m, Black);  // only (0,0) inside
    DrawMask(img, 3, 3, m, Black);    // only (3,3) inside
    DrawMask(img, 100, 0, m, Black);
    DrawMask(img, 0, -100, m, Black);
    // Counting over the whole image also catches ink that a bad offset has put in another row,
    // which the two corner checks would miss.
    int set = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) set += img.At(x, y).a == 255;
    EXPECT_EQ(set, 2);
    EXPECT_EQ(img.At(0, 0), Black);
    EXPECT_EQ(img.At(3, 3), Black);

    // The rectangle runs from x = -10 to 89 and is one row high, so row 1 fills from edge to edge
    // and row 2 must stay as it was.
    Fill(img, {-10, 1, 100, 1}, White);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(img.At(x, 1), White);
    EXPECT_EQ(img.At(0, 2), Transparent);
}

TEST(Composite, GreyPage) {
    Gray g = Gray::New(2, 1);
    Alpha m = Alpha::New(2, 1);
    // Coverage 51 is a fifth of 255, so black ink takes a fifth off the white page: 255 - 51 =
    // 204. The page is white because New was given no level.
    m.pix = {255, 51};
    DrawMask(g, 0, 0, m, 0);
    EXPECT_EQ(g.At(0, 0), 0);
    EXPECT_EQ(g.At(1, 0), 204);
}

TEST(Scale, CatmullRomKeepsFlatColourAndNearestKeepsModules) {
    NRGBA flat = NRGBA::New(600, 90);
    // The Catmull-Rom kernel has negative weights, so a flat colour survives only if the weights
    // used for each pixel add up to one, also at the edges, where part of the kernel falls outside
    // the image.
    Fill(flat, {0, 0, 600, 90}, {10, 200, 30, 255});
    for (auto [w, h] : {std::pair{380, 57}, {1200, 180}, {1, 1}}) {
        NRGBA s = ScaleCatmullRom(flat, w, h);
        ASSERT_EQ(s.width, w);
        ASSERT_EQ(s.height, h);
        // Two opposite corners and the middle; at 1x1 all three are the same pixel.
        for (auto [x, y] : {std::pair{0, 0}, {w - 1, h - 1}, {w / 2, h / 2}})
            EXPECT_EQ(s.At(x, y), (Color{10, 200, 30, 255})) << w << "x" << h;
    }

    NRGBA checker = NRGBA::New(3, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) checker.Set(x, y, (x + y) % 2 ? White : Black);
    NRGBA big = ScaleNearest(checker, 30, 30);
    // Each source pixel must become a 10x10 block with hard edges, so output pixel (29, 10) comes
    // from (2, 1). ASSERT ends the test at the first wrong pixel instead of listing up to 900.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) ASSERT_EQ(big.At(x, y), checker.At(x / 10, y / 10)) << x << "," << y;
}

// Rows drawn in bands, stitched, are the image drawn whole, shrunk or enlarged.
TEST(Scale, CatmullRomRowsAreTheWholeImage) {
    // Both sides are prime, so in the resampled sizes the source and target rows do not fall into
    // a short repeating pattern that could hide a band starting at the wrong filter position.
    // Alpha varies too, so its handling is compared as well.
    NRGBA src = NRGBA::New(97, 211);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            src.Set(x, y, {static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 3), static_cast<uint8_t>(x ^ y),
                           static_cast<uint8_t>((x * y) % 256)});
    // One size shrinks, one enlarges and one keeps the source's size. Bands of 5 in 37 rows and of
    // 64 in 700 leave a short last band, of 2 and 60 rows.
    for (auto [w, h, band] : {std::tuple{40, 37, 5}, {300, 700, 64}, {97, 211, 1}}) {
        const NRGBA whole = ScaleCatmullRom(src, w, h);
        std::vector<uint8_t> stitched;
        for (int y = 0; y < h; y += band) {
            const NRGBA part = ScaleCatmullRomRows(src, w, h, y, band);
            // A band may ask for rows past the end and gets those that exist: from y = 35 of 37,
            // asking for 5 gives 2.
            ASSERT_EQ(part.height, std::min(band, h - y));
            stitched.insert(stitched.end(), part.pix.begin(), part.pix.end());
        }
        EXPECT_EQ(stitched, whole.pix) << w << "x" << h;
    }
    // Starting at the height itself leaves no rows, which gives an empty image.
    EXPECT_TRUE(ScaleCatmullRomRows(src, 40, 37, 37, 5).Empty());
}

// A picture keeps its own size to be laid out at; only a wider one has fewer pixels, in its
// proportions, resampled as the scaler draws them.
TEST(Picture, WithinAWidthKeepsItsSize) {
    NRGBA src = NRGBA::New(400, 100);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) src.Set(x, y, {static_cast<uint8_t>(x), static_cast<uint8_t>(y * 2), 40, 255});
    // A limit of 0 means no limit. The height follows the width and is rounded: 100 * 150 / 400 =
    // 37.5 gives 38, and 100 * 3 / 400 = 0.75 gives 1.
    const struct {
        int maxWidth, pixelsW, pixelsH;
    } cases[] = {{576, 400, 100}, {400, 400, 100}, {0, 400, 100}, {200, 200, 50}, {150, 150, 38}, {3, 3, 1}};
    for (const auto& c : cases) {
        const Picture p = Picture::Within(src, c.maxWidth);
        ASSERT_FALSE(p.Empty()) << c.maxWidth;
        EXPECT_EQ(p.width, 400) << c.maxWidth;
        EXPECT_EQ(p.height, 100) << c.maxWidth;
        EXPECT_EQ(p.pixels->width, c.pixelsW) << c.maxWidth;
        EXPECT_EQ(p.pixels->height, c.pixelsH) << c.maxWidth;
        // A pixel width of 400 marks the cases that fit, where the source's bytes must come
        // through without resampling.
        const NRGBA want = c.pixelsW == 400 ? src : ScaleCatmullRom(src, c.pixelsW, c.pixelsH);
        EXPECT_EQ(p.pixels->pix, want.pix) << c.maxWidth;
    }
    EXPECT_TRUE(Picture{}.Empty());
    // A side of 0 is enough to make a picture empty.
    EXPECT_TRUE(Picture::Of(NRGBA::New(0, 5)).Empty());
}

TEST(Mono, PacksDarkDotsMostSignificantFirst) {
    Gray g = Gray::New(10, 1);
    // Levels up to 127 become dots and 128 does not. Pixels 0 and 7 set the two ends of the first
    // byte, 0x80 + 0x01 = 0x81; pixel 9 sets the second-highest bit of the next, 0x40. The pixels
    // left white give clear bits.
    g.pix[0] = 0, g.pix[7] = 127, g.pix[8] = 128, g.pix[9] = 10;
    Mono m = ToMono(g);
    // Rows are padded to whole bytes, so 10 dots take 2.
    EXPECT_EQ(m.Stride(), 2);
    EXPECT_EQ(m.bits[0], 0x81);
    EXPECT_EQ(m.bits[1], 0x40);

    NRGBA half = NRGBA::New(1, 1);
    half.Set(0, 0, {0, 0, 0, 128});
    EXPECT_EQ(ToGray(half).At(0, 0), 127);  // black at half alpha on white
}

TEST(PNG, RoundTripAndRefusals) {
    NRGBA img = NRGBA::New(5, 3);
    // With an alpha of 4, these channels would all round to 0 if they passed through premultiplied
    // form, so comparing the bytes shows that they do not.
    img.Set(0, 0, {1, 2, 3, 4});
    img.Set(4, 2, {250, 128, 0, 255});
    auto png = EncodePNG(img);
    ASSERT_TRUE(png.has_value()) << png.error().Text();
    auto back = DecodePNG(*png);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->width, 5);
    EXPECT_EQ(back->height, 3);
    EXPECT_EQ(back->pix, img.pix);

    // Grey pixels with and without alpha take the smaller colour types and read back the same.
    for (Color c : {Color{0, 0, 0, 77}, Color{255, 255, 255, 255}}) {
        NRGBA grey = NRGBA::New(9, 4);
        grey.Set(3, 2, c);
        // The fill makes every pixel opaque, so no alpha channel is needed. Without it the
        // untouched pixels stay transparent and the file needs one.
        if (c.a == 255) Fill(grey, {0, 0, 9, 4}, {40, 40, 40, 255});
        auto p = EncodePNG(grey);
        ASSERT_TRUE(p.has_value());
        // Byte 25 is the colour type: 8 bytes of signature, 4 of length, 4 of chunk type, 4 each
        // of width and height and 1 of bit depth come before it. 0 is grey and 4 is grey with
        // alpha.
        EXPECT_EQ((*p)[25], c.a == 255 ? 0 : 4) << "colour type";
        auto d = DecodePNG(*p);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->pix, grey.pix);
    }

    auto gray = EncodePNG(Gray::New(7, 2, 100));
    ASSERT_TRUE(gray.has_value());
    auto gback = DecodePNG(*gray);
    ASSERT_TRUE(gback.has_value());
    EXPECT_EQ(gback->At(6, 1), (Color{100, 100, 100, 255}));

    const std::vector<uint8_t> junk{'n', 'o', 't', ' ', 'p', 'n', 'g'};
    EXPECT_FALSE(DecodePNG(junk).has_value());
    EXPECT_FALSE(EncodePNG(NRGBA{}).has_value());
}

// The file written a band at a time is the whole image's, whatever the band and wherever a
// colour or an alpha first shows; its colour type is the whole image's.
TEST(PNG, BandsWriteTheWholeImagesFile) {
    // The gradient makes a misplaced or repeated band change the bytes. The highest level in the
    // cases is 40 + 3 * 4 + 7 * 7 = 101, so the cast does not wrap.
    auto grey = [](int w, int h, uint8_t level) {
        NRGBA m = NRGBA::New(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto v = static_cast<uint8_t>(level + 3 * x + 7 * y);
                m.Set(x, y, {v, v, v, 255});
            }
        return m;
    };
    // The image is taken by value, so calls can be nested and each edits its own copy.
    auto with = [](NRGBA m, int x, int y, Color c) {
        m.Set(x, y, c);
        return m;
    };
    // Type 6 is colour with alpha. The type stands in the header, ahead of the pixels, yet in
    // several cases the pixel that decides it is in the last row, so the header cannot be settled
    // from the first band.
    struct Case {
        const char* name;
        NRGBA img;
        int colourType;
    } cases[] = {
        {"one pixel", grey(1, 1, 9), 0},
        {"opaque grey, odd width", grey(7, 9, 20), 0},
        {"grey with alpha from the top", with(grey(6, 5, 0), 0, 0, {3, 3, 3, 0}), 4},
        {"alpha in the last row only", with(grey(5, 8, 40), 4, 7, {90, 90, 90, 200}), 4},
        {"colour in the last pixel only", with(grey(9, 7, 1), 8, 6, {90, 91, 90, 255}), 6},
        {"blue off grey", with(grey(3, 3, 1), 1, 1, {90, 90, 91, 255}), 6},
        {"alpha first, colour later", with(with(grey(4, 9, 0), 1, 2, {7, 7, 7, 7}), 3, 8, {1, 2, 3, 255}), 6},
    };
    for (const auto& c : cases) {
        const auto whole = EncodePNG(c.img);
        ASSERT_TRUE(whole) << c.name;
        EXPECT_EQ((*whole)[25], c.colourType) << c.name;
        auto back = DecodePNG(*whole);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->pix, c.img.pix) << c.name;
        for (int band : {1, 2, 3, c.img.height}) {
            int drawn = 0;
            auto png = EncodePNGBands(c.img.width, c.img.height, band, [&](int y, int rows) {
                ++drawn;
                NRGBA part = NRGBA::New(c.img.width, rows);
                const size_t row = static_cast<size_t>(c.img.width) * 4;
                // The copy relies on y + rows staying within the height: a last band that was not
                // shortened would read past the end of the source.
                std::copy_n(c.img.pix.begin() + static_cast<ptrdiff_t>(row * y), row * rows, part.pix.begin());
                return part;
            });
            ASSERT_TRUE(png) << c.name << " band " << band;
            EXPECT_EQ(*png, *whole) << c.name << " band " << band;
            // The division rounds up, so 9 rows in bands of 2 need at least 5 calls. More are
            // allowed, so a draw function must give the same pixels each time it is asked for a
            // band.
            EXPECT_GE(drawn, (c.img.height + band - 1) / band) << c.name;
        }
    }

    // A band of the wrong size is an error, not a file.
    auto bad = EncodePNGBands(4, 4, 2, [](int, int rows) { return NRGBA::New(3, rows); });
    // The message gives the size that was drawn, 3 wide and 2 rows high, where 4 by 2 was wanted.
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find("band of 3x2 pixels"), std::string::npos) << bad.error().Text();
    EXPECT_FALSE(EncodePNGBands(0, 4, 2, [](int, int rows) { return NRGBA::New(0, rows); }));
}

TEST(PNG, AncillaryChunksAreSkippedUnread) {
    // 1,000 text and profile chunks of 8 MiB inflated each: 8 GiB of work for a decoder that
    // reads them, though the file is under 8 MiB.
    NRGBA img = NRGBA::New(6, 4);
    img.Set(2, 1, {10, 20, 30, 40});
    const auto png = *EncodePNG(img);
    const auto bombed = testing::PNGWithTextBombs(png, 1000, 8 << 20);
    ASSERT_LT(bombed.size(), size_t{8} << 20);
    // Equality with the file before the chunks went in shows both that the additions are dropped
    // and that the encoder's own chunks are kept unchanged.
    EXPECT_EQ(PNGPixelChunks(bombed), png);
    auto back = DecodePNG(bombed);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->pix, img.pix);

    // Transparency of a paletted image is kept; a cut file stays cut and is refused.
    const std::vector<Color> palette{{255, 0, 0, 255}, Transparent};
    const auto paletted = *EncodePNG(2, 1, std::vector<uint8_t>{0, 1}, palette);
    auto p = DecodePNG(testing::PNGWithTextBombs(paletted, 3, 100));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->At(1, 0).a, 0);
    // The added chunks stand between the header and the image data, so the first half of the file
    // ends before any pixels.
    const std::vector<uint8_t> cut(bombed.begin(), bombed.begin() + static_cast<std::ptrdiff_t>(bombed.size() / 2));
    EXPECT_FALSE(DecodePNG(cut).has_value());
}

TEST(PNG, PalettedReadsBackItsColoursAndAlpha) {
    const std::vector<Color> palette{{255, 0, 0, 255}, Transparent, {0, 0, 255, 255}, {9, 9, 9, 100}};
    const std::vector<uint8_t> indices{0, 1, 2, 3, 3, 2, 1, 0};
    auto png = EncodePNG(4, 2, indices, palette);
    ASSERT_TRUE(png.has_value()) << png.error().Text();
    EXPECT_EQ((*png)[25], 3) << "colour type";
    auto back = DecodePNG(*png);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    ASSERT_EQ(back->width, 4);
    ASSERT_EQ(back->height, 2);
    for (int i = 0; i < 8; ++i) {
        // Indices run row by row, so index 5 of the 4x2 image is the pixel at (1, 1).
        Color want = palette[indices[i]], got = back->At(i % 4, i / 4);
        // At alpha 0 the colour does not show, so whatever the decoder gives for it is cleared
        // before comparing.
        if (want.a == 0) got.r = got.g = got.b = 0;
        EXPECT_EQ(got, want) << i;
    }
    // A 2x2 image needs four indices, and a PNG palette holds at most 256 colours; each case
    // breaks one such rule.
    struct Case {
        std::string name;
        int w, h;
        std::vector<uint8_t> indices;
        std::vector<Color> palette;
    } bad[] = {
        {"no colours", 1, 1, {0}, {}},
        {"indices short", 2, 2, {0, 0, 0}, {Black}},
        {"no pixels", 0, 0, {}, {Black}},
        {"257 colours", 1, 1, {0}, std::vector<Color>(257, Black)},
    };
    for (const auto& c : bad) EXPECT_FALSE(EncodePNG(c.w, c.h, c.indices, c.palette).has_value()) << c.name;
}

// A w x h image, red on the left half and blue on the right.
NRGBA Halves(int w, int h) {
    NRGBA img = NRGBA::New(w, h);
    Fill(img, {0, 0, w / 2, h}, {255, 0, 0, 255});
    // The right part takes the odd column: a width of 5 splits into 2 and 3.
    Fill(img, {w / 2, 0, w - w / 2, h}, {0, 0, 255, 255});
    return img;
}

// Inside this namespace, testing means kvirn::imaging::testing and not GoogleTest's ::testing.
std::vector<uint8_t> JPEGOf(int w, int h) { return testing::JPEGOf(Halves(w, h)); }

TEST(Decode, FormatByContent) {
    auto jpeg = JPEGOf(4, 4);
    auto png = EncodePNG(Gray::New(2, 2));
    ASSERT_TRUE(png.has_value());
    // A GIF is known from its 6 bytes of signature and version, and both parts must match. PNG
    // needs its full 8-byte signature, and the first two bytes of a JPEG are not enough.
    struct Case {
        std::string name;
        std::vector<uint8_t> data;
        Format want;
    } cases[] = {
        {"png", *png, Format::PNG},
        {"jpeg", jpeg, Format::JPEG},
        {"gif87a", {'G', 'I', 'F', '8', '7', 'a'}, Format::GIF},
        {"gif89a", {'G', 'I', 'F', '8', '9', 'a', 0}, Format::GIF},
        {"gif of another year", {'G', 'I', 'F', '9', '0', 'a'}, Format::Unknown},
        {"png signature cut", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a}, Format::Unknown},
        {"jpeg start cut", {0xFF, 0xD8}, Format::Unknown},
        {"empty", {}, Format::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatOf(c.data), c.want) << c.name;
}

TEST(Decode, JPEGChecksSidesFirstAndFailsOnWarnings) {
    const auto jpeg = JPEGOf(40, 24);
    int64_t seenW = 0, seenH = 0;
    auto img = DecodeJPEG(jpeg, [&](int64_t w, int64_t h) -> Result<void> {
        seenW = w, seenH = h;
        return {};
    });
    ASSERT_TRUE(img.has_value()) << img.error().Text();
    EXPECT_EQ(seenW, 40);
    EXPECT_EQ(seenH, 24);
    ASSERT_EQ(img->width, 40);
    ASSERT_EQ(img->height, 24);
    // JPEG is lossy, so the samples are taken at least 14 columns from the border at x = 20 and
    // compared with limits, not exact values.
    Color left = img->At(5, 12), right = img->At(34, 12);
    EXPECT_GT(left.r, 200);
    EXPECT_LT(left.b, 60);
    EXPECT_GT(right.b, 200);
    EXPECT_EQ(left.a, 255);

    // An error from the caller's check comes back with its own text, without the "jpeg: " that the
    // decoder puts before its own errors.
    auto refused = DecodeJPEG(jpeg, [](int64_t, int64_t) -> Result<void> { return Fail(Error::New("too wide")); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "too wide");

    struct Case {
        std::string name;
        std::vector<uint8_t> data;
    } bad[] = {
        {"cut in the scan", std::vector<uint8_t>(jpeg.begin(), jpeg.end() - 40)},
        {"header only", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 100)},
        {"not a jpeg", {0xFF, 0xD8, 0xFF, 0x00, 0x01}},
    };
    // libjpeg by itself treats much damaged data as a warning and fills in what is absent; here a
    // cut scan must be an error. The empty second argument means no check of the sides.
    for (const auto& c : bad) {
        auto r = DecodeJPEG(c.data, {});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().Text().starts_with("jpeg: ")) << c.name << ": " << r.error().Text();
    }
}

// A 6x5 screen with a 3x2 frame at (2, 1) of indices 0..5, index 4 transparent.
std::vector<uint8_t> GIFOf() {
    std::vector<Color> colours;
    // Eight colours, as a GIF colour table must have a power of two entries. Entry i has red 10 *
    // (i + 1), so entry 5 is 60.
    for (uint8_t r = 10; r <= 80; r += 10) colours.push_back({r, 0, 0, 255});
    return testing::GIFOf(6, 5, {2, 1, 3, 2}, {0, 1, 2, 3, 4, 5}, colours, 4);
}

TEST(Decode, GIFFirstFrameWithItsPlaceAndChecks) {
    const auto gif = GIFOf();
    // These record what the checks were given, so the test can tell that both ran and saw the
    // values in the file.
    int64_t screenW = 0, screenH = 0;
    Rect seen;
    auto f = DecodeGIFFrame(
        gif,
        [&](int64_t w, int64_t h) -> Result<void> {
            screenW = w, screenH = h;
            return {};
        },
        [&](const GIFFrame& fr) -> Result<void> {
            seen = fr.bounds;
            EXPECT_TRUE(fr.indices.empty()) << "the frame check comes before the lines";
            return {};
        });
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(screenW, 6);
    EXPECT_EQ(screenH, 5);
    EXPECT_EQ(seen.x, 2);
    EXPECT_EQ(seen.y, 1);
    EXPECT_EQ(f->screenWidth, 6);
    EXPECT_EQ(f->screenHeight, 5);
    EXPECT_EQ(f->bounds.w, 3);
    EXPECT_EQ(f->bounds.h, 2);
    EXPECT_EQ(f->transparent, 4);
    EXPECT_EQ(f->indices, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
    // The whole table is returned, including the two entries that no pixel uses.
    ASSERT_EQ(f->colours.size(), 8u);
    EXPECT_EQ(f->colours[5], (Color{60, 0, 0, 255}));

    auto noScreen = DecodeGIFFrame(gif, [](int64_t, int64_t) -> Result<void> { return Fail(Error::New("wide")); }, {});
    ASSERT_FALSE(noScreen.has_value());
    EXPECT_EQ(noScreen.error().Text(), "wide");
    // With no screen check given, decoding goes on to the frame check, whose error also comes back
    // as it is.
    auto noFrame = DecodeGIFFrame(gif, {}, [](const GIFFrame&) -> Result<void> { return Fail(Error::New("off")); });
    ASSERT_FALSE(noFrame.has_value());
    EXPECT_EQ(noFrame.error().Text(), "off");

    // A screen and the trailer, no frame.
    const std::vector<uint8_t> empty{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
    // A well-formed file without a frame has an error of its own, distinct from those for cut
    // files.
    auto none = DecodeGIFFrame(empty, {}, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "gif: no image");
    // Eight bytes end inside the 13 bytes of signature and screen descriptor, half the file ends
    // in the colour table, and the last cut takes off the trailer and pixel data.
    for (size_t cut : {size_t{8}, gif.size() / 2, gif.size() - 6}) {
        auto r = DecodeGIFFrame(std::span(gif).first(cut), {}, {});
        ASSERT_FALSE(r.has_value()) << cut;
        EXPECT_TRUE(r.error().Text().starts_with("gif: ")) << cut << ": " << r.error().Text();
    }
}

}  // namespace
}  // namespace kvirn::imaging
