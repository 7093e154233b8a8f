/*
 * Checks the placement arithmetic on its own, then sends real jobs to the queue Kasa and compares
 * what arrives with what was sent. The tests on the Cups fixture are skipped when the capture
 * folder is not set, while the Place table needs no CUPS. Page jobs are read back with ReadRaster
 * and checked by header fields and single pixels, RAW jobs by their whole byte content. A test
 * that prints takes its job with NextJob before printing again, because NextJob returns whichever
 * finished file it has not yet seen.
 */
#include "agent/printer/printer.hpp"

#include "agent/printer/testing/capture.hpp"

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace kvirn::agent::printer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Scaling multiplies by device over image resolution, so 2480 pixels at 300 become 4960 at 600. On
// Letter the height 7016 exceeds 6600, and 4960 * 6600 / 7016 = 4665.9 is expected as 4665: the
// fraction is dropped, not rounded. A width of 2500 on 2480 is 0.8% over and stays; 2600 is 4.8%
// over and shrinks to 2480, with the height 3508 * 2480 / 2600 = 3346. A paper side of 0 sets no
// limit.
TEST(Place, PageImagesOnTheDevice) {
    struct Case {
        int w, h, imageDPI, dpiX, dpiY, physW, physH, W, H;
    } cases[] = {
        {576, 5000, 0, 203, 203, 0, 0, 576, 5000},             // receipt: one pixel per dot
        {2480, 3508, 300, 600, 600, 4960, 7016, 4960, 7016},   // A4 on A4 paper
        {2480, 3508, 300, 600, 600, 5100, 6600, 4665, 6600},   // A4 on Letter: shrunk
        {2480, 3508, 300, 300, 300, 2480, 3508, 2480, 3508},   // the raster page itself
        {2500, 3508, 300, 300, 300, 2480, 3508, 2500, 3508},   // within 1%: kept
        {2600, 3508, 300, 300, 300, 2480, 3508, 2480, 3346},   // wider: fitted to the width
        {2480, 3508, 300, 600, 600, 0, 7016, 4960, 7016},      // no paper size known
    };
    for (const Case& k : cases) {
        const Placement p = Place(k.w, k.h, k.imageDPI, k.dpiX, k.dpiY, k.physW, k.physH);
        EXPECT_EQ(p.W, k.W) << k.w << "x" << k.h << " on " << k.physW << "x" << k.physH;
        EXPECT_EQ(p.H, k.H) << k.w << "x" << k.h << " on " << k.physW << "x" << k.physH;
    }
}

using testing::Cups;
using testing::Page;
using testing::ReadRaster;

TEST_F(Cups, ListAndFind) {
    auto list = List();
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    EXPECT_NE(std::find_if(list->begin(), list->end(), [](const Printer& p) { return p.Name == "Kasa"; }), list->end());
    EXPECT_EQ(Find("  kasa "), std::optional<std::string>("Kasa"));
    EXPECT_EQ(Find("KASA"), std::optional<std::string>("Kasa"));
    // A name that merely begins with a queue's name must not match it.
    EXPECT_EQ(Find("Kasa2"), std::nullopt);
    const auto names = Names();
    EXPECT_NE(std::find(names.begin(), names.end(), "Kasa"), names.end());
}

// The error quotes the name with its outer blanks removed and everything else intact, so shell
// characters come back as plain text. RAW and image jobs must word the refusal alike.
TEST_F(Cups, MissingPrinterAndNoPages) {
    const std::vector<uint8_t> data{1, 2, 3};
    const imaging::NRGBA page = imaging::NRGBA::New(10, 10);
    struct Case {
        std::string name, text;
    } cases[] = {
        {"Nema", "printing: printer not found: \"Nema\""},
        {" Nema ", "printing: printer not found: \"Nema\""},
        {"Kasa; touch /tmp/x", "printing: printer not found: \"Kasa; touch /tmp/x\""},
        {"$(id)", "printing: printer not found: \"$(id)\""},
    };
    for (const Case& k : cases) {
        auto raw = PrintRaw(k.name, "doc", data);
        ASSERT_FALSE(raw.has_value());
        EXPECT_EQ(raw.error().Text(), k.text);
        auto img = PrintImages(k.name, "doc", std::vector{page}, {});
        ASSERT_FALSE(img.has_value());
        EXPECT_EQ(img.error().Text(), k.text);
    }
    // Kasa exists, so the refusal here can come only from the empty page list.
    auto none = PrintImages("Kasa", "doc", std::vector<imaging::NRGBA>{}, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "printing: no pages");
}

