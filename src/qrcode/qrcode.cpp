#include "qrcode/qrcode.hpp"

#include <qrencode.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "qrcode/mask.hpp"

namespace kvirn::qrcode {

namespace {

Error EncodeError(int err) {
    std::string text;
    switch (err) {
        case ERANGE: text = "qrcode: text too long for a QR code"; break;
        case EINVAL: text = "qrcode: invalid text"; break;
        case ENOMEM: text = "qrcode: out of memory"; break;
        default: text = "qrcode: " + ErrnoText(err);
    }
    return Error::WithPayload(std::move(text), Errno{err});
}

struct QRFree {
    void operator()(QRcode* q) const { QRcode_free(q); }
};

#if KVIRN_QRENCODE_FIXED_MASK
// What QRcode_encodeString does, but with mask 0 and no mask search: the search is
// libqrencode's costliest step, and Remask makes the same choice much faster.
// libqrencode exports these two without declaring them in its header.
extern "C" int Split_splitStringToQRinput(const char* string, QRinput* input, QRencodeMode hint, int casesensitive);
extern "C" QRcode* QRcode_encodeMask(QRinput* input, int mask);

QRcode* EncodeText(const std::string& s) {
    std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_L), QRinput_free);
    if (!input || Split_splitStringToQRinput(s.c_str(), input.get(), QR_MODE_8, 1) < 0) return nullptr;
    QRcode* qr = QRcode_encodeMask(input.get(), 0);
    if (qr) detail::Remask(qr->width, qr->data);
    return qr;
}
#else
QRcode* EncodeText(const std::string& s) { return QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1); }
#endif

}  // namespace

Bitmap Bitmap::NewPaletted(int width, int height, std::vector<Color> palette) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.palette = std::move(palette);
    b.pix.assign(static_cast<size_t>(width) * height, 0);
    return b;
}

Bitmap Bitmap::NewRGBA(int width, int height) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.pix.assign(static_cast<size_t>(width) * height * 4, 0);
    return b;
}

Color Bitmap::At(int x, int y) const {
    size_t i = static_cast<size_t>(y) * width + x;
    if (Paletted()) {
        uint8_t idx = pix[i];
        return idx < palette.size() ? palette[idx] : Color{};
    }
    return {pix[4 * i], pix[4 * i + 1], pix[4 * i + 2], pix[4 * i + 3]};
}

void Bitmap::Set(int x, int y, Color c) {
    size_t i = (static_cast<size_t>(y) * width + x) * 4;
    pix[i] = c.r;
    pix[i + 1] = c.g;
    pix[i + 2] = c.b;
    pix[i + 3] = c.a;
}

Result<Bitmap> Image(std::string_view text, int scale) {
    if (scale < 1) scale = 1;
    std::string s(text);
    errno = 0;
    // The encoder picks numeric, alphanumeric or byte mode and the version; a text holding
    // a zero byte can only go as bytes.
    std::unique_ptr<QRcode, QRFree> qr(
        s.find('\0') == std::string::npos
            ? EncodeText(s)
            : QRcode_encodeData(static_cast<int>(s.size()), reinterpret_cast<const unsigned char*>(s.data()), 0,
                                QR_ECLEVEL_L));
    if (!qr) return Fail(EncodeError(errno ? errno : EINVAL));

    const int modules = qr->width;
    if (static_cast<int64_t>(modules) * scale > maxSide)
        return Fail(Errorf("qrcode: image of {} pixels per side is too large (at most {})",
                           static_cast<int64_t>(modules) * scale, maxSide));
    const int side = modules * scale;
    Bitmap img;
    img.width = img.height = side;
    img.palette = {black, white};
    img.pix.resize(static_cast<size_t>(side) * side);
    // One row of pixels per row of modules, a run of equal modules at a time, then its copies.
    for (int my = 0; my < modules; ++my) {
        const unsigned char* row = qr->data + static_cast<size_t>(my) * modules;
        uint8_t* out = img.pix.data() + static_cast<size_t>(my) * scale * side;
        for (int mx = 0; mx < modules;) {
            const int dark = row[mx] & 1;
            int end = mx + 1;
            while (end < modules && (row[end] & 1) == dark) ++end;
            std::memset(out + static_cast<size_t>(mx) * scale, dark ? 0 : 1, static_cast<size_t>(end - mx) * scale);
            mx = end;
        }
        for (int k = 1; k < scale; ++k) std::memcpy(out + static_cast<size_t>(k) * side, out, side);
    }
    return img;
}

