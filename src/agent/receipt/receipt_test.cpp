#include "agent/receipt/receipt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "rig/digest.hpp"

namespace kvirn::agent::receipt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kURL =
    "https://verify.example.test/v/?vl=A0tWUk40SDJBS1ZSTjRIMkESBAAAEAQAAMDBoA8AAAAAAADsMTH-l5kBAABq";

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Journal(const std::string& name) { return Slurp(fs::path("testdata") / name); }

// The image composited on white, as a grey PNG in a temporary file.
fs::path OnWhite(const imaging::NRGBA& img, const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("kvirn-receipt-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / (name + ".png");
    auto png = imaging::EncodePNG(imaging::ToGray(img));
    EXPECT_TRUE(png.has_value());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
    return p;
}

// What zbarimg decodes from the file, one symbol per line, with extra -S settings.
std::string Zbar(const fs::path& p, const std::string& settings = "") {
    const std::string cmd = "zbarimg --nodbus --quiet --raw " + settings + " '" + p.string() + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr) << cmd;
    if (!f) return "";
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The bounding box of opaque dark pixels inside [x0, x1) x [y0, y1).
imaging::Rect DarkBox(const imaging::NRGBA& img, int y0 = 0, int y1 = -1) {
    if (y1 < 0) y1 = img.height;
    int minX = img.width, minY = y1, maxX = -1, maxY = -1;
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < img.width; ++x) {
            const imaging::Color c = img.At(x, y);
            if (c.a == 255 && c.r < 128) {
                minX = std::min(minX, x), maxX = std::max(maxX, x);
                minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
        }
    if (maxX < 0) return {};
    return {minX, minY, maxX - minX + 1, maxY - minY + 1};
}

// A photograph-like logo: colour gradients with a dark bar.
imaging::NRGBA Logo(int w, int h) {
    imaging::NRGBA m = imaging::NRGBA::New(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.Set(x, y, {static_cast<uint8_t>(255 * x / w), static_cast<uint8_t>(255 * y / h), 160, 255});
    imaging::Fill(m, {w / 4, h / 3, w / 2, h / 3}, {20, 20, 60, 255});
    return m;
}

qrcode::Bitmap QR(int scale = 1) { return *QRImage(kURL, scale).value(); }

TEST(Render, EmptyJournalsAreRefused) {
    for (const char* j : {"", "\n\n", "\r\n\r\n"}) {
        auto r = Render(AgentDefaults(j, std::nullopt));
        ASSERT_FALSE(r) << j;
        EXPECT_EQ(r.error().Text(), "receipt: journal is empty");
    }
}

TEST(Render, ImageSizeFollowsTheLayout) {
    Options o = AgentDefaults("abcd\n!{{xy}}!\nef", std::nullopt);
    auto [F, T] = ResolveFont("IBM Plex").faces(20, true, 1);
    const int A = F->RoundAscent(), At = T->RoundAscent(), W = F->RoundWidth("abcd");
    auto img = Render(o);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 5 + W + 5);
    EXPECT_EQ(img->height, 3 * (A + 5) + 1 * At + 1 + 1 + 1 + 4 * A + 5 + 5);

    o.Scale = 2.5;
    auto big = Render(o);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, static_cast<int>(std::ceil((5 + W + 5) * 2.5)));
    for (double bad : {0.0, -3.0, std::nan(""), static_cast<double>(INFINITY)}) {
        o.Scale = bad;
        auto same = Render(o);
        ASSERT_TRUE(same) << bad;
        EXPECT_EQ(same->pix, img->pix) << bad;
    }
}

TEST(Render, FontRowsAndSizes) {
    auto render = [](const std::string& name, int size) {
        Options o = AgentDefaults("Račun ЂЖШ 12", std::nullopt);
        o.Font = {name, size, false};
        return Render(o).value();
    };
    EXPECT_EQ(render("Arial", 20).pix, render("Monospaced", 20).pix);  // unknown name: fall-back row
    EXPECT_EQ(render("", 20).pix, render("IBM Plex", 20).pix);
    EXPECT_NE(render("ibm plex", 20).pix, render("IBM Plex", 20).pix);
    EXPECT_EQ(render("Consolas", 0).pix, render("Consolas", 20).pix);
}

