/*
 * Composites, scales and converts in-memory rasters, and turns them into PNG files and back.
 * Drawing first cuts its rectangle to the destination with Clip, so the pixel loops index without
 * further checks; blending onto RGBA then goes through Over. Cubic scaling works out filter
 * weights per axis and runs a horizontal and then a vertical pass, a band of rows at a time.
 * Encoding picks a colour type and drives a Writer in a fixed order: Start, Rows until the full
 * height is handed over, then End, with libpng's longjmp failures turned into error results.
 * Decoding drops unneeded chunks and checks the size before it allocates pixels.
 */
#include "lib/imaging/imaging.hpp"

#include <png.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>
#include <string_view>

namespace kvirn::imaging {

namespace {

// Negative sides count as 0, and both are widened before the product so that it is not computed in
// int.
size_t Area(int w, int h) { return static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)); }

// The part of r inside a w x h image.
Rect Clip(Rect r, int w, int h) {
    // A 10x4 rect at x = -3 on a 5x5 image gives x0 = 0 and x1 = min(7, 5) = 5, so {0, 0, 5, 4}.
    // The far edges are summed in 64 bits because r.x + r.w can exceed an int.
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int64_t x1 = std::min<int64_t>(int64_t{r.x} + r.w, w), y1 = std::min<int64_t>(int64_t{r.y} + r.h, h);
    // Also catches zero or negative sizes. The result has w = h = 0, so the callers' loops do not
    // run at all.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

// Source-over of colour c whose alpha is already multiplied by the coverage (ca, 0..65025)
// onto the non-premultiplied pixel p.
inline void Over(uint8_t* p, const Color& c, uint32_t ca) {
    if (ca == 0) return;
    // With full coverage nothing of p remains, and a fully transparent p has no colour worth
    // mixing, so c is stored as it is. Alpha goes from the 0..65025 scale back to 0..255, rounded.
    if (ca >= 65025 || p[3] == 0) {
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
        p[3] = static_cast<uint8_t>((ca + 127) / 255);
        return;
    }
    // Half-covered black on opaque white: ca = 255 * 128 = 32640 and inv = 32385, so oa = 255 *
    // 65025 and each channel becomes 255 * 32385 / 65025 = 127, with alpha 255. ca is at least 1
    // here, so oa is not 0 and mix can divide by it.
    const uint64_t da = p[3], inv = 65025 - ca;
    const uint64_t oa = uint64_t{ca} * 255 + da * inv;  // alpha scaled by 65025 * 255
    auto mix = [&](uint8_t sc, uint8_t dc) {
        uint64_t v = uint64_t{sc} * ca * 255 + uint64_t{dc} * da * inv;
        return static_cast<uint8_t>((v + oa / 2) / oa);
    };
    p[0] = mix(c.r, p[0]);
    p[1] = mix(c.g, p[1]);
    p[2] = mix(c.b, p[2]);
    p[3] = static_cast<uint8_t>((oa + 65025 / 2) / 65025);
}

// The kernel is 1 at 0, 0 at 1 and from 2 on, and negative between 1 and 2 (-0.0625 at 1.5).
// Filtered sums can therefore leave 0..255, and the scaler has to clamp them.
double CatmullRom(double t) {
    t = std::fabs(t);
    if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
    if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
    return 0;
}

// Resampling weights of one axis: for every destination index, the first source index and
// the normalised weights from there.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<double> weights;  // count[i] weights per destination index, concatenated
    // Offset in weights of each entry's first weight, needed because counts differ near the image
    // edges.
    std::vector<size_t> at;
};