Bitmap Resize(const Bitmap& src, int width) {
    if (width <= 0 || src.Empty() || width == src.width) return src;
    const int64_t sw = src.width, sh = src.height;
    int64_t h = (sh * width + sw / 2) / sw;
    if (h < 1) h = 1;
    const int height = static_cast<int>(h);

    std::vector<int> cols(static_cast<size_t>(width));
    for (int64_t j = 0; j < width; ++j) cols[j] = static_cast<int>(std::min((2 * j + 1) * sw / (2 * width), sw - 1));

    Bitmap dst = src.Paletted() ? Bitmap::NewPaletted(width, height, src.palette) : Bitmap::NewRGBA(width, height);
    int prev = -1;
    for (int64_t i = 0; i < height; ++i) {
        const int sy = static_cast<int>(std::min((2 * i + 1) * sh / (2 * h), sh - 1));
        if (src.Paletted()) {
            uint8_t* out = dst.pix.data() + static_cast<size_t>(i) * width;
            if (sy == prev) {
                std::memcpy(out, out - width, static_cast<size_t>(width));  // the same source row
            } else {
                const uint8_t* in = src.pix.data() + static_cast<size_t>(sy) * src.width;
                for (int j = 0; j < width; ++j) out[j] = in[cols[j]];
            }
        } else {
            for (int j = 0; j < width; ++j) dst.Set(j, static_cast<int>(i), src.At(cols[j], sy));
        }
        prev = sy;
    }
    return dst;
}

namespace {

// A GIF file written as giflib writes it, byte for byte: version 87a, the screen with the
// global colour table, one image without its own table, the LZW codes in blocks of 255
// bytes. giflib's coder spends most of its time in its hash table of strings; here a
// string is found by direct index (its prefix code and next pixel), with a generation
// count standing in for clearing the table.
class GIFWriter {
public:
    explicit GIFWriter(std::vector<uint8_t>& out) : out_(out) {}

    void Screen(int width, int height, int bits, const std::vector<Color>& palette) {
        static constexpr uint8_t version[] = {'G', 'I', 'F', '8', '7', 'a'};
        out_.insert(out_.end(), std::begin(version), std::end(version));
        Put16(width);
        Put16(height);
        out_.push_back(static_cast<uint8_t>(0x80 | ((bits - 1) << 4) | (bits - 1)));
        out_.push_back(0);  // background
        out_.push_back(0);  // aspect ratio
        for (int i = 0; i < (1 << bits); ++i) {
            const Color c = static_cast<size_t>(i) < palette.size() ? palette[i] : Color{};
            out_.insert(out_.end(), {c.r, c.g, c.b});
        }
    }

    void Image(int width, int height, int bits, const uint8_t* pixels) {
        out_.push_back(',');
        Put16(0);
        Put16(0);
        Put16(width);
        Put16(height);
        out_.push_back(0);  // no own colour table, not interlaced
        compress(bits < 2 ? 2 : bits, pixels, static_cast<size_t>(width) * height);
    }

    void Trailer() { out_.push_back(';'); }

private:
    static constexpr int kMaxCode = 4095;

    // A table of n entries left as they are (none for 0), or zeroed.
    template <class T>
    static std::unique_ptr<T[]> Table(size_t n) {
        return n ? std::unique_ptr<T[]>(new T[n]) : nullptr;
    }
    template <class T>
    static std::unique_ptr<T[]> Zeroed(size_t n) {
        auto t = Table<T>(n);
        if (t) std::memset(t.get(), 0, n * sizeof(T));
        return t;
    }

    void Put16(int v) { out_.insert(out_.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}); }

