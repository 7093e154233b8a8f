// Printers through CUPS: the list of destinations, RAW jobs for ESC/POS bytes, and page
// images as PWG raster jobs sized to the page (the receipt itself, or A4). A receipt comes a
// band of rows at a time and is sent as pages of at most maxPageRows rows, cut where the
// image allows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::printer {

// Resolution of receipt pages when the job names none.
inline constexpr int defaultReceiptDPI = 203;

struct Printer {
    std::string Name;
};

struct PrintOptions {
    int ImageDPI = 0;    // resolution the pages were drawn at; 0: one image pixel per printer dot
    bool A4 = false;     // A4 paper in portrait
    int PrinterDPI = 0;  // printer resolution to ask for; 0: the image's own
};

// An image drawn a band of rows at a time: Rows(y, n) gives rows [y, y + n). Break(limit)
// gives the last row, at most limit, where a page may end (between text lines, never inside
// a picture); without it, or when it gives no row below the page's top, pages end at limit.
struct Bands {
    int Width = 0, Height = 0;
    std::function<imaging::NRGBA(int y, int rows)> Rows;
    std::function<int(int limit)> Break;
};
// A banded image taller than this goes out as several pages.
inline constexpr int maxPageRows = 20000;
// Rows asked of a banded image at a time.
inline constexpr int bandRows = 256;

// Takes the next piece of a RAW job's bytes.
using RawSink = std::function<Result<void>(std::span<const uint8_t>)>;
// Writes a job's bytes through the sink, piece by piece; a failure of the sink is returned.
using RawProducer = std::function<Result<void>(const RawSink&)>;

Result<std::vector<Printer>> List();
// The printers' names; empty when CUPS cannot be asked.
std::vector<std::string> Names();
// The printer a name means (blanks around it and letter case ignored), as CUPS spells it.
std::optional<std::string> Find(std::string_view name);

// One RAW job of the bytes.
Result<void> PrintRaw(std::string_view name, std::string_view docName, std::span<const uint8_t> data);
// One RAW job of the pieces the producer writes.
Result<void> PrintRawPieces(std::string_view name, std::string_view docName, const RawProducer& produce);
// One raster job of a banded image at one image pixel per printer dot (PrinterDPI, or
// defaultReceiptDPI), in pages of at most maxPageRows rows ending where the image breaks,
// holding one band at a time.
Result<void> PrintBands(std::string_view name, std::string_view docName, const Bands& image, const PrintOptions& o);
// One raster job with a page per image.
Result<void> PrintImages(std::string_view name, std::string_view docName, const std::vector<imaging::NRGBA>& pages,
                         const PrintOptions& o);
// The same for grey pages (A4 documents), without a colour copy of each page.
Result<void> PrintImages(std::string_view name, std::string_view docName, const std::vector<imaging::Gray>& pages,
                         const PrintOptions& o);

// Where a page image lands on the device, in device pixels.
struct Placement {
    int W = 0, H = 0;
};
// A bitmap w x h drawn at imageDPI on a device of dpiX x dpiY whose paper is physW x physH
// pixels: its own size for imageDPI 0, else scaled to the device and shrunk to the paper
// (keeping proportions) when it exceeds it by more than 1%.
Placement Place(int w, int h, int imageDPI, int dpiX, int dpiY, int physW, int physH);

}  // namespace kvirn::agent::printer
