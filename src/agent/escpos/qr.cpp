/*
 * Picks the whole number of printer dots per QR module that brings the printed code nearest a
 * wanted size, and warns when a size falls outside 40-50 mm.
 */
#include <cmath>

#include <fmt/format.h>

#include "agent/escpos/escpos.hpp"
#include "logging/log.hpp"
#include "qrcode/qrcode.hpp"

namespace kvirn::agent::escpos {
namespace {

constexpr double minMM = 40, maxMM = 50;
constexpr int maxModuleDots = 16;

}  // namespace

Result<int> QRModules(std::string_view text) {
    const qrcode::Bitmap img = TRY(qrcode::Image(text, 1));
    return img.width;
}

double QRSizeMM(int modules, int dots, int dpi) {
    return static_cast<double>(modules) * dots * 25.4 / dpi;
}

int QRModuleDots(int modules, double wantedMM, int dpi, int printWidth) {
    int best = 1;
    double bestPenalty = 0;
    for (int d = 1; d <= maxModuleDots; ++d) {
        // One dot is tried even when the code is then wider than the paper, so there is always a
        // result.
        if (d > 1 && static_cast<int64_t>(modules) * d > printWidth) break;
        const double size = QRSizeMM(modules, d, dpi);
        // A size outside the range scores 1000 plus its distance from it, so sizes inside win. For
        // 57 modules at 203 dpi with 45 mm wanted, 6 dots (42.8 mm) beat 7 (49.9 mm).
        double penalty;
        if (size < minMM)
            penalty = 1040 - size;
        else if (size > maxMM)
            penalty = size + 950;
        else
            penalty = std::abs(size - wantedMM);
        if (d == 1 || penalty < bestPenalty) best = d, bestPenalty = penalty;
    }
    return best;
}

void CheckQRSize(int modules, int dots, int dpi) {
    const double size = QRSizeMM(modules, dots, dpi);
    if (size >= minMM && size <= maxMM) return;
    logging::Warn("The QR code prints outside the 40-50 mm PURS requires",
                  {{"mm", fmt::format("{:.1f}", std::round(size * 10) / 10)},
                   {"modules", modules},
                   {"dotsPerModule", dots},
                   {"dpi", dpi}});
}

}  // namespace kvirn::agent::escpos
