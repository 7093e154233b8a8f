#include "ui/web/logo_image.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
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

// GIF: the first frame drawn on a transparent canvas of the logical screen.
struct GifReader {
    std::span<const uint8_t> data;
    size_t at = 0;
};

int GifRead(GifFileType* g, GifByteType* buf, int n) {
    auto* r = static_cast<GifReader*>(g->UserData);
    size_t k = std::min(static_cast<size_t>(n), r->data.size() - r->at);
    std::memcpy(buf, r->data.data() + r->at, k);
    r->at += k;
    return static_cast<int>(k);
}

Result<LogoImage> DecodeGIF(std::span<const uint8_t> d, int maxSide) {
    if (d.size() < 10) return Fail(Error::New("gif: unexpected EOF"));
    TRY(CheckSides(d[6] | d[7] << 8, d[8] | d[9] << 8, maxSide));
    GifReader reader{d};
    int err = 0;
    GifFileType* g = DGifOpen(&reader, GifRead, &err);
    if (!g) return Fail(Errorf("gif: {}", GifErrorString(err)));
    struct Closer {
        GifFileType* g;
        ~Closer() { DGifCloseFile(g, nullptr); }
    } closer{g};
    // One frame is enough; slurping every frame of a long animation is not needed.
    GifRecordType type;
    int transparent = -1;
    while (true) {
        if (DGifGetRecordType(g, &type) == GIF_ERROR) return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
        if (type == TERMINATE_RECORD_TYPE) return Fail(Error::New("gif: no image"));
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
            while (ext) {
                if (DGifGetExtensionNext(g, &ext) == GIF_ERROR)
                    return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(g) == GIF_ERROR) return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
        break;
    }
    const GifImageDesc& desc = g->Image;
    const ColorMapObject* cmap = desc.ColorMap ? desc.ColorMap : g->SColorMap;
    if (!cmap) return Fail(Error::New("gif: no colour table"));
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 || desc.Left + desc.Width > g->SWidth ||
        desc.Top + desc.Height > g->SHeight)
        return Fail(Error::New("gif: frame bounds larger than image bounds"));
    TRY(CheckSides(desc.Width, desc.Height, maxSide));
    const int w = desc.Width, h = desc.Height;
    LogoImage img;
    img.indices.resize(static_cast<size_t>(w) * h);
    auto line = [&](int y) { return DGifGetLine(g, &img.indices[static_cast<size_t>(y) * w], w) != GIF_ERROR; };
    if (desc.Interlace) {
        static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = start[pass]; y < h; y += step[pass])
                if (!line(y)) return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
    } else {
        for (int y = 0; y < h; ++y)
            if (!line(y)) return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
    }
    for (int i = 0; i < cmap->ColorCount; ++i) {
        const GifColorType& c = cmap->Colors[i];
        img.palette.push_back(i == transparent ? imaging::Transparent : imaging::Color{c.Red, c.Green, c.Blue, 255});
    }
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
