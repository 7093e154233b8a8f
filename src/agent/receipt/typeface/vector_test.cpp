/*
 * Checks the rasteriser's masks against areas known from geometry. Boxes on whole or fractional
 * pixels give exact values, overlapping and opposing boxes test how paths combine, and a curve is
 * compared by its total area. Every case starts with Reset, which also lets one Rasterizer serve
 * several shapes in a row.
 */
#include "agent/receipt/typeface/vector.hpp"

#include <gtest/gtest.h>

namespace kvirn::agent::receipt::typeface {
namespace {

// The direction decides the sign of the area, so a box drawn the other way subtracts from one
// around it.
void Box(Rasterizer& z, float x0, float y0, float x1, float y1, bool clockwise = true) {
    z.MoveTo(x0, y0);
    if (clockwise) {
        z.LineTo(x1, y0), z.LineTo(x1, y1), z.LineTo(x0, y1);
    } else {
        z.LineTo(x0, y1), z.LineTo(x1, y1), z.LineTo(x1, y0);
    }
    z.ClosePath();
}

int Sum(const imaging::Alpha& m) {
    int s = 0;
    for (uint8_t v : m.pix) s += v;
    return s;
}

TEST(Rasterizer, AreaCoverage) {
    struct Case {
        const char* name;
        float x0, y0, x1, y1;
        std::vector<uint8_t> want;  // 4 x 4
    } cases[] = {
        {"whole pixels", 1, 1, 3, 3, {0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0}},
        {"half pixels", 0.5f, 1, 2.5f, 2, {0, 0, 0, 0, 127, 255, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"quarter pixel", 1, 1, 1.5f, 1.5f, {0, 0, 0, 0, 0, 63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Partial coverage is truncated, so half a pixel reads 127 and a quarter 63.
    for (const auto& c : cases) {
        Rasterizer z;
        z.Reset(4, 4);
        Box(z, c.x0, c.y0, c.x1, c.y1);
        EXPECT_EQ(z.Rasterize().pix, c.want) << c.name;
    }
}

TEST(Rasterizer, OverlapIsUnionAndOppositeWindingIsAHole) {
    Rasterizer z;
    z.Reset(6, 6);
    Box(z, 1, 1, 4, 4);
    Box(z, 2, 2, 5, 5);  // same direction: union, never above full
    const auto u = z.Rasterize();
    EXPECT_EQ(Sum(u), (9 + 9 - 4) * 255);

    z.Reset(6, 6);
    Box(z, 0, 0, 6, 6);
    Box(z, 2, 2, 4, 4, false);
    EXPECT_EQ(Sum(z.Rasterize()), (36 - 4) * 255);
}

TEST(Rasterizer, CurvesAndOutOfBoundsPoints) {
    // A quadratic "bulge" over a 10-wide base: area 2/3 * base * height.
    Rasterizer z;
    z.Reset(12, 12);
    z.MoveTo(1, 11);
    z.QuadTo(6, 1, 11, 11);
    z.ClosePath();
    // The chords run inside the curve and lose 1/36 of its 33.3, about 0.9, which the tolerance
    // has to allow.
    const double area = Sum(z.Rasterize()) / 255.0;
    EXPECT_NEAR(area, 2.0 / 3 * 10 * 5, 1.0);  // flattened into six chords

    // Points far outside the mask and not-a-number points neither crash nor write outside.
    z.Reset(3, 3);
    // Both vertical edges lie outside the mask, yet every pixel between them must be full.
    Box(z, -100, -100, 100, 100);
    EXPECT_EQ(Sum(z.Rasterize()), 9 * 255);
    z.Reset(3, 3);
    z.MoveTo(0, 0);
    // Edges to and from this point are skipped, including the curve that starts there.
    z.LineTo(std::numeric_limits<float>::quiet_NaN(), 2);
    z.CubeTo(1e30f, -1e30f, 5, 5, 1, 2);
    z.ClosePath();
    (void)z.Rasterize();
}

}  // namespace
}  // namespace kvirn::agent::receipt::typeface
