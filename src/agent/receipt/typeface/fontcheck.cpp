// Build check: every font file given covers the Serbian Latin and Cyrillic alphabets.
// Prints each missing character and exits 1 when any is missing.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>

#include "agent/receipt/typeface/serbian.hpp"

int main(int argc, char** argv) {
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) {
        std::fprintf(stderr, "fontcheck: cannot start FreeType\n");
        return 1;
    }
    int bad = 0;
    for (int i = 1; i < argc; ++i) {
        FT_Face face;
        if (FT_New_Face(lib, argv[i], 0, &face)) {
            std::fprintf(stderr, "fontcheck: %s: not a font\n", argv[i]);
            bad = 1;
            continue;
        }
        for (char32_t c : kvirn::agent::receipt::typeface::SerbianCharacters())
            if (FT_Get_Char_Index(face, c) == 0) {
                std::fprintf(stderr, "fontcheck: %s lacks U+%04X\n", argv[i], static_cast<unsigned>(c));
                bad = 1;
            }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return bad;
}
