/*
 * Checks the QR images and their GIF files against outside judges: the zbarimg and qrencode tools,
 * libqrencode, giflib and stored digests. Helpers run shell commands, hold files in a temporary
 * directory and decode a GIF back to palette indexes. Tests then draw a text with VerificationGIF
 * or its steps Image, Resize and EncodeGIF, and compare text, modules, pixels or whole files.
 * Tests that need a tool skip themselves where it is absent. Random texts come from fixed seeds,
 * so a failure repeats on the next run.
 */
#include <gif_lib.h>
#include <openssl/evp.h>
#include <qrencode.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qrcode/qrcode.hpp"
#include "qrcode/mask.hpp"
#include "rig/digest.hpp"

namespace kvirn::qrcode {
namespace {

namespace fs = std::filesystem;

// status stays -1 when the command could not be started or did not exit normally, so it cannot be
// taken for an exit code of 0.
struct Output {
    int status = -1;
    std::string out;
};

// Runs cmd through the shell and gathers its standard output; standard error is not captured.
// Arguments that are not plain words must go through ShellQuote first.
Output RunCommand(const std::string& cmd) {
    Output o;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[4096];
    // The pipe is read to its end before pclose, so that a command with much output is not cut off
    // or left waiting on a full pipe. The count is passed to append, so zero bytes are kept.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int st = pclose(p);
    // pclose gives a wait status, not an exit code; a command ended by a signal has no exit code
    // and is reported as -1.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// Makes s one literal shell word. Within single quotes only the quote itself is special, so it
// closes the word, adds an escaped quote and opens again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Owns a fresh directory and deletes it with its contents on destruction, also when a failed
// ASSERT leaves the test early. Pass it by reference: a copy would delete the directory at the end
// of its own life.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kvirn-qrcode-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The shell's own lookup answers with status 0 if the command exists. The name goes in unquoted,
// so it has to be a plain word.
bool HaveTool(const char* name) { return RunCommand(fmt::format("command -v {} >/dev/null 2>&1", name)).status == 0; }

// A verification URL of the usual length: the signed invoice data as Base64 in the query.
std::string VerificationURL(int length = 420) {
    std::string vl;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 37 is odd and so shares no factor with 64: the index visits all 64 characters before it
    // repeats (11, 48, 21, ...). The text is thus varied yet the same on every run, which the
    // stored digests need. The fixed parts add 33 bytes, so the default length gives 453.
    for (int i = 0; i < length; ++i) vl += alphabet[(i * 37 + 11) % 64];
    return "https://suf.purs.gov.rs/v/?vl=" + vl + "%3D";
}

using rig::SHA256Hex;

// A decoded GIF: one palette index per pixel in pix, rows from the top. Width and height stay 0 if
// the file could not be read or does not hold exactly one image.
struct Decoded {
    int width = 0, height = 0;
    std::vector<GifColorType> colors;
    std::vector<uint8_t> pix;
};

// Reads the file with giflib, a decoder independent of the encoder under test.
Decoded DecodeGIF(const std::string& path) {
    Decoded d;
    int err = 0;
    GifFileType* g = DGifOpenFileName(path.c_str(), &err);
    if (!g) return d;
    if (DGifSlurp(g) == GIF_OK && g->ImageCount == 1) {
        const SavedImage& im = g->SavedImages[0];
        // An image's own colour table takes precedence over the screen's, as the GIF format has
        // it.
        const ColorMapObject* cm = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : g->SColorMap;
        d.width = im.ImageDesc.Width;
        d.height = im.ImageDesc.Height;
        if (cm) d.colors.assign(cm->Colors, cm->Colors + cm->ColorCount);
        // Colours and pixels are copied out because DGifCloseFile below frees the memory they lie
        // in.
        d.pix.assign(im.RasterBits, im.RasterBits + static_cast<size_t>(d.width) * d.height);
    }
    DGifCloseFile(g, &err);
    return d;
}

// Stores the bytes under name in dir and returns the path; an existing file of that name is
// replaced.
std::string WriteGIF(const TempDir& dir, const std::vector<uint8_t>& gif, const std::string& name) {
    std::string path = dir.File(name);
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(gif.data(), 1, gif.size(), f);
    fclose(f);
    return path;
}

// The whole way round: text to GIF file to the text zbarimg reads from it. The cases cover several
// encoding modes, UTF-8 text, and sizes at which modules get unequal pixel widths.
TEST(VerificationGIF, ZbarReadsBackTheText) {
    if (!HaveTool("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    TempDir dir;
    struct Case {
        std::string text;
        int size, scale;
    } cases[] = {
        {VerificationURL(), 0, 3},
        {VerificationURL(), 500, 3},  // not a whole multiple of the modules
        {VerificationURL(), 0, 2},
        {"Čačak – Ђурђевдан 2024 €", 0, 3},
        {"Čačak – Ђурђевдан 2024 €", 150, 2},
        {"0123456789012345678901234567890123456789", 0, 2},  // numeric mode
        {"HTTPS://SUF.PURS.GOV.RS/V/?VL=ABC", 0, 4},          // alphanumeric mode
        {"x", 100, 0},  // one pixel per module, then scaled up
    };
    // Numbers the files so that each case has its own.
    int n = 0;
    for (const auto& c : cases) {
        auto gif = VerificationGIF(c.text, c.size, c.scale);
        ASSERT_TRUE(gif) << gif.error().Text();
        std::string path = WriteGIF(dir, *gif, fmt::format("qr{}.gif", n++));
        auto r = RunCommand("zbarimg --nodbus --quiet --raw " + ShellQuote(path));
        EXPECT_EQ(r.status, 0) << c.text;
        // With --raw the tool prints just the text and a line end, hence the added newline.
        EXPECT_EQ(r.out, c.text + "\n") << c.size << " " << c.scale;

        auto img = Image(c.text, c.scale);
        ASSERT_TRUE(img);
        Decoded d = DecodeGIF(path);
        // A size of 0 keeps the side as built: 453 bytes need version 14 with 73 modules, so 219
        // pixels at scale 3. The symbol is square, so one number serves for width and height.
        int want = c.size > 0 ? c.size : img->width;
        EXPECT_EQ(d.width, want);
        EXPECT_EQ(d.height, want);
    }
}

// The files as this package has always written them, byte for byte.
TEST(VerificationGIF, SameBytesAsEver) {
    struct Case {
        std::string text;
        int size, scale;
        // Checked besides the digest because a differing length says more than a differing hash.
        // The one-pixel file shows the fixed parts: 6 bytes of signature, 7 of screen, 6 of
        // colours, 10 of image descriptor, 1 of code size, 3 for the block with 9 bits of codes
        // and 2 to close, 35 in all.
        size_t bytes;
        std::string sha256;
    } cases[] = {
        {VerificationURL(), 0, 3, 3783, "c1ad1780b6ff8b662e798c64fb34b0594d356298032c172a161600922e15da5f"},
        {VerificationURL(), 0, 1, 875, "8ca09c5c762eef0d771c13505fa526cd052f9bbe676acafb652a7cdc4a25c899"},
        {VerificationURL(), 300, 3, 6374, "3c80d679a3b0a4d4103bd258b9a6e624f846ed3a89bb235691ca8e99a666dccf"},
        {VerificationURL(), 500, 2, 13367, "6b1be1bb1880fa86207049a66477cf125033a0e764ae983127004609340b5494"},
        {VerificationURL(), 1, 3, 35, "cd251e1117213163d1cda55ad6f7ec3e6046042739c67efe0c939f6bded51efe"},
        {VerificationURL(700), 0, 3, 5917, "c97ae395439851e6d2875251e40e9673a430203175d275369c4603cee1f7bd32"},
        {VerificationURL(1200), 0, 2, 5254, "15cde82ac12699217c6fb0ba657fffe1ea2ad6471368976f380b2da5fc547832"},
        {VerificationURL(40), 0, 4, 1340, "771b4a7686d733b31d8819c083368f2fba7b6fd215ec287d1e0c77ae181e1a08"},
        {VerificationURL(40), 101, 1, 964, "3ef8ba86ce712f9e7e88a0cd3ba16ee375852271927b1d424f0c68b0b68add67"},
        {VerificationURL(1200), 0, 3, 9406, "68b3ef40ee1b37d40234a3a04231c3fda1b353d6100f0667d479ea8db56a27c8"},
        {VerificationURL(2000), 0, 3, 15138, "d0c37a62d34be9e428783baa28524aa744cf179e2587d150dfa90c777cf848cf"},
        {VerificationURL(2900), 0, 1, 4729, "656cf7d61b60e82c8df4d23e79733312adcec8f268c4abf61e1bbee93dfd05a6"},
        {VerificationURL(2900), 700, 4, 33287, "dab80c9c4e27c234d44460a5cd6cf38363144e929f96855b9faafa8ef212069d"},
        {"12345678901234567890", 0, 2, 247, "170c8d6a9acd99f6235adc72c0d27838ff5b285c7294ab99eaf608bb238b1279"},
        {"HELLO WORLD 123", 64, 5, 431, "8097d210e4254b67b90cadc4dd1ac64309192daf1093071529f6dc48cb1dbc14"},
        {std::string("a\0b", 3), 0, 3, 417, "4968821b029ec623273ac8f2cc05d457ec96269df5d86bb1ad6effe2279c6903"},
    };
    for (const auto& c : cases) {
        auto gif = VerificationGIF(c.text, c.size, c.scale);
        ASSERT_TRUE(gif) << gif.error().Text();
        EXPECT_EQ(gif->size(), c.bytes) << c.text.size() << " " << c.size << " " << c.scale;
        EXPECT_EQ(SHA256Hex(*gif), c.sha256) << c.text.size() << " " << c.size << " " << c.scale;
        // The same file from the separate steps.
        auto img = Image(c.text, c.scale);
        ASSERT_TRUE(img);
        // VerificationGIF must add nothing of its own to building, scaling and encoding, so a
        // difference here but not above points at how it joins the steps.
        auto again = EncodeGIF(c.size > 0 ? Resize(*img, c.size) : *img);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *gif);
    }
}

// The bound by arithmetic is never below the drawn GIF, over texts of every kind and
// length up to the largest symbol (each version's last byte and the one after it), scales and
// sizes, and fails exactly where drawing fails; it stays within two bits a pixel.
TEST(VerificationGIF, BoundNeverBelowTheDrawnCode) {
    std::mt19937 rng(20261218);
    // Gives exactly n bytes: kind 0 is a URL, 1 random bytes, 2 digits, and others mostly capitals
    // and digits. The URL has 33 fixed bytes, so n = 40 asks for 7 data characters; below 33 the
    // fixed text is cut to n.
    auto text = [&](size_t n, int kind) {
        if (kind == 0) return VerificationURL(static_cast<int>(n > 33 ? n - 33 : 0)).substr(0, n);
        std::string t;
        while (t.size() < n) {
            if (kind == 1) t += static_cast<char>(1 + rng() % 255);  // any byte but zero
            else if (kind == 2) t += static_cast<char>('0' + rng() % 10);
            else t += "HTTPS://X.RS/V/?VL=AB0123456789"[rng() % 31];
        }
        return t;
    };
    // Each version's byte capacity at level L and the next byte, and some lengths between.
    const size_t capacities[] = {17,  32,  53,  78,  106, 134, 154, 192, 230, 271, 321, 367, 425, 458,
                                 520, 586, 644, 718, 792, 858, 929, 1003, 1091, 1171, 1273, 1367, 1465,
                                 1528, 1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953};
    std::vector<size_t> lengths = {1, 5, 40, 300, 453, 700, 1200, 2000};
    // Both sides of each step in symbol size: 17 bytes fit version 1 with 21 modules, 18 need
    // version 2 with 25. A bound that picks the version one too low shows at c + 1.
    for (size_t c : capacities) lengths.insert(lengths.end(), {c, c + 1});
    struct Look {
        int size, scale;
    } looks[] = {{0, 1}, {0, 3}, {0, 2}, {300, 3}, {101, 1}, {500, 2}, {1, 3}, {700, 4}, {8192, 1}};
    int drawn = 0;
    for (size_t n : lengths) {
        for (int kind = 0; kind < 4; ++kind) {
            const std::string t = text(n, kind);
            for (const auto& l : looks) {
                // The largest images at one length, large symbols at a few looks: each draw takes long.
                if (l.size > 800 && n != 40) continue;
                // Random bytes still go through the costly looks at these lengths, since they need
                // the largest symbol for their length.
                if (n > 1300 && (l.size > 400 || l.scale > 2) && kind != 1) continue;
                auto gif = VerificationGIF(t, l.size, l.scale);
                auto bound = VerificationGIFBound(t.size(), l.size, l.scale);
                const std::string at = fmt::format("length {} kind {} size {} scale {}", n, kind, l.size, l.scale);
                // A missing GIF does not imply a missing bound. The bound knows the length alone:
                // 2954 random bytes fit no symbol, but 2954 digits do, so it still has to give a
                // number.
                if (!gif) continue;  // too long for a symbol, or too large an image: asked below
                ++drawn;
                ASSERT_TRUE(bound) << at;
                EXPECT_GE(*bound, gif->size()) << at;
                // The bound assumes the largest symbol for the length, so the upper limit below
                // holds just for texts that need it. At 40 bytes that is version 3 with 29
                // modules, while 40 digits fit version 1 with 21.
                if (kind > 1) continue;  // digits and capitals may take a smaller symbol
                const auto img = Image(t, l.scale);
                ASSERT_TRUE(img) << at;
                const uint64_t side = l.size > 0 ? l.size : img->width;
                // Two bits a pixel is a quarter byte; 4096 leaves room for headers and small
                // images. A side of 100 allows 2500 + 4096 = 6596 bytes.
                EXPECT_LE(*bound, side * side / 4 + 4096) << at;
            }
        }
    }
    // Guards against a test that passes because nearly every draw was skipped.
    EXPECT_GT(drawn, 1000);
    // None only where no text of the length can be drawn so.
    EXPECT_FALSE(VerificationGIF(std::string(7090, '7'), 0, 1));
    // 7089 digits are the most that version 40 holds at level L, and digits pack tightest, so from
    // 7090 on no text of the length fits.
    EXPECT_FALSE(VerificationGIFBound(7090, 0, 1));
    EXPECT_TRUE(VerificationGIFBound(7089, 0, 1));
    EXPECT_FALSE(VerificationGIF(text(100, 1), 0, 300));
    // Even 100 digits need version 3, and 29 modules at 300 pixels make 8700, above maxSide; so no
    // text of this length can be drawn at this scale.
    EXPECT_FALSE(VerificationGIFBound(100, 0, 300));
    EXPECT_FALSE(VerificationGIF(text(100, 1), 8193, 1));
    // One pixel above maxSide, which fails whatever the text.
    EXPECT_FALSE(VerificationGIFBound(100, 8193, 1));
}

// Zbar may cope with swapped or extra colours, so the table and the indexes are checked on their
// own: index 0 is black and marks dark modules, index 1 is white.
TEST(VerificationGIF, TwoColoursBlackForDarkModules) {
    TempDir dir;
    auto gif = VerificationGIF(VerificationURL(), 0, 3);
    ASSERT_TRUE(gif);
    Decoded d = DecodeGIF(WriteGIF(dir, *gif, "qr.gif"));
    ASSERT_EQ(d.colors.size(), 2u);
    EXPECT_EQ((std::vector<int>{d.colors[0].Red, d.colors[0].Green, d.colors[0].Blue}), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ((std::vector<int>{d.colors[1].Red, d.colors[1].Green, d.colors[1].Blue}),
              (std::vector<int>{255, 255, 255}));
    auto img = Image(VerificationURL(), 3);
    ASSERT_TRUE(img);
    EXPECT_EQ(d.pix, img->pix);
    EXPECT_EQ(d.pix[0], 0);  // top-left finder module, no quiet zone
}

// The module matrix, one row of "#" (dark) and " " per line, at one pixel per module.
std::string Matrix(const Bitmap& img) {
    std::string m;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) m += img.IndexAt(x, y) == 0 ? '#' : ' ';
        m += '\n';
    }
    return m;
}

// Compares modules with the command line tool, asked for the same level L and no margin.
TEST(Image, MatchesTheQrencodeTool) {
    if (!HaveTool("qrencode")) GTEST_SKIP() << "qrencode is not installed";
    for (std::string text : {VerificationURL(), std::string("Čačak – Ђурђевдан"), std::string("12345")}) {
        auto img = Image(text, 1);
        ASSERT_TRUE(img);
        auto r = RunCommand("qrencode -l L -m 0 -t ASCII " + ShellQuote(text));
        ASSERT_EQ(r.status, 0);
        // Two characters per module: "##" dark, "  " light.
        std::string want;
        size_t start = 0;
        for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
            // Takes the first character of each pair, so 50 characters become 25 modules. The test
            // against nl keeps the line end out of the pairs.
            for (size_t i = start; i + 1 < nl; i += 2) want += r.out[i] == '#' ? '#' : ' ';
            want += '\n';
        }
        EXPECT_EQ(Matrix(*img), want) << text;
    }
}

// The symbol, mask choice included, is libqrencode's own for any text: seeded texts of
// every version's size from several alphabets (byte, alphanumeric and numeric segments).
TEST(Image, SameSymbolAsLibqrencode) {
    std::mt19937 rng(20261215);
    const std::string alphabets[] = {
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
        "0123456789",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 $%*+-./:",
        "abc0123456789ABC%/",
    };
    int checked = 0;
    for (int i = 0; i < 600; ++i) {
        // Kinds 0 to 3 pick the alphabet of that number, 4 is raw bytes and 5 the URL prefix
        // followed by characters of the first alphabet; the 600 rounds give each kind 100 texts.
        const int kind = i % 6;
        // Digits pack denser than bytes, so they need up to 7000 to reach the large versions that
        // other texts reach by 2900.
        const size_t length = 1 + rng() % (kind == 1 ? 7000 : 2900);
        std::string text = kind == 5 ? "https://suf.purs.gov.rs/v/?vl=" : "";
        while (text.size() < length) {
            if (kind == 4) {
                text += static_cast<char>(1 + rng() % 255);  // any byte but zero
            } else {
                const std::string& a = alphabets[kind == 5 ? 0 : kind % 4];
                text += a[rng() % a.size()];
            }
        }
        // Version 0 lets the library choose the smallest symbol, and the last argument keeps upper
        // and lower case apart. The pointer frees the symbol also when an ASSERT returns early.
        std::unique_ptr<QRcode, decltype(&QRcode_free)> want(
            QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
        auto got = Image(text, 1);
        // Success must agree too: a text the library refuses has to fail here, and one it takes
        // has to be drawn.
        ASSERT_EQ(static_cast<bool>(want), static_cast<bool>(got)) << "length " << text.size();
        if (!want) continue;
        ASSERT_EQ(got->width, want->width);
        std::string a, b;
        for (int k = 0; k < want->width * want->width; ++k) {
            // The lowest bit of a library module is its colour, 1 for dark; the other bits tell
            // its role and are masked off. Palette indexes run the other way, with 0 for dark.
            a += (want->data[k] & 1) ? '#' : ' ';
            b += got->pix[static_cast<size_t>(k)] == 0 ? '#' : ' ';
        }
        ASSERT_EQ(b, a) << "kind " << kind << ", length " << text.size() << ", width " << want->width;
        ++checked;
    }
    EXPECT_GT(checked, 500);
}

// Counting bits with the popcount instruction and by hand choose the same mask: each symbol's
// modules taken as a symbol masked with mask 0.
TEST(Remask, SameChoiceWithAndWithoutPopcount) {
    std::mt19937 rng(7);
    std::set<int> masks;
    for (int i = 0; i < 60; ++i) {
        std::string text;
        const size_t length = 1 + rng() % 2900;
        while (text.size() < length) text += static_cast<char>('!' + rng() % 90);
        std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                          QRcode_free);
        ASSERT_TRUE(qr);
        const size_t n = static_cast<size_t>(qr->width) * qr->width;
        // Two equal copies, so that neither run sees what the other leaves in its buffer.
        std::vector<uint8_t> a(qr->data, qr->data + n), b = a;
        const int m = detail::Remask(qr->width, a.data(), false);
        EXPECT_EQ(detail::Remask(qr->width, b.data(), true), m) << "length " << length;
        // The same mask number is not enough: the modules left in both buffers have to match as
        // well.
        EXPECT_EQ(a, b) << "length " << length;
        masks.insert(m);
    }
    // At least five of the eight masks of the QR standard must turn up, or equal answers would
    // prove little about the choice.
    EXPECT_GT(masks.size(), 4u);  // the texts lead to most of the masks
}

// Scales of 0 and below count as 1, so they give the same 25 pixels.
TEST(Image, GeometryAndScale) {
    std::string v2 = "https://suf.purs.gov.rs/v/x";  // 27 bytes: version 2, 25 modules
    struct Case {
        int scale, side;
    } cases[] = {{3, 75}, {1, 25}, {0, 25}, {-4, 25}, {10, 250}};
    for (const auto& c : cases) {
        auto img = Image(v2, c.scale);
        ASSERT_TRUE(img) << img.error().Text();
        EXPECT_EQ(img->width, c.side) << c.scale;
        EXPECT_EQ(img->height, c.side) << c.scale;
        ASSERT_EQ(img->palette, (std::vector<Color>{black, white}));
        // Pixels per module, to turn module positions into pixels. In the loops below x / s * s
        // rounds down to the first pixel of a block: with s = 3, x = 8 gives 6.
        int s = c.side / 25;
        // Finder pattern at the top left: dark ring, light ring, dark centre.
        EXPECT_EQ(img->IndexAt(0, 0), 0);
        EXPECT_EQ(img->IndexAt(s * 1, s * 1), 1);
        // The last pixel of module 3, inside the dark centre that spans modules 2 to 4; at scale 3
        // this is pixel 11.
        EXPECT_EQ(img->IndexAt(s * 3 + s - 1, s * 3 + s - 1), 0);
        EXPECT_EQ(img->IndexAt(s * 7, 0), 1);  // separator
        // The outer corners of the top right and bottom left finders. They touch the image's edge,
        // which shows that there is no quiet zone on those sides either.
        EXPECT_EQ(img->IndexAt(c.side - 1, 0), 0);
        EXPECT_EQ(img->IndexAt(0, c.side - 1), 0);
        // Every module is a solid scale x scale block.
        for (int y = 0; y < c.side; ++y)
            for (int x = 0; x < c.side; ++x)
                ASSERT_EQ(img->IndexAt(x, y), img->IndexAt(x / s * s, y / s * s)) << x << "," << y;
    }
}

TEST(Image, Failures) {
    struct Case {
        std::string name;
        std::string text;
        int scale;
    } cases[] = {
        {"more digits than any version holds", std::string(7100, '7'), 1},
        {"more bytes than any version holds", std::string(3000, 'z'), 1},
        {"an image larger than the limit", "x", 100000},
    };
    // Image and VerificationGIF both have to report the failure, so that the GIF step does not
    // hide an error from the drawing.
    for (const auto& c : cases) {
        auto r = Image(c.text, c.scale);
        EXPECT_FALSE(r) << c.name;
        auto g = VerificationGIF(c.text, 0, c.scale);
        EXPECT_FALSE(g) << c.name;
    }
    EXPECT_FALSE(VerificationGIF("x", maxSide + 1, 1));
    EXPECT_TRUE(Image(std::string(2953, 'z'), 1));  // byte capacity of version 40 at level L

    // Settings are checked against maxModuleScale: the largest symbol must build at it.
    auto largest = Image(std::string(2953, 'z'), maxModuleScale);
    ASSERT_TRUE(largest) << largest.error().Text();
    // 8192 / 177 is 46 in whole numbers, giving a side of 8142; scale 47 would need 8319 and must
    // fail, as the last check asks.
    EXPECT_EQ(largest->width, maxModules * maxModuleScale);
    EXPECT_LE(largest->width, maxSide);
    EXPECT_FALSE(Image(std::string(2953, 'z'), maxModuleScale + 1));
}

// Each pixel carries its own column in red and row in green, so a scaled image tells which source
// pixel was sampled. This is unambiguous up to 256 pixels a side.
Bitmap Gradient(int w, int h) {
    Bitmap b = Bitmap::NewRGBA(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.Set(x, y, Color{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7, 255});
    return b;
}

TEST(Resize, SizesAndSampling) {
    struct Case {
        int w, h, width;
        // The height is rounded to the nearest whole number: 5 * 3 / 10 = 1.5 gives 2.
        int wantH;
        // Target column j samples at (j + 0.5) * w / width, rounded down: from 10 to 3 columns the
        // centres are 1.67, 5 and 8.33, so columns 1, 5 and 8. Rows follow the same rule with the
        // heights.
        std::vector<int> cols, rows;  // source column of each target column, source row of each target row
    } cases[] = {
        {10, 5, 3, 2, {1, 5, 8}, {1, 3}},
        {4, 1, 3, 1, {0, 2, 3}, {0}},
        {4, 1, 6, 2, {0, 1, 1, 2, 3, 3}, {0, 0}},
        {3, 3, 6, 6, {0, 0, 1, 1, 2, 2}, {0, 0, 1, 1, 2, 2}},
        {100, 1, 3, 1, {16, 50, 83}, {0}},  // height 0.03 rounds to 0, kept at 1
    };
    for (const auto& c : cases) {
        Bitmap out = Resize(Gradient(c.w, c.h), c.width);
        ASSERT_EQ(out.width, c.width);
        ASSERT_EQ(out.height, c.wantH) << c.w << "x" << c.h << " -> " << c.width;
        EXPECT_FALSE(out.Paletted());
        for (int i = 0; i < out.height; ++i)
            for (int j = 0; j < out.width; ++j)
                EXPECT_EQ(out.At(j, i), (Color{static_cast<uint8_t>(c.cols[j]), static_cast<uint8_t>(c.rows[i]), 7, 255}))
                    << c.w << "x" << c.h << " -> " << c.width << " at " << j << "," << i;
    }
}

TEST(Resize, UnchangedCases) {
    Bitmap g = Gradient(10, 5);
    for (int width : {0, -3, 10}) {
        Bitmap out = Resize(g, width);
        EXPECT_EQ(out.width, 10);
        EXPECT_EQ(out.height, 5);
        EXPECT_EQ(out.pix, g.pix);
    }
    // An image without width has no aspect ratio to keep, so it must come back as it is.
    Bitmap empty = Bitmap::NewRGBA(0, 5);
    EXPECT_EQ(Resize(empty, 20).width, 0);
}

TEST(Resize, PalettedQrDoubles) {
    auto img = Image("https://suf.purs.gov.rs/v/x", 3);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 75);
    Bitmap big = Resize(*img, 150);
    ASSERT_EQ(big.width, 150);
    ASSERT_EQ(big.height, 150);
    // Scaling copies indexes and keeps the palette, which EncodeGIF needs in order to accept the
    // result.
    EXPECT_EQ(big.palette, img->palette);
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 150; ++x) ASSERT_EQ(big.IndexAt(x, y), img->IndexAt(x / 2, y / 2)) << x << "," << y;
    Bitmap same = Resize(*img, 75);
    EXPECT_EQ(same.pix, img->pix);
}

// The file as giflib writes it: the screen, its colour table, the image's rows one call each.
std::vector<uint8_t> GiflibGIF(const Bitmap& img) {
    // The smallest bit count whose table holds the palette, at least 1: 1 or 2 colours need 1 bit,
    // 3 need 2 and 200 need 8.
    int bits = 1;
    while ((1 << bits) < static_cast<int>(img.palette.size())) ++bits;
    // giflib takes tables with a power of two entries, so the rest is filled with black: three
    // colours are written as four.
    std::vector<GifColorType> colors(size_t{1} << bits, GifColorType{0, 0, 0});
    for (size_t i = 0; i < img.palette.size(); ++i) colors[i] = {img.palette[i].r, img.palette[i].g, img.palette[i].b};
    std::vector<uint8_t> out;
    int err = 0;
    // giflib hands its output to this callback and takes a returned count other than n as a failed
    // write. The address of out comes back as UserData, so out has to outlive the open file.
    GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* data, int n) -> int {
        auto* buf = static_cast<std::vector<uint8_t>*>(g->UserData);
        buf->insert(buf->end(), data, data + n);
        return n;
    }, &err);
    if (!gif) return {};
    // giflib makes its own copy of the map for the screen, so this one stays ours and is freed
    // below on success and failure alike.
    ColorMapObject* cmap = GifMakeMapObject(1 << bits, colors.data());
    bool ok = EGifPutScreenDesc(gif, img.width, img.height, bits, 0, cmap) != GIF_ERROR &&
              EGifPutImageDesc(gif, 0, 0, img.width, img.height, false, nullptr) != GIF_ERROR;
    std::vector<GifPixelType> row(static_cast<size_t>(img.width));
    for (int y = 0; ok && y < img.height; ++y) {
        // EGifPutLine wants writable pixels and may alter them by cutting off bits above the code
        // size; the copy keeps img intact.
        std::copy_n(img.pix.data() + static_cast<size_t>(y) * img.width, img.width, row.data());
        ok = EGifPutLine(gif, row.data(), img.width) != GIF_ERROR;
    }
    GifFreeMapObject(cmap);
    // Closing writes the end of the file and frees giflib's state, so it stands before && ok and
    // runs even after an earlier failure.
    ok = EGifCloseFile(gif, &err) != GIF_ERROR && ok;
    return ok ? out : std::vector<uint8_t>{};
}

