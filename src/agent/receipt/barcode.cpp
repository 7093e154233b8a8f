/*
 * Turns an optional receipt barcode into a measured block and paints its bars. newBarcodeLayout
 * has modules encode the value, takes the quiet zone from the same result and derives the block's
 * size and text baseline from the given metrics; drawBars later uses the stored pattern and quiet
 * zone to choose the module size. A value that cannot be encoded yields no block instead of an
 * error.
 */
#include "agent/receipt/barcode.hpp"

#include <algorithm>

#include "lib/text/text.hpp"

namespace kvirn::agent::receipt {

metrics newMetrics(typeface::Face& face) { return {&face, face.RoundAscent(), face.RoundHeight()}; }

bool isCode39Basic(std::string_view value) {
    for (char c : value) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || std::string_view("-. $/+%").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::string codabarContent(std::string_view value) {
    const std::string v = text::ToUpper(value);
    constexpr std::string_view ends = "ABCDTN*E";
    auto startStop = [](char c) {
        switch (c) {
            case 'T': return 'A';
            case 'N': return 'B';
            case '*': return 'C';
            case 'E': return 'D';
            default: return c;
        }
    };
    // Both ends must be start/stop letters to be kept, so t1234n becomes A1234B while T12 is
    // framed whole as AT12A. The length test keeps a lone A from serving as both ends.
    if (v.size() >= 2 && ends.find(v.front()) != std::string_view::npos && ends.find(v.back()) != std::string_view::npos)
        return startStop(v.front()) + v.substr(1, v.size() - 2) + startStop(v.back());
    return "A" + v + "A";
}

Result<std::pair<symbology::Modules, int>> modules(std::string_view value, std::string_view format) {
    const std::string f = text::ToUpper(text::TrimSpace(format));
    if (f == "EAN8" || f == "EAN13") {
        const size_t lo = f == "EAN8" ? 7 : 12, hi = lo + 1;
        if (value.size() != lo && value.size() != hi)
            return Fail(Errorf("receipt: {} requires {} or {} digits", f, lo, hi));
        return std::pair{TRY(symbology::EAN(value)), 9};
    }
    if (f == "CODE39") return std::pair{TRY(symbology::Code39(value, !isCode39Basic(value))), 10};
    if (f == "CODABAR") return std::pair{TRY(symbology::Codabar(codabarContent(value))), 10};
    if (f == "CODE128") return std::pair{TRY(symbology::Code128(value)), 10};
    // Empty and unknown names, such as EAN-13 with its hyphen, end up here as Code 93.
    return std::pair{TRY(symbology::Code93(value, !isCode39Basic(value))), 10};
}

std::optional<barcodeLayout> newBarcodeLayout(const std::optional<Barcode>& b, int W, const metrics& m) {
    if (!b || b->Value.empty()) return std::nullopt;
    auto mods = modules(b->Value, b->Format);
    if (!mods || mods->first.empty()) return std::nullopt;
    barcodeLayout l;
    l.code = std::move(mods->first);
    l.margin = mods->second;
    l.value = b->Value;
    l.width = std::max(W, static_cast<int>(l.code.size()) + l.margin);
    // The bars are drawn 80 layout pixels high, and the text line starts 5 below them.
    l.height = m.height + 85;
    l.textBase = m.ascent + 85;
    l.text = l.width > m.stringWidth(l.value);
    l.top = text::EqualFold(text::TrimSpace(b->Position), "Top");
    return l;
}

void barcodeLayout::drawBars(imaging::NRGBA& dst, int left, int top, int width, int height) const {
    const int total = static_cast<int>(code.size()) + margin;
    width = std::max(width, total);
    // Whole pixels only: 350 pixels for 95 modules and a margin of 9 give 350 / 104 = 3 per
    // module, and the remaining 65 are split 32 left and 33 right.
    const int f = std::max(1, width / total);
    imaging::Fill(dst, {left, top, width, height}, imaging::White);
    const int64_t pad = (int64_t{width} - static_cast<int64_t>(code.size()) * f) / 2;
    for (size_t i = 0; i < code.size(); ++i)
        if (code[i])
            imaging::Fill(dst, {static_cast<int>(left + pad + static_cast<int64_t>(i) * f), top, f, height},
                          imaging::Black);
}

}  // namespace kvirn::agent::receipt
