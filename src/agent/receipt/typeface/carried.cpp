#include "agent/receipt/typeface/carried.hpp"

#include <utility>

#include "lib/embed/embed.hpp"

KVIRN_EMBEDDED(font_ibm_plex_mono)
KVIRN_EMBEDDED(font_consolas)
KVIRN_EMBEDDED(font_lucida_console)
KVIRN_EMBEDDED(font_nk57_monospace)
KVIRN_EMBEDDED(font_roboto_condensed)

namespace kvirn::agent::receipt::typeface {

namespace {

// Where a named font is not free to carry, a free font of the same role with Serbian Latin
// and Cyrillic coverage is carried under its name (see CMakeLists.txt for the sources).
const std::pair<std::string_view, std::string_view (*)()> kFiles[] = {
    {"fonts/IBMPlexMono-Regular.ttf", Embedded_font_ibm_plex_mono},
    {"fonts/Consolas.ttf", Embedded_font_consolas},
    {"fonts/LucidaConsole-Regular.ttf", Embedded_font_lucida_console},
    {"fonts/nk57-monospace-cd-bk.ttf", Embedded_font_nk57_monospace},
    {"fonts/Roboto-Condensed.ttf", Embedded_font_roboto_condensed},
};

}  // namespace

std::optional<std::string_view> CarriedFile(std::string_view path) {
    for (const auto& [p, data] : kFiles)
        if (p == path) return data();
    return std::nullopt;
}

std::vector<std::string> CarriedPaths() {
    std::vector<std::string> out;
    for (const auto& f : kFiles) out.emplace_back(f.first);
    return out;
}

}  // namespace kvirn::agent::receipt::typeface
