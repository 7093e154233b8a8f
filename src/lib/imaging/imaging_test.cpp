#include "lib/imaging/imaging.hpp"

#include <gtest/gtest.h>

namespace kvirn::imaging {
namespace {

Alpha Solid(int w, int h, uint8_t a) {
    Alpha m = Alpha::New(w, h);
    std::fill(m.pix.begin(), m.pix.end(), a);
    return m;
}

TEST(Composite, InkThroughMaskOverDifferentBackgrounds) {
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
        EXPECT_EQ(img.At(0, 0), c.want) << int(c.coverage) << " over alpha " << int(c.dst.a);
    }
}

TEST(Composite, ClipsAtEveryEdge) {
    NRGBA img = NRGBA::New(4, 4);
    const Alpha m = Solid(3, 3, 255);
    DrawMask(img, -2, -2, m, Black);  // only (0,0) inside
    DrawMask(img, 3, 3, m, Black);    // only (3,3) inside
    DrawMask(img, 100, 0, m, Black);
    DrawMask(img, 0, -100, m, Black);
    int set = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) set += img.At(x, y).a == 255;
    EXPECT_EQ(set, 2);
    EXPECT_EQ(img.At(0, 0), Black);
    EXPECT_EQ(img.At(3, 3), Black);

    Fill(img, {-10, 1, 100, 1}, White);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(img.At(x, 1), White);
    EXPECT_EQ(img.At(0, 2), Transparent);
}

TEST(Composite, GreyPage) {
    Gray g = Gray::New(2, 1);
    Alpha m = Alpha::New(2, 1);
    m.pix = {255, 51};
    DrawMask(g, 0, 0, m, 0);
    EXPECT_EQ(g.At(0, 0), 0);
    EXPECT_EQ(g.At(1, 0), 204);
}

TEST(Scale, CatmullRomKeepsFlatColourAndNearestKeepsModules) {
    NRGBA flat = NRGBA::New(600, 90);
    Fill(flat, {0, 0, 600, 90}, {10, 200, 30, 255});
    for (auto [w, h] : {std::pair{380, 57}, {1200, 180}, {1, 1}}) {
        NRGBA s = ScaleCatmullRom(flat, w, h);
        ASSERT_EQ(s.width, w);
        ASSERT_EQ(s.height, h);
        for (auto [x, y] : {std::pair{0, 0}, {w - 1, h - 1}, {w / 2, h / 2}})
            EXPECT_EQ(s.At(x, y), (Color{10, 200, 30, 255})) << w << "x" << h;
    }

    NRGBA checker = NRGBA::New(3, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) checker.Set(x, y, (x + y) % 2 ? White : Black);
    NRGBA big = ScaleNearest(checker, 30, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) ASSERT_EQ(big.At(x, y), checker.At(x / 10, y / 10)) << x << "," << y;
}

TEST(Mono, PacksDarkDotsMostSignificantFirst) {
    Gray g = Gray::New(10, 1);
    g.pix[0] = 0, g.pix[7] = 127, g.pix[8] = 128, g.pix[9] = 10;
    Mono m = ToMono(g);
    EXPECT_EQ(m.Stride(), 2);
    EXPECT_EQ(m.bits[0], 0x81);
    EXPECT_EQ(m.bits[1], 0x40);

    NRGBA half = NRGBA::New(1, 1);
    half.Set(0, 0, {0, 0, 0, 128});
    EXPECT_EQ(ToGray(half).At(0, 0), 127);  // black at half alpha on white
}

TEST(PNG, RoundTripAndRefusals) {
    NRGBA img = NRGBA::New(5, 3);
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
        if (c.a == 255) Fill(grey, {0, 0, 9, 4}, {40, 40, 40, 255});
        auto p = EncodePNG(grey);
        ASSERT_TRUE(p.has_value());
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

}  // namespace
}  // namespace kvirn::imaging