// The taps of the destination indices [from, to); entry i is index from + i.
Taps Weights(int src, int dst, int from, int to) {
    Taps t;
    const double scale = static_cast<double>(src) / dst;
    // When shrinking, the kernel is stretched to span the source pixels that fall under one
    // destination pixel; when enlarging it keeps its natural reach of 2. From 200 to 100 pixels,
    // scale and widen are 2 and support is 4.
    const double widen = std::max(1.0, scale);
    const double support = 2 * widen;
    const int n = std::max(to - from, 0);
    t.first.resize(n), t.count.resize(n), t.at.resize(n);
    for (int i = 0; i < n; ++i) {
        // Maps pixel centre to pixel centre. At scale 2, index 0 lands at 0.5 in the source,
        // between pixels 0 and 1. The absolute index from + i is used, so a band gets the same
        // weights as the whole image would.
        const double centre = (from + i + 0.5) * scale - 0.5;
        int lo = static_cast<int>(std::ceil(centre - support));
        int hi = static_cast<int>(std::floor(centre + support));
        // Taps outside the source are dropped, not mirrored or repeated. In the 200 to 100 case,
        // index 0 would reach from -3 to 4 and keeps 0 to 4.
        lo = std::max(lo, 0);
        hi = std::min(hi, src - 1);
        t.first[i] = lo;
        t.at[i] = t.weights.size();
        double sum = 0;
        for (int s = lo; s <= hi; ++s) {
            double w = CatmullRom((s - centre) / widen);
            t.weights.push_back(w);
            sum += w;
        }
        t.count[i] = std::max(hi - lo + 1, 0);
        // Makes the weights add up to 1, so a flat area keeps its level even where the edge cut
        // taps off.
        if (sum != 0)
            for (int k = 0; k < t.count[i]; ++k) t.weights[t.at[i] + k] /= sum;
    }
    return t;
}

// libpng hands over finished bytes here; the io pointer is the output vector that Start registered
// with png_set_write_fn.
void WriteData(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// The vector needs no flushing, but the callback has to exist: given a null one, libpng can fall
// back to its stdio flush and treat the vector as a FILE.
void Flush(png_structp) {}

// The error pointer is the Writer's error_, where failed() later finds the text.
void OnError(png_structp png, png_const_charp msg) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    *text = msg ? msg : "unknown error";
    // libpng requires that an error handler does not return. The jump lands at the setjmp of
    // whichever Writer method is running.
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints warnings to stderr.
void OnWarning(png_structp, png_const_charp) {}

// A PNG file written a chunk of rows at a time. Receipt images are mostly flat runs of one
// colour: the fastest zlib level without filters keeps them small and the encoding quick.
class Writer {
public:
    // A failed allocation leaves info_ null. Start, Rows and End test that before they touch png_,
    // so the constructor itself need not report it.
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error_, OnError, OnWarning);
        if (png_) info_ = png_create_info_struct(png_);
    }
    // libpng holds the address of error_ and the destructor frees the structs, so a copy would
    // share both with the original.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { png_destroy_write_struct(&png_, &info_); }

    // Has to come before Rows and End, as it registers the output and writes the header. palette
    // is for the palette colour type; when empty, no palette chunk is written.
    Result<void> Start(int w, int h, int colorType, std::span<const Color> palette = {}) {
        if (w <= 0 || h <= 0) return Fail(Errorf("imaging: png: bad image size {}x{}", w, h));
        // Both vectors are filled before setjmp and left alone after it, so their contents are
        // still defined after a jump back and they are destroyed on the failure return as usual.
        std::vector<png_color> colours;
        std::vector<png_byte> alpha;
        for (const auto& c : palette) {
            colours.push_back({c.r, c.g, c.b});
            alpha.push_back(c.a);
        }
        // Alpha entries up to the last colour that is not opaque.
        while (!alpha.empty() && alpha.back() == 255) alpha.pop_back();
        // A jump buffer is only valid while the function that called setjmp is still running, so
        // each method that calls into libpng sets its own.
        if (!info_ || setjmp(png_jmpbuf(png_))) return failed();
        png_set_write_fn(png_, &out_, WriteData, Flush);
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, colorType,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!colours.empty()) {
            png_set_PLTE(png_, info_, colours.data(), static_cast<int>(colours.size()));
            // The format takes missing entries as opaque, so alphas 0, 128, 255, 255 need only
            // two. A fully opaque palette gets no transparency chunk.
            if (!alpha.empty()) png_set_tRNS(png_, info_, alpha.data(), static_cast<int>(alpha.size()), nullptr);
        }
        png_set_compression_level(png_, 1);
        png_set_compression_strategy(png_, Z_RLE);
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        // Writes everything that precedes the pixel data, so the header, palette and transparency
        // have to be set by now.
        png_write_info(png_, info_);
        return {};
    }

    // rows rows of stride bytes each.
    Result<void> Rows(const uint8_t* pix, int rows, size_t stride) {
        // May be called repeatedly; the calls together have to supply the height given to Start.
        // How many bytes are read from each row follows from the width and colour type given
        // there, and stride only says where the next row begins.
        if (!info_ || setjmp(png_jmpbuf(png_))) return failed();
        for (int y = 0; y < rows; ++y) png_write_row(png_, pix + static_cast<size_t>(y) * stride);
        return {};
    }

    Result<void> End() {
        if (!info_ || setjmp(png_jmpbuf(png_))) return failed();
        png_write_end(png_, info_);
        return {};
    }

