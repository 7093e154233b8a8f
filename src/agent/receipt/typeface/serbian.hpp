// The characters every carried font must draw: Serbian Latin and Cyrillic, digits and the
// punctuation of receipts.
#pragma once

#include <string>

namespace kvirn::agent::receipt::typeface {

inline std::u32string SerbianCharacters() {
    std::u32string s;
    for (char32_t c = 0x20; c < 0x7F; ++c) s += c;  // ASCII: Latin letters, digits, punctuation
    s += U"ČĆĐŠŽčćđšž";
    s += U"АБВГДЂЕЖЗИЈКЛЉМНЊОПРСТЋУФХЦЧЏШ";
    s += U"абвгдђежзијклљмнњопрстћуфхцчџш";
    return s;
}

}  // namespace kvirn::agent::receipt::typeface
