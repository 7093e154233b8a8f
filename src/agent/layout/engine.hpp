// The measured boxes of a document and the state of one rendering.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/layout/layout.hpp"
#include "agent/receipt/typeface/typeface.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::layout {

struct placed;

struct box {
    int kind = kBlock;
    double w = 0, h = 0;
    double natural = 0;
    double before = 0, after = 0;
    std::array<double, 4> pad{};  // top, right, bottom, left
    std::array<pen, 4> border{};
    uint8_t borderColor = 0;
    std::optional<uint8_t> bg;
    bool keep = false;
    int align = 0;
    int self = -1;
    int valign = 0;
    double contentH = 0;
    std::vector<placed> kids;
    std::vector<std::string> lines;
    std::vector<double> lineW;  // width of each line, points
    receipt::typeface::Face* face = nullptr;
    double lineH = 0, ascent = 0;
    uint8_t color = 0;
    std::shared_ptr<const imaging::NRGBA> img;  // a supplied image
    std::shared_ptr<const imaging::Gray> qr;    // QR modules, one pixel each (0 dark)
    int qrPx = 0;
    double thick = 0;
    bool dbl = false;

    double content() const { return contentH > 0 ? contentH : h; }
};

struct placed {
    double x = 0, y = 0;
    box b;
};

struct wspec {
    int kind = 0;  // 0 automatic, 1 fixed, 2 percentage, 3 star, 4 fit
    double v = 0;
};

double offset(int align, double free);

// The state of one rendering.
class layouter {
public:
    // contentW: the page's content width, which no image exceeds.
    layouter(const std::map<std::string, imaging::Picture>& images, std::string_view qr, double contentW = INFINITY)
        : images_(images), qr_(qr), contentW_(contentW) {}

    Result<box> measure(const node& n, const tstyle& parent, double avail);
    Result<box> build(const node& n, bool fit, const tstyle& parent, double width, double avail);
    Result<wspec> widthSpec(const node& n);
    receipt::typeface::Face& face(const std::string& file, bool bold, bool dbl, double sx, double sy, double size);

private:
    Result<void> text(const node& n, box& b, const tstyle& st, bool fit, double width, double avail);
    Result<void> block(const node& n, box& b, const tstyle& st, bool fit, double width, double avail);
    Result<void> row(const node& n, box& b, const tstyle& st, bool fit, double width, double avail);
    Result<void> image(const node& n, box& b, double width, double avail, double target);
    Result<void> qrcode(const node& n, box& b, double avail);

    const std::map<std::string, imaging::Picture>& images_;
    std::string qr_;
    double contentW_;
    std::optional<std::shared_ptr<const imaging::Gray>> qrImg_;
    std::map<std::tuple<std::string, double, double, double, bool>, std::unique_ptr<receipt::typeface::Face>> faces_;
    // Boxes already built, by node and arguments: nested fit blocks would otherwise be
    // measured twice per level.
    std::map<std::tuple<const node*, bool, double, double>, box> memo_;
};

// Greedy word wrapping; width gives a text's width in points.
std::vector<std::string> wrap(std::string_view text, const std::function<double(std::string_view)>& width, double max);
// The words of a text, split at any run of white space.
std::vector<std::string_view> words(std::string_view text);

}  // namespace kvirn::agent::layout