    // The codes of LZW strings by direct index: slot (prefix code, next pixel) holds the
    // string's code and the generation it belongs to (a clear code starts the next one).
    // A second table does two pixels at once, (prefix code, pixel, pixel), kept up to date
    // through each string's parent, so the coder mostly takes two pixels a step; for a
    // two-colour image a third does four, (prefix code, four pixels), kept up to date through
    // the strings' ancestors two and three pixels up. They find exactly the strings the
    // one-pixel table finds.
    void compress(int pixelBits, const uint8_t* pixels, size_t n) {
        out_.push_back(static_cast<uint8_t>(pixelBits));
        clearCode_ = 1 << pixelBits;
        const int eofCode = clearCode_ + 1;
        const uint8_t mask = static_cast<uint8_t>((1 << pixelBits) - 1);
        // Index by the bits the pixels use, fewer than the code size for a two-colour image.
        uint64_t wide = 0;
        size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            uint64_t v;
            std::memcpy(&v, pixels + k, 8);
            wide |= v;
        }
        uint8_t used = 0;
        for (int b = 0; b < 8; ++b) used |= static_cast<uint8_t>(wide >> (8 * b));
        for (; k < n; ++k) used |= pixels[k];
        const int ib = std::max(1, static_cast<int>(std::bit_width(static_cast<unsigned>(used & mask))));
        const size_t codes = kMaxCode + 1;
        const size_t oneSize = codes << ib, twoSize = ib <= 2 ? codes << (2 * ib) : 0;
        const auto one = Zeroed<uint16_t>(oneSize), two = Zeroed<uint16_t>(twoSize);
        const auto parent = Table<uint16_t>(twoSize ? codes : 0);
        // Whether every pixel is its own index (no bits beyond the code size).
        const bool plain = (used & ~mask) == 0;
        const bool quads = plain && ib == 1;
        const size_t fourSize = quads ? codes << 4 : 0;
        const auto four = Zeroed<uint16_t>(fourSize);
        // A string's ancestors two and three pixels up with the pixels since, as indexes, and
        // its length up to 4; each set as its code is added.
        const auto up2 = Table<uint16_t>(quads ? codes : 0), up3 = Table<uint16_t>(quads ? codes : 0);
        const auto depth = Table<uint8_t>(quads ? codes : 0);
        if (quads) depth[0] = depth[1] = 1;
        uint16_t* const t1 = one.get();
        uint16_t* const t2 = two.get();
        uint16_t* const t4 = four.get();
        constexpr unsigned kGens = 16;  // generations 1 .. 15 in the top four bits
        unsigned gen = 1;

