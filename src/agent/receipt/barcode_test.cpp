/*
 * Checks receipt barcodes at three levels: the module patterns and their errors, the measured
 * block with its bars, and the finished receipt image. The decoding test renders whole receipts,
 * writes each as a PNG and compares what the external zbarimg program reads with the expected
 * text, so it needs that program installed. The placement test compares receipts with and without
 * a barcode, repeating the layout's arithmetic from the font's ascent and height.
 */
#include "agent/receipt/barcode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/receipt/receipt.hpp"

namespace kvirn::agent::receipt {
namespace {

namespace fs = std::filesystem;

// ReceiptPlacement relies on this being two lines, neither of them double-height nor a QR line;
// the longer one sets the width of the text column.
const std::string kJournal = "============ FISKALNI RAČUN ============\nUkupan iznos                      559,69";

Options WithBarcode(std::optional<Barcode> b, double scale = 1) {
    Options o = AgentDefaults(kJournal, std::nullopt);
    o.Barcode = std::move(b);
    // With no background the untouched pixels stay transparent; white gives the decoder an opaque
    // page.
    o.Background = imaging::White;
    o.Scale = scale;
    return o;
}

// What zbarimg reads from the image.
std::string Decode(const imaging::NRGBA& img, const std::string& settings = "") {
    // The process id keeps test processes running side by side from overwriting each other's
    // image.
    const fs::path p = fs::temp_directory_path() / ("kvirn-barcode-" + std::to_string(getpid()) + ".png");
    auto png = imaging::EncodePNG(img);
    EXPECT_TRUE(png.has_value());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before zbarimg opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    // Error output is discarded; if zbarimg is missing or finds no code, the result is an empty
    // string and the caller's comparison fails.
    const std::string cmd = "zbarimg --nodbus --quiet --raw " + settings + " '" + p.string() + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    // pclose waits for the command to end, so the image is removed only after it has been read.
    if (f) pclose(f);
    fs::remove(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// zbar gives Code 39 as read; the full-ASCII pairs are resolved here.
std::string FullASCII39(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Ordinary characters are copied, and so is a shift character in last place, which has no
        // partner to pair with.
        if (std::string_view("$%/+").find(c) == std::string_view::npos || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        const char n = raw[++i];
        switch (c) {
            case '$': out += static_cast<char>(n - 'A' + 1); break;
            case '+': out += static_cast<char>(n - 'A' + 'a'); break;
            // The slash pairs run on from the exclamation mark: /C gives '!' + 2, which is '#'. /Z
            // falls outside that run and stands for the colon.
            case '/': out += n == 'Z' ? ':' : static_cast<char>(n - 'A' + '!'); break;
            default: {  // '%'
                const std::string_view table = "\x1b\x1c\x1d\x1e\x1f;<=>?[\\]^_{|}~\x7f";
                // U, V and W lie past the table's end and are handled first. The NUL of %U could
                // not stand in the table anyway, as a string_view built from a literal stops at
                // the first NUL.
                out += n == 'U' ? '\0' : n == 'V' ? '@' : n == 'W' ? '`' : table[n - 'A'];
            }
        }
    }
    return out;
}

// Every symbology, read back by a real decoder.
TEST(Barcode, EveryKindDecodesToItsText) {
    struct Case {
        std::string format, value, want, settings;
    } cases[] = {
        {"EAN8", "1234567", "12345670", ""},  // check digit added
        {"EAN8", "96385074", "96385074", ""},
        {"EAN13", "590123412345", "5901234123457", ""},
        {" ean13 ", "4006381333931", "4006381333931", ""},
        {"CODE39", "KVIRN-42 $/+%", "KVIRN-42 $/+%", ""},
        {"code39", "Order #42", "Order #42", "full"},  // full ASCII, read from its pairs
        {"CODABAR", "123456", "A123456A", "-Scodabar.enable=1"},
        {"Codabar", "T12-34$N", "A12-34$B", "-Scodabar.enable=1"},
        {"CODE128", "ORD-2026/42", "ORD-2026/42", ""},
        {"CODE128", "1234567890", "1234567890", ""},           // set C
        {"CODE128", "ab12345678cd", "ab12345678cd", ""},       // B, C, B
        {"CODE128", "A\tB 123456789", "A\tB 123456789", ""},  // a control character: set A
        {"", "KVIRN-42", "KVIRN-42", "-Scode93.enable=1"},     // Code 93
        {"EAN-13", "5901234123457", "5901234123457", "-Scode93.enable=1"},
        {"CODE93", "order 42!", "order 42!", "-Scode93.enable=1 -Scode93.ascii=1"},
    };
    for (const auto& c : cases) {
        // Scale 2 gives each module at least two device pixels, because the block is never
        // narrower than its modules plus the quiet zone.
        auto img = Render(WithBarcode(Barcode{c.value, c.format, "Top"}, 2));
        ASSERT_TRUE(img) << c.format << " " << c.value;
        // "full" is a mark for this loop and not a zbarimg option, so it must not reach the
        // command line.
        if (c.settings == "full") {
            EXPECT_EQ(FullASCII39(Decode(*img)), c.want) << c.format << " " << c.value;
        } else {
            EXPECT_EQ(Decode(*img, c.settings), c.want) << c.format << " " << c.value;
        }
    }
}

// Covers the format names, which match in either letter case, the margin that goes with each
// symbology, and the refusals. XYZ is refused for its text and not its name, since unknown names
// are encoded as Code 93.
TEST(Barcode, SymbologyChoiceAndRefusals) {
    struct Case {
        std::string format, value;
        bool ok;
        int margin;
        std::string error;
    } cases[] = {
        {"ean13", "590123412345", true, 9, ""},
        {"EAN13", "59012341234", false, 0, "receipt: EAN13 requires 12 or 13 digits"},
        {"ean8", "123", false, 0, "receipt: EAN8 requires 7 or 8 digits"},
        {"EAN13", "5901234123458", false, 0, "ean: checksum mismatch"},
        {"EAN13", "59012341234x", false, 0, ""},
        {"CODE128", "Račun", false, 0, ""},
        {"XYZ", "Račun", false, 0, ""},
        {"CODE39", "abc", true, 10, ""},
        {"CODE128", "x", true, 10, ""},
    };
    for (const auto& c : cases) {
        auto m = modules(c.value, c.format);
        EXPECT_EQ(m.has_value(), c.ok) << c.format << " " << c.value;
        if (m) {
            EXPECT_EQ(m->second, c.margin);
        } else if (!c.error.empty()) {
            // A row without an error text asks only for a refusal and leaves the wording open.
            EXPECT_EQ(m.error().Text(), c.error);
        }
    }
    // EAN-13: 95 modules, guard bars at both ends and in the middle.
    auto ean = modules("5901234123457", "EAN13");
    ASSERT_TRUE(ean);
    ASSERT_EQ(ean->first.size(), 95u);
    // The start guard is dark, light, dark. After its 3 modules and 6 digits of 7 modules each,
    // the middle guard begins at 45 and has its dark modules at 46 and 48.
    EXPECT_TRUE(ean->first[0] && !ean->first[1] && ean->first[2]);
    EXPECT_TRUE(ean->first[46] && ean->first[48]);
}

TEST(Barcode, BasicSetAndCodabarFrame) {
    EXPECT_TRUE(isCode39Basic("AZ09-. $/+%"));
    EXPECT_FALSE(isCode39Basic("a"));
    // The asterisk is Code 39's own start and stop character, so it cannot be plain data.
    EXPECT_FALSE(isCode39Basic("*"));
    struct Case {
        std::string in, want;
    } cases[] = {
        {"123456", "A123456A"}, {"t1234n", "A1234B"}, {"*5E", "C5D"}, {"B12C", "B12C"}, {"A", "AAA"}, {"", "AA"},
        {"T12", "AT12A"},  // the last is no start/stop letter: framed whole
    };
    for (const auto& c : cases) EXPECT_EQ(codabarContent(c.in), c.want) << c.in;
}

TEST(Barcode, BlockLayout) {
    auto [F, T] = ResolveFont("IBM Plex").faces(20, true, 1);
    // The metrics hold a plain pointer to the face, so F has to outlive m.
    const metrics m = newMetrics(*F);
    EXPECT_FALSE(newBarcodeLayout(std::nullopt, 300, m));
    EXPECT_FALSE(newBarcodeLayout(Barcode{"", "CODE128", "Top"}, 300, m));
    EXPECT_FALSE(newBarcodeLayout(Barcode{"59012341234", "EAN13", "Top"}, 300, m));

    auto l = newBarcodeLayout(Barcode{"5901234123457", "EAN13", " tOP "}, 300, m);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->top);
    // The 95 modules and the margin of 9 need only 104, so the text column decides the width.
    EXPECT_EQ(l->width, 300);
    EXPECT_EQ(l->height, m.height + 85);
    EXPECT_EQ(l->textBase, m.ascent + 85);
    EXPECT_TRUE(l->text);
    // A block wider than the text: as wide as its modules, the value not printed when it does not fit.
    auto wide = newBarcodeLayout(Barcode{std::string(100, '7'), "CODE128", "bottom"}, 100, m);
    ASSERT_TRUE(wide);
    EXPECT_FALSE(wide->top);
    EXPECT_EQ(wide->width, 11 * (1 + 50 + 1) + 13 + 10);  // start, 50 digit pairs, check, stop
    // Confirms the condition behind the next check: the value really is wider than its block.
    EXPECT_LT(wide->width, m.stringWidth(wide->value));
    EXPECT_FALSE(wide->text);

    // Every module the same whole number of pixels, spare pixels split between the quiet zones.
    imaging::NRGBA img = imaging::NRGBA::New(400, 90);
    l->drawBars(img, 0, 0, 350, 80);
    // Here f is 3 and pad is (350 - 285) / 2 = 32, so the bars span pixels 32 to 316.
    const int f = 350 / (95 + 9), pad = (350 - 95 * f) / 2;
    for (int i = 0; i < 95; ++i)
        for (int k = 0; k < f; ++k)
            ASSERT_EQ(img.At(pad + i * f + k, 40), l->code[i] ? imaging::Black : imaging::White) << i;
    EXPECT_EQ(img.At(pad - 1, 0), imaging::White);
    // The last pixel inside the 350 x 80 area is white, while the first one past it on either axis
    // keeps its transparency.
    EXPECT_EQ(img.At(349, 79), imaging::White);
    EXPECT_EQ(img.At(350, 0), imaging::Transparent);
    EXPECT_EQ(img.At(0, 80), imaging::Transparent);
}

TEST(Barcode, ReceiptPlacement) {
    auto [F, T] = ResolveFont("IBM Plex").faces(20, true, 1);
    // The face must match the font, size and weight set by AgentDefaults, or the expected rows
    // below shift.
    const int A = F->RoundAscent(), H = F->RoundHeight();
    const imaging::NRGBA plain = Render(WithBarcode(std::nullopt)).value();
    // An empty identifier reserves one pixel, as no barcode does.
    EXPECT_EQ(Render(WithBarcode(Barcode{"", "CODE128", "Top"})).value().pix, plain.pix);
    // A bad value leaves the barcode out.
    EXPECT_EQ(Render(WithBarcode(Barcode{"123", "EAN13", "Top"})).value().pix, plain.pix);

    // The first row of 80 identical rows with many black pixels: the bars.
    auto firstBarRow = [](const imaging::NRGBA& img) {
        const size_t stride = static_cast<size_t>(img.width) * 4;
        // Blank rows are also identical for long stretches, hence the count of black pixels first;
        // rows of text fail the comparison over 80 rows.
        for (int y = 0; y + 80 <= img.height; ++y) {
            int black = 0;
            for (int x = 0; x < img.width; ++x) black += img.At(x, y) == imaging::Black;
            if (black < 60) continue;
            bool same = true;
            for (int k = 1; k < 80 && same; ++k)
                same = std::equal(&img.pix[y * stride], &img.pix[(y + 1) * stride], &img.pix[(y + k) * stride]);
            if (same) return y;
        }
        return -1;
    };
    const imaging::NRGBA top = Render(WithBarcode(Barcode{"5901234123457", "EAN13", "top"})).value();
    const imaging::NRGBA bottom = Render(WithBarcode(Barcode{"5901234123457", "EAN13", ""})).value();
    // A receipt without a barcode still counts one row for it, which the block of H + 85 replaces.
    EXPECT_EQ(top.height, plain.height + H + 85 - 1);
    EXPECT_EQ(bottom.height, top.height);
    // The terms are the top margin, the ascent plus 10, one row for the absent logo and two
    // ascents of space.
    EXPECT_EQ(firstBarRow(top), 5 + A + 10 + 1 + 2 * A);
    const int lines = 2;
    // Each plain line moves the position down by the line spacing of 5 plus the ascent, less 1.
    EXPECT_EQ(firstBarRow(bottom), 5 + A + 10 + 1 + 2 * A + lines * (5 + A - 1));

    // A block wider than the text is centred on the text column and cut off at the edges.
    const imaging::NRGBA wide = Render(WithBarcode(Barcode{std::string(60, 'W'), "CODE128", ""})).value();
    // The image takes its width from the text and margins alone, so a wide barcode does not
    // stretch it.
    EXPECT_EQ(wide.width, plain.width);
    const int row = firstBarRow(wide) + 10;
    EXPECT_EQ(wide.At(0, row), imaging::White);  // quiet zone, cut at the edge
}

}  // namespace
}  // namespace kvirn::agent::receipt