private:
    // An empty error_ means OnError left no message, as when the constructor could not create the
    // structs.
    Result<void> failed() const {
        return Fail(Errorf("imaging: png: {}", error_.empty() ? "out of memory" : error_));
    }

    // Only a reference, so the vector has to outlive the Writer; the encoders declare it first for
    // that reason.
    std::vector<uint8_t>& out_;
    std::string error_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// Writes an image whose rows already have the PNG layout, without gaps. channels is the bytes per
// pixel and has to agree with colorType, from which libpng works out how much of each row to read.
Result<std::vector<uint8_t>> Encode(int w, int h, int colorType, const uint8_t* pix, int channels,
                                    std::span<const Color> palette = {}) {
    if (w <= 0 || h <= 0) return Fail(Errorf("imaging: png: bad image size {}x{}", w, h));
    std::vector<uint8_t> out;
    Writer png(out);
    TRY(png.Start(w, h, colorType, palette));
    TRY(png.Rows(pix, h, static_cast<size_t>(w) * channels));
    TRY(png.End());
    return out;
}

// How RGBA pixels are written: text on a receipt is grey, so such an image is written as grey
// with alpha (or plain grey when opaque), half the data or less and read back to the same
// pixels. Each kind holds the ones before it.
enum class Kind { Grey, GreyAlpha, RGBA };

// Copied with memcpy because p need not be aligned for a 64-bit read.
uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

// Four pixels a step in SSE2 registers, else two in a 64-bit word (little endian: R in the
// low byte of each pixel).
Kind KindOf(const uint8_t* pix, size_t n) {
    // colour gathers every bit in which two channels of a pixel differ, and all keeps only the
    // alpha bits set in every pixel. Colour hidden under zero alpha counts too, since the file has
    // to read back to the same bytes.
    uint64_t colour = 0, all = ~uint64_t{0};
    size_t i = 0;
#if defined(__SSE2__)
    {
        __m128i c = _mm_setzero_si128(), a = _mm_set1_epi32(-1);
        const __m128i low16 = _mm_set1_epi32(0xFFFF);
        for (; i + 4 <= n; i += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pix + 4 * i));
            // The low byte of each lane becomes R ^ G and the next G ^ B; the mask removes the
            // bytes that mix in alpha. A pixel of 10, 10, 12 leaves 0 and 6, so it is not grey.
            c = _mm_or_si128(c, _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi32(v, 8)), low16));
            a = _mm_and_si128(a, v);
        }
        uint64_t cw[2], aw[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cw), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(aw), a);
        // Folds four lanes into the two-pixel layout that the 64-bit loop carries on with.
        colour = cw[0] | cw[1];
        all = aw[0] & aw[1];
    }
#endif
    for (; i + 2 <= n; i += 2) {
        const uint64_t v = Load64(pix + 4 * i);
        colour |= (v ^ (v >> 8)) & 0x0000FFFF0000FFFFu;  // R ^ G, G ^ B of each pixel
        all &= v;
    }
    // The alphas of the two pixels sit in bits 24..31 and 56..63; ANDed together they stay 0xFF
    // only if all pixels so far were opaque.
    uint32_t alpha = static_cast<uint32_t>((all >> 24) & (all >> 56)) & 0xFF;
    for (; i < n; ++i) {
        const uint8_t* p = pix + 4 * i;
        colour |= static_cast<uint32_t>(p[0] ^ p[1]) | static_cast<uint32_t>(p[1] ^ p[2]);
        alpha &= p[3];
    }
    // Any colour decides for RGBA, even in an opaque image. No pixels at all count as opaque grey.
    return colour ? Kind::RGBA : alpha == 0xFF ? Kind::Grey : Kind::GreyAlpha;
}

int ColorType(Kind k) {
    return k == Kind::Grey ? PNG_COLOR_TYPE_GRAY : k == Kind::GreyAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA;
}