// The data holds each byte value 64 times, 16384 bytes in all, so a filter that changed NUL, line
// ends or bytes above 127 would show. The blanks around the name and the non-ASCII title must not
// hinder the job.
TEST_F(Cups, RawJobArrivesByteForByte) {
    std::vector<uint8_t> data;
    for (int r = 0; r < 64; ++r)
        for (int b = 0; b < 256; ++b) data.push_back(static_cast<uint8_t>(b));
    ASSERT_TRUE(PrintRaw(" kasa ", "Račun 1", data).has_value());
    EXPECT_EQ(NextJob(), data);
}

// A banded receipt taller than a page goes out as pages of at most maxPageRows rows, each
// row where the bands put it, without the whole image in memory; RAW pieces arrive joined.
TEST_F(Cups, BandedImagesPageAndRawPiecesJoin) {
    // 40777 rows with no Break give pages of 20000, 20000 and 777 rows.
    const int height = 2 * maxPageRows + 777;
    std::vector<std::pair<int, int>> asked;
    const Bands tall{576, height, [&](int y, int n) {
                         asked.emplace_back(y, n);
                         imaging::NRGBA img = imaging::NRGBA::New(576, n);
                         imaging::Fill(img, {0, 0, 576, n}, imaging::White);
                         // The column follows from the row in the whole image, y + r, not from the
                         // row in the band, so a band put in the wrong place moves its dots off
                         // the expected diagonal.
                         for (int r = 0; r < n; ++r)  // one dark dot per row, its column from the row
                             img.Set((y + r) % 576, r, imaging::Black);
                         return img;
                     }};
    auto r = PrintBands("Kasa", "Receipt", tall, {0, false, 203});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    for (const auto& [y, n] : asked) ASSERT_LE(n, bandRows);
    // The scratch file lies in the capture folder itself; ReadRaster removes it before returning,
    // so a later NextJob does not take it for a job.
    auto pages = ReadRaster(NextJob(), out_ / "bands.ras");
    ASSERT_EQ(pages.size(), 3u);
    int top = 0;
    for (const Page& p : pages) {
        EXPECT_EQ(p.h.cupsWidth, 576u);
        EXPECT_EQ(p.h.HWResolution[1], 203u);
        // Samples every 997th row, 21 of them on a full page; top turns the page's row into the
        // image's. The index counts one byte per pixel and 576 bytes per line.
        for (unsigned y = 0; y < p.h.cupsHeight; y += 997)
            ASSERT_EQ(p.pix[y * 576 + (top + y) % 576], 0) << "row " << top + y;
        top += static_cast<int>(p.h.cupsHeight);
    }
    EXPECT_EQ(pages[0].h.cupsHeight, static_cast<unsigned>(maxPageRows));
    EXPECT_EQ(top, height);

    std::vector<uint8_t> want;
    auto raw = PrintRawPieces("Kasa", "Pieces", [&](const RawSink& sink) -> Result<void> {
        for (int i = 0; i < 50; ++i) {
            // Each piece has its own length and fill value, so a lost, repeated or swapped piece
            // changes the joined bytes.
            std::vector<uint8_t> piece(1000 + i, static_cast<uint8_t>(i));
            want.insert(want.end(), piece.begin(), piece.end());
            // A sink failure ends the producer at once and becomes its result.
            TRY(sink(piece));
        }
        return {};
    });
    ASSERT_TRUE(raw.has_value()) << raw.error().Text();
    EXPECT_EQ(NextJob(), want);
    auto none = PrintBands("Kasa", "doc", Bands{}, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "printing: no pages");
}

// Pages end where the image lets them: at the row Break gives for each page's limit, or at
// the limit when it gives none below the page's top.
TEST_F(Cups, BandedPagesEndWhereTheImageBreaks) {
    // With breaks 1000 rows up, the first page ends at 19000; the next limit is 39000, so it ends
    // at 38000, and the remaining 2777 rows run to the image's end. A Break that answers 0 never
    // gets below a page's top, so pages end at the limit.
    const int height = 2 * maxPageRows + 777;
    struct Case {
        const char* name;
        std::function<int(int)> brk;
        std::vector<unsigned> pages;
    } cases[] = {
        {"a line 1000 rows up", [](int limit) { return limit - 1000; }, {19000, 19000, 2777}},
        {"none above the limit", [](int) { return 0; }, {20000, 20000, 777}},
    };
    for (const Case& c : cases) {
        std::vector<int> asked;
        const Bands tall{576, height,
                         [&](int y, int n) {
                             imaging::NRGBA img = imaging::NRGBA::New(576, n);
                             imaging::Fill(img, {0, 0, 576, n}, imaging::White);
                             for (int r = 0; r < n; ++r) img.Set((y + r) % 576, r, imaging::Black);
                             return img;
                         },
                         [&](int limit) {
                             asked.push_back(limit);
                             return c.brk(limit);
                         }};
        auto r = PrintBands("Kasa", "Receipt", tall, {0, false, 203});
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
        auto pages = ReadRaster(NextJob(), out_ / "breaks.ras");
        std::vector<unsigned> heights;
        int top = 0;
        for (const Page& p : pages) {
            heights.push_back(p.h.cupsHeight);
            // The first and last rows lie on either side of each cut, where a skipped or doubled
            // row would show.
            for (unsigned y : {0u, p.h.cupsHeight - 1})
                EXPECT_EQ(p.pix[y * 576 + (top + y) % 576], 0) << c.name << ": row " << top + y;
            top += static_cast<int>(p.h.cupsHeight);
        }
        EXPECT_EQ(heights, c.pages) << c.name;
        EXPECT_EQ(asked.front(), maxPageRows) << c.name;
    }
}

