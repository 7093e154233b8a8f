// The receipt renderer: the journal text of an invoice or report drawn as a raster image in a
// monospaced font, with the shop logo, the verification QR code, double-height lines and the
// point-of-sale program's identification barcode. Printers get it a band of rows at a time,
// so a receipt of any length costs the memory of one band; only the one-piece image is bounded.
#pragma once

#include <cstdint>
#include <memory>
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
    imaging::Picture Logo;  // laid out at its own size, drawn from its shared pixels
    std::optional<receipt::Barcode> Barcode;
    receipt::Font Font;
    int LineSpacing = 0;
    receipt::Margins Margins;
    double Scale = 0;
    std::optional<imaging::Color> Background;
};

// Rows per band when a receipt is drawn for a printer.
inline constexpr int bandRows = 256;

// A receipt laid out once: its size and the rows of its image on demand, each band drawn
// exactly as those rows of the whole image.
class Layout {
public:
    struct state;  // what the layout holds, for the renderer
    explicit Layout(std::unique_ptr<state> st);
    Layout(Layout&&) noexcept;
    Layout& operator=(Layout&&) noexcept;
    ~Layout();

    // The image's size in device pixels.
    int Width() const;
    int Height() const;
    // Rows [y, y + rows) of the image, cut to it.
    imaging::NRGBA Rows(int y, int rows) const;
    // The last row, at most limit, where the image may be cut in two without cutting through
    // a text line, the QR code, the barcode or the logo; 0 when there is none.
    int Break(int limit) const;

private:
    std::unique_ptr<state> st_;
};

// The layout of a receipt of any height; fails on the option bounds and on an image wider
// than the widest one drawn ("receipt: image of 9677 pixels is too wide (at most 8192)").
Result<Layout> NewLayout(Options o);

// The QR code of url at moduleScale pixels per module; none for an empty URL.
Result<std::optional<qrcode::Bitmap>> QRImage(std::string_view url, int moduleScale);
// The options of the POS receipt image.
Options AgentDefaults(std::string journal, std::optional<qrcode::Bitmap> qr);
// The whole image in one piece, at most maxImageWidth x maxImageHeight pixels; its PNG drawn
// and written a band at a time.
Result<imaging::NRGBA> Render(const Options& o);
Result<std::vector<uint8_t>> RenderPNG(const Options& o);

}  // namespace kvirn::agent::receipt