TEST(Render, QRBoxes) {
    const int qw = QR(1).width;
    const qrcode::Bitmap short29 = *QRImage("https://verify.example.test/v/?vl=A0tWUk40SDJB", 1).value();
    ASSERT_EQ(short29.width, 29);
    const std::string journal = "1234567890123456789012345678901234567890\nVerify: {{ qr-code }}\nend";
    struct Case {
        const char* name;
        qrcode::Bitmap qr;
        bool adjust;
        int dots;
        double scale;
        int want;  // device pixels per side
    } cases[] = {
        {"as built", QR(4), false, 0, 1, 4 * qw},
        {"scaled", QR(4), false, 0, 2, 8 * qw},
        {"dots: whole pixels per module", QR(1), false, 300, 1, qw * (300 / qw)},
        {"dots at a scale", QR(1), false, 300, 3, qw * (300 / qw)},
        {"dots: 10 per module of 29", short29, false, 300, 1, 290},
        {"adjusted to the text width - 10", QR(4), true, 0, 1, 0},  // filled in below
    };
    Options probe = AgentDefaults(journal, std::nullopt);
    auto [F, T] = ResolveFont("IBM Plex").faces(20, true, 1);
    const int W = F->RoundWidth("1234567890123456789012345678901234567890");
    cases[5].want = std::min(W - 10, 360);
    for (const auto& c : cases) {
        Options o = AgentDefaults(journal, c.qr);
        o.AdjustQR = c.adjust;
        o.QRDots = c.dots;
        o.Scale = c.scale;
        o.Background = imaging::White;
        auto img = Render(o);
        ASSERT_TRUE(img) << c.name;
        const int A = F->RoundAscent();
        // The QR band starts after the logo gap and the first line.
        const int top = static_cast<int>(std::llround((5 + A + 10 + 1 + 2 * A + 5 + A - 1) * c.scale));
        const imaging::Rect box = DarkBox(*img, top - 2, std::min(img->height, top + c.want + 2));
        EXPECT_NEAR(box.w, c.want, c.want / 29 + 1) << c.name;  // the quiet modules at the edges are light
        EXPECT_NEAR(box.h, box.w, 1) << c.name;
        EXPECT_NEAR(box.x + box.w / 2.0, img->width / 2.0, c.scale * 6) << c.name;
        EXPECT_EQ(Zbar(OnWhite(*img, "qr")), c.qr.width == 29 ? "https://verify.example.test/v/?vl=A0tWUk40SDJB" : kURL)
            << c.name;
    }

    // Text 10 pixels wide or less drops the QR (the QR line itself is the widest: a tiny font);
    // the band stays, 1 + 2A high.
    Options narrow = AgentDefaults("a\n{{qr-code}}\nb", QR(4));
    narrow.AdjustQR = true;
    narrow.Font.Size = 1;
    Options none = narrow;
    none.QR.reset();
    auto img = Render(narrow);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pix, Render(none).value().pix);
    // A wide text column resizes the QR to 360.
    Options wide = AgentDefaults(std::string(60, 'x') + "\n{{qr-code}}", QR(1));
    wide.AdjustQR = true;
    wide.Font.Size = 20;
    auto w = Render(wide);
    ASSERT_TRUE(w);
    EXPECT_NEAR(DarkBox(*w, 80).w, 360, 360 / 29 + 1);
}

TEST(Render, LogoIsFittedToTheTextOrCentred) {
    const std::string journal = "1234567890123456789012345678901234567890\nend";
    auto [F, T] = ResolveFont("IBM Plex").faces(20, true, 1);
    const int W = F->RoundWidth("1234567890123456789012345678901234567890");
    const int A = F->RoundAscent();
    // The last: a picture with fewer pixels than its size is laid out at its size.
    for (auto [lw, lh, ww, wh, pixels] : {std::tuple{600, 120, W, static_cast<int>(std::lround(W * 120.0f / 600)), 600},
                                         std::tuple{100, 40, 100, 40, 100},
                                         std::tuple{600, 120, W, static_cast<int>(std::lround(W * 120.0f / 600)), 150}}) {
        Options o = AgentDefaults(journal, std::nullopt);
        o.Logo = imaging::Picture::Within(Logo(lw, lh), pixels);
        auto img = Render(o);
        ASSERT_TRUE(img);
        // The logo is opaque: find its rectangle by alpha.
        int minX = img->width, maxX = -1, minY = img->height, maxY = -1;
        for (int y = 0; y < 5 + A + 10 + wh + 2; ++y)
            for (int x = 0; x < img->width; ++x)
                if (img->At(x, y).a == 255) minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        EXPECT_EQ(maxX - minX + 1, ww) << lw << " " << pixels;
        EXPECT_EQ(maxY - minY + 1, wh) << lw << " " << pixels;
        EXPECT_EQ(minX, 5 + (W - ww) / 2) << lw << " " << pixels;
        EXPECT_EQ(minY, 5 + A + 10) << lw << " " << pixels;
    }
}

