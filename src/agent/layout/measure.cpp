// Measuring: every element becomes a box with its size, broken lines and placed children.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "agent/escpos/escpos.hpp"
#include "agent/layout/engine.hpp"
#include "agent/layout/names.hpp"
#include "lib/text/text.hpp"
#include "qrcode/qrcode.hpp"

namespace kvirn::agent::layout {

namespace typeface = receipt::typeface;

namespace {

bool Has(const node& n, const char* a) { return n.attrs.contains(a); }

// Casting a double outside the int range is undefined, so the value is clamped first. NaN would
// pass through the clamp, but build rejects NaN widths before qrcode gets here.
int ToInt(double v) { return static_cast<int>(std::clamp(v, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX))); }

double RoundHalfAway(double v) { return std::round(v); }

// The character boundaries of s (byte offsets after each character).
std::vector<size_t> Ends(std::string_view s) {
    // The loop ends only because each decoded character has a size of at least one byte.
    std::vector<size_t> out;
    for (size_t i = 0; i < s.size();) {
        i += static_cast<size_t>(text::DecodeRune(s.substr(i)).size);
        out.push_back(i);
    }
    return out;
}

}  // namespace

// The shift for a piece with free space left over: 10 free gives 0 at the start, 5 centred and 10
// at the end. Negative free space is passed on, so a centred piece that is too wide sticks out
// equally on both sides.
double offset(int align, double free) { return align == 1 ? free / 2 : align == 2 ? free : 0; }

// Splits at runs of whitespace, so leading, trailing and repeated spaces give no empty words. The
// results are views into s, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        text::Rune r = text::DecodeRune(s.substr(i));
        if (text::IsSpace(r.cp)) {
            i += static_cast<size_t>(r.size);
            continue;
        }
        const size_t from = i;
        while (i < s.size()) {
            r = text::DecodeRune(s.substr(i));
            if (text::IsSpace(r.cp)) break;
            i += static_cast<size_t>(r.size);
        }
        out.push_back(s.substr(from, i - from));
    }
    return out;
}