// Byte equality, not just equal pixels: code widths, the moments the table is cleared and the
// block splits must be giflib's. The cases range from one pixel to noise that fills the 4096-code
// table again and again. Indexes beyond the palette lose their high bits: with 4 colours, 7 is
// written as 3.
TEST(EncodeGIF, SameBytesAsGiflib) {
    struct Case {
        const char* name;
        int width, height, colours;
        std::function<uint8_t(int x, int y, uint32_t random)> pixel;
    } cases[] = {
        {"one pixel", 1, 1, 2, [](int, int, uint32_t) { return uint8_t{1}; }},
        {"one colour", 7, 3, 1, [](int, int, uint32_t) { return uint8_t{0}; }},
        {"flat, long runs", 300, 200, 2, [](int, int, uint32_t) { return uint8_t{0}; }},
        {"two-colour noise, table full many times", 400, 400, 2, [](int, int, uint32_t r) { return uint8_t(r & 1); }},
        {"two-colour noise, the table cleared 15 times and more", 1000, 700, 2,
         [](int, int, uint32_t r) { return uint8_t(r & 1); }},
        {"two colours in long runs", 900, 300, 2, [](int x, int y, uint32_t) { return uint8_t((x / 7 + y / 5) % 3 == 0); }},
        {"three colours", 123, 77, 3, [](int, int, uint32_t r) { return uint8_t(r % 3); }},
        {"16 colours noise", 257, 129, 16, [](int, int, uint32_t r) { return uint8_t(r & 15); }},
        {"200 colours stripes", 640, 9, 200, [](int x, int, uint32_t) { return uint8_t(x % 200); }},
        {"256 colours noise", 333, 333, 256, [](int, int, uint32_t r) { return uint8_t(r); }},
        {"indexes beyond the palette", 50, 50, 4, [](int, int, uint32_t r) { return uint8_t(r); }},
        {"checks", 255, 255, 2, [](int x, int y, uint32_t) { return uint8_t(((x / 3) + (y / 3)) & 1); }},
    };
    uint32_t state = 12345;
    for (const auto& c : cases) {
        std::vector<Color> palette;
        // Every entry differs from the others, so a swapped or shifted colour table shows in the
        // bytes. The blue value wraps at 256.
        for (int i = 0; i < c.colours; ++i) palette.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 255});
        Bitmap img = Bitmap::NewPaletted(c.width, c.height, palette);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                state = state * 1664525u + 1013904223u;
                // The generator wraps at 32 bits and its lowest bit merely alternates, so the low
                // 8 bits are dropped before a case takes its few bits of noise.
                img.pix[static_cast<size_t>(y) * c.width + x] = c.pixel(x, y, state >> 8);
            }
        auto gif = EncodeGIF(img);
        ASSERT_TRUE(gif) << c.name;
        const auto want = GiflibGIF(img);
        // Stops here if giflib itself failed, so that a broken reference is not reported as a
        // wrong encoding.
        ASSERT_FALSE(want.empty()) << c.name;
        EXPECT_EQ(*gif, want) << c.name;
    }
}

// A full colour image has no palette to write as a colour table, so the result must be an error.
TEST(EncodeGIF, RefusesFullColour) { EXPECT_FALSE(EncodeGIF(Gradient(2, 2))); }

}  // namespace
}  // namespace kvirn::qrcode
