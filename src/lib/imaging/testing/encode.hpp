// Test images written with libjpeg and giflib, for the tests of the decoders and their users.
#pragma once

#include <gif_lib.h>
#include <stdio.h>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/imaging/imaging.hpp"

namespace kvirn::imaging::testing {

// img's colours (alpha dropped) as a baseline JPEG of the given quality.
inline std::vector<uint8_t> JPEGOf(const NRGBA& img, int quality = 95) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = static_cast<JDIMENSION>(img.width);
    c.image_height = static_cast<JDIMENSION>(img.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<size_t>(img.width) * 3);
    while (c.next_scanline < c.image_height) {
        const int y = static_cast<int>(c.next_scanline);
        for (int x = 0; x < img.width; ++x) {
            const Color p = img.At(x, y);
            row[x * 3] = p.r, row[x * 3 + 1] = p.g, row[x * 3 + 2] = p.b;
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(buf, buf + size);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
}

inline int gifWrite(GifFileType* g, const GifByteType* b, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(g->UserData);
    out->insert(out->end(), b, b + n);
    return n;
}

// A GIF of one frame at `frame` on a screenW x screenH screen: indices row by row into the
// global colour table (2, 4, ... 256 entries), `transparent` marked by a graphic control.
inline std::vector<uint8_t> GIFOf(int screenW, int screenH, Rect frame, const std::vector<uint8_t>& indices,
                                  const std::vector<Color>& colours, int transparent = -1) {
    std::vector<GifColorType> table;
    for (const Color& c : colours) table.push_back({c.r, c.g, c.b});
    std::vector<uint8_t> out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, gifWrite, &err);
    ColorMapObject* map = GifMakeMapObject(static_cast<int>(table.size()), table.data());
    if (transparent >= 0) EGifSetGifVersion(g, true);
    EGifPutScreenDesc(g, screenW, screenH, 8, 0, map);
    if (transparent >= 0) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(g, frame.x, frame.y, frame.w, frame.h, false, nullptr);
    std::vector<GifPixelType> line(static_cast<size_t>(frame.w));
    for (int y = 0; y < frame.h; ++y) {
        for (int x = 0; x < frame.w; ++x) line[x] = indices[static_cast<size_t>(y) * frame.w + x];
        EGifPutLine(g, line.data(), frame.w);
    }
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
}

// One PNG chunk: length, type, data and CRC.
inline void pngChunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    const size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}

// png with count compressed text chunks after its header, each inflating to inflated zero
// bytes: small to send, costly for a decoder that reads text chunks.
inline std::vector<uint8_t> PNGWithTextBombs(const std::vector<uint8_t>& png, int count, size_t inflated) {
    std::vector<uint8_t> zeros(inflated, 0);
    uLongf n = compressBound(static_cast<uLong>(zeros.size()));
    std::vector<uint8_t> packed(n);
    compress2(packed.data(), &n, zeros.data(), static_cast<uLong>(zeros.size()), 9);
    packed.resize(n);
    std::vector<uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};  // keyword, zlib method
    text.insert(text.end(), packed.begin(), packed.end());
    constexpr size_t afterHeader = 8 + 25;  // signature and IHDR
    std::vector<uint8_t> out(png.begin(), png.begin() + afterHeader);
    for (int i = 0; i < count; ++i) pngChunk(out, i % 2 ? "zTXt" : "iCCP", text);
    pngChunk(out, "tEXt", {'A', 0, 'b'});
    out.insert(out.end(), png.begin() + afterHeader, png.end());
    return out;
}

}  // namespace kvirn::imaging::testing