// The rows of img as kind, packed a chunk at a time into scratch.
Result<void> WriteRows(Writer& png, const NRGBA& img, Kind kind, std::vector<uint8_t>& scratch) {
    // These pixels already have the file's layout, so they go out without passing through scratch.
    if (kind == Kind::RGBA) return png.Rows(img.pix.data(), img.height, static_cast<size_t>(img.width) * 4);
    const size_t w = static_cast<size_t>(img.width), channels = kind == Kind::Grey ? 1 : 2;
    // Aims at about 256 KiB a chunk, within 1 to 256 rows: grey with alpha at 2000 pixels wide
    // takes 4000 bytes a row, so 65 rows. The callers refuse empty images first, so w is not 0 in
    // the division.
    const int chunk = static_cast<int>(std::clamp<size_t>((size_t{256} << 10) / (w * channels), 1, 256));
    for (int y = 0; y < img.height; y += chunk) {
        const int rows = std::min(chunk, img.height - y);
        const size_t n = w * static_cast<size_t>(rows);
        scratch.resize(n * channels);
        const uint8_t* p = img.pix.data() + static_cast<size_t>(y) * w * 4;
        uint8_t* q = scratch.data();
        // Counts pixels across all the loops below: the widest step runs first and each narrower
        // one picks up where it stopped.
        size_t i = 0;
        if (channels == 1) {
#if defined(__SSE2__)
            const __m128i r = _mm_set1_epi32(0xFF);
            for (; i + 16 <= n; i += 16) {
                __m128i v[4];
                for (int k = 0; k < 4; ++k)
                    v[k] = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i + 16 * k)), r);
                // Each lane holds just R, 0 to 255, so neither saturating pack alters a value and
                // the 16 bytes come out in pixel order.
                const __m128i g = _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), g);
            }
#endif
            for (; i + 4 <= n; i += 4) {
                const uint64_t a = Load64(p + 4 * i), b = Load64(p + 4 * i + 8);
                // R of the two pixels in a word sits in bits 0..7 and 32..39; the shifts move the
                // four values of a and b to bytes 0, 1, 2 and 3.
                const uint32_t g = static_cast<uint32_t>((a & 0xFF) | ((a >> 24) & 0xFF00) | ((b & 0xFF) << 16) |
                                                         ((b >> 8) & 0xFF000000u));
                std::memcpy(q + i, &g, 4);
            }
            for (; i < n; ++i) q[i] = p[4 * i];
        } else {
#if defined(__SSE2__)
            // Grey in the low byte and alpha in the next of each pixel's 32 bits, sign-extended
            // from 16 bits so that packing keeps them exactly.
            auto ga = [](__m128i v) {
                const __m128i x = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(0xFF)),
                                               _mm_and_si128(_mm_srli_epi32(v, 16), _mm_set1_epi32(0xFF00)));
                // The signed pack would clamp 0xFF20 (alpha 255, grey 32), read as 65312, to
                // 0x7FFF. Extended to 0xFFFFFF20 it is a small negative number and packs to 0xFF20
                // unchanged.
                return _mm_srai_epi32(_mm_slli_epi32(x, 16), 16);
            };
            for (; i + 8 <= n; i += 8) {
                const __m128i a = ga(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i)));
                const __m128i b = ga(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i + 16)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 2 * i), _mm_packs_epi32(a, b));
            }
#endif
            for (; i + 2 <= n; i += 2) {
                const uint64_t v = Load64(p + 4 * i);  // grey and alpha of two pixels
                // The middle term moves bits 24..39, the first pixel's alpha and the second's
                // grey, down to bytes 1 and 2 in one go.
                const uint32_t ga = static_cast<uint32_t>((v & 0xFF) | ((v >> 16) & 0xFFFF00) | ((v >> 32) & 0xFF000000u));
                std::memcpy(q + 2 * i, &ga, 4);
            }
            for (; i < n; ++i) {
                q[2 * i] = p[4 * i];
                q[2 * i + 1] = p[4 * i + 3];
            }
        }
        TRY(png.Rows(q, rows, w * channels));
    }
    return {};
}

}  // namespace

// The sides are clamped just as Area clamps them, so pix holds exactly width * height * 4 bytes.
NRGBA NRGBA::New(int width, int height) {
    NRGBA m;
    m.width = std::max(width, 0);
    m.height = std::max(height, 0);
    m.pix.assign(Area(width, height) * 4, 0);
    return m;
}

Picture Picture::Of(NRGBA img) {
    const int w = img.width, h = img.height;
    return {w, h, std::make_shared<const NRGBA>(std::move(img))};
}