TEST(Render, TransparentWithoutBackground) {
    auto img = Render(AgentDefaults("Račun", std::nullopt));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->At(0, 0), imaging::Transparent);
    EXPECT_EQ(img->At(img->width - 1, img->height - 1), imaging::Transparent);
    int inked = 0;
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            const imaging::Color c = img->At(x, y);
            if (c.a) {
                ++inked;
                EXPECT_EQ(c.r, 0);  // only black ink, partly covering
            }
        }
    EXPECT_GT(inked, 50);
}

TEST(Render, LimitsAreClearErrors) {
    struct Case {
        const char* name;
        void (*set)(Options&);
        const char* want;
    } cases[] = {
        {"font size", [](Options& o) { o.Font.Size = 100000; }, "receipt: font size 100000 is out of range (at most 500)"},
        {"font size 501", [](Options& o) { o.Font.Size = 501; }, "receipt: font size 501 is out of range (at most 500)"},
        {"line spacing", [](Options& o) { o.LineSpacing = 1 << 30; }, "receipt: line spacing 1073741824 is out of range (-500 to 500)"},
        {"line spacing INT_MIN", [](Options& o) { o.LineSpacing = INT_MIN; }, "receipt: line spacing -2147483648 is out of range (-500 to 500)"},
        {"margin INT_MIN", [](Options& o) { o.Margins.Left = INT_MIN; }, "receipt: margin -2147483648 is out of range (-2000 to 2000)"},
        {"margin", [](Options& o) { o.Margins.Bottom = -5000; }, "receipt: margin -5000 is out of range (-2000 to 2000)"},
        {"scale", [](Options& o) { o.Scale = 1e9; }, "receipt: scale 1000000000 is out of range (at most 20)"},
        {"QR dots", [](Options& o) { o.QRDots = 1 << 20; }, "receipt: QR size 1048576 is out of range (0 to 8192)"},
        {"height", [](Options& o) {
             std::string j;
             for (int i = 0; i < 2000; ++i) j += "line\n";
             o.Journal = j;
         }, "receipt: image of 48x52097 pixels is too large (at most 8192x20000)"},
        {"width", [](Options& o) { o.Journal = std::string(5000, 'x'); }, "receipt: image of "},
    };
    for (const auto& c : cases) {
        Options o = AgentDefaults("text", std::nullopt);
        c.set(o);
        auto r = Render(o);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
    }
}

// Rows stitched from bands are the whole image, whatever the band height and where its
// edges cut through text, logo, QR code and barcode.
TEST(Layout, BandsAreTheWholeImage) {
    Options o = AgentDefaults("!{{ФИСКАЛНИ РАЧУН}}!\nĆevapi ČŠŽ qypj\n{{qr-code}}\n\nUkupno: 1.234,00", QR(1));
    o.Logo = imaging::Picture::Of(Logo(600, 150));
    o.Barcode = Barcode{"KASA-7", "CODE128", "Top"};
    o.QRDots = 200;
    o.Scale = 1.37;
    o.Background = imaging::White;
    auto whole = Render(o);
    ASSERT_TRUE(whole) << whole.error().Text();
    auto layout = NewLayout(o);
    ASSERT_TRUE(layout) << layout.error().Text();
    ASSERT_EQ(layout->Width(), whole->width);
    ASSERT_EQ(layout->Height(), whole->height);
    for (int band : {1, 7, 64, bandRows}) {
        std::vector<uint8_t> stitched;
        for (int y = 0; y < layout->Height(); y += band) {
            const imaging::NRGBA part = layout->Rows(y, band);
            ASSERT_EQ(part.width, whole->width);
            stitched.insert(stitched.end(), part.pix.begin(), part.pix.end());
        }
        EXPECT_TRUE(stitched == whole->pix) << "bands of " << band;
    }
    EXPECT_TRUE(layout->Rows(layout->Height(), 10).Empty());
    EXPECT_EQ(layout->Rows(layout->Height() - 3, 10).height, 3);
}

