// ESC/POS output of receipt images: raster bands with blank stretches as paper feed, the
// cut or final feed, the cash drawer pulse, and the QR code's printed size.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::escpos {

// The bytes of a job, appended by the commands below.
class Buffer {
public:
    void Init();                 // ESC @
    void Feed(int dots);         // ESC J, split into steps of at most 255 dots
    void FeedLines(uint8_t n);   // ESC d n
    void Cut();                  // GS V 66 0: feed to the cutter and cut partially
    // The image as GS v 0 bands of at most 128 rows, blank rows as feed.
    void Raster(const imaging::NRGBA& img);
    void Raster(const imaging::Gray& img);

    const std::vector<uint8_t>& Bytes() const { return b_; }
    std::vector<uint8_t> Take() { return std::move(b_); }

private:
    void Append(std::initializer_list<uint8_t> bytes) { b_.insert(b_.end(), bytes); }
    template <class DarkAt>
    void RasterOf(int w, int h, DarkAt dark);
    std::vector<uint8_t> b_;
};

// Whether a pixel prints: its luminance composited on white is below half.
bool Dark(imaging::Color c);

// The whole job for one image: Init, the raster, then Cut, or four lines of feed.
std::vector<uint8_t> Image(const imaging::NRGBA& img, bool cut);

// Drawer pin 2, then pin 5, each 100 ms on and 150 ms off.
std::span<const uint8_t> DrawerPulse();

// The module count of text's QR code, or the encoder's error.
Result<int> QRModules(std::string_view text);
// The printed size in millimetres.
double QRSizeMM(int modules, int dots, int dpi);
// The dots per module that bring the code nearest to wanted mm, preferring 40 to 50 mm.
int QRModuleDots(int modules, double wantedMM, int dpi, int printWidth);
// Warns when the printed size falls outside 40 to 50 mm.
void CheckQRSize(int modules, int dots, int dpi);

}  // namespace kvirn::agent::escpos