        reset(eofCode, pixelBits);
        output(clearCode_);
        unsigned code = pixels[0] & mask;
        size_t i = 1;
        while (i < n) {
            if (t4) Walk4(t4, pixels, i, n, code, gen);
            if (t2) {
                if (quads)
                    Walk2<1>(t2, pixels, 0xFF, i, n, code, gen);
                else
                    Walk2<0>(t2, pixels, mask, i, n, code, gen, ib);
                if (i >= n) break;
            }
            const unsigned pixel = pixels[i++] & mask;
            uint16_t& slot = t1[(code << ib) | pixel];
            if ((slot >> 12) == gen) {
                code = slot & 0xFFFu;
                continue;
            }
            output(static_cast<int>(code));
            if (running_ >= kMaxCode) {
                output(clearCode_);
                reset(eofCode, pixelBits);
                if (++gen == kGens) {
                    std::memset(t1, 0, oneSize * sizeof *t1);
                    if (t2) std::memset(t2, 0, twoSize * sizeof *t2);
                    if (t4) std::memset(t4, 0, fourSize * sizeof *t4);
                    gen = 1;
                }
            } else {
                const unsigned added = static_cast<unsigned>(running_++);
                slot = static_cast<uint16_t>((gen << 12) | added);
                if (t2) {
                    // The new string is its parent string's, one pixel longer.
                    parent[added] = static_cast<uint16_t>((code << ib) | pixel);
                    if (code > static_cast<unsigned>(eofCode)) {
                        const unsigned up = parent[code];
                        t2[(static_cast<size_t>(up) << ib) | pixel] = static_cast<uint16_t>((gen << 12) | added);
                    }
                }
                if (t4) {
                    const int d = depth[code];
                    depth[added] = static_cast<uint8_t>(std::min(d + 1, 4));
                    if (d >= 2) up2[added] = static_cast<uint16_t>((parent[code] << 1) | pixel);
                    if (d >= 3) up3[added] = static_cast<uint16_t>((up2[code] << 1) | pixel);
                    if (d >= 4) t4[(static_cast<size_t>(up3[code]) << 1) | pixel] = static_cast<uint16_t>((gen << 12) | added);
                }
            }
            code = pixel;
        }
        output(static_cast<int>(code));
        output(eofCode);
        flush();
    }

    static_assert(std::endian::native == std::endian::little, "four pixels are read as a little-endian word");
    // Four pixels (each 0 or 1) a step while the four-pixel table has the string.
    static void Walk4(const uint16_t* t4, const uint8_t* pixels, size_t& at, size_t n, unsigned& code, unsigned gen) {
        size_t i = at;
        unsigned c = code;
        for (; i + 3 < n; i += 4) {
            uint32_t v;
            std::memcpy(&v, pixels + i, 4);
            const unsigned quad = ((v * 0x08040201u) >> 24) & 0xFu;  // the first pixel highest
            const unsigned e = t4[(c << 4) | quad];
            if ((e >> 12) != gen) break;
            c = e & 0xFFFu;
        }
        at = i;
        code = c;
    }

    // Two pixels a step while the two-pixel table has the string; IB the index bits when
    // known at compile time (0: ib).
    template <int IB>
    static void Walk2(const uint16_t* t2, const uint8_t* pixels, uint8_t mask, size_t& at, size_t n, unsigned& code,
                      unsigned gen, int ib = IB) {
        const unsigned s1 = IB ? IB : static_cast<unsigned>(ib), s2 = 2 * s1;
        size_t i = at;
        unsigned c = code;
        for (; i + 1 < n; i += 2) {
            const unsigned e = t2[(c << s2) | (static_cast<unsigned>(pixels[i] & mask) << s1) | (pixels[i + 1] & mask)];
            if ((e >> 12) != gen) break;
            c = e & 0xFFFu;
        }
        at = i;
        code = c;
    }

    void reset(int eofCode, int pixelBits) {
        running_ = eofCode + 1;
        bits_ = pixelBits + 1;
        limit_ = 1 << bits_;
    }

    // The code in the current width; widens the codes once the next one no longer fits.
    // Codes are packed four bytes at a time and leave in whole blocks.
    void output(int code) {
        acc_ |= static_cast<uint64_t>(code) << accBits_;
        accBits_ += bits_;
        if (accBits_ >= 32) {
            const auto low = static_cast<uint32_t>(acc_);
            for (int k = 0; k < 4; ++k) buf_[len_ + k] = static_cast<uint8_t>(low >> (8 * k));
            len_ += 4;
            acc_ >>= 32;
            accBits_ -= 32;
            if (len_ >= kBlocks * 255) drain(false);
        }
        if (running_ >= limit_ && code <= kMaxCode) limit_ = 1 << ++bits_;
    }

    void flush() {
        for (; accBits_ > 0; accBits_ -= 8, acc_ >>= 8) buf_[len_++] = static_cast<uint8_t>(acc_ & 0xFF);
        acc_ = 0;
        accBits_ = 0;
        drain(true);
        out_.push_back(0);  // the end of the image's blocks
    }

    // The packed bytes as blocks of 255 with their length first; a last shorter one too when all.
    void drain(bool all) {
        int at = 0;
        while (len_ - at >= 255 || (all && len_ > at)) {
            const int n = std::min(255, len_ - at);
            out_.push_back(static_cast<uint8_t>(n));
            out_.insert(out_.end(), buf_ + at, buf_ + at + n);
            at += n;
        }
        std::memmove(buf_, buf_ + at, static_cast<size_t>(len_ - at));
        len_ -= at;
    }

    static constexpr int kBlocks = 16;  // blocks packed before they are written out
    std::vector<uint8_t>& out_;
    int clearCode_ = 0, running_ = 0, bits_ = 0, limit_ = 0;
    uint64_t acc_ = 0;
    int accBits_ = 0;
    uint8_t buf_[kBlocks * 255 + 8] = {};  // room for a word and the last bytes beyond the blocks
    int len_ = 0;
};

Result<std::vector<uint8_t>> EncodeGIFFrom(const Bitmap& img) {
    // The colour table holds a power of two of entries, at least two.
    int bits = 1;
    while ((1 << bits) < static_cast<int>(img.palette.size())) ++bits;
    std::vector<uint8_t> out;
    // A two-colour symbol packs to well below one byte in eight pixels.
    out.reserve(img.pix.size() / 8 + 1024);
    GIFWriter w(out);
    w.Screen(img.width, img.height, bits, img.palette);
    w.Image(img.width, img.height, bits, img.pix.data());
    w.Trailer();
    return out;
}

Result<void> CheckGIF(const Bitmap& img) {
    if (!img.Paletted() || img.palette.size() > 256) return Fail(Error::New("qrcode: gif: needs a paletted image"));
    if (img.Empty() || img.width > 0xFFFF || img.height > 0xFFFF)
        return Fail(Errorf("qrcode: gif: bad image size {}x{}", img.width, img.height));
    return {};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeGIF(const Bitmap& img) {
    TRY(CheckGIF(img));
    return EncodeGIFFrom(img);
}

Result<std::vector<uint8_t>> VerificationGIF(std::string_view text, int size, int moduleScale) {
    if (size > maxSide) return Fail(Errorf("qrcode: image of {} pixels per side is too large (at most {})", size, maxSide));
    Bitmap img = TRY(Image(text, moduleScale));
    if (size > 0 && size != img.width) img = Resize(img, size);
    TRY(CheckGIF(img));
    return EncodeGIFFrom(img);
}

}  // namespace kvirn::qrcode

