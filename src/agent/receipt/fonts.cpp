/*
 * Finds receipt fonts by exact name in a fixed table and opens their faces. ResolveFont builds on
 * LookupFont and turns a miss into a fall-back row, so its callers get an entry for any name.
 */
#include "agent/receipt/fonts.hpp"

namespace kvirn::agent::receipt {

namespace {

const std::vector<FontEntry>& Table() {
    static const std::vector<FontEntry> table = {
        {"IBM Plex", 20, 0.8, 1.0, 3, "IBMPlexMono-Regular.ttf"},
        {"Consolas", 20, 0.88, 1.2, 5, "Consolas.ttf"},
        {"Lucida", 20, 0.8, 1.2, 5, "LucidaConsole-Regular.ttf"},
        {"NK57", 20, 1.0, 1.0, 2, "nk57-monospace-cd-bk.ttf"},
    };
    return table;
}

}  // namespace

std::pair<std::unique_ptr<typeface::Face>, std::unique_ptr<typeface::Face>> FontEntry::faces(double size, bool bold,
                                                                                           double scale) const {
    typeface::Font& f = typeface::MustLoad(FontFile);
    const double px = size * scale;
    // A vertical scale of 0 counts as 1. With ScaleY 1.2 the normal face gets 1.2 and the tall one
    // 2.4, at the same horizontal scale.
    const double sy = ScaleY == 0 ? 1 : ScaleY;
    return {typeface::NewFace(f, px, ScaleX, sy, bold), typeface::NewFace(f, px, ScaleX, 2 * sy, bold)};
}

std::vector<std::string> FontNames() {
    std::vector<std::string> out;
    for (const auto& e : Table()) out.push_back(e.Name);
    return out;
}

std::optional<FontEntry> LookupFont(std::string_view name) {
    for (const auto& e : Table())
        if (e.Name == name) return e;
    return std::nullopt;
}

FontEntry ResolveFont(std::string_view name) {
    if (auto e = LookupFont(name.empty() ? "IBM Plex" : name)) return *e;
    // This row is not in the table, so FontNames does not list it and LookupFont("Monospaced")
    // finds nothing.
    return {"Monospaced", 20, 1.0, 1.0, 1, "IBMPlexMono-Regular.ttf"};
}

}  // namespace kvirn::agent::receipt
