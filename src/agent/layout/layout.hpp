// The A4 layout engine: a small page markup read into a node tree, measured into boxes with
// broken lines, flowed down A4 pages and painted into 300-dpi gray page images.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::layout {

// One element of the markup; attribute values stay raw until the element is laid out.
struct node {
    std::string name;                          // lower-cased, without namespace prefix
    std::map<std::string, std::string> attrs;  // lower-cased name -> raw value, last one wins
    std::string text;                          // character data of a text element
    std::vector<node> kids;
};

enum kind : int { kBlock = 0, kRow = 1, kText = 2, kImage = 3, kQR = 4, kLine = 5, kSpace = 6, kPageBreak = 7 };

// The inherited text style.
struct tstyle {
    std::string file = "Roboto-Condensed.ttf";
    double sx = 1, sy = 1;
    double size = 10;
    bool bold = false;
    uint8_t color = 0;
    double lineHeight = 1;
};

// One border side.
struct pen {
    double width = 0;
    bool dbl = false;
};

struct fontRef {
    std::string file;
    double sx = 1, sy = 1;
};

// Bounds of what one document may ask for.
inline constexpr int maxDepth = 200;   // nesting of elements
inline constexpr int maxPages = 50;    // pages of one document

inline constexpr double kPx = 300.0 / 72.0;  // pixels per point
inline constexpr double pageW = 595.28, pageH = 841.89;
inline constexpr int pagePxW = 2480, pagePxH = 3508;

// The root node (the page) of the markup, or the first structural error.
Result<node> parse(std::string_view markup);

Result<fontRef> resolveFont(std::string_view name);
// The node's style from its parent's: font, size, bold, color, line-height in that order.
Result<tstyle> with(const tstyle& parent, const node& n);

Result<double> length(std::string_view text);
Result<double> lengthAttr(const node& n, std::string_view attr, double def);
Result<std::array<double, 4>> sides(const node& n, std::string_view attr);
Result<std::array<pen, 4>> borders(const node& n);
Result<uint8_t> parseColor(std::string_view text);
Result<int> alignAttr(const node& n, std::string_view attr, int def);
bool flag(std::string_view text);
// "layout: <element attribute>: cause".
Error attrErr(const node& n, std::string_view attr, const Error& cause);

// The pages of a document: the markup laid out with the named images and the text that
// every qr element encodes.
Result<std::vector<imaging::Gray>> Render(std::string_view markup, const std::map<std::string, imaging::Picture>& images,
                                          std::string_view qr);

}  // namespace kvirn::agent::layout