// The columns where ink in row r - 1 touches ink in row r: what a cut above row r cuts.
int Crossing(const imaging::NRGBA& img, int r) {
    auto ink = [&](int x, int y) { return x >= 0 && x < img.width && img.At(x, y) != imaging::White; };
    int n = 0;
    for (int x = 0; x < img.width; ++x) n += ink(x, r - 1) && (ink(x - 1, r) || ink(x, r) || ink(x + 1, r));
    return n;
}

// Every limit gets a row at or above it, not far, where the image may be cut: where lines
// leave room between them, one that cuts no ink at all (text with its accents and
// descenders, the QR code, the barcode, the logo); where accents reach into the descenders
// of the line above, one between the two lines, below the first one's baseline and above the
// second one's letters.
TEST(Layout, BreaksFallBetweenLines) {
    const std::string invoice = Journal("invoice.sr-Latin-RS.txt") + "!{{ČĆŽŠĐ qypj}}!\nЙЁЩ ÇÅ gjpqy\n";
    struct Case {
        const char* name;
        void (*set)(Options&);
        int reach;  // how far above the limit a break may be
    } cases[] = {
        {"logo, top barcode, QR code", [](Options& o) {
             o.Logo = imaging::Picture::Of(Logo(600, 150));
             o.Barcode = Barcode{"KASA-7", "CODE128", "Top"};
         }, 320},
        {"bottom barcode, QR in dots, scaled", [](Options& o) {
             o.Barcode = Barcode{"KASA-7", "CODE128", "Bottom"};
             o.QRDots = 300;
             o.Scale = 2.83;
         }, 420},
        {"no line spacing, at a scale", [](Options& o) {
             o.LineSpacing = 0;
             o.Scale = 1.37;
         }, 320},
    };
    for (const Case& c : cases) {
        Options o = AgentDefaults(invoice, QR(2));
        o.Background = imaging::White;
        c.set(o);
        auto layout = NewLayout(o);
        ASSERT_TRUE(layout) << c.name << ": " << layout.error().Text();
        const imaging::NRGBA img = layout->Rows(0, layout->Height());
        int atLimit = 0;
        for (int limit = 1; limit < img.height; ++limit) {
            const int r = layout->Break(limit);
            ASSERT_LE(r, limit) << c.name;
            if (limit > c.reach) {
                ASSERT_GE(r, limit - c.reach) << c.name << ": limit " << limit;
            }
            if (r > 0) {
                ASSERT_EQ(Crossing(img, r), 0) << c.name << ": cut at " << r << " for " << limit;
            }
            atLimit += r == limit;
        }
        EXPECT_GT(atLimit, 0) << c.name;
        EXPECT_EQ(layout->Break(img.height + 100), img.height) << c.name;
        EXPECT_EQ(layout->Break(0), 0) << c.name;
    }

    // Carons under the descenders of the line above leave no clean row between the lines.
    std::string tight;
    for (int i = 0; i < 24; ++i) tight += "ŠĐŽ qypj ЂЙ gjpq " + std::to_string(i) + "\n";
    Options o = AgentDefaults(tight, std::nullopt);
    o.Background = imaging::White;
    o.LineSpacing = -2;
    auto layout = NewLayout(o);
    ASSERT_TRUE(layout) << layout.error().Text();
    const imaging::NRGBA img = layout->Rows(0, layout->Height());
    auto [F, T] = ResolveFont("IBM Plex").faces(20, true, 1);
    const int A = F->RoundAscent(), pitch = A + o.LineSpacing - 1, base0 = 5 + A + 10 + 1 + 2 * A;
    int unclean = 0;
    // Beyond two double-height lines from the clean rows above the first line.
    for (int limit = base0 + 8 * pitch; limit < base0 + 23 * pitch; ++limit) {
        const int r = layout->Break(limit);
        const int k = (r - base0 - 1) / pitch;  // the line whose baseline r lies below
        ASSERT_GT(r, base0 + k * pitch) << "cut at " << r << " for " << limit;
        ASSERT_LE(r, base0 + (k + 1) * pitch - A / 2) << "cut at " << r << " for " << limit;
        ASSERT_GE(r, limit - 2 * pitch) << "cut at " << r << " for " << limit;
        unclean += Crossing(img, r) > 0;
    }
    EXPECT_GT(unclean, 0);
}

