#include <gif_lib.h>
#include <stdio.h>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "lib/imaging/imaging.hpp"

namespace kvirn::imaging {

namespace {

struct jpegFailure {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void jpegExit(j_common_ptr c) {
    auto* f = reinterpret_cast<jpegFailure*>(c->err);
    c->err->format_message(c, f->text);
    std::longjmp(f->jump, 1);
}

// Corrupt or truncated data is only a warning to the library; here it ends the decoding.
void jpegMessage(j_common_ptr c, int level) {
    if (level < 0) c->err->error_exit(c);
}

// Outside the function that calls setjmp, so that its result is gone before the next jump.
bool accepts(const SizeCheck& check, int64_t w, int64_t h, Error& refused) {
    if (!check) return true;
    auto r = check(w, h);
    if (r) return true;
    refused = r.error();
    return false;
}

// Kept free of objects with destructors: the decoder leaves through longjmp.
bool decodeJPEGInto(std::span<const uint8_t> data, const SizeCheck& check, NRGBA& out, char* failure,
                    Error& refused) {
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
    if (!accepts(check, d.image_width, d.image_height, refused)) {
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

Error gifError(int code) {
    const char* text = GifErrorString(code);
    return Errorf("gif: {}", text ? text : "unknown error");
}

}  // namespace

Format FormatOf(std::span<const uint8_t> d) {
    if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::PNG;
    if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::JPEG;
    if (d.size() >= 6 && (std::memcmp(d.data(), "GIF87a", 6) == 0 || std::memcmp(d.data(), "GIF89a", 6) == 0))
        return Format::GIF;
    return Format::Unknown;
}

Result<NRGBA> DecodeJPEG(std::span<const uint8_t> data, const SizeCheck& check) {
    NRGBA img;
    char failure[JMSG_LENGTH_MAX] = {};
    Error refused;
    if (!decodeJPEGInto(data, check, img, failure, refused)) {
        if (refused) return Fail(refused);
        return Fail(Errorf("jpeg: {}", failure));
    }
    return img;
}

Result<GIFFrame> DecodeGIFFrame(std::span<const uint8_t> data, const SizeCheck& screen,
                                const std::function<Result<void>(const GIFFrame&)>& frame) {
    gifSource src{data};
    int err = 0;
    GifFileType* g = DGifOpen(&src, gifRead, &err);
    if (!g) return Fail(gifError(err));
    struct closer {
        GifFileType* g;
        ~closer() { DGifCloseFile(g, nullptr); }
    } close{g};
    GIFFrame f;
    f.screenWidth = g->SWidth, f.screenHeight = g->SHeight;
    if (screen) TRY(screen(f.screenWidth, f.screenHeight));
    for (GifRecordType type;;) {
        if (DGifGetRecordType(g, &type) == GIF_ERROR) return Fail(gifError(g->Error));
        if (type == TERMINATE_RECORD_TYPE) return Fail(Error::New("gif: no image"));
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return Fail(gifError(g->Error));
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) f.transparent = ext[4];
            while (ext)
                if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return Fail(gifError(g->Error));
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(g) == GIF_ERROR) return Fail(gifError(g->Error));
        break;
    }
    const GifImageDesc& desc = g->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : g->SColorMap;
    if (!map) return Fail(Error::New("gif: no colour table"));
    for (int i = 0; i < map->ColorCount; ++i)
        f.colours.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue, 255});
    f.bounds = {desc.Left, desc.Top, desc.Width, desc.Height};
    if (frame) TRY(frame(f));
    const int w = desc.Width, h = desc.Height;
    if (w <= 0 || h <= 0) return Fail(Error::New("gif: empty frame"));
    f.indices.resize(static_cast<size_t>(w) * h);
    auto line = [&](int y) { return DGifGetLine(g, &f.indices[static_cast<size_t>(y) * w], w) != GIF_ERROR; };
    if (desc.Interlace) {
        static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = start[pass]; y < h; y += step[pass])
                if (!line(y)) return Fail(gifError(g->Error));
    } else {
        for (int y = 0; y < h; ++y)
            if (!line(y)) return Fail(gifError(g->Error));
    }
    return f;
}

}  // namespace kvirn::imaging
