// ESC/POS output of receipt images: raster bands with blank stretches as paper feed, the
// cut or final feed, the cash drawer pulse, and the QR code's printed size. An image may
// come a band of rows at a time; its bytes are the same as for the image in one piece.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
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
    std::vector<uint8_t> Take() { return std::exchange(b_, {}); }

private:
    friend class RasterWriter;
    void Append(std::initializer_list<uint8_t> bytes) { b_.insert(b_.end(), bytes); }
    std::vector<uint8_t> b_;
};

// One image's raster, fed its rows top to bottom in pieces of any height: the bytes a band
// makes go to the buffer once the band is known to be complete; End feeds the trailing blank
// rows. Holds at most one band (128 rows) of its own.
class RasterWriter {
public:
    explicit RasterWriter(Buffer& out) : out_(out) {}
    void Rows(const imaging::NRGBA& img);
    void Rows(const imaging::Gray& img);
    void End();

private:
    template <class DarkAt>
    void RowsOf(int w, int h, DarkAt dark);
    void Flush();

    Buffer& out_;
    int stride_ = 0;
    int blank_ = 0;                 // blank rows not yet fed
    std::vector<uint8_t> band_;     // rows of the band being collected
    int rows_ = 0, bandWidth_ = 0;  // its rows and its widest used width in bytes
};

// Whether a pixel prints: its luminance composited on white is below half.
bool Dark(imaging::Color c);

// The whole job for one image: Init, the raster, then Cut, or four lines of feed.
std::vector<uint8_t> Image(const imaging::NRGBA& img, bool cut);

// Drawer pin 2, then pin 5, each 100 ms on and 150 ms off.
std::span<const uint8_t> DrawerPulse();

// The longest command in a job for a print width: a full raster band.
size_t LongestCommand(int printWidth);
// What brings a printer that a job left inside a command of up to `pending` bytes back to a
// known state: that many blank bytes, which end the command (white rows for a raster band)
// and are ignored between commands, then ESC @.
std::vector<uint8_t> Resync(size_t pending);

// The module count of text's QR code, or the encoder's error.
Result<int> QRModules(std::string_view text);
// The printed size in millimetres.
double QRSizeMM(int modules, int dots, int dpi);
// The dots per module that bring the code nearest to wanted mm, preferring 40 to 50 mm.
int QRModuleDots(int modules, double wantedMM, int dpi, int printWidth);
// Warns when the printed size falls outside 40 to 50 mm.
void CheckQRSize(int modules, int dots, int dpi);

}  // namespace kvirn::agent::escpos