// A receipt beyond the one-piece bound: the whole image is refused with the bound named,
// its layout still draws, down to the QR code at its end.
TEST(Layout, ReceiptBeyondTheOnePieceBound) {
    std::string j;
    for (int i = 0; i < 2000; ++i) j += "Artikal " + std::to_string(i) + " .............. 100,00\n";
    j += "{{qr-code}}\n";
    Options o = AgentDefaults(j, QR(4));
    o.Background = imaging::White;
    auto whole = Render(o);
    ASSERT_FALSE(whole);
    EXPECT_TRUE(whole.error().Text().ends_with("is too large (at most 8192x20000)")) << whole.error().Text();
    auto layout = NewLayout(o);
    ASSERT_TRUE(layout) << layout.error().Text();
    EXPECT_GT(layout->Height(), config::receipt::maxImageHeight);
    // The height reserves a row per line more than the drawing takes: the QR code lies about
    // 2,000 rows above the bottom.
    const imaging::NRGBA tail = layout->Rows(layout->Height() - 3000, 3000);
    EXPECT_EQ(Zbar(OnWhite(tail, "beyond-bound-tail")), kURL);

    // Wider than any printer is refused by the layout too.
    o.Journal = std::string(5000, 'x');
    auto wide = NewLayout(o);
    ASSERT_FALSE(wide);
    EXPECT_TRUE(wide.error().Text().starts_with("receipt: image of ")) << wide.error().Text();
    EXPECT_TRUE(wide.error().Text().ends_with("pixels is too wide (at most 8192)")) << wide.error().Text();
}

// A font size below 1 means the font's own size: the image is the one of size 20.
TEST(Render, FontSizeBelowOneIsTheRowSize) {
    Options o = AgentDefaults("Račun\nДобар дан", std::nullopt);
    o.Font.Size = 20;
    auto want = Render(o);
    ASSERT_TRUE(want) << want.error().Text();
    for (int size : {0, -5, INT_MIN}) {
        o.Font.Size = size;
        auto got = Render(o);
        ASSERT_TRUE(got) << size << ": " << got.error().Text();
        EXPECT_EQ(got->width, want->width) << size;
        EXPECT_EQ(got->height, want->height) << size;
        EXPECT_TRUE(got->pix == want->pix) << size;
    }
    o.Font.Size = 30;
    auto larger = Render(o);
    ASSERT_TRUE(larger);
    EXPECT_GT(larger->width, want->width);
}

// Goldens: reviewed by eye once, then compared pixel for pixel. KVIRN_UPDATE_GOLDENS=1 rewrites them.
TEST(Render, Goldens) {
    struct Case {
        const char* golden;
        const char* journal;
        bool logo;
        bool qr;
    } cases[] = {
        {"invoice.sr-Cyrl-RS.png", "invoice.sr-Cyrl-RS.txt", false, true},
        {"invoice.sr-Latin-RS.logo.png", "invoice.sr-Latin-RS.txt", true, true},
        {"copy-refund.sr-Latin-RS.png", "copy-refund.sr-Latin-RS.txt", false, true},
        {"daily-report.sr-Cyrl-RS.logo.png", "daily-report.sr-Cyrl-RS.txt", true, false},
    };
    const bool update = std::getenv("KVIRN_UPDATE_GOLDENS") != nullptr;
    for (const auto& c : cases) {
        Options o = AgentDefaults(Journal(c.journal), c.qr ? std::optional(QR(4)) : std::nullopt);
        if (c.logo) o.Logo = imaging::Picture::Of(Logo(600, 150));
        auto png = RenderPNG(o);
        ASSERT_TRUE(png) << c.golden;
        const fs::path path = fs::path("testdata") / c.golden;
        if (update) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
        const std::string want = Slurp(path);
        ASSERT_FALSE(want.empty()) << "missing golden " << path;
        auto got = imaging::DecodePNG(*png);
        auto golden = imaging::DecodePNG(std::span(reinterpret_cast<const uint8_t*>(want.data()), want.size()));
        ASSERT_TRUE(got && golden) << c.golden;
        EXPECT_EQ(got->width, golden->width) << c.golden;
        EXPECT_EQ(got->height, golden->height) << c.golden;
        EXPECT_TRUE(got->pix == golden->pix) << c.golden << " differs from its golden";
        if (c.qr) {
            EXPECT_EQ(Zbar(OnWhite(*got, c.golden)), kURL) << c.golden;
        }
    }
}

