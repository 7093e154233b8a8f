#include "ui/web/logo_image.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <gif_lib.h>
#include <jpeglib.h>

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

Result<imaging::NRGBA> DecodePNG(std::span<const uint8_t> d, int maxSide) {
    if (d.size() < 24) return Fail(Error::New("png: unexpected EOF"));
    TRY(CheckSides(BE32(d, 16), BE32(d, 20), maxSide));
    return imaging::DecodePNG(d);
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

Result<imaging::NRGBA> DecodeGIF(std::span<const uint8_t> d, int maxSide) {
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
    const int sw = g->SWidth, sh = g->SHeight;
    if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0 || desc.Left + desc.Width > sw ||
        desc.Top + desc.Height > sh)
        return Fail(Error::New("gif: frame bounds larger than image bounds"));
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    std::vector<std::vector<GifPixelType>> rows(static_cast<size_t>(desc.Height));
    for (auto& row : rows) {
        row.resize(desc.Width);
    }
    if (desc.Interlace) {
        static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = start[pass]; y < desc.Height; y += step[pass])
                if (DGifGetLine(g, rows[y].data(), desc.Width) == GIF_ERROR)
                    return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
    } else {
        for (int y = 0; y < desc.Height; ++y)
            if (DGifGetLine(g, rows[y].data(), desc.Width) == GIF_ERROR)
                return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
    }
    imaging::NRGBA img = imaging::NRGBA::New(sw, sh);
    for (int y = 0; y < desc.Height; ++y) {
        for (int x = 0; x < desc.Width; ++x) {
            int idx = rows[y][x];
            if (idx == transparent) continue;
            if (idx >= cmap->ColorCount) return Fail(Error::New("gif: invalid pixel value"));
            const GifColorType& c = cmap->Colors[idx];
            img.Set(desc.Left + x, desc.Top + y, {c.Red, c.Green, c.Blue, 255});
        }
    }
    return img;
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void JpegFail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// A warning (such as a file cut short) makes the decoding fail at its end.
void JpegWarn(j_common_ptr cinfo, int level) {
    if (level < 0) {
        auto* e = reinterpret_cast<JpegError*>(cinfo->err);
        if (e->mgr.num_warnings++ == 0) (*cinfo->err->format_message)(cinfo, e->message);
    }
}

// Decodes with libjpeg; the error exit jumps back here, so no C++ object with a destructor
// lives between setjmp and the calls that may jump.
bool DecodeJPEGRaw(std::span<const uint8_t> d, int maxSide, imaging::NRGBA* out, std::string* err) {
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = JpegFail;
    jerr.mgr.emit_message = JpegWarn;
    jerr.message[0] = 0;
    if (setjmp(jerr.jump)) {
        *err = std::string("jpeg: ") + jerr.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, d.data(), static_cast<unsigned long>(d.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > static_cast<unsigned>(maxSide) ||
        cinfo.image_height > static_cast<unsigned>(maxSide)) {
        std::snprintf(jerr.message, sizeof jerr.message, "%ux%u pixels is outside 1x1 to %dx%d", cinfo.image_width,
                      cinfo.image_height, maxSide, maxSide);
        *err = std::string("image: ") + jerr.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    out->pix.assign(static_cast<size_t>(out->width) * out->height * 4, 255);
    unsigned char rowbuf[3 * 4096];
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rowbuf;
        int y = static_cast<int>(cinfo.output_scanline);
        jpeg_read_scanlines(&cinfo, &row, 1);
        uint8_t* p = &out->pix[static_cast<size_t>(y) * out->width * 4];
        for (int x = 0; x < out->width; ++x) {
            p[x * 4] = rowbuf[x * 3];
            p[x * 4 + 1] = rowbuf[x * 3 + 1];
            p[x * 4 + 2] = rowbuf[x * 3 + 2];
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (jerr.mgr.num_warnings > 0) {
        *err = std::string("jpeg: ") + jerr.message;
        return false;
    }
    return true;
}

Result<imaging::NRGBA> DecodeJPEG(std::span<const uint8_t> d, int maxSide) {
    imaging::NRGBA img;
    std::string err;
    if (!DecodeJPEGRaw(d, maxSide, &img, &err)) return Fail(Error::New(err));
    return img;
}

}  // namespace

Result<imaging::NRGBA> DecodeLogo(std::span<const uint8_t> d, int maxSide) {
    static constexpr uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (d.size() >= 8 && std::memcmp(d.data(), png, 8) == 0) return DecodePNG(d, maxSide);
    if (d.size() >= 6 && (std::memcmp(d.data(), "GIF87a", 6) == 0 || std::memcmp(d.data(), "GIF89a", 6) == 0))
        return DecodeGIF(d, maxSide);
    if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return DecodeJPEG(d, std::min(maxSide, 4096));
    return Fail(Error::New("image: unknown format"));
}

Result<std::vector<uint8_t>> LogoPNG(const imaging::NRGBA& img, int64_t width) {
    if (width > 0 && width != img.width) {
        int64_t h = std::max<int64_t>(1, static_cast<int64_t>(img.height) * width / img.width);
        return imaging::EncodePNG(imaging::ScaleCatmullRom(img, static_cast<int>(width), static_cast<int>(h)));
    }
    return imaging::EncodePNG(img);
}

}  // namespace kvirn::ui::web
