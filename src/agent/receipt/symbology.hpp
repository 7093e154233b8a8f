// One-dimensional barcode encoders: the dark (true) and light modules of a value, left to
// right, without quiet zone.
#pragma once

#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::agent::receipt::symbology {

using Modules = std::vector<bool>;

// EAN-8 of 7 digits (check digit added) or 8 (check digit verified); EAN-13 of 12 or 13.
Result<Modules> EAN(std::string_view digits);
// Code 39 without check character; fullASCII maps every ASCII character to its pair.
Result<Modules> Code39(std::string_view value, bool fullASCII);
// Codabar of a message that carries its own start and stop characters (A to D).
Result<Modules> Codabar(std::string_view message);
// Code 128 with the code sets chosen automatically.
Result<Modules> Code128(std::string_view value);
// Code 93 with its two check characters; fullASCII as for Code 39, with the shift characters.
Result<Modules> Code93(std::string_view value, bool fullASCII);

}  // namespace kvirn::agent::receipt::symbology