using rig::SHA256Hex;

// The PNG files as the renderer has always written them, byte for byte, and the same file as
// the whole image's: grey with alpha, opaque grey, colour, a colour that first shows far down
// the picture, glyphs taller than a band.
TEST(RenderPNG, SameBytesAsEver) {
    struct Case {
        const char* name;
        std::function<Options()> options;
        size_t bytes;
        std::string sha256;
    };
    auto qrIn = [](qrcode::Color dark, qrcode::Color light) {
        qrcode::Bitmap qr = QR(4);
        qr.palette = {dark, light};
        return qr;
    };
    const Case cases[] = {
        {"grey on transparent", [] { return AgentDefaults(Journal("invoice.sr-Cyrl-RS.txt"), QR(4)); }, 59110, "976b0abc4237e040718de4e3f153e457307c27b817577cda19204b6830e1e1f4"},
        {"colour logo",
         [] {
             Options o = AgentDefaults(Journal("invoice.sr-Latin-RS.txt"), QR(4));
             o.Logo = imaging::Picture::Of(Logo(600, 150));
             return o;
         },
         164071, "e3e8449886afd307b2e3c7a1a20a4b242851d9ba15297c21dfea7a7b741a14bc"},
        {"opaque grey",
         [] {
             Options o = AgentDefaults(Journal("copy-refund.sr-Latin-RS.txt"), QR(3));
             o.Background = imaging::White;
             o.Barcode = Barcode{"ORD-2026-0042", "CODE128", "bottom"};
             return o;
         },
         58118, "4822237e74d15739d9067249fdffb2b66bb17b2b0200ad3e5ee0c4128a8c4031"},
        {"colour far down",
         [&] {
             Options o = AgentDefaults(Journal("invoice.sr-Cyrl-RS.txt"), qrIn({150, 0, 0, 255}, qrcode::white));
             o.Background = imaging::White;
             return o;
         },
         132299, "a1f5214a938fd95970c13fe473329454076745f4ad4d4c91e74c9ccfe2f72081"},
        {"half-transparent dark over white",
         [&] {
             Options o = AgentDefaults(Journal("copy-refund.sr-Latin-RS.txt"), qrIn({0, 0, 0, 128}, qrcode::white));
             o.Background = imaging::White;
             return o;
         },
         53619, "530597daf94f3f6af1711947d0cc63c623c1459bc8d81878399045361a17585b"},
        {"font size 426",
         [] {
             Options o = AgentDefaults("ФИСКАЛНИ РАЧУН\n!{{ 559,69 }}!\n{{qr-code}}\nКРАЈ\n", QR(3));
             o.Font.Size = 426;
             return o;
         },
         377173, "9813921da0ebb317c79779a44d31869832fb0f6028a0a9d1728debc174771ead"},
    };
    for (const auto& c : cases) {
        const Options o = c.options();
        auto png = RenderPNG(o);
        ASSERT_TRUE(png) << c.name << ": " << png.error().Text();
        EXPECT_EQ(png->size(), c.bytes) << c.name;
        EXPECT_EQ(SHA256Hex(*png), c.sha256) << c.name;
        auto whole = Render(o);
        ASSERT_TRUE(whole) << c.name;
        EXPECT_EQ(imaging::EncodePNG(*whole).value(), *png) << c.name;
    }
}

}  // namespace
}  // namespace kvirn::agent::receipt