// The page size in points is pixels / resolution * 72: 576 at 203 gives 204.3, kept as 204, and
// 800 gives 283.7, kept as 284.
TEST_F(Cups, PageJobsCarryTheirMediaSize) {
    imaging::NRGBA receipt = imaging::NRGBA::New(576, 800);
    imaging::Fill(receipt, {0, 0, 576, 800}, imaging::White);
    // The rectangle is x, y, width, height, so it covers columns 10 to 39 and rows 20 to 59; the
    // pixel at 15, 25 is inside and the one at 5, 5 outside.
    imaging::Fill(receipt, {10, 20, 30, 40}, imaging::Black);
    auto r = PrintImages("Kasa", "Receipt", std::vector{receipt}, {0, false, 203});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto pages = ReadRaster(NextJob(), out_ / "receipt.ras");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].h.cupsWidth, 576u);
    EXPECT_EQ(pages[0].h.cupsHeight, 800u);
    EXPECT_EQ(pages[0].h.HWResolution[0], 203u);
    EXPECT_EQ(pages[0].h.PageSize[0], 204u);  // points, rounded
    EXPECT_EQ(pages[0].h.PageSize[1], 284u);
    EXPECT_EQ(pages[0].pix[25 * 576 + 15], 0);
    EXPECT_EQ(pages[0].pix[5 * 576 + 5], 255);

    imaging::NRGBA a4 = imaging::NRGBA::New(2480, 3508);
    imaging::Fill(a4, {0, 0, 2480, 3508}, imaging::White);
    // Ink in the bottom right corner proves that the page reaches its last pixel without being
    // shifted or cut.
    imaging::Fill(a4, {2470, 3500, 10, 8}, imaging::Black);
    // PrinterDPI 0 takes the image's 300, so the A4 page stays 2480 x 3508.
    auto q = PrintImages("Kasa", "A4", std::vector{a4, a4}, {300, true, 0});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    pages = ReadRaster(NextJob(), out_ / "a4.ras");
    ASSERT_EQ(pages.size(), 2u);
    for (const Page& p : pages) {
        EXPECT_STREQ(p.h.cupsPageSizeName, "iso_a4_210x297mm");
        EXPECT_EQ(p.h.cupsWidth, 2480u);
        EXPECT_EQ(p.h.cupsHeight, 3508u);
        EXPECT_EQ(p.h.PageSize[0], 595u);
        EXPECT_EQ(p.h.PageSize[1], 842u);
        EXPECT_EQ(p.pix[3507u * 2480 + 2479], 0);
    }

    // Grey pages go the same way without a colour copy.
    imaging::Gray g = imaging::Gray::New(2480, 3508);
    // Only the corner square is drawn; pixel 5 of the first row, just beyond it, must read white,
    // which relies on a new Gray starting white.
    imaging::Fill(g, {0, 0, 4, 4}, 0);
    auto gq = PrintImages("Kasa", "A4 grey", std::vector{g}, {300, true, 0});
    ASSERT_TRUE(gq.has_value()) << gq.error().Text();
    pages = ReadRaster(NextJob(), out_ / "grey.ras");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].h.cupsWidth, 2480u);
    EXPECT_EQ(pages[0].pix[0], 0);
    EXPECT_EQ(pages[0].pix[5], 255);
    // The element type picks the grey overload, which must refuse an empty list too.
    auto none2 = PrintImages("Kasa", "doc", std::vector<imaging::Gray>{}, {});
    ASSERT_FALSE(none2.has_value());
    EXPECT_EQ(none2.error().Text(), "printing: no pages");
}

}  // namespace
}  // namespace kvirn::agent::printer