// Fills lines greedily, measuring the whole candidate line instead of adding up word widths. With
// one unit per character and max 5, "ab cd efghijk" becomes "ab cd", "efghi" and "jk": the long
// word is cut at character boundaries.
std::vector<std::string> wrap(std::string_view s, const std::function<double(std::string_view)>& width, double max) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::string_view word : words(s)) {
        std::string cand = cur.empty() ? std::string(word) : cur + " " + std::string(word);
        if (width(cand) <= max) {
            cur = std::move(cand);
            continue;
        }
        // The moved-from cur is not read again before it gets the rest of the word below.
        if (!cur.empty()) lines.push_back(std::move(cur));
        std::string_view rest = word;
        while (!rest.empty() && width(rest) > max) {
            const std::vector<size_t> ends = Ends(rest);
            // One character is taken even if it is wider than max; without that, a narrow or
            // negative width would loop forever.
            size_t take = ends[0];
            for (size_t k = 1; k < ends.size() && width(rest.substr(0, ends[k])) <= max; ++k) take = ends[k];
            lines.emplace_back(rest.substr(0, take));
            rest.remove_prefix(take);
        }
        // The tail stays open, so the next word can still join it on the same line.
        cur = std::string(rest);
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// Faces are cached because many elements share a style. Doubling goes into sy before the key is
// made, so a doubled 1 and a plain 2 share one entry. Boxes keep pointers to these faces, so the
// layouter must outlive whatever draws them.
typeface::Face& layouter::face(const std::string& file, bool bold, bool dbl, double sx, double sy, double size) {
    if (dbl) sy *= 2;
    auto key = std::make_tuple(file, size, sx, sy, bold);
    auto it = faces_.find(key);
    if (it != faces_.end()) return *it->second;
    typeface::Font& f = typeface::MustLoad(file);
    auto made = typeface::NewFace(f, size * kPx, sx, sy, bold);
    return *faces_.emplace(std::move(key), std::move(made)).first->second;
}

// Turns the w attribute into a kind and a value: 0 for no attribute, 1 for a fixed length, 2 for a
// percentage, 3 for "*" and 4 for "fit". For example " 50% " is trimmed and gives kind 2 with 50.
Result<wspec> layouter::widthSpec(const node& n) {
    auto it = n.attrs.find("w");
    if (it == n.attrs.end()) return wspec{0, 0};
    const std::string_view raw = it->second;
    const std::string v = text::AsciiLower(text::TrimSpace(raw));
    if (v == "*") return wspec{3, 0};
    if (v == "fit") return wspec{4, 0};
    if (v.ends_with('%')) {
        auto p = numberIn(std::string_view(v).substr(0, v.size() - 1), 0, 100);
        if (!p) return Fail(attrErr(n, "w", Errorf("{} is not a percentage", text::Quote(raw))));
        return wspec{2, *p};
    }
    auto l = length(raw);
    if (!l) return Fail(attrErr(n, "w", l.error()));
    return wspec{1, *l};
}

// Resolves a width against avail: "50%" of 200 is 100, while kinds 0, 3 and 4 take all of avail.
Result<box> layouter::measure(const node& n, const tstyle& parent, double avail) {
    const wspec ws = TRY(widthSpec(n));
    const double width = ws.kind == 1 ? ws.v : ws.kind == 2 ? ws.v * avail / 100 : avail;
    box b = TRY(build(n, ws.kind == 4, parent, width, avail));
    // A fixed width counts as the natural one, so a fitted parent block reserves that much and not
    // just the content's width. The memo keeps its own copy and is not changed by this.
    if (ws.kind == 1) b.natural = b.w;
    return b;
}

// A fitted block measures its children twice, so results are remembered to keep nested blocks from
// repeating whole subtrees. The key uses the node's address, so the tree must stay in place while
// the layouter is used. The parent style is left out because a node has one parent and thus one
// style.
Result<box> layouter::build(const node& n, bool fit, const tstyle& parent, double width, double avail) {
    // NaN is unequal to itself and would break lookups in the memo.
    if (std::isnan(width) || std::isnan(avail)) return Fail(Errorf("layout: <{}>: the width is out of range", n.name));
    const auto key = std::make_tuple(&n, fit, width, avail);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;

    const tstyle st = TRY(with(parent, n));
    box b;
    b.kind = KindOf(n.name);
    b.color = st.color;
    b.before = TRY(lengthAttr(n, "before", 0));
    b.after = TRY(lengthAttr(n, "after", 0));
    const double hAttr = TRY(lengthAttr(n, "h", 0));
    b.pad = TRY(sides(n, "pad"));
    b.border = TRY(borders(n));
    if (auto it = n.attrs.find("border-color"); it != n.attrs.end()) {
        auto c = parseColor(it->second);
        if (!c) return Fail(attrErr(n, "border-color", c.error()));
        b.borderColor = *c;
    }
    if (auto it = n.attrs.find("bg"); it != n.attrs.end()) {
        auto c = parseColor(it->second);
        if (!c) return Fail(attrErr(n, "bg", c.error()));
        b.bg = *c;
    }
    b.keep = Has(n, "keep");
    b.align = TRY(alignAttr(n, "align", 0));
    // Only an explicit align is recorded here; parents test self for -1 and otherwise use their
    // own alignment.
    if (Has(n, "align")) b.self = b.align;
    b.valign = TRY(alignAttr(n, "valign", 0));

    // The cases read the padding, colours and alignment set above, so those must be filled in
    // first.
    switch (b.kind) {
    case kBlock: TRY(block(n, b, st, fit, width, avail)); break;
    case kRow: TRY(row(n, b, st, fit, width, avail)); break;
    case kText: TRY(text(n, b, st, fit, width, avail)); break;
    case kImage: TRY(image(n, b, width, avail, hAttr)); break;
    case kQR: TRY(qrcode(n, b, avail)); break;
    case kLine:
        b.thick = TRY(lengthAttr(n, "thickness", 0.5));
        b.dbl = Has(n, "double");
        b.w = width;
        b.h = b.thick + b.pad[0] + b.pad[2];
        break;
    case kSpace: b.w = 0; break;
    default: break;
    }
    // The h attribute is a minimum height here. An image has already used it as a target size
    // while scaling, so it must not be stretched again.
    if (b.kind != kPageBreak && b.kind != kImage) b.h = std::max(b.h, hAttr);
    if (b.kind == kImage || b.kind == kQR) b.natural = b.w;
    memo_.emplace(key, b);
    return b;
}

Result<void> layouter::text(const node& n, box& b, const tstyle& st, bool fit, double width, double avail) {
    const bool pre = Has(n, "pre");
    const bool dbl = Has(n, "double");
    typeface::Face& f = face(st.file, st.bold, dbl, st.sx, st.sy, st.size);
    b.face = &f;
    typeface::Font& font = f.GetFont();
    const double sy = (st.sy == 0 ? 1 : st.sy) * (dbl ? 2 : 1);
    const double upem = font.Upem();
    // Font units become layout units through upem. With ascent 800, descent 200, no gap, upem
    // 1000, size 10 and sy 1, N is 10; a line height of 1.5 gives lineH 15. The extra 5 is split
    // above and below, so the baseline sits at 2.5 + 8 = 10.5.
    const double N = static_cast<double>(font.Ascent() + font.Descent() + font.LineGap()) / upem * st.size * sy;
    b.lineH = st.lineHeight * N;
    b.ascent = (b.lineH - N) / 2 + static_cast<double>(font.Ascent()) / upem * st.size * sy;
    // Faces measure in page pixels, so widths are divided by kPx to get back to layout units.
    const auto widthOf = [&f](std::string_view s) { return static_cast<double>(f.Width(s)) / kPx; };

    std::string joined;
    double natural = 0;
    if (pre) {
        std::string t;
        for (size_t i = 0; i < n.text.size(); ++i) {
            // Only a carriage return right before a newline is dropped; a lone one stays.
            if (n.text[i] == '\r' && i + 1 < n.text.size() && n.text[i + 1] == '\n') continue;
            t += n.text[i];
        }
        std::string_view v = t;
        // One newline at each end is removed, so tags on their own lines add no blank lines.
        if (v.starts_with('\n')) v.remove_prefix(1);
        if (v.ends_with('\n')) v.remove_suffix(1);
        for (std::string_view line : text::Split(v, "\n")) {
            b.lines.emplace_back(line);
            natural = std::max(natural, widthOf(line));
        }
    } else {
        for (std::string_view w : words(n.text)) {
            if (!joined.empty()) joined += ' ';
            joined += w;
        }
        // The natural width is that of the whole text on a single line, before wrapping.
        natural = widthOf(joined);
    }
    const double hpad = b.pad[1] + b.pad[3];
    b.natural = natural + hpad;
    b.w = fit ? std::min(b.natural, avail) : width;
    // Wrapping has to wait until b.w is known. Preformatted lines are not wrapped and may be wider
    // than the box.
    if (!pre && !joined.empty()) b.lines = wrap(joined, widthOf, b.w - hpad);
    // Kept in step with lines, index by index; drawing uses it to align each line.
    for (const auto& l : b.lines) b.lineW.push_back(widthOf(l));
    b.h = static_cast<double>(b.lines.size()) * b.lineH + b.pad[0] + b.pad[2];
    return {};
}

Result<void> layouter::block(const node& n, box& b, const tstyle& st, bool fit, double width, double avail) {
    const double hpad = b.pad[1] + b.pad[3];
    // A first pass finds the widest natural child, then the loop below lays the children out again
    // at the resulting width, capped at avail.
    if (fit) {
        double widest = 0;
        for (const node& k : n.kids) widest = std::max(widest, TRY(measure(k, st, avail - hpad)).natural);
        width = std::min(widest + hpad, avail);
    }
    b.w = width;
    double y = b.pad[0], natural = 0;
    for (const node& k : n.kids) {
        box c = TRY(measure(k, st, width - hpad));
        // Spacing adds up and does not collapse. With top padding 4, a child with before 2, height
        // 10 and after 3 sits at 6, and a next one with before 5 sits at 24.
        y += c.before;
        const double x = b.pad[3] + offset(c.self != -1 ? c.self : b.align, width - hpad - c.w);
        natural = std::max(natural, c.natural);
        const double ch = c.h, ca = c.after;
        b.kids.push_back(placed{x, y, std::move(c)});
        y += ch + ca;
    }
    b.natural = hpad + natural;
    b.h = y + b.pad[2];
    return {};
}

Result<void> layouter::row(const node& n, box& b, const tstyle& st, bool fit, double width, double avail) {
    const double gap = TRY(lengthAttr(n, "gap", 0));
    // A fitted row is laid out in all of avail and shrunk to its cells at the end.
    if (fit) width = avail;
    const double inner = width - b.pad[1] - b.pad[3];
    const size_t count = n.kids.size();
    // Without the check, count - 1 would wrap around for an empty row.
    const double gaps = count == 0 ? 0 : static_cast<double>(count - 1) * gap;
    double sum = gaps;
    std::vector<std::optional<box>> cells(count);
    std::vector<double> widths(count, 0);
    std::vector<bool> flexible(count, false);
    size_t flex = 0;
    for (size_t i = 0; i < count; ++i) {
        const wspec ws = TRY(widthSpec(n.kids[i]));
        switch (ws.kind) {
        case 1: widths[i] = ws.v; break;
        case 2: widths[i] = ws.v * inner / 100; break;
        case 4:
            // A fitted cell must be built now, since its width decides what is left for the
            // flexible ones.
            cells[i] = TRY(build(n.kids[i], true, st, inner, inner));
            widths[i] = cells[i]->w;
            break;
        // Cells with "*" or no w wait for a share; continue moves on to the next cell and skips
        // the sum.
        default: flexible[i] = true, ++flex; continue;
        }
        sum += widths[i];
    }
    if (flex > 0) {
        // With inner 300, two gaps of 10 and one fixed cell of 100, two flexible cells get (300 -
        // 120) / 2 = 90 each. If the others already overflow, the share is 0.
        const double share = std::max(inner - sum, 0.0) / static_cast<double>(flex);
        for (size_t i = 0; i < count; ++i)
            if (flexible[i]) widths[i] = share;
        sum += static_cast<double>(flex) * share;
    }
    double R = 0, naturals = 0;
    for (size_t i = 0; i < count; ++i) {
        // This calls build and not measure, because the width is already resolved: measure would
        // apply a percentage a second time.
        if (!cells[i]) cells[i] = TRY(build(n.kids[i], false, st, widths[i], widths[i]));
        R = std::max(R, cells[i]->h);
        naturals += cells[i]->natural;
    }
    double x = b.pad[3] + offset(b.align, inner - sum);
    for (size_t i = 0; i < count; ++i) {
        box& c = *cells[i];
        // Each cell is stretched to the tallest, R. The old height is kept so that drawing can
        // align the content vertically; a block's children are shifted right here instead, by 10
        // for a centred block of 20 in a row of 40.
        c.contentH = c.h;
        c.h = R;
        if (c.kind == kBlock) {
            const double down = offset(c.valign, R - c.contentH);
            for (placed& k : c.kids) k.y += down;
        }
        const double cw = c.w;
        b.kids.push_back(placed{x, b.pad[0], std::move(c)});
        x += cw + gap;
    }
    b.w = fit ? std::min(sum + b.pad[1] + b.pad[3], avail) : width;
    b.natural = b.pad[1] + b.pad[3] + gaps + naturals;
    b.h = R + b.pad[0] + b.pad[2];
    return {};
}

Result<void> layouter::image(const node& n, box& b, double width, double avail, double target) {
    auto src = n.attrs.find("src");
    if (src == n.attrs.end() || src->second.empty()) return Fail(attrErr(n, "src", Error::New("missing")));
    auto it = images_.find(src->second);
    // An unknown or empty picture is not an error; it takes up no height or spacing.
    if (it == images_.end() || it->second.Empty()) {
        b.w = b.h = b.before = b.after = 0;
        return {};
    }
    b.img = it->second.pixels;
    const double nw = it->second.width * 0.75, nh = it->second.height * 0.75;
    double A = width, T = target;
    // A missing side sets no limit, and with neither given the natural size is used. One scale for
    // both sides keeps the proportions: a natural 300 by 150 with only h 100 becomes 200 by 100 if
    // the width allows.
    if (!Has(n, "w")) {
        if (T > 0) A = INFINITY;
        else A = nw, T = nh;
    } else if (T <= 0) {
        T = INFINITY;
    }
    // Fitted to the page's content width too: a wider image would only be resampled to be cut.
    const double scale = std::min({std::min(A, avail) / nw, T / nh, contentW_ / nw});
    b.w = nw * scale;
    b.h = nh * scale;
    return {};
}

Result<void> layouter::qrcode(const node& n, box& b, double avail) {
    if (qr_.empty()) {
        b.w = b.h = b.before = b.after = 0;
        return {};
    }
    double mm = 45;
    if (auto it = n.attrs.find("mm"); it != n.attrs.end()) {
        auto v = numberIn(it->second, 10, 150);
        if (!v) return Fail(attrErr(n, "mm", Errorf("{} is not a size in mm", text::Quote(it->second))));
        mm = *v;
    }
    mm = RoundHalfAway(mm);
    // The code is converted once per layouter, one pixel per module, and later boxes share the
    // result.
    if (!qrImg_) {
        auto bmp = qrcode::Image(qr_, 1);
        if (!bmp) return Fail(Wrap(bmp.error(), "layout: QR code"));
        auto g = imaging::Gray::New(bmp->width, bmp->height);
        for (int y = 0; y < bmp->height; ++y)
            for (int x = 0; x < bmp->width; ++x) {
                const auto c = bmp->At(x, y);
                g.pix[static_cast<size_t>(y) * g.width + x] = c.r < 128 ? 0 : 255;
            }
        qrImg_ = std::make_shared<const imaging::Gray>(std::move(g));
    }
    b.qr = *qrImg_;
    const int modules = b.qr->width;
    // Each module gets a whole number of dots, so all are equally large: 33 modules of 10 dots
    // make 330 pixels. The available width is rounded down to whole pixels first.
    const int dots = escpos::QRModuleDots(modules, mm, 300, ToInt(std::floor(avail * kPx)));
    escpos::CheckQRSize(modules, dots, 300);
    b.qrPx = modules * dots;
    b.w = b.h = b.qrPx / kPx;
    return {};
}

}  // namespace kvirn::agent::layout
