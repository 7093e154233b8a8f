#include "qrcode/qrcode.hpp"

#include <gif_lib.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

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

Error GIFError(int code) {
    const char* msg = GifErrorString(code);
    return Errorf("qrcode: gif: {}", msg ? msg : "unknown error");
}

struct QRFree {
    void operator()(QRcode* q) const { QRcode_free(q); }
};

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
            ? QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)
            : QRcode_encodeData(static_cast<int>(s.size()), reinterpret_cast<const unsigned char*>(s.data()), 0,
                                QR_ECLEVEL_L));
    if (!qr) return Fail(EncodeError(errno ? errno : EINVAL));

    const int modules = qr->width;
    if (static_cast<int64_t>(modules) * scale > maxSide)
        return Fail(Errorf("qrcode: image of {} pixels per side is too large (at most {})",
                           static_cast<int64_t>(modules) * scale, maxSide));
    const int side = modules * scale;
    Bitmap img = Bitmap::NewPaletted(side, side, {black, white});
    // One row of pixels per row of modules, then its copies.
    for (int my = 0; my < modules; ++my) {
        const unsigned char* row = qr->data + static_cast<size_t>(my) * modules;
        uint8_t* out = img.pix.data() + static_cast<size_t>(my) * scale * side;
        uint8_t* p = out;
        for (int mx = 0; mx < modules; ++mx, p += scale) std::memset(p, (row[mx] & 1) ? 0 : 1, scale);  // bit 0: dark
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

// The GIF of img, whose pixels are also in pixels; giflib masks them there in place, which
// leaves palette indexes unchanged.
Result<std::vector<uint8_t>> EncodeGIFFrom(const Bitmap& img, GifPixelType* pixels) {
    // The colour table holds a power of two of entries, at least two.
    int bits = 1;
    while ((1 << bits) < static_cast<int>(img.palette.size())) ++bits;
    std::vector<GifColorType> colors(size_t{1} << bits, GifColorType{0, 0, 0});
    for (size_t i = 0; i < img.palette.size(); ++i)
        colors[i] = {img.palette[i].r, img.palette[i].g, img.palette[i].b};

    std::vector<uint8_t> out;
    // A two-colour symbol packs to well below one byte in eight pixels.
    out.reserve(img.pix.size() / 8 + 1024);
    int err = 0;
    GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* data, int n) -> int {
        auto* buf = static_cast<std::vector<uint8_t>*>(g->UserData);
        buf->insert(buf->end(), data, data + n);
        return n;
    }, &err);
    if (!gif) return Fail(GIFError(err));

    ColorMapObject* cmap = GifMakeMapObject(1 << bits, colors.data());
    Error failure;
    if (!cmap) {
        failure = Error::New("qrcode: gif: out of memory");
    } else if (EGifPutScreenDesc(gif, img.width, img.height, bits, 0, cmap) == GIF_ERROR ||
               EGifPutImageDesc(gif, 0, 0, img.width, img.height, false, nullptr) == GIF_ERROR) {
        failure = GIFError(gif->Error);
    } else if (const int64_t n = static_cast<int64_t>(img.width) * img.height;
               n > INT_MAX || EGifPutLine(gif, pixels, static_cast<int>(n)) == GIF_ERROR) {
        // The rows in one call: the compressor runs on across rows either way.
        failure = n > INT_MAX ? Error::New("qrcode: gif: image too large") : GIFError(gif->Error);
    }
    if (cmap) GifFreeMapObject(cmap);
    if (EGifCloseFile(gif, &err) == GIF_ERROR && !failure) failure = GIFError(err);
    if (failure) return Fail(failure);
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
    std::vector<GifPixelType> pixels(img.pix.begin(), img.pix.end());
    return EncodeGIFFrom(img, pixels.data());
}

Result<std::vector<uint8_t>> VerificationGIF(std::string_view text, int size, int moduleScale) {
    if (size > maxSide) return Fail(Errorf("qrcode: image of {} pixels per side is too large (at most {})", size, maxSide));
    Bitmap img = TRY(Image(text, moduleScale));
    if (size > 0 && size != img.width) img = Resize(img, size);
    TRY(CheckGIF(img));
    return EncodeGIFFrom(img, img.pix.data());
}

}  // namespace kvirn::qrcode
