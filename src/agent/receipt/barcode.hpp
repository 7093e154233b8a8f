// The identification barcode of a receipt: choice of symbology, module pattern, block size
// and the bars drawn at whole device pixels per module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/receipt/symbology.hpp"
#include "agent/receipt/typeface/typeface.hpp"
#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::receipt {

struct Barcode {
    std::string Value;
    std::string Format;
    std::string Position;
};

// A face with its whole-pixel vertical measures.
struct metrics {
    typeface::Face* face = nullptr;
    int ascent = 0;  // RoundAscent
    int height = 0;  // RoundHeight
    int stringWidth(std::string_view s) const { return face->RoundWidth(s); }
};
metrics newMetrics(typeface::Face& face);

struct barcodeLayout {
    symbology::Modules code;
    int margin = 0;
    std::string value;
    int width = 0;
    int height = 0;
    bool text = false;
    bool top = false;
    int textBase = 0;

    // Bars over the area (device pixels), the area filled white first.
    void drawBars(imaging::NRGBA& dst, int left, int top, int width, int height) const;
};

// The module pattern of value in format and the quiet zone in modules.
Result<std::pair<symbology::Modules, int>> modules(std::string_view value, std::string_view format);
bool isCode39Basic(std::string_view value);
std::string codabarContent(std::string_view value);
// The block of a barcode over a text column W wide; none when there is nothing to draw.
std::optional<barcodeLayout> newBarcodeLayout(const std::optional<Barcode>& b, int W, const metrics& m);

}  // namespace kvirn::agent::receipt