Picture Picture::Within(NRGBA img, int maxWidth) {
    // A maxWidth below 1 means no limit.
    if (maxWidth < 1 || img.width <= maxWidth) return Of(std::move(img));
    // The height follows the aspect ratio, rounded to nearest and at least 1: 1000x333 limited to
    // 384 gives (384 * 333 * 2 + 1000) / 2000 = 128. The Picture still reports 1000x333 as its
    // layout size.
    const int h = static_cast<int>(std::max<int64_t>(
        1, (int64_t{maxWidth} * img.height * 2 + img.width) / (int64_t{2} * img.width)));
    return {img.width, img.height, std::make_shared<const NRGBA>(ScaleCatmullRom(img, maxWidth, h))};
}

Alpha Alpha::New(int width, int height) {
    Alpha m;
    m.width = std::max(width, 0);
    m.height = std::max(height, 0);
    m.pix.assign(Area(width, height), 0);
    return m;
}

Gray Gray::New(int width, int height, uint8_t level) {
    Gray m;
    m.width = std::max(width, 0);
    m.height = std::max(height, 0);
    m.pix.assign(Area(width, height), level);
    return m;
}

Mono Mono::New(int width, int height) {
    Mono m;
    m.width = std::max(width, 0);
    m.height = std::max(height, 0);
    // Stride() reads m.width, so the sides have to be set first. A row takes whole bytes: 10
    // pixels need 2.
    m.bits.assign(static_cast<size_t>(m.Stride()) * m.height, 0);
    return m;
}

// x and y are not checked and have to lie inside the image. For x = 10 the dot is in byte 1 of the
// row, under mask 0x80 >> 2 = 0x20.
void Mono::Set(int x, int y, bool dark) {
    uint8_t& b = bits[static_cast<size_t>(y) * Stride() + x / 8];
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
    b = dark ? (b | bit) : (b & ~bit);
}

void Fill(NRGBA& dst, Rect r, Color c) {
    r = Clip(r, dst.width, dst.height);
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) dst.Set(x, y, c);
}

void Fill(Gray& dst, Rect r, uint8_t level) {
    // An empty rect has no rows, so the pointer below is not formed for an image without pixels.
    r = Clip(r, dst.width, dst.height);
    for (int y = r.y; y < r.y + r.h; ++y)
        std::memset(&dst.pix[static_cast<size_t>(y) * dst.width + r.x], level, static_cast<size_t>(r.w));
}

void DrawMask(NRGBA& dst, int x, int y, const Alpha& mask, Color ink) {
    const Rect r = Clip({x, y, mask.width, mask.height}, dst.width, dst.height);
    for (int j = r.y; j < r.y + r.h; ++j) {
        // (r.x - x, j - y) is the position inside the mask. A mask placed at x = -3 starts at its
        // column 3, because r.x was clipped to 0.
        const uint8_t* m = &mask.pix[static_cast<size_t>(j - y) * mask.width + (r.x - x)];
        uint8_t* p = &dst.pix[(static_cast<size_t>(j) * dst.width + r.x) * 4];
        // Ink alpha times coverage gives the 0..65025 scale that Over expects.
        for (int i = 0; i < r.w; ++i, p += 4) Over(p, ink, uint32_t{ink.a} * m[i]);
    }
}

void DrawMask(Gray& dst, int x, int y, const Alpha& mask, uint8_t level) {
    const Rect r = Clip({x, y, mask.width, mask.height}, dst.width, dst.height);
    for (int j = r.y; j < r.y + r.h; ++j) {
        const uint8_t* m = &mask.pix[static_cast<size_t>(j - y) * mask.width + (r.x - x)];
        uint8_t* p = &dst.pix[static_cast<size_t>(j) * dst.width + r.x];
        for (int i = 0; i < r.w; ++i) {
            const uint32_t a = m[i];
            // The page is opaque, so a plain weighted mean suffices: black at coverage 128 over
            // white gives (255 * 127 + 127) / 255 = 127, the same as Over gives for opaque RGBA.
            if (a) p[i] = static_cast<uint8_t>((level * a + p[i] * (255 - a) + 127) / 255);
        }
    }
}

void DrawOver(NRGBA& dst, int x, int y, const NRGBA& src) {
    const Rect r = Clip({x, y, src.width, src.height}, dst.width, dst.height);
    for (int j = r.y; j < r.y + r.h; ++j) {
        uint8_t* p = &dst.pix[(static_cast<size_t>(j) * dst.width + r.x) * 4];
        for (int i = 0; i < r.w; ++i, p += 4) {
            const Color c = src.At(r.x - x + i, j - y);
            // An image has no coverage mask, so its alpha is scaled by a full 255.
            Over(p, c, uint32_t{c.a} * 255);
        }
    }
}

