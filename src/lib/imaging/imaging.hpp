// Raster images for printing: 8-bit RGBA without premultiplied alpha, 8-bit alpha masks,
// 8-bit grey pages and packed 1-bit images; compositing, scaling and PNG.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::imaging {

// A colour without premultiplied alpha.
struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Color&) const = default;
};
inline constexpr Color Black{0, 0, 0, 255};
inline constexpr Color White{255, 255, 255, 255};
inline constexpr Color Transparent{0, 0, 0, 0};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// R, G, B, A bytes per pixel, rows top to bottom without padding.
struct NRGBA {
    int width = 0, height = 0;
    std::vector<uint8_t> pix;

    // A fully transparent image; sizes below 0 count as 0.
    static NRGBA New(int width, int height);
    bool Empty() const { return width <= 0 || height <= 0; }
    Color At(int x, int y) const {
        const uint8_t* p = &pix[(static_cast<size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    void Set(int x, int y, Color c) {
        uint8_t* p = &pix[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
};

// An image laid out at its own size and drawn from shared pixels, which may be fewer: a logo
// decoded and scaled down once to what a printer shows, then drawn by every page that has it.
struct Picture {
    int width = 0, height = 0;            // the size it is laid out at
    std::shared_ptr<const NRGBA> pixels;  // what is drawn, resampled to the size drawn

    // The image at its own pixels.
    static Picture Of(NRGBA img);
    // The image at its own size, its pixels resampled (Catmull-Rom) to at most maxWidth across
    // when it is wider.
    static Picture Within(NRGBA img, int maxWidth);
    bool Empty() const { return width <= 0 || height <= 0 || !pixels || pixels->Empty(); }
};

// One coverage byte per pixel (0 nothing, 255 full).
struct Alpha {
    int width = 0, height = 0;
    std::vector<uint8_t> pix;

    static Alpha New(int width, int height);
    bool Empty() const { return width <= 0 || height <= 0; }
};

// One grey byte per pixel (0 black, 255 white), opaque.
struct Gray {
    int width = 0, height = 0;
    std::vector<uint8_t> pix;

    static Gray New(int width, int height, uint8_t level = 255);
    bool Empty() const { return width <= 0 || height <= 0; }
    uint8_t At(int x, int y) const { return pix[static_cast<size_t>(y) * width + x]; }
};

// One bit per pixel, rows of Stride() bytes, the leftmost pixel in the most significant bit;
// a set bit is a dark (printed) dot.
struct Mono {
    int width = 0, height = 0;
    std::vector<uint8_t> bits;

    static Mono New(int width, int height);
    int Stride() const { return (width + 7) / 8; }
    bool At(int x, int y) const { return bits[static_cast<size_t>(y) * Stride() + x / 8] & (0x80 >> (x % 8)); }
    void Set(int x, int y, bool dark);
};

// Sets every pixel of r (clipped to the image) to c, replacing what was there.
void Fill(NRGBA& dst, Rect r, Color c);
void Fill(Gray& dst, Rect r, uint8_t level);

// Composites the colour ink through mask over dst (source-over), the mask's top-left corner
// at (x, y); clipped to dst.
void DrawMask(NRGBA& dst, int x, int y, const Alpha& mask, Color ink);
void DrawMask(Gray& dst, int x, int y, const Alpha& mask, uint8_t level);

// Composites src over dst (source-over) with src's top-left corner at (x, y); clipped.
void DrawOver(NRGBA& dst, int x, int y, const NRGBA& src);

// src resampled to width x height (each at least 1) with nearest-neighbour sampling of
// pixel centres, or with the Catmull-Rom cubic filter (premultiplied, widened when shrinking;
// what it holds beside src and the result is a band of rows).
NRGBA ScaleNearest(const NRGBA& src, int width, int height);
NRGBA ScaleCatmullRom(const NRGBA& src, int width, int height);
// Rows [y, y + rows) of ScaleCatmullRom's image (clipped to it), reading only the source rows
// they need.
NRGBA ScaleCatmullRomRows(const NRGBA& src, int width, int height, int y, int rows);

// The image composited on white as grey (luma 299/587/114).
Gray ToGray(const NRGBA& src);
// Grey pixels darker than threshold become set dots.
Mono ToMono(const Gray& src, uint8_t threshold = 128);

// PNG files (8-bit, no interlacing).
Result<std::vector<uint8_t>> EncodePNG(const NRGBA& img);
Result<std::vector<uint8_t>> EncodePNG(const Gray& img);
// The same file as EncodePNG of the whole image, from the image drawn a band at a time:
// rows(y, n) gives rows [y, y + n), n at most band. What it holds beside the file is a band
// (an image that turns out to need colour or alpha further down is drawn again).
Result<std::vector<uint8_t>> EncodePNGBands(int width, int height, int band,
                                            const std::function<NRGBA(int y, int rows)>& rows);
// One index per pixel into palette (1 to 256 colours, alpha kept where not opaque).
Result<std::vector<uint8_t>> EncodePNG(int width, int height, std::span<const uint8_t> indices,
                                       std::span<const Color> palette);
// Any PNG, converted to 8-bit RGBA without premultiplied alpha. Images of more than
// maxDecodePixels pixels are refused. Ancillary chunks other than the few that change the
// pixels (transparency, gamma and colour space) are skipped unread, so text or profile
// chunks cost nothing however many a file holds.
inline constexpr int64_t maxDecodePixels = int64_t{1} << 26;
Result<NRGBA> DecodePNG(std::span<const uint8_t> data);
// The PNG without the ancillary chunks that DecodePNG skips; data that is not a whole chunk
// sequence is kept from there on, for the decoder to refuse.
std::vector<uint8_t> PNGPixelChunks(std::span<const uint8_t> data);

// The file formats the decoders read, told by their first bytes.
enum class Format { Unknown, PNG, JPEG, GIF };
Format FormatOf(std::span<const uint8_t> data);

// Sees an image's sides before its pixels are read; its error is the decoder's.
using SizeCheck = std::function<Result<void>(int64_t width, int64_t height)>;

// A JPEG as opaque RGBA. A libjpeg warning (corrupt or cut data) fails like an error; its
// failures read "jpeg: <libjpeg's message>".
Result<NRGBA> DecodeJPEG(std::span<const uint8_t> data, const SizeCheck& check);

// The first frame of a GIF as colour indices, the later frames left unread.
struct GIFFrame {
    int screenWidth = 0, screenHeight = 0;  // the logical screen
    Rect bounds;                            // the frame on it, as the file places it
    std::vector<Color> colours;             // the frame's colour table, else the global one; opaque
    int transparent = -1;                   // the index its graphic control marks transparent
    std::vector<uint8_t> indices;           // bounds.w x bounds.h, rows top to bottom
};
// screen sees the screen's sides when the file is opened; frame sees the frame (indices still
// empty) before its lines are read. Failures read "gif: <reason>".
Result<GIFFrame> DecodeGIFFrame(std::span<const uint8_t> data, const SizeCheck& screen,
                                const std::function<Result<void>(const GIFFrame&)>& frame);

}  // namespace kvirn::imaging
