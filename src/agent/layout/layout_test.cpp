/*
 * Feeds small markup strings to each stage of the layout engine and checks what comes out: the
 * tree or error text from parse, single attribute values, boxes measured by a layouter, and
 * finally the pixels of pages from Render. Elem and Measure wrap a snippet in a page and hand back
 * its first child, parsed or measured, while Pages renders a whole body and Dark counts painted
 * pixels. Box sizes are in points and page samples in pixels, with kPx (300/72) between them, so
 * the 36 pt margin is pixel 150. Expected messages are compared in full, so rewording an error
 * means changing its case here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/layout/engine.hpp"
#include "agent/layout/layout.hpp"
#include "lib/text/text.hpp"

namespace kvirn::agent::layout {
namespace {

// Success is turned into the text "ok", so one table can list accepted and refused markup side by
// side.
std::string ErrOf(std::string_view markup) {
    auto r = parse(markup);
    return r ? "ok" : r.error().Text();
}

// A second root gives two different errors. Another <page> is reported with its line, but a <text>
// after </page> meets an empty stack and gets the "must start with" message, because parse tests
// the name before it tests for an existing root.
TEST(Parse, StructuralErrors) {
    struct Case {
        const char* markup;
        const char* want;
    } cases[] = {
        {"  <!-- nothing --> \n ", "layout: no <page>"},
        {"<block></block>", "layout: the document must start with <page>, not <block>"},
        {"<page></page>\n<page></page>", "layout: line 2: more than one <page>"},
        {"<page></page><text>x</text>", "layout: the document must start with <page>, not <text>"},
        {"<page><block>\n<page>", "layout: line 2: <page> inside <block>"},
        {"<page><text>a <b>x</b></text></page>", "layout: line 1: unknown element <b>"},
        {"<page><text>\n<line/></text></page>", "layout: line 2: <text> cannot contain <line>"},
        {"<page><block gap=\"3\"/></page>", "layout: line 1: <block> has no attribute \"gap\""},
        {"<page><row gap=\"3\"/></page>", "ok"},
        {"<page><block>", "layout: line 1: unexpected EOF"},
        {"<page><text>a\x01</text></page>", "layout: line 1: illegal character code U+0001"},
        {"<page></block></page>", "layout: line 1: unexpected end element </block>"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrOf(c.markup), c.want) << c.markup;
}

// One input covers the tolerant parts together: prolog and doctype skipped, prefix and case
// dropped, stray text in a block discarded, a bare attribute, a repeated one and an unquoted one.
// End tags repeat the exact case of their start tags, which the tokenizer needs to match them.
TEST(Parse, TreeNamesTextAndReferences) {
    auto r = parse("<?xml version=\"1.0\"?><!DOCTYPE x><PAGE><x:Block>stray<TEXT BOLD pre Size=12 size=\"14\">"
                   "a &amp; &#34;b&#34; &euro;&nbsp;&bogus; &amp</TEXT><space h=4/></x:Block></PAGE>");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->name, "page");
    ASSERT_EQ(r->kids.size(), 1u);
    const node& b = r->kids[0];
    EXPECT_EQ(b.name, "block");
    EXPECT_EQ(b.text, "");
    ASSERT_EQ(b.kids.size(), 2u);
    const node& t = b.kids[0];
    // &bogus; is unknown and the last &amp has no semicolon, so both stay as written while the
    // four valid references are decoded.
    EXPECT_EQ(t.text, "a & \"b\" \u20AC\u00A0&bogus; &amp");
    EXPECT_EQ(t.attrs.at("bold"), "BOLD");
    EXPECT_EQ(t.attrs.at("pre"), "pre");
    // Size and size become the same key once lower-cased, and the later value 14 replaces 12.
    EXPECT_EQ(t.attrs.at("size"), "14");
    EXPECT_EQ(b.kids[1].attrs.at("h"), "4");
    auto st = with(tstyle{}, t);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->bold);
    EXPECT_EQ(st->size, 14);
}

// </block> also closes the open row and text, so the second text becomes a child of the page and
// not of the row.
TEST(Parse, ClosingTagClosesInnerElements) {
    auto r = parse("<page><block><row><text>a</block><text>b</text></page>");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->kids.size(), 2u);
    EXPECT_EQ(r->kids[1].text, "b");
}

// The page and 199 blocks fill the 200 levels, and the next block is refused. The error comes
// while the tree is being built, so the remaining blocks are never read.
TEST(Parse, DeepNestingFailsClearly) {
    std::string m = "<page>";
    for (int i = 0; i < 5000; ++i) m += "<block>";
    EXPECT_EQ(ErrOf(m), "layout: line 1: elements nested deeper than 200 levels");
}

// The attributes are pasted in raw just before "/>", so a test may use quoted, unquoted or bare
// ones.
Result<node> Elem(const std::string& attrs, const std::string& name = "text") {
    auto r = parse("<page><" + name + " " + attrs + "/></page>");
    if (!r) return Fail(r.error());
    return r->kids.at(0);
}

TEST(Values, Lengths) {
    EXPECT_DOUBLE_EQ(*length("10 mm"), 28.346456692913384);
    EXPECT_EQ(*length("1mm"), 2.8346456692913384);  // exactly, not 72 / 25.4
    EXPECT_DOUBLE_EQ(*length(" 12 PT "), 12);
    EXPECT_DOUBLE_EQ(*length("7.5"), 7.5);
    // Negative, non-numeric, empty, infinite and overflowing input (1e400 is beyond a double) and
    // an unknown unit all end in the same message, which quotes the text as given.
    for (const char* bad : {"-1", "abc", "", "NaN", "inf", "1e400", "12 px"})
        EXPECT_EQ(length(bad).error().Text(), text::Quote(bad) + " is not a length (pt or mm)") << bad;
}

TEST(Values, SidesBordersColoursAlignments) {
    auto pad = sides(*Elem("pad='4 8'"), "pad");
    ASSERT_TRUE(pad);
    // Two lengths mean vertical then horizontal, so "4 8" fills top, right, bottom, left as 4, 8,
    // 4, 8.
    EXPECT_EQ(*pad, (std::array<double, 4>{4, 8, 4, 8}));
    EXPECT_EQ(sides(*Elem("pad='1 2 3 4'"), "pad").value(), (std::array<double, 4>{1, 2, 3, 4}));
    EXPECT_EQ(sides(*Elem(""), "pad").value(), (std::array<double, 4>{0, 0, 0, 0}));
    EXPECT_EQ(sides(*Elem("pad='1 2 3'"), "pad").error().Text(),
              "layout: <text pad>: \"1 2 3\": give 1, 2 or 4 lengths");
    // A missing attribute gives four zeros, as above, but one that is present and empty is an
    // error.
    EXPECT_EQ(sides(*Elem("pad=''"), "pad").error().Text(), "layout: <text pad>: \"\": give 1, 2 or 4 lengths");

    // Parts apply from left to right: the bare 1:double sets all four sides, then top:0 clears the
    // top and leaves the other three as they were.
    auto b = borders(*Elem("border='1:double top:0'"));
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[0].width, 0);
    for (int s : {1, 2, 3}) EXPECT_TRUE((*b)[s].width == 1 && (*b)[s].dbl);
    auto bottom = borders(*Elem("border=bottom:0.75")).value();
    EXPECT_EQ(bottom[2].width, 0.75);
    EXPECT_EQ(bottom[0].width, 0);
    EXPECT_FALSE(bottom[2].dbl);
    struct Case {
        const char* value;
        const char* cause;
    } bad[] = {
        {"left:1:DOUBLE", "\"left:1:DOUBLE\": the style can only be double"},
        {"middle:1", "\"middle:1\": the side is top, right, bottom, left or all"},
        {"top", "\"top\": use side:width[:double]"},
        {"top:1:double:x", "\"top:1:double:x\": use side:width[:double]"},
        {"all:x", "\"x\" is not a length (pt or mm)"},
    };
    for (const auto& c : bad)
        EXPECT_EQ(borders(*Elem(std::string("border='") + c.value + "'")).error().Text(),
                  std::string("layout: <text border>: ") + c.cause);

    // Apart from the names, these colors have three equal channels, so the gray level is simply
    // that byte (0x44 is 68) whatever weights the conversion uses. 8c8c8c shows that the # may be
    // left out.
    struct Col {
        const char* v;
        int want;
    } cols[] = {{"black", 0}, {"Gray", 128}, {"grey", 128}, {"WHITE", 255}, {"#444", 68},
                {"8c8c8c", 140}, {"#d2d2d2", 210}, {"#ebebeb", 235}};
    for (const auto& c : cols) EXPECT_EQ(parseColor(c.v).value(), c.want) << c.v;
    // The short form doubles each digit, so #abc has to give the same gray as #aabbcc.
    EXPECT_EQ(parseColor("#abc").value(), parseColor("#aabbcc").value());
    EXPECT_EQ(parseColor("red").error().Text(), "\"red\" is not a color (#rgb, #rrggbb)");

    // Horizontal and vertical words share one scale: middle is 1 like center and bottom is 2 like
    // right. Case and outer blanks do not matter, and the default is used only when the attribute
    // is absent.
    EXPECT_EQ(alignAttr(*Elem("align=' Middle '"), "align", 0).value(), 1);
    EXPECT_EQ(alignAttr(*Elem("valign=bottom"), "valign", 0).value(), 2);
    EXPECT_EQ(alignAttr(*Elem(""), "align", 2).value(), 2);
    EXPECT_EQ(alignAttr(*Elem("align=up"), "align", 0).error().Text(),
              "layout: <text align>: \"up\" is not left, center, right (top, middle, bottom)");
}

// The limits themselves are accepted (size 200, line-height 0.5) and values just outside them are
// refused. In the last case both attributes are bad, and the font error wins because the font is
// resolved before the size.
TEST(Values, StyleAndFonts) {
    struct Case {
        const char* attrs;
        const char* err;  // nullptr: accepted
    } cases[] = {
        {"size=2.9", "layout: <text size>: \"2.9\" is not a size in pt (3-200)"},
        {"size=200", nullptr},
        {"size=NaN", "layout: <text size>: \"NaN\" is not a size in pt (3-200)"},
        {"line-height=4.5", "layout: <text line-height>: \"4.5\" is not a factor (0.5-4)"},
        {"line-height=0.5", nullptr},
        {"color=red", "layout: <text color>: \"red\" is not a color (#rgb, #rrggbb)"},
        {"font=consolas",
         "layout: <text font>: unknown font \"consolas\" (sans, mono, IBM Plex, Consolas, Lucida, NK57)"},
        {"font=nope size=1", "layout: <text font>: unknown font \"nope\" (sans, mono, IBM Plex, Consolas, Lucida, NK57)"},
    };
    for (const auto& c : cases) {
        auto st = with(tstyle{}, *Elem(c.attrs));
        // GoogleTest evaluates the streamed message only when the check fails, so error() is not
        // touched on an accepted style.
        if (c.err) EXPECT_EQ(st ? "ok" : st.error().Text(), c.err) << c.attrs;
        else EXPECT_TRUE(st) << c.attrs << ": " << st.error().Text();
    }
    EXPECT_FALSE(with(tstyle{}, *Elem("bold=no"))->bold);
    // Only the value decides: an empty one counts as true, just as a bare attribute does, which
    // arrives holding its own name.
    EXPECT_TRUE(with(tstyle{}, *Elem("bold=''"))->bold);
    EXPECT_TRUE(with(tstyle{}, *Elem("bold"))->bold);

    auto c = resolveFont("Consolas").value();
    EXPECT_EQ(c.file, "Consolas.ttf");
    // The horizontal and vertical factors belong to the font name, so changing them alters where
    // every line in that font breaks.
    EXPECT_EQ(c.sx, 0.88);
    EXPECT_EQ(c.sy, 1.2);
    auto m = resolveFont("  MONO ").value();
    EXPECT_EQ(m.file, "IBMPlexMono-Regular.ttf");
    EXPECT_EQ(m.sx, 1);
    // An empty name gives the same file that a default tstyle starts with.
    EXPECT_EQ(resolveFont("").value().file, "Roboto-Condensed.ttf");
    EXPECT_EQ(resolveFont("Roboto Condensed").value().file, "Roboto-Condensed.ttf");
}

// Measures the first child of the page in the given width.
struct Measured {
    // The layouter keeps a reference to images and keys its memo by node address, so both live
    // beside it. They are declared before lay and are therefore destroyed after it.
    node root;
    std::map<std::string, imaging::Picture> images;
    std::unique_ptr<layouter> lay;
    // Its face is a raw pointer, while the Face objects belong to the layouter's faces_, so the
    // box is of use only as long as lay exists.
    box b;
};

// The result lives on the heap so that handing it back does not move images or root, whose
// addresses the layouter holds. The layouter is built without a content width, so here images are
// limited only by the width given.
std::unique_ptr<Measured> Measure(const std::string& body, double width, std::string qr = "",
                                  std::map<std::string, imaging::Picture> images = {}) {
    auto m = std::make_unique<Measured>();
    auto r = parse("<page>" + body + "</page>");
    EXPECT_TRUE(r) << r.error().Text();
    m->root = std::move(*r);
    m->images = std::move(images);
    // This has to follow the move of images into m, since the layouter refers to that map and not
    // to the parameter.
    m->lay = std::make_unique<layouter>(m->images, qr);
    auto b = m->lay->measure(m->root.kids.at(0), tstyle{}, width);
    EXPECT_TRUE(b) << b.error().Text();
    if (b) m->b = std::move(*b);
    return m;
}

TEST(Measure, TextWhiteSpaceAndPre) {
    EXPECT_EQ(Measure("<text>a  b\n c</text>", 400)->b.lines, (std::vector<std::string>{"a b c"}));
    // With pre, one line break right after the start tag and one right before the end tag are
    // dropped, while the blank line between x and y survives.
    EXPECT_EQ(Measure("<text pre>\nx\n\ny\n</text>", 400)->b.lines, (std::vector<std::string>{"x", "", "y"}));
    auto empty = Measure("<text pad='3 0 4 0'></text>", 400);
    EXPECT_TRUE(empty->b.lines.empty());
    // With no lines left, only the padding counts: 3 above and 4 below make 7.
    EXPECT_EQ(empty->b.h, 7);
    auto one = Measure("<text pre></text>", 400);
    EXPECT_EQ(one->b.lines.size(), 1u);
}

TEST(Measure, WrapBreaksLongWordsBetweenCharacters) {
    // Ten points for each code point makes the expected breaks easy to work out by hand.
    const auto w = [](std::string_view s) { return static_cast<double>(text::RuneCount(s)) * 10; };
    EXPECT_EQ(wrap("aa bb cc", w, 50), (std::vector<std::string>{"aa bb", "cc"}));
    // At 40 points a line holds four characters. The remainder "ijk" with " x" would take 50, so x
    // moves down; in the next case "ij x" takes exactly 40 and stays together.
    EXPECT_EQ(wrap("abcdefghijk x", w, 40), (std::vector<std::string>{"abcd", "efgh", "ijk", "x"}));
    EXPECT_EQ(wrap("abcdefghij x", w, 40), (std::vector<std::string>{"abcd", "efgh", "ij x"}));
    // Even when a single character is wider than the limit, a line still takes one, so wrapping
    // always moves forward.
    EXPECT_EQ(wrap("ab", w, 5), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(wrap("x \u0161\u0161\u0161", w, 20), (std::vector<std::string>{"x", "\u0161\u0161", "\u0161"}));
    // Against the real face: every line fits, and adding the next word would not.
    auto m = Measure("<text>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
                     "incididunt ut labore et dolore magna aliqua.</text>",
                     120);
    ASSERT_GT(m->b.lines.size(), 2u);
    // Face::Width answers in pixels, while the wrap limit of 120 is in points.
    auto width = [&](std::string_view s) { return static_cast<double>(m->b.face->Width(s)) / kPx; };
    for (size_t i = 0; i < m->b.lines.size(); ++i) {
        EXPECT_LE(width(m->b.lines[i]), 120);
        if (i + 1 < m->b.lines.size()) {
            const auto next = words(m->b.lines[i + 1]).front();
            EXPECT_GT(width(m->b.lines[i] + " " + std::string(next)), 120);
        }
    }
    EXPECT_DOUBLE_EQ(m->b.h, static_cast<double>(m->b.lines.size()) * m->b.lineH);
}

TEST(Measure, RowColumns) {
    // Padding leaves 400 of the 410 points, two gaps take 20 and the fixed column 100. The
    // remaining 280 is shared equally by the star column and the one without a width, 140 each, so
    // the columns start at 5, 115 and 265.
    auto r = Measure("<row gap='10' pad='0 5'><text w='100'>a</text><text w='*'>b</text><text>c</text></row>", 410);
    ASSERT_EQ(r->b.kids.size(), 3u);
    EXPECT_EQ(r->b.kids[1].b.w, 140);
    EXPECT_EQ(r->b.kids[2].b.w, 140);
    EXPECT_EQ(r->b.kids[0].x, 5);
    EXPECT_EQ(r->b.kids[1].x, 115);
    EXPECT_EQ(r->b.kids[2].x, 265);

    // The percentage is taken of the full 400, so the two sized columns need 500. Nothing is left
    // for the third, which gets width 0 at x = 500, and the row itself still reports 400.
    auto over = Measure("<row><text w='300'>a</text><text w='50%'>b</text><text>c</text></row>", 400);
    EXPECT_EQ(over->b.kids[1].b.w, 200);
    EXPECT_EQ(over->b.kids[2].b.w, 0);
    EXPECT_EQ(over->b.kids[2].x, 500);
    EXPECT_EQ(over->b.w, 400);

    auto va = Measure("<row><block valign='bottom'><space h='10'/></block><space h='30'/></row>", 400);
    EXPECT_EQ(va->b.h, 30);
    // contentH keeps the cell's own 10 points while the row is 30 high, and bottom alignment
    // shifts the child down by the difference, 20.
    EXPECT_EQ(va->b.kids[0].b.contentH, 10);
    EXPECT_EQ(va->b.kids[0].b.kids[0].y, 20);
}

TEST(Measure, FitBlockIsAsWideAsItsWidestLine) {
    auto m = Measure("<block w='fit' align='center' pad='0 6'><text pre>short</text><text pre>a longer line</text></block>",
                     400);
    const auto& kids = m->b.kids;
    ASSERT_EQ(kids.size(), 2u);
    // The widest line plus 6 points of padding on each side gives the width.
    EXPECT_DOUBLE_EQ(m->b.w, kids[1].b.natural + 12);
    EXPECT_LT(m->b.w, 200);
    EXPECT_EQ(m->b.self, 1);
    // The page centres it.
    auto pages = Render("<page><block w='fit' align='center'><text pre>WWWW</text></block></page>", {}, "");
    ASSERT_TRUE(pages);
    // The horizontal extent of the ink is collected and its middle compared with the page's. The
    // tolerance of 6 pixels leaves room for the blank edges of the glyphs.
    int minX = 2480, maxX = 0;
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 2480; ++x)
            if ((*pages)[0].At(x, y) < 128) minX = std::min(minX, x), maxX = std::max(maxX, x);
    EXPECT_NEAR((minX + maxX) / 2.0, 2480 / 2.0, 6);
}

TEST(Measure, ImagesQRSpacesLines) {
    std::map<std::string, imaging::Picture> imgs;
    imgs.emplace("logo", imaging::Picture::Of(imaging::NRGBA::New(800, 400)));
    // An image without a size fills the available width and keeps its 2:1 shape, so 300 gives 150.
    // A height alone sets the width in the same way, 64 giving 128.
    auto a = Measure("<block><image src='logo'/></block>", 300, "", imgs);
    EXPECT_EQ(a->b.kids[0].b.w, 300);
    EXPECT_EQ(a->b.kids[0].b.h, 150);
    auto h = Measure("<image src='logo' h='64'/>", 500, "", imgs);
    EXPECT_EQ(h->b.w, 128);
    EXPECT_EQ(h->b.h, 64);
    // An explicit width may exceed the picture's 800 pixels as long as it fits the space
    // available.
    auto w = Measure("<image src='logo' w='1000'/>", 2000, "", imgs);
    EXPECT_EQ(w->b.w, 1000);
    // A picture with fewer pixels than its size is laid out at its size.
    imgs.emplace("few", imaging::Picture::Within(imaging::NRGBA::New(800, 400), 80));
    auto few = Measure("<block><image src='few'/></block>", 300, "", imgs);
    EXPECT_EQ(few->b.kids[0].b.w, 300);
    EXPECT_EQ(few->b.kids[0].b.h, 150);
    // An unknown image name and a qr element with no text to encode take no room at all, not even
    // their before and after. A missing src attribute, by contrast, is an error.
    auto none = Measure("<block><image src='other' before='9' after='9'/><qr before='9' after='9'/></block>", 300);
    EXPECT_EQ(none->b.h, 0);
    auto missing = parse("<page><image/></page>");
    layouter lay({}, "");
    EXPECT_EQ(lay.measure(missing->kids[0], tstyle{}, 100).error().Text(), "layout: <image src>: missing");

    auto q = Measure("<qr/>", 500, "https://example.test/v?vl=" + std::string(300, 'A'));
    EXPECT_GT(q->b.qrPx, 0);
    // The side is a whole number of pixels, and the width in points is derived from it rather than
    // the other way round.
    EXPECT_DOUBLE_EQ(q->b.w, q->b.qrPx / kPx);
    const double mm = q->b.w / 72 * 25.4;
    EXPECT_TRUE(mm >= 40 && mm <= 50) << mm;
    auto badmm = parse("<page><qr mm='9'/></page>");
    layouter lq({}, "x");
    EXPECT_EQ(lq.measure(badmm->kids[0], tstyle{}, 100).error().Text(), "layout: <qr mm>: \"9\" is not a size in mm");

    auto s = Measure("<space h='12'/>", 300);
    EXPECT_EQ(s->b.h, 12);
    EXPECT_EQ(s->b.w, 0);
    auto l = Measure("<line/>", 300);
    EXPECT_EQ(l->b.thick, 0.5);
    EXPECT_EQ(l->b.w, 300);
    EXPECT_EQ(l->b.h, 0.5);
    auto pct = parse("<page><text w='101%'/></page>");
    EXPECT_EQ(lay.measure(pct->kids[0], tstyle{}, 100).error().Text(), "layout: <text w>: \"101%\" is not a percentage");
}

// Dark pixels of a page in a rectangle.
int Dark(const imaging::Gray& g, int x0, int y0, int x1, int y1, uint8_t below = 128) {
    // The right and lower edges are excluded. Passing 255 as below counts every pixel that is not
    // pure white.
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += g.At(x, y) < below;
    return n;
}

std::vector<imaging::Gray> Pages(const std::string& body, const std::string& page = "") {
    auto r = Render("<page " + page + ">" + body + "</page>", {}, "https://example.test/v");
    EXPECT_TRUE(r) << r.error().Text();
    // On failure the result is empty, so the page count checks of the tests fail as well.
    return r ? std::move(*r) : std::vector<imaging::Gray>{};
}

TEST(Paginate, PagesAndBreaks) {
    struct Case {
        const char* body;
        size_t pages;
    } cases[] = {
        {"", 1},
        {"<text>a</text><pagebreak/>", 2},
        {"<pagebreak/><pagebreak/><text>a</text>", 1},
        {"<text>a</text><pagebreak/><pagebreak/><text>b</text>", 2},
        {"<space h='700'/><block keep><space h='100'/></block>", 2},
        {"<space h='700'/><block><space h='50'/><space h='50'/></block>", 2},
        {"<space h='2000'/><text>x</text>", 2},
    };
    for (const auto& c : cases) {
        auto p = Pages(c.body);
        EXPECT_EQ(p.size(), c.pages) << c.body;
    }
    auto white = Pages("");
    ASSERT_EQ(white.size(), 1u);
    EXPECT_EQ(white[0].width, 2480);
    EXPECT_EQ(white[0].height, 3508);
    EXPECT_EQ(Dark(white[0], 0, 0, 2480, 3508, 255), 0);
}

TEST(Paginate, SpacingAtPageTops) {
    // A rule with a before of 100 at the top of page 2 loses it; a first box loses it too.
    auto p = Pages("<line thickness='2' before='100'/><pagebreak/><line thickness='2' before='100' after='5'/>"
                   "<line thickness='2'/>");
    ASSERT_EQ(p.size(), 2u);
    // 36 pt margin: the stroke spans 36..38 pt = 150..158 px.
    EXPECT_GT(Dark(p[0], 200, 150, 300, 158), 0);
    // If the before of 100 were kept, the stroke would lie at 136..138 pt, about pixels 567..575,
    // inside this range.
    EXPECT_EQ(Dark(p[0], 200, 158, 300, 700), 0);
    EXPECT_GT(Dark(p[1], 200, 150, 300, 158), 0);
    // The after of 5 pt stays: the second rule is at 43..45 pt = 179..188 px.
    EXPECT_EQ(Dark(p[1], 200, 160, 300, 178), 0);
    EXPECT_GT(Dark(p[1], 200, 180, 300, 187), 0);
}

TEST(Paginate, SplitBlockBackgroundOverThreePages) {
    std::string body = "<space h='300'/><block bg='#444' border='1'>";
    for (int i = 0; i < 60; ++i) body += "<space h='30'/>";
    body += "</block>";
    auto p = Pages(body);
    ASSERT_EQ(p.size(), 3u);
    const uint8_t bg = 68;
    const auto y = [](double pt) { return static_cast<int>(pt * kPx); };
    // Page 1 from 336 pt to the bottom limit (805.89 pt).
    EXPECT_EQ(p[0].At(1000, y(300)), 255);
    EXPECT_EQ(p[0].At(1000, y(340)), bg);
    // The spaces on this page end near 786 pt, since a sixteenth would pass the limit, yet the
    // background goes on to the limit because the block continues on the next page.
    EXPECT_EQ(p[0].At(1000, y(800)), bg);
    EXPECT_EQ(p[0].At(1000, y(815)), 255);
    // Page 2 from the top margin to the bottom limit.
    EXPECT_EQ(p[1].At(1000, y(30)), 255);
    EXPECT_EQ(p[1].At(1000, y(40)), bg);
    EXPECT_EQ(p[1].At(1000, y(800)), bg);
    // Page 3 from the top margin to the end: 15 spaces of 30 pt fit on page 1, 25 on page 2.
    const double end = 36 + 20 * 30;
    EXPECT_EQ(p[2].At(1000, y(40)), bg);
    EXPECT_EQ(p[2].At(1000, y(end - 2)), bg);
    EXPECT_EQ(p[2].At(1000, y(end + 2)), 255);
    // Borders around each page's rectangle: the top border of page 2 at the margin is black.
    EXPECT_EQ(p[1].At(1000, y(36)), 0);
    // 636 pt is pixel 2650, and rounding keeps a product just below that from being cut to 2649.
    EXPECT_EQ(p[2].At(1000, static_cast<int>(std::round(end * kPx))), 0);
}

TEST(Paginate, StrokesCoverWholePixels) {
    auto p = Pages("<block border='left:1' h='100'/>");
    ASSERT_EQ(p.size(), 1u);
    // One point is 4.17 pixels, centred on the box edge at pixel 150, which gives exactly
    // 148..151. The neighbours must be pure white, so the stroke has no gray edge.
    for (int x = 140; x < 160; ++x) EXPECT_EQ(p[0].At(x, 300), (x >= 148 && x <= 151) ? 0 : 255) << x;
    auto thin = Pages("<line thickness='0.4'/>");
    EXPECT_GT(Dark(thin[0], 200, 140, 300, 170), 0);
}

TEST(Paginate, TextBeyondItsBoxAndRowCells) {
    auto p = Pages("<block w='20'><text pre>WWWWWWWWWWWWWWWW</text></block>");
    // The block ends at 56 pt, so any ink from 60 pt onwards is text running past its box, which
    // is painted and not clipped.
    EXPECT_GT(Dark(p[0], static_cast<int>(60 * kPx), 140, 1000, 250), 0);
    // A QR code centred in a taller row, and a cell background over the full row height.
    auto r = Pages("<row valign='middle'><qr valign='middle'/><block w='*' bg='#444'><space h='300'/></block></row>");
    const int top = static_cast<int>(36 * kPx), bottom = static_cast<int>(336 * kPx);
    // A QR code has dark finder squares at its top and bottom, so the first and last dark rows are
    // its real edges and their middle is the middle of the code.
    int first = -1, last = -1;
    for (int y = top; y < bottom; ++y)
        if (Dark(r[0], 150, y, 600, y + 1) > 0) {
            if (first < 0) first = y;
            last = y;
        }
    ASSERT_GT(first, 0);
    EXPECT_NEAR((first + last) / 2.0, (top + bottom) / 2.0, 4);
    EXPECT_EQ(r[0].At(1000, top + 5), 68);
    EXPECT_EQ(r[0].At(1000, bottom - 5), 68);
}

// An image asked wider than the page, on the page or in a row column that overflows it, is
// fitted to the content width: all of it lies on the page, in proportion.
TEST(Paginate, ImagesFitTheContentWidth) {
    std::map<std::string, imaging::Picture> imgs;
    imaging::NRGBA black = imaging::NRGBA::New(40, 20);
    imaging::Fill(black, {0, 0, 40, 20}, imaging::Black);
    imgs.emplace("logo", imaging::Picture::Of(black));
    // The side margins of 42 leave 511.28 pt, about 2130 pixels, and at 2:1 the height must come
    // to half of that.
    const double want = (pageW - 2 * 42) * kPx;
    for (std::string body : {"<image src='logo' w='1929'/>", "<row><image src='logo' w='1929'/></row>",
                             "<row><block w='*'><text>a</text></block><image src='logo' w='1929'/></row>"}) {
        auto r = Render("<page margin='48 42'>" + body + "</page>", imgs, "");
        ASSERT_TRUE(r) << body << ": " << r.error().Text();
        const imaging::Gray& g = r->at(0);
        // This row lies 12 pt below the top margin of 48, well inside the image.
        const int y = static_cast<int>(60 * kPx);
        int first = -1, last = -1;
        for (int x = 0; x < g.width; ++x)
            if (g.At(x, y) < 128) {
                if (first < 0) first = x;
                last = x;
            }
        ASSERT_GE(first, 0) << body;
        EXPECT_NEAR(last - first + 1, want, 3) << body;
        EXPECT_LT(last, g.width - static_cast<int>(42 * kPx) + 2) << body;
        int rows = 0;
        // The height is counted down the middle column of the ink just found.
        for (int yy = 0; yy < g.height; ++yy) rows += g.At((first + last) / 2, yy) < 128;
        EXPECT_NEAR(rows, want / 2, 3) << body;
    }
}

TEST(Paginate, Limits) {
    std::string many;
    // Every text is followed by a break, which would need more than the 50 pages allowed. The
    // whole rendering fails instead of returning the first 50.
    for (int i = 0; i < 60; ++i) many += "<text>x</text><pagebreak/>";
    auto r = Render("<page>" + many + "</page>", {}, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "layout: the document needs more than 50 pages");
    // 152 levels stay under the nesting limit. Each fit block measures its content twice, so
    // without the layouter's memo the work would double at every level, and this test would not
    // finish.
    std::string nested = "<page>";
    for (int i = 0; i < 150; ++i) nested += "<block w='fit' pad='1'>";
    nested += "<text>x</text>";
    for (int i = 0; i < 150; ++i) nested += "</block>";
    nested += "</page>";
    auto deep = Render(nested, {}, "");
    EXPECT_TRUE(deep) << deep.error().Text();
}

}  // namespace
}  // namespace kvirn::agent::layout