NRGBA ScaleNearest(const NRGBA& src, int width, int height) {
    width = std::max(width, 1), height = std::max(height, 1);
    NRGBA dst = NRGBA::New(width, height);
    // Nothing to sample, so the result stays transparent at the requested size.
    if (src.Empty()) return dst;
    // The source column for each destination column, worked out once for all rows as the floor of
    // (i + 0.5) * src.width / width. From 10 to 4 pixels these are 1, 3, 6 and 8.
    std::vector<int> cols(static_cast<size_t>(width));
    for (int64_t i = 0; i < width; ++i)
        cols[i] = static_cast<int>(std::min<int64_t>((2 * i + 1) * src.width / (2 * int64_t{width}), src.width - 1));
    for (int64_t j = 0; j < height; ++j) {
        const int sy = static_cast<int>(std::min<int64_t>((2 * j + 1) * src.height / (2 * int64_t{height}), src.height - 1));
        for (int i = 0; i < width; ++i) dst.Set(i, static_cast<int>(j), src.At(cols[i], sy));
    }
    return dst;
}

NRGBA ScaleCatmullRom(const NRGBA& src, int width, int height) {
    // A band of rows at a time: the horizontal pass then holds floats for only the source rows
    // of one band, not for all of a large source.
    constexpr int band = 64;
    width = std::max(width, 1), height = std::max(height, 1);
    NRGBA dst = NRGBA::New(width, height);
    // Neighbouring bands read some of the same source rows and filter them horizontally again,
    // which costs time but holds less memory. No seam appears, since the weights depend on the
    // absolute row.
    for (int y = 0; y < height; y += band) {
        const NRGBA part = ScaleCatmullRomRows(src, width, height, y, band);
        // The last part may be shorter than band, so the copy goes by the part's own length.
        std::copy(part.pix.begin(), part.pix.end(), dst.pix.begin() + static_cast<ptrdiff_t>(Area(width, y) * 4));
    }
    return dst;
}

NRGBA ScaleCatmullRomRows(const NRGBA& src, int width, int height, int y, int rows) {
    width = std::max(width, 1), height = std::max(height, 1);
    // Rows outside the image are cut off, not filled in: y = -5 with 10 rows returns rows 0 to 4.
    // The sum is taken in 64 bits so that a large y or rows does not overflow.
    const int from = std::clamp(y, 0, height), to = static_cast<int>(std::clamp<int64_t>(int64_t{y} + std::max(rows, 0), from, height));
    NRGBA dst = NRGBA::New(width, to - from);
    if (src.Empty() || dst.Empty()) return dst;
    const Taps tx = Weights(src.width, width, 0, width), ty = Weights(src.height, height, from, to);
    // Horizontal pass into premultiplied floats, only over the source rows these rows read.
    int lo = src.height, hi = 0;
    for (size_t j = 0; j < ty.first.size(); ++j)
        if (ty.count[j] > 0) lo = std::min(lo, ty.first[j]), hi = std::max(hi, ty.first[j] + ty.count[j]);
    std::vector<float> mid(static_cast<size_t>(std::max(hi - lo, 0)) * width * 4);
    for (int sy = lo; sy < hi; ++sy) {
        for (int i = 0; i < width; ++i) {
            double acc[4] = {0, 0, 0, 0};
            for (int k = 0; k < tx.count[i]; ++k) {
                const double w = tx.weights[tx.at[i] + k];
                const Color c = src.At(tx.first[i] + k, sy);
                // Colour is weighted by alpha, so the colour stored in transparent pixels does not
                // bleed into their neighbours. Alpha itself stays on the 0..255 scale.
                const double a = c.a / 255.0;
                acc[0] += w * c.r * a, acc[1] += w * c.g * a, acc[2] += w * c.b * a, acc[3] += w * c.a;
            }
            float* m = &mid[(static_cast<size_t>(sy - lo) * width + i) * 4];
            for (int c = 0; c < 4; ++c) m[c] = static_cast<float>(acc[c]);
        }
    }
    for (int j = 0; j < dst.height; ++j) {
        for (int i = 0; i < width; ++i) {
            double acc[4] = {0, 0, 0, 0};
            for (int k = 0; k < ty.count[j]; ++k) {
                const double w = ty.weights[ty.at[j] + k];
                const float* m = &mid[(static_cast<size_t>(ty.first[j] + k - lo) * width + i) * 4];
                for (int c = 0; c < 4; ++c) acc[c] += w * m[c];
            }
            // The kernel's negative parts can push the sum below 0 or above 255.
            const double a = std::clamp(acc[3], 0.0, 255.0);
            Color out{0, 0, 0, static_cast<uint8_t>(std::lround(a))};
            // An alpha that rounds to at least 1 means a is at least 0.5, so dividing by it is
            // defined. Pixels that round to 0 stay all zero.
            if (out.a > 0) {
                // Undoes the weighting: 200 at alpha 128 was carried as 100.39, and 100.39 * 255 /
                // 128 is 200 again. The clamp catches overshoot at sharp edges.
                auto un = [&](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v * 255.0 / a, 0.0, 255.0))); };
                out.r = un(acc[0]), out.g = un(acc[1]), out.b = un(acc[2]);
            }
            dst.Set(i, j, out);
        }
    }
    return dst;
}

