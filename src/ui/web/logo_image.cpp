#include "ui/web/logo_image.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

namespace kvirn::ui::web {

namespace {

uint32_t BE32(std::span<const uint8_t> d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

Result<void> CheckSides(int64_t w, int64_t h, int maxSide) {
    if (w <= 0 || h <= 0) return Fail(Error::New("image: empty image"));
    if (w > maxSide || h > maxSide)
        return Fail(Errorf("image: {}x{} pixels is larger than {}x{}", w, h, maxSide, maxSide));
    return {};
}

Result<LogoImage> DecodePNG(std::span<const uint8_t> d, int maxSide) {
    if (d.size() < 24) return Fail(Error::New("png: unexpected EOF"));
    TRY(CheckSides(BE32(d, 16), BE32(d, 20), maxSide));
    return LogoImage{TRY(imaging::DecodePNG(d)), {}, {}};
}

// GIF: the first frame, which must lie on the logical screen.
Result<LogoImage> DecodeGIF(std::span<const uint8_t> d, int maxSide) {
    if (d.size() < 10) return Fail(Error::New("gif: unexpected EOF"));
    TRY(CheckSides(d[6] | d[7] << 8, d[8] | d[9] << 8, maxSide));
    auto frame = TRY(imaging::DecodeGIFFrame(d, {}, [maxSide](const imaging::GIFFrame& f) -> Result<void> {
        const imaging::Rect& b = f.bounds;
        if (b.w <= 0 || b.h <= 0 || b.x < 0 || b.y < 0 || b.x + b.w > f.screenWidth || b.y + b.h > f.screenHeight)
            return Fail(Error::New("gif: frame bounds larger than image bounds"));
        return CheckSides(b.w, b.h, maxSide);
    }));
    const int w = frame.bounds.w, h = frame.bounds.h;
    LogoImage img;
    img.indices = std::move(frame.indices);
    for (size_t i = 0; i < frame.colours.size(); ++i)
        img.palette.push_back(static_cast<int>(i) == frame.transparent ? imaging::Transparent : frame.colours[i]);
    img.rgba = imaging::NRGBA::New(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t idx = img.indices[static_cast<size_t>(y) * w + x];
            if (idx >= img.palette.size()) return Fail(Error::New("gif: invalid pixel value"));
            img.rgba.Set(x, y, img.palette[idx]);
        }
    }
    return img;
}

Result<LogoImage> DecodeJPEG(std::span<const uint8_t> d, int maxSide) {
    auto rgba = TRY(imaging::DecodeJPEG(d, [maxSide](int64_t w, int64_t h) -> Result<void> {
        if (w == 0 || h == 0 || w > maxSide || h > maxSide)
            return Fail(Errorf("image: {}x{} pixels is outside 1x1 to {}x{}", w, h, maxSide, maxSide));
        return {};
    }));
    return LogoImage{std::move(rgba), {}, {}};
}

void WriteData(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void Flush(png_structp) {}
void OnError(png_structp png, png_const_charp msg) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = msg ? msg : "unknown error";
    png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

// RGBA, or indices into palette when it is not empty; zlib's default compression.
Result<std::vector<uint8_t>> EncodePNG(int w, int h, const std::vector<uint8_t>& pix,
                                       const std::vector<imaging::Color>& palette) {
    const int channels = palette.empty() ? 4 : 1;
    if (w <= 0 || h <= 0 || pix.size() != static_cast<size_t>(w) * h * channels)
        return Fail(Errorf("png: bad image size {}x{}", w, h));
    std::string error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnError, OnWarning);
    if (!png) return Fail(Error::New("png: out of memory"));
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> out;
    std::vector<png_const_bytep> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) rows[y] = pix.data() + static_cast<size_t>(y) * w * channels;
    std::vector<png_color> colours;
    std::vector<png_byte> alpha;
    for (const auto& c : palette) {
        colours.push_back({c.r, c.g, c.b});
        alpha.push_back(c.a);
    }
    // Alpha entries up to the last colour that is not opaque.
    while (!alpha.empty() && alpha.back() == 255) alpha.pop_back();
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return Fail(Errorf("png: {}", error.empty() ? "out of memory" : error));
    }
    png_set_write_fn(png, &out, WriteData, Flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                 palette.empty() ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) {
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
        if (!alpha.empty()) png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
    }
    png_write_info(png, info);
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), static_cast<png_uint_32>(h));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

Result<LogoImage> DecodeLogo(std::span<const uint8_t> d, int maxSide) {
    switch (imaging::FormatOf(d)) {
        case imaging::Format::PNG:
            return DecodePNG(d, maxSide);
        case imaging::Format::GIF:
            return DecodeGIF(d, maxSide);
        case imaging::Format::JPEG:
            return DecodeJPEG(d, std::min(maxSide, 4096));
        case imaging::Format::Unknown:
            break;
    }
    return Fail(Error::New("image: unknown format"));
}

Result<std::vector<uint8_t>> LogoPNG(const LogoImage& img, int64_t width) {
    const imaging::NRGBA& src = img.rgba;
    if (width > 0 && width != src.width) {
        int64_t h = std::max<int64_t>(1, static_cast<int64_t>(src.height) * width / src.width);
        imaging::NRGBA scaled = imaging::ScaleCatmullRom(src, static_cast<int>(width), static_cast<int>(h));
        return EncodePNG(scaled.width, scaled.height, scaled.pix, {});
    }
    if (!img.palette.empty()) return EncodePNG(src.width, src.height, img.indices, img.palette);
    return EncodePNG(src.width, src.height, src.pix, {});
}

}  // namespace kvirn::ui::web
