// The mask choice of a QR code symbol at error correction level L, made as libqrencode
// makes it (the same penalty rules, the lowest penalty winning, the first of equals), but
// on rows and columns of bits instead of one module at a time.
#pragma once

#include <cstdint>

namespace kvirn::qrcode::detail {

// modules: width x width bytes as libqrencode lays out a symbol, bit 0 dark, bit 7 set on
// function modules (finders, timing, format and version information, ...). The symbol
// comes masked with mask 0; it leaves with the chosen mask and that mask's format
// information (only bit 0 of a module changes). Returns the mask. byHand counts bits without
// the popcount instruction even where the processor has it (both ways choose the same).
int Remask(int width, uint8_t* modules, bool byHand = false);

}  // namespace kvirn::qrcode::detail
