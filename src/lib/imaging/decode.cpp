#include <stdio.h>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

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

}  // namespace kvirn::imaging
