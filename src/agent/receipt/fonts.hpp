// The receipt font table: the monospaced fonts a receipt can be printed in, with the glyph
// scales that suit receipt paper.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/receipt/typeface/typeface.hpp"

namespace kvirn::agent::receipt {

struct FontEntry {
    std::string Name;
    int Size = 0;
    double ScaleX = 1, ScaleY = 1;
    int LineSpacing = 0;
    std::string FontFile;  // under "fonts/" in the carried data

    const std::string& File() const { return FontFile; }
    // A normal and a double-height face of size x scale pixels.
    std::pair<std::unique_ptr<typeface::Face>, std::unique_ptr<typeface::Face>> faces(double size, bool bold,
                                                                                     double scale) const;
};

std::vector<std::string> FontNames();
// The row of exactly that name (letter case counts).
std::optional<FontEntry> LookupFont(std::string_view name);
// The row of the name ("IBM Plex" when empty), else the fall-back row "Monospaced".
FontEntry ResolveFont(std::string_view name);

}  // namespace kvirn::agent::receipt