namespace kvirn::qrcode {

namespace {

// Data codewords of each version (1 to 40) at error correction level L.
constexpr int kDataCodewordsL[40] = {19,   34,   55,   80,   108,  136,  156,  194,  232,  274,
                                     324,  370,  428,  461,  523,  589,  647,  721,  795,  861,
                                     932,  1006, 1094, 1174, 1276, 1370, 1468, 1531, 1631, 1735,
                                     1843, 1955, 2071, 2191, 2306, 2434, 2566, 2702, 2812, 2956};

// The most digits a symbol holds.
constexpr size_t kMostDigits = 7089;

// The smallest version whose symbol holds the bytes as one byte segment (a split into
// numeric and alphanumeric segments is taken only where it is shorter); beyond that the
// largest, which digits still fit. None for more than any symbol holds.
std::optional<int> VersionFor(size_t bytes) {
    for (int v = 1; v <= 40; ++v) {
        const uint64_t bits = 4 + (v < 10 ? 8 : 16) + 8 * static_cast<uint64_t>(bytes);
        if (bits <= 8 * static_cast<uint64_t>(kDataCodewordsL[v - 1])) return v;
    }
    if (bytes <= kMostDigits) return 40;
    return std::nullopt;
}

// The LZW coder's bounds for a two-colour image (codes of two bits at least: clear 4, end
// 5, the first string 6, at most 4095). Within one table the coder writes a string and adds
// it one pixel longer, so a string is written at most twice (once before each pixel) and
// there are at most 2^L strings of L pixels: its codes are fewest pixels when they are the
// shortest strings, each twice. A code's width follows from its place in the table alone.
struct LZW {
    static constexpr int kCodes = 4090;  // written in a table before it is cleared
    // Over the first k codes of a table: their bits, the fewest pixels they stand for (the
    // last of a full table, the one before the clear, is any string), and the width next.
    uint64_t bits[kCodes + 1] = {};
    uint64_t pixels[kCodes + 1] = {};
    int next[kCodes + 1] = {};

    LZW() {
        int width = 3, limit = 8, running = 6;
        int length = 1;
        uint64_t ofLength = 0;  // codes of the current length so far
        next[0] = width;
        for (int k = 1; k <= kCodes; ++k) {
            bits[k] = bits[k - 1] + static_cast<uint64_t>(width);
            if (running >= limit) limit = 1 << ++width;
            ++running;
            if (k == kCodes) {
                pixels[k] = pixels[k - 1] + 1;
            } else {
                if (ofLength == (uint64_t{2} << length)) {
                    ++length;
                    ofLength = 0;
                }
                ++ofLength;
                pixels[k] = pixels[k - 1] + static_cast<uint64_t>(length);
            }
            next[k] = width;
        }
    }

    // The most bits the codes of n pixels take: the first clear, every full table with its
    // clear, then the last table's codes (the last any string) and the end code.
    uint64_t Bound(uint64_t n) const {
        const uint64_t full = pixels[kCodes], fullBits = bits[kCodes] + static_cast<uint64_t>(next[kCodes]);
        const uint64_t tables = n > 0 ? (n - 1) / full : 0;
        const uint64_t left = n - tables * full;
        // The last table's codes: k - 1 added strings and the last one of a pixel at least.
        int k = 1;
        while (k < kCodes && pixels[k] + 1 <= left) ++k;
        return 3 + tables * fullBits + bits[k] + static_cast<uint64_t>(next[k]);
    }
};

}  // namespace

std::optional<uint64_t> VerificationGIFBound(size_t textBytes, int size, int moduleScale) {
    static const LZW lzw;
    const int scale = std::max(1, moduleScale);
    const auto version = VersionFor(textBytes);
    if (!version || size > maxSide) return std::nullopt;
    const int64_t side = static_cast<int64_t>(17 + 4 * *version) * scale;
    if (side > maxSide) return std::nullopt;
    const int64_t w = size > 0 ? size : side;  // resized to a square of size
    const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(w);
    const uint64_t data = (lzw.Bound(n) + 7) / 8;
    // Screen with its two colours, the image's head and code size, the blocks with their
    // lengths, their end and the trailer.
    return 13 + 6 + 10 + 1 + data + (data + 254) / 255 + 1 + 1;
}

}  // namespace kvirn::qrcode
