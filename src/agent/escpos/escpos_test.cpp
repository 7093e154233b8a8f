/*
 * Checks the exact bytes of the printer commands, the darkness test and the choice of QR code
 * size. Expected output is written out by hand with Concat and Header and compared with what
 * Buffer, Image and RasterWriter produce, mostly from small images drawn pixel by pixel. One
 * larger pattern is instead compared with itself, whole against pieces. The QR tests work on sizes
 * alone and read the warning from captured log lines.
 */
#include "agent/escpos/escpos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "logging/capture.hpp"

namespace kvirn::agent::escpos {
namespace {

using Bytes = std::vector<uint8_t>;

imaging::NRGBA Filled(int w, int h, imaging::Color c) {
    imaging::NRGBA img = imaging::NRGBA::New(w, h);
    imaging::Fill(img, {0, 0, w, h}, c);
    return img;
}

// Lets an expected job be written as a list of its commands, in print order.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The eight bytes before a band's data: x is its width in bytes, not pixels, and y its rows, both
// low byte first.
Bytes Header(int x, int y) {
    return {0x1D, 0x76, 0x30, 0x00, uint8_t(x & 0xff), uint8_t(x >> 8), uint8_t(y & 0xff), uint8_t(y >> 8)};
}

TEST(Commands, BytesOfEachCommand) {
    Buffer b;
    b.Init();
    // A feed of nothing must leave no bytes, so the expected list goes straight from ESC @ to the
    // three steps of the 600 dots: 255, 255 and 90 (0x5A).
    b.Feed(0);
    b.Feed(600);
    b.FeedLines(4);
    b.Cut();
    EXPECT_EQ(b.Bytes(), (Bytes{0x1B, 0x40, 0x1B, 0x4A, 0xFF, 0x1B, 0x4A, 0xFF, 0x1B, 0x4A, 0x5A, 0x1B, 0x64, 0x04,
                                0x1D, 0x56, 0x42, 0x00}));
    const auto pulse = DrawerPulse();
    EXPECT_EQ(Bytes(pulse.begin(), pulse.end()), (Bytes{0x1B, 0x70, 0x30, 0x32, 0x4B, 0x1B, 0x70, 0x31, 0x32, 0x4B}));
}

TEST(Image, BlankImageBecomesFeedThenCutOrFeedLines) {
    const auto white = Filled(576, 600, imaging::White);
    const Bytes feeds{0x1B, 0x4A, 0xFF, 0x1B, 0x4A, 0xFF, 0x1B, 0x4A, 0x5A};
    EXPECT_EQ(Image(white, true), Concat({{0x1B, 0x40}, feeds, {0x1D, 0x56, 0x42, 0x00}}));
    EXPECT_EQ(Image(white, false), Concat({{0x1B, 0x40}, feeds, {0x1B, 0x64, 0x04}}));
    // Transparent counts as white; an empty image gives no raster at all.
    EXPECT_EQ(Image(Filled(8, 3, imaging::Transparent), true), (Bytes{0x1B, 0x40, 0x1B, 0x4A, 0x03, 0x1D, 0x56, 0x42, 0x00}));
    // With no width the image is passed over before its rows are counted, so its 10 rows give no
    // feed either.
    EXPECT_EQ(Image(imaging::NRGBA::New(0, 10), true), (Bytes{0x1B, 0x40, 0x1D, 0x56, 0x42, 0x00}));
}

TEST(Raster, SolidBlackSplitsInto128RowBands) {
    Buffer b;
    b.Raster(Filled(576, 300, imaging::Black));
    const Bytes& out = b.Bytes();
    size_t at = 0;
    // 300 rows split into two full bands and the 44 left over; 576 pixels make 72 bytes a row.
    for (int rows : {128, 128, 44}) {
        // Stops the test before the header is read past the end of the output.
        ASSERT_LE(at + 8, out.size());
        EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + 8), Header(72, rows));
        at += 8;
        for (int i = 0; i < 72 * rows; ++i) ASSERT_EQ(out[at + i], 0xFF);
        at += 72 * rows;
    }
    // Nothing may follow the last band, such as an empty band or a feed.
    EXPECT_EQ(at, out.size());
}

TEST(Raster, RowsTrimmedOnTheRightAndBlankRowsFed) {
    // Two white rows, three rows with only pixel 9 dark, four white rows at the end.
    auto img = Filled(100, 9, imaging::White);
    // Pixel 9 is the second bit of the second byte, 0x40. Each row is therefore sent as two bytes,
    // though the image is 13 bytes wide.
    for (int y = 2; y < 5; ++y) img.Set(9, y, imaging::Black);
    Buffer b;
    b.Raster(img);
    EXPECT_EQ(b.Bytes(), Concat({{0x1B, 0x4A, 0x02}, Header(2, 3), {0x00, 0x40, 0x00, 0x40, 0x00, 0x40}, {0x1B, 0x4A, 0x04}}));

    // A band's width is its widest row; a blank row ends the band.
    auto two = Filled(40, 4, imaging::White);
    two.Set(0, 0, imaging::Black);
    // Pixel 17 lies in the third byte, so the first row is sent with three bytes as well, though
    // it needs only one.
    two.Set(17, 1, imaging::Black);
    // Comes after the blank row, so it starts a band of its own, one byte wide: pixel 3 is 0x10.
    two.Set(3, 3, imaging::Black);
    Buffer c;
    c.Raster(two);
    EXPECT_EQ(c.Bytes(), Concat({Header(3, 2), {0x80, 0x00, 0x00, 0x00, 0x00, 0x40}, {0x1B, 0x4A, 0x01},
                                  Header(1, 1), {0x10}}));
}

