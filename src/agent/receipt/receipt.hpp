// The receipt renderer: the journal text of an invoice or report drawn as one raster image
// in a monospaced font, with the shop logo, the verification QR code, double-height lines
// and the point-of-sale program's identification barcode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/receipt/barcode.hpp"
#include "agent/receipt/fonts.hpp"
#include "config/receipt_limits.hpp"
#include "agent/receipt/markup.hpp"
#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"
#include "qrcode/qrcode.hpp"

namespace kvirn::agent::receipt {

struct Font {
    std::string Name;
    int Size = 0;
    bool Bold = false;
};

struct Margins {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct Options {
    std::string Journal;
    std::optional<qrcode::Bitmap> QR;
    bool AdjustQR = false;
    int QRDots = 0;
    std::optional<imaging::NRGBA> Logo;
    std::optional<receipt::Barcode> Barcode;
    receipt::Font Font;
    int LineSpacing = 0;
    receipt::Margins Margins;
    double Scale = 0;
    std::optional<imaging::Color> Background;
};

// The QR code of url at moduleScale pixels per module; none for an empty URL.
Result<std::optional<qrcode::Bitmap>> QRImage(std::string_view url, int moduleScale);
// The options of the POS receipt image.
Options AgentDefaults(std::string journal, std::optional<qrcode::Bitmap> qr);
Result<imaging::NRGBA> Render(const Options& o);
Result<std::vector<uint8_t>> RenderPNG(const Options& o);

}  // namespace kvirn::agent::receipt
