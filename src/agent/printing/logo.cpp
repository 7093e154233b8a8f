// The shop logo of receipts and A4 invoices, decoded from PNG, JPEG or GIF by its content.
#include <gif_lib.h>
#include <stdio.h>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "agent/printing/printing.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"

namespace kvirn::agent::printing {
namespace {

// Larger logos are refused before their pixels are read.
constexpr int64_t maxLogoPixels = imaging::maxDecodePixels;

struct jpegFailure {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// Corrupt or truncated data is only a warning to the library; here it fails the logo.
void jpegMessage(j_common_ptr c, int level) {
    if (level < 0) c->err->error_exit(c);
}

void jpegExit(j_common_ptr c) {
    auto* f = reinterpret_cast<jpegFailure*>(c->err);
    c->err->format_message(c, f->text);
    std::longjmp(f->jump, 1);
}

// Kept free of objects with destructors: the decoder leaves through longjmp.
bool decodeJPEGInto(std::span<const uint8_t> data, imaging::NRGBA& out, char* failure) {
    jpeg_decompress_struct d;
    jpegFailure f;
    d.err = jpeg_std_error(&f.mgr);
    f.mgr.error_exit = jpegExit;
    f.mgr.emit_message = jpegMessage;
    if (setjmp(f.jump)) {
        std::strncpy(failure, f.text, JMSG_LENGTH_MAX);
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    if (int64_t{d.image_width} * d.image_height > maxLogoPixels) {
        std::strncpy(failure, "image too large", JMSG_LENGTH_MAX);
        jpeg_destroy_decompress(&d);
        return false;
    }
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = static_cast<int>(d.output_width);
    out.height = static_cast<int>(d.output_height);
    out.pix.assign(static_cast<size_t>(out.width) * out.height * 4, 255);
    JSAMPARRAY rows = (*d.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d), JPOOL_IMAGE, d.output_width * 3, 1);
    while (d.output_scanline < d.output_height) {
        const int y = static_cast<int>(d.output_scanline);
        jpeg_read_scanlines(&d, rows, 1);
        const JSAMPLE* row = rows[0];
        uint8_t* p = &out.pix[static_cast<size_t>(y) * out.width * 4];
        for (int x = 0; x < out.width; ++x) p[x * 4] = row[x * 3], p[x * 4 + 1] = row[x * 3 + 1], p[x * 4 + 2] = row[x * 3 + 2];
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

Result<imaging::NRGBA> decodeJPEG(std::span<const uint8_t> data) {
    imaging::NRGBA img;
    char failure[JMSG_LENGTH_MAX] = {};
    if (!decodeJPEGInto(data, img, failure)) return Fail(Errorf("jpeg: {}", failure));
    return img;
}

struct gifSource {
    std::span<const uint8_t> data;
    size_t at = 0;
};

int gifRead(GifFileType* g, GifByteType* buf, int n) {
    auto* s = static_cast<gifSource*>(g->UserData);
    const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), s->data.size() - s->at);
    std::memcpy(buf, s->data.data() + s->at, k);
    s->at += k;
    return static_cast<int>(k);
}

// The first frame of a GIF on a transparent canvas.
Result<imaging::NRGBA> decodeGIF(std::span<const uint8_t> data) {
    gifSource src{data};
    int err = 0;
    GifFileType* g = DGifOpen(&src, gifRead, &err);
    if (!g) return Fail(Errorf("gif: {}", GifErrorString(err)));
    struct closer {
        GifFileType* g;
        ~closer() { DGifCloseFile(g, nullptr); }
    } close{g};
    if (int64_t{g->SWidth} * g->SHeight > maxLogoPixels) return Fail(Error::New("gif: image too large"));
    if (DGifSlurp(g) != GIF_OK || g->ImageCount < 1) return Fail(Errorf("gif: {}", GifErrorString(g->Error)));
    const SavedImage& f = g->SavedImages[0];
    const ColorMapObject* map = f.ImageDesc.ColorMap ? f.ImageDesc.ColorMap : g->SColorMap;
    if (!map) return Fail(Error::New("gif: no colour table"));
    int transparent = -1;
    GraphicsControlBlock gcb;
    if (DGifSavedExtensionToGCB(g, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    imaging::NRGBA img = imaging::NRGBA::New(g->SWidth, g->SHeight);
    const GifImageDesc& r = f.ImageDesc;
    for (int y = 0; y < r.Height; ++y)
        for (int x = 0; x < r.Width; ++x) {
            const int px = r.Left + x, py = r.Top + y;
            if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
            const int i = f.RasterBits[static_cast<size_t>(y) * r.Width + x];
            if (i == transparent || i >= map->ColorCount) continue;
            const GifColorType c = map->Colors[i];
            img.Set(px, py, {c.Red, c.Green, c.Blue, 255});
        }
    return img;
}

}  // namespace

Result<imaging::NRGBA> DecodeLogo(std::span<const uint8_t> data) {
    if (data.size() >= 8 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return imaging::DecodePNG(data);
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return decodeJPEG(data);
    if (data.size() >= 6 && (std::memcmp(data.data(), "GIF87a", 6) == 0 || std::memcmp(data.data(), "GIF89a", 6) == 0))
        return decodeGIF(data);
    return Fail(Error::New("image: unknown format"));
}

std::optional<imaging::NRGBA> Service::logo(const config::Config& c) const {
    const std::string path = d_.Settings->Path(c.Agent.Logo);
    if (path.empty()) return std::nullopt;
    auto bytes = fsx::ReadFile(path);
    if (!bytes) return std::nullopt;
    auto img = DecodeLogo({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (!img) {
        logging::Warn("Failed to load logo", {{"path", path}, {"err", img.error()}});
        return std::nullopt;
    }
    return std::move(*img);
}

}  // namespace kvirn::agent::printing