// Rows handed over in pieces of any height give the bytes of the image in one piece: bands
// and blank runs continue across the pieces.
TEST(Raster, PiecesGiveTheBytesOfTheWholeImage) {
    auto img = Filled(203, 1100, imaging::White);
    // Rows 0 to 299 all have dark pixels and fill more than two bands, 300 to 699 are blank and
    // need more than one feed step, 700 to 999 hold one pixel each in varying bytes, so the band
    // widths differ, and the last 100 are blank for End to feed.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if ((y < 300 && (x + y) % 7 == 0) || (y >= 700 && y < 1000 && x == y % 150)) img.Set(x, y, imaging::Black);
    Buffer whole;
    whole.Raster(img);
    // The heights cover pieces well inside a band, exactly one band, one row more, so that the
    // seams drift against the bands, and several bands at once.
    for (int piece : {1, 5, 128, 129, 300}) {
        Buffer b;
        RasterWriter w(b);
        for (int y = 0; y < img.height; y += piece) {
            const int n = std::min(piece, img.height - y);
            auto part = imaging::NRGBA::New(img.width, n);
            std::copy_n(&img.pix[static_cast<size_t>(y) * img.width * 4], part.pix.size(), part.pix.begin());
            w.Rows(part);
        }
        // Without this the trailing blank rows would be missing from the output.
        w.End();
        EXPECT_EQ(b.Bytes(), whole.Bytes()) << "pieces of " << piece;
    }
}

TEST(Raster, DarkTestCompositesOnWhite) {
    // Grey 127 and 128 and black at alpha 128 and 127 sit on either side of the threshold. Full
    // red weighs 0.299 and blue 0.114, so both print; green at 0.587 does not.
    struct Case {
        imaging::Color c;
        bool dark;
    } cases[] = {
        {{0, 0, 0, 255}, true},      {{255, 255, 255, 255}, false}, {{0, 0, 0, 0}, false},
        {{127, 127, 127, 255}, true}, {{128, 128, 128, 255}, false}, {{0, 0, 0, 128}, true},
        {{0, 0, 0, 127}, false},     {{255, 0, 0, 255}, true},      {{0, 255, 0, 255}, false},
        {{0, 0, 255, 255}, true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Dark(k.c), k.dark) << int(k.c.r) << "," << int(k.c.g) << "," << int(k.c.b) << "," << int(k.c.a);
    auto g = imaging::Gray::New(16, 1, 255);
    g.pix[3] = 127;
    // Grey 128 is already white, so only pixel 3 sets a bit.
    g.pix[4] = 128;
    Buffer b;
    b.Raster(g);
    EXPECT_EQ(b.Bytes(), Concat({Header(1, 1), {0x10}}));
}

TEST(QRSize, DotsPerModule) {
    // A size inside 40 to 50 mm wins over one nearer to the wanted size but outside: 33 modules at
    // 14 dots give 39.1 mm, closer to 40 than the 41.9 mm at 15 dots, yet 15 is expected. The
    // paper limits the choice too: 73 modules at 5 dots take 365 of 384 dots, at 6 they would take
    // 438.
    struct Case {
        int modules, dpi, width;
        double want;
        int dots;
    } cases[] = {
        {57, 203, 576, 45, 6},   // 42.8 mm; 7 dots would be 49.9 mm
        {73, 203, 384, 45, 5},   // only 1 to 5 dots fit 384 dots
        {73, 203, 576, 45, 5},   // 45.7 mm
        {21, 203, 576, 45, 16},  // 42.0 mm at the most dots tried
        {177, 203, 576, 45, 2},  // 44.3 mm; 3 dots would be 66.4 mm
        {400, 203, 300, 45, 1},  // wider than the paper: 1 is always tried
        {10, 203, 576, 45, 16},  // 20.0 mm at most: the size nearest the range wins
        {300, 203, 900, 45, 1},  // 37.5 mm beats 75 mm
        {33, 300, 576, 40, 15},  // 41.9 mm is the first inside the range
    };
    for (const Case& k : cases)
        EXPECT_EQ(QRModuleDots(k.modules, k.want, k.dpi, k.width), k.dots) << k.modules << " modules";
    // Modules times dots, turned into millimetres by 25.4 / dpi: 57 × 6 × 25.4 / 203 = 42.79.
    EXPECT_NEAR(QRSizeMM(57, 6, 203), 42.79, 0.005);
    EXPECT_NEAR(QRSizeMM(57, 7, 203), 49.92, 0.005);
}

TEST(QRSize, ModulesAndWarning) {
    // 21 modules is the smallest QR code, enough for one character.
    EXPECT_EQ(*QRModules("x"), 21);
    // More digits than the largest QR code can hold, which is 7089, so the encoder has to fail.
    auto big = QRModules(std::string(8000, '9'));
    ASSERT_FALSE(big.has_value());

    // Set up before the checks, so that their log lines are caught. The first size is in range and
    // must log nothing, which leaves exactly one line for the second.
    logging::Capture cap;
    CheckQRSize(57, 6, 203);
    EXPECT_EQ(cap.Count({"QR code prints outside"}), 0u);
    CheckQRSize(21, 4, 203);  // 10.5 mm
    const auto lines = cap.Find({"WARN", "The QR code prints outside the 40-50 mm PURS requires"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("mm=10.5"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("modules=21"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("dotsPerModule=4"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("dpi=203"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kvirn::agent::escpos
