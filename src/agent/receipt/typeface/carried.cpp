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

// Advance widths of the named faces in em, which their stand-ins are scaled to so that a row
// sized for the named font fits: Consolas 1126/2048, Lucida Console 1234/2048, and NK57
// Monospace Condensed 0.48 em (a condensed face that the font table draws unscaled; every
// other row comes to 0.48 em with its ScaleX).
constexpr double consolasAdvance = 1126.0 / 2048, lucidaConsoleAdvance = 1234.0 / 2048, nk57CondensedAdvance = 0.48;

// Where a named font is not free to carry, a free font of the same role with Serbian Latin
// and Cyrillic coverage is carried under its name (see CMakeLists.txt for the sources).
struct Carried {
    std::string_view path;
    std::string_view (*data)();
    double advance;  // em; 0: the file's own
};
const Carried kFiles[] = {
    {"fonts/IBMPlexMono-Regular.ttf", Embedded_font_ibm_plex_mono, 0},
    {"fonts/Consolas.ttf", Embedded_font_consolas, consolasAdvance},
    {"fonts/LucidaConsole-Regular.ttf", Embedded_font_lucida_console, lucidaConsoleAdvance},
    {"fonts/nk57-monospace-cd-bk.ttf", Embedded_font_nk57_monospace, nk57CondensedAdvance},
    {"fonts/Roboto-Condensed.ttf", Embedded_font_roboto_condensed, 0},
};

}  // namespace

std::optional<std::string_view> CarriedFile(std::string_view path) {
    for (const Carried& f : kFiles)
        if (f.path == path) return f.data();
    return std::nullopt;
}

double CarriedAdvance(std::string_view path) {
    for (const Carried& f : kFiles)
        if (f.path == path) return f.advance;
    return 0;
}

std::vector<std::string> CarriedPaths() {
    std::vector<std::string> out;
    for (const Carried& f : kFiles) out.emplace_back(f.path);
    return out;
}

}  // namespace kvirn::agent::receipt::typeface
