// Attribute values of the page markup, text styles and font names.
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/layout/layout.hpp"
#include "agent/layout/names.hpp"
#include "agent/receipt/fonts.hpp"
#include "lib/text/text.hpp"

namespace kvirn::agent::layout {

namespace {

// Has no entry for "page", so KindOf gives -1 for it although IsContainer accepts it. The keys are
// views of string literals and so stay valid.
const std::map<std::string_view, int, std::less<>>& Kinds() {
    static const std::map<std::string_view, int, std::less<>> m = {
        {"block", kBlock}, {"row", kRow},     {"text", kText},   {"image", kImage},
        {"qr", kQR},       {"line", kLine},   {"space", kSpace}, {"pagebreak", kPageBreak},
    };
    return m;
}

// Attributes that only certain elements take, beside the common ones. An element without an entry,
// such as block, has none of its own.
const std::map<std::string_view, std::set<std::string_view, std::less<>>, std::less<>>& OwnAttrs() {
    static const std::map<std::string_view, std::set<std::string_view, std::less<>>, std::less<>> m = {
        {"page", {"margin"}}, {"row", {"gap"}},   {"text", {"pre", "double"}},       {"image", {"src"}},
        {"qr", {"mm"}},       {"line", {"thickness", "double"}},
    };
    return m;
}

std::string_view Trim(std::string_view s) { return text::TrimSpace(s); }

// A decimal number; infinities and NaN are refused.
std::optional<double> Number(std::string_view s) {
    // from_chars takes no leading plus, so one is dropped here; a second is refused.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be used up, so "12x" is no number. from_chars also reads "inf" and
    // "nan", which the finite check turns away.
    if (ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Both ends of the range are allowed.
std::optional<double> InRange(std::string_view s, double lo, double hi) {
    auto v = Number(Trim(s));
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

// Null means the attribute is absent, which callers treat differently from an empty value. The
// pointer leads into the node's own map, so it lasts only as long as that entry.
const std::string* Attr(const node& n, std::string_view a) {
    auto it = n.attrs.find(std::string(a));
    return it == n.attrs.end() ? nullptr : &it->second;
}

// Splits at runs of white space, so no item is empty and blank text gives an empty list. The items
// are views into the argument, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && text::IsSpace(text::DecodeRune(s.substr(i)).cp)) i += text::DecodeRune(s.substr(i)).size;
        const size_t from = i;
        while (i < s.size() && !text::IsSpace(text::DecodeRune(s.substr(i)).cp)) i += text::DecodeRune(s.substr(i)).size;
        if (i > from) out.push_back(s.substr(from, i - from));
    }
    return out;
}

}  // namespace

bool IsContainer(std::string_view e) { return e == "page" || e == "block" || e == "row"; }
// A leaf is any known kind that holds no other elements; block and row are in the table too, hence
// the second test.
bool IsLeaf(std::string_view e) { return Kinds().contains(e) && !IsContainer(e); }
bool IsCommonAttr(std::string_view a) {
    static const std::set<std::string_view, std::less<>> common = {
        "w",     "h",      "before", "after", "pad",  "border", "border-color", "bg",
        "align", "valign", "keep",   "font",  "size", "bold",   "color",        "line-height",
    };
    return common.contains(a);
}
bool IsOwnAttr(std::string_view e, std::string_view a) {
    auto it = OwnAttrs().find(e);
    return it != OwnAttrs().end() && it->second.contains(a);
}
int KindOf(std::string_view e) {
    auto it = Kinds().find(e);
    return it == Kinds().end() ? -1 : it->second;
}

// Puts the element and attribute in front of the cause, so the parsers below need only describe
// the bad value.
Error attrErr(const node& n, std::string_view attr, const Error& cause) {
    return Wrapf(cause, "layout: <{} {}>", n.name, attr);
}

// Points in a millimetre, written out: 72 / 25.4 rounds one unit in the last place higher.
constexpr double pointsPerMM = 2.8346456692913384;

// Gives points whatever the unit: "10mm" becomes about 28.35, while "10pt" and a bare "10" stay
// 10. Case does not matter, and space may stand before the unit. Negative lengths are refused.
Result<double> length(std::string_view raw) {
    std::string s = text::AsciiLower(Trim(raw));
    double unit = 1;
    if (s.ends_with("mm")) {
        unit = pointsPerMM;
        s.resize(s.size() - 2);
    } else if (s.ends_with("pt")) {
        s.resize(s.size() - 2);
    }
    auto v = Number(Trim(s));
    if (!v || *v < 0) return Fail(Errorf("{} is not a length (pt or mm)", text::Quote(raw)));
    const double pts = *v * unit;
    // A finite number can still overflow when converted: 1e308mm would become infinite.
    if (!std::isfinite(pts)) return Fail(Errorf("{} is not a length (pt or mm)", text::Quote(raw)));
    return pts;
}

// The default stands in only for an absent attribute; a present but malformed one is an error.
Result<double> lengthAttr(const node& n, std::string_view a, double def) {
    const std::string* v = Attr(n, a);
    if (!v) return def;
    auto l = length(*v);
    if (!l) return Fail(attrErr(n, a, l.error()));
    return *l;
}

// Gives the sides in the order top, right, bottom, left, the same indexes borders uses. An absent
// attribute means four zeros, but a blank one has no parts and fails.
Result<std::array<double, 4>> sides(const node& n, std::string_view a) {
    const std::string* v = Attr(n, a);
    if (!v) return std::array<double, 4>{};
    const auto parts = Fields(*v);
    if (parts.size() != 1 && parts.size() != 2 && parts.size() != 4)
        return Fail(attrErr(n, a, Errorf("{}: give 1, 2 or 4 lengths", text::Quote(*v))));
    std::array<double, 4> l{};
    for (size_t i = 0; i < parts.size(); ++i) {
        auto x = length(parts[i]);
        if (!x) return Fail(attrErr(n, a, x.error()));
        l[i] = *x;
    }
    if (parts.size() == 1) l = {l[0], l[0], l[0], l[0]};
    // With two values the first is for top and bottom, the second for right and left: "2 4"
    // becomes 2, 4, 2, 4.
    if (parts.size() == 2) l = {l[0], l[1], l[0], l[1]};
    return l;
}

// Items apply from left to right and later ones replace earlier ones: "1 left:2:double" gives all
// sides a 1 pt line, then makes the left one 2 pt and double.
Result<std::array<pen, 4>> borders(const node& n) {
    std::array<pen, 4> out{};
    const std::string* v = Attr(n, "border");
    if (!v) return out;
    auto bad = [&](Error e) { return Fail(attrErr(n, "border", e)); };
    for (std::string_view item : Fields(*v)) {
        std::vector<std::string> parts = text::Split(item, ":");
        std::vector<int> which;
        // An item that starts with a length names no side, so it applies to all four.
        if (length(parts[0])) {
            which = {0, 1, 2, 3};
        } else {
            const std::string side = text::AsciiLower(parts[0]);
            if (side == "top") which = {0};
            else if (side == "right") which = {1};
            else if (side == "bottom") which = {2};
            else if (side == "left") which = {3};
            else if (side == "all") which = {0, 1, 2, 3};
            else if (parts.size() < 2 || parts.size() > 3)
                return bad(Errorf("{}: use side:width[:double]", text::Quote(item)));
            else return bad(Errorf("{}: the side is top, right, bottom, left or all", text::Quote(item)));
            // With the side removed, both forms read alike from here: the width, then perhaps the
            // style. A side alone, such as "top", leaves nothing and is refused below.
            parts.erase(parts.begin());
        }
        if (parts.empty() || parts.size() > 2) return bad(Errorf("{}: use side:width[:double]", text::Quote(item)));
        auto w = length(parts[0]);
        if (!w) return bad(w.error());
        if (parts.size() == 2 && parts[1] != "double")
            return bad(Errorf("{}: the style can only be double", text::Quote(item)));
        for (int s : which) out[s] = pen{*w, parts.size() == 2};
    }
    return out;
}

// Reduces a color to one grey level, 0 for black to 255 for white.
Result<uint8_t> parseColor(std::string_view raw) {
    const std::string s = text::AsciiLower(Trim(raw));
    if (s == "black") return uint8_t{0};
    if (s == "gray" || s == "grey") return uint8_t{128};
    if (s == "white") return uint8_t{255};
    std::string_view h = s;
    if (h.starts_with('#')) h.remove_prefix(1);
    auto bad = [&] { return Fail(Errorf("{} is not a color (#rgb, #rrggbb)", text::Quote(raw))); };
    if (h.size() != 3 && h.size() != 6) return bad();
    // Checked before converting, since stoi throws when it finds no digits and would accept a
    // sign.
    for (char c : h)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return bad();
    std::string full(h);
    // Each digit of the short form is doubled, so "f80" becomes "ff8800".
    if (h.size() == 3) full = {h[0], h[0], h[1], h[1], h[2], h[2]};
    const auto byte = [&](int i) { return std::stoi(full.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16); };
    // A weighted sum of red, green and blue, rounded to the nearest level: "#f00" gives 0.299 *
    // 255 = 76.2, so 76.
    return static_cast<uint8_t>(std::floor(0.299 * byte(0) + 0.587 * byte(1) + 0.114 * byte(2) + 0.5));
}

// Both axes share the codes 0, 1 and 2 for start, middle and end, and the words of either axis are
// accepted for any attribute.
Result<int> alignAttr(const node& n, std::string_view a, int def) {
    const std::string* v = Attr(n, a);
    if (!v) return def;
    const std::string s = text::AsciiLower(Trim(*v));
    if (s == "left" || s == "top") return 0;
    if (s == "center" || s == "middle") return 1;
    if (s == "right" || s == "bottom") return 2;
    return Fail(attrErr(n, a, Errorf("{} is not left, center, right (top, middle, bottom)", text::Quote(*v))));
}

// Only 0, no and false switch a flag off; any other value, even an empty one, switches it on.
bool flag(std::string_view raw) {
    const std::string s = text::AsciiLower(Trim(raw));
    return !(s == "0" || s == "no" || s == "false");
}

// The built-in names are tried before the receipt fonts, and an empty name means the sans font.
// Built-in fonts are unscaled, while the others bring their own horizontal and vertical factors.
Result<fontRef> resolveFont(std::string_view name) {
    const std::string s = text::ToLower(Trim(name));
    if (s.empty() || s == "sans" || s == "roboto condensed") return fontRef{"Roboto-Condensed.ttf", 1, 1};
    if (s == "mono" || s == "monospaced") return fontRef{"IBMPlexMono-Regular.ttf", 1, 1};
    if (auto e = receipt::LookupFont(name)) return fontRef{e->File(), e->ScaleX, e->ScaleY};
    return Fail(Errorf("unknown font {} (sans, mono, {})", text::Quote(name),
                       text::JoinStrings(receipt::FontNames(), ", ")));
}

// Starts from a copy of the parent's style and replaces only what the node sets, so everything
// else is inherited. The parent is left unchanged, and the first bad value ends the work with an
// error.
Result<tstyle> with(const tstyle& parent, const node& n) {
    tstyle st = parent;
    if (const std::string* v = Attr(n, "font")) {
        auto f = resolveFont(*v);
        if (!f) return Fail(attrErr(n, "font", f.error()));
        // The scale factors belong to the font file and must change with it, or the new font would
        // keep the parent's scaling.
        st.file = f->file, st.sx = f->sx, st.sy = f->sy;
    }
    if (const std::string* v = Attr(n, "size")) {
        auto x = InRange(*v, 3, 200);
        if (!x) return Fail(attrErr(n, "size", Errorf("{} is not a size in pt (3-200)", text::Quote(*v))));
        st.size = *x;
    }
    // An explicit "no" undoes bold inherited from the parent.
    if (const std::string* v = Attr(n, "bold")) st.bold = flag(*v);
    if (const std::string* v = Attr(n, "color")) {
        auto c = parseColor(*v);
        if (!c) return Fail(attrErr(n, "color", c.error()));
        st.color = *c;
    }
    if (const std::string* v = Attr(n, "line-height")) {
        auto x = InRange(*v, 0.5, 4);
        if (!x) return Fail(attrErr(n, "line-height", Errorf("{} is not a factor (0.5-4)", text::Quote(*v))));
        st.lineHeight = *x;
    }
    return st;
}

// Shared with measuring: a number in a closed range, or nothing.
std::optional<double> numberIn(std::string_view s, double lo, double hi) { return InRange(s, lo, hi); }
// Unlike length, this takes no unit and lets negative values through.
std::optional<double> plainNumber(std::string_view s) { return Number(Trim(s)); }

}  // namespace kvirn::agent::layout