Gray ToGray(const NRGBA& src) {
    Gray g = Gray::New(src.width, src.height);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            const Color c = src.At(x, y);
            // The factors add up to 1000, so white stays 255; pure red gives (76245 + 500) / 1000
            // = 76. Blending with white follows below: that red at alpha 128 becomes 165, and full
            // transparency becomes 255.
            const uint32_t luma = (299u * c.r + 587u * c.g + 114u * c.b + 500) / 1000;
            g.pix[static_cast<size_t>(y) * src.width + x] =
                static_cast<uint8_t>((luma * c.a + 255u * (255u - c.a) + 127) / 255);
        }
    return g;
}

Mono ToMono(const Gray& src, uint8_t threshold) {
    // Starts with all dots clear, so only the dark ones are set. The comparison is strict: at 128,
    // level 127 prints and 128 does not, and a threshold of 0 prints nothing.
    Mono m = Mono::New(src.width, src.height);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            if (src.At(x, y) < threshold) m.Set(x, y, true);
    return m;
}

Result<std::vector<uint8_t>> EncodePNG(const NRGBA& img) {
    if (img.Empty()) return Fail(Errorf("imaging: png: bad image size {}x{}", img.width, img.height));
    // All pixels are scanned before Start, because the colour type goes into the header ahead of
    // the first row.
    const Kind kind = KindOf(img.pix.data(), Area(img.width, img.height));
    std::vector<uint8_t> out, scratch;
    Writer png(out);
    TRY(png.Start(img.width, img.height, ColorType(kind)));
    TRY(WriteRows(png, img, kind, scratch));
    TRY(png.End());
    return out;
}

Result<std::vector<uint8_t>> EncodePNGBands(int width, int height, int band,
                                            const std::function<NRGBA(int y, int rows)>& rows) {
    if (width <= 0 || height <= 0) return Fail(Errorf("imaging: png: bad image size {}x{}", width, height));
    // A step of 0 would keep the row loop from advancing.
    band = std::max(band, 1);
    // The kind is the whole image's: guessed from the bands seen so far, and where a later
    // band needs a wider one, written again from the top as that.
    Kind kind = Kind::Grey;
    std::vector<uint8_t> out, scratch;
    // Each restart moves to a wider kind and there are three, so at most two restarts happen. rows
    // can thus be asked for the same band more than once and has to return the same pixels each
    // time.
    for (;;) {
        // Drops the partial file of an abandoned pass; the new Writer then begins again with a
        // fresh header.
        out.clear();
        Writer png(out);
        bool started = false, wider = false;
        for (int y = 0; y < height && !wider; y += band) {
            const NRGBA part = rows(y, std::min(band, height - y));
            // A band of another size would make the packing read past its pixels or leave the file
            // short of rows.
            if (part.width != width || part.height != std::min(band, height - y))
                return Fail(Errorf("imaging: png: band of {}x{} pixels at row {} of a {}x{} image", part.width,
                                   part.height, y, width, height));
            // The maximum relies on the order of the enum. Once the kind is RGBA nothing can widen
            // it, so the scan is skipped.
            const Kind k = kind == Kind::RGBA ? kind : std::max(kind, KindOf(part.pix.data(), Area(part.width, part.height)));
            // Before Start the kind can still change freely; afterwards the header fixes it. If
            // two grey bands are followed by a coloured one, the third ends the pass and the next
            // one writes from row 0 as RGBA.
            wider = k != kind && started;
            kind = k;
            if (wider) break;
            if (!started) TRY(png.Start(width, height, ColorType(kind)));
            started = true;
            TRY(WriteRows(png, part, kind, scratch));
        }
        if (wider) continue;
        TRY(png.End());
        return out;
    }
}

Result<std::vector<uint8_t>> EncodePNG(const Gray& img) {
    return Encode(img.width, img.height, PNG_COLOR_TYPE_GRAY, img.pix.data(), 1);
}

Result<std::vector<uint8_t>> EncodePNG(int width, int height, std::span<const uint8_t> indices,
                                       std::span<const Color> palette) {
    // Indices are bytes, hence the limit of 256 colours. There has to be exactly one index per
    // pixel, since Encode reads full rows without checking the length.
    if (palette.empty() || palette.size() > 256 || width <= 0 || height <= 0 ||
        indices.size() != Area(width, height))
        return Fail(Errorf("imaging: png: bad paletted image {}x{} of {} colours", width, height, palette.size()));
    return Encode(width, height, PNG_COLOR_TYPE_PALETTE, indices.data(), 1, palette);
}

std::vector<uint8_t> PNGPixelChunks(std::span<const uint8_t> data) {
    // Small chunks that change how the pixels decode; every other ancillary chunk is dropped.
    static constexpr std::string_view kept[] = {"tRNS", "gAMA", "cHRM", "sRGB", "sBIT", "bKGD"};
    constexpr size_t signature = 8;
    std::vector<uint8_t> out;
    if (data.size() < signature) return {data.begin(), data.end()};
    out.reserve(data.size());
    out.insert(out.end(), data.begin(), data.begin() + signature);
    size_t at = signature;
    // 12 bytes is the smallest chunk: length, type and checksum at 4 each. at does not pass the
    // end of the data, so the subtraction cannot wrap around.
    while (data.size() - at >= 12) {
        const uint64_t len = uint64_t{data[at]} << 24 | uint64_t{data[at + 1]} << 16 | uint64_t{data[at + 2]} << 8 |
                             data[at + 3];
        // The length comes from the file, so it is held against what is left after those 12 bytes.
        // If it is too long, the walk stops and the rest is copied below.
        if (len > data.size() - at - 12) break;
        const std::string_view type(reinterpret_cast<const char*>(data.data() + at + 4), 4);
        const size_t whole = static_cast<size_t>(len) + 12;
        // PNG marks ancillary chunks with a lower-case first letter, which is bit 0x20: IDAT is
        // critical, tEXt is not. Kept chunks are copied whole, so their checksums still match.
        const bool critical = (type[0] & 0x20) == 0;
        if (critical || std::find(std::begin(kept), std::end(kept), type) != std::end(kept))
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + whole));
        at += whole;
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    return out;
}

Result<NRGBA> DecodePNG(std::span<const uint8_t> data) {
    // Held in a local because libpng goes on reading from this memory until png_image_finish_read
    // is done.
    const std::vector<uint8_t> chunks = PNGPixelChunks(data);
    png_image img;
    // The simplified libpng API expects a zeroed struct with its version set before the first
    // call.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, chunks.data(), chunks.size()))
        return Fail(Errorf("imaging: png: {}", img.message));
    // Decided from the header alone, before 4 bytes per pixel are allocated. The side limit also
    // keeps the casts to int below exact; 2^20 x 64 is exactly 2^26 pixels and still accepted.
    if (img.width == 0 || img.height == 0 || int64_t{img.width} * img.height > maxDecodePixels ||
        img.width > 1u << 20 || img.height > 1u << 20) {
        // The read was begun but will not be finished, so libpng's state has to be released here.
        png_image_free(&img);
        return Fail(Errorf("imaging: png: image of {}x{} pixels is too large", img.width, img.height));
    }
    // Asks libpng to convert whatever the file holds to 8-bit RGBA; it has to be set between the
    // begin and finish calls.
    img.format = PNG_FORMAT_RGBA;
    NRGBA out = NRGBA::New(static_cast<int>(img.width), static_cast<int>(img.height));
    // A row stride of 0 means rows packed without gaps, as NRGBA stores them.
    if (!png_image_finish_read(&img, nullptr, out.pix.data(), 0, nullptr)) {
        std::string msg = img.message;
        png_image_free(&img);
        return Fail(Errorf("imaging: png: {}", msg));
    }
    return out;
}

}  // namespace kvirn::imaging
