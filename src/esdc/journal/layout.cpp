/*
 * Measures and cuts text by code points rather than bytes, so Cyrillic and Latin texts of equal
 * length fill equal widths. The padding and centring functions work out how many characters are
 * missing and take them from repeatTo. Wrapping has a single walker, forEachWrapped, which reports
 * index ranges: wordWrapLines turns the ranges back into text, while wrappedRows just counts them,
 * so both break lines at the same places.
 */
#include "esdc/journal/layout.hpp"

#include <algorithm>

#include "lib/text/text.hpp"

namespace kvirn::esdc::journal {

namespace {

std::string FromRunes(const std::u32string& r, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) text::AppendRune(out, r[i]);
    return out;
}

long Count(std::string_view s) { return static_cast<long>(text::RuneCount(s)); }

}  // namespace

std::string repeatTo(std::string_view fill, long k) {
    if (k <= 0) return {};
    std::u32string f = text::Runes(fill);
    if (f.empty()) f.push_back(U' ');
    std::string out;
    // The index wraps round the fill: "ab" repeated to 5 gives "ababa".
    for (long i = 0; i < k; ++i) text::AppendRune(out, f[static_cast<size_t>(i) % f.size()]);
    return out;
}

std::string padLeft(std::string_view s, long width, std::string_view fill) {
    long n = Count(s);
    if (n >= width) return std::string(s);
    return repeatTo(fill, width - n) + std::string(s);
}

std::string padRight(std::string_view s, long width, std::string_view fill) {
    long n = Count(s);
    if (n >= width) return std::string(s);
    return std::string(s) + repeatTo(fill, width - n);
}

std::string center(std::string_view s, long width, std::string_view fill) {
    long n = Count(s);
    if (width < 1 || n >= width) return std::string(s);
    // Integer division leaves the odd character to the right: "abc" in width 6 gets 1 before and 2
    // after.
    long left = (width - n) / 2;
    long right = width - n - left;
    return repeatTo(fill, left) + std::string(s) + repeatTo(fill, right);
}

std::string capitalize(std::string_view s) {
    if (s.empty()) return {};
    text::Rune r = text::DecodeRune(s);
    if (!r.valid) return std::string(s);
    std::string out;
    text::AppendRune(out, text::ToTitleRune(r.cp));
    out.append(s.substr(static_cast<size_t>(r.size)));
    return out;
}

namespace {

// Calls line(from, to) for each line of the runes broken at blanks into lines of at most w.
template <class F>
void forEachWrapped(const std::u32string& r, long w, F line) {
    const size_t width = static_cast<size_t>(std::max(w, 1L));
    const size_t n = r.size();
    size_t j = 0;
    for (;;) {
        // An empty text ends here too, so line is called at least once.
        if (n - j <= width) {
            line(j, n);
            return;
        }
        if (r[j] == U' ') {
            ++j;
            continue;
        }
        // More than width characters remain, so r[i] exists. It may itself be the blank, which
        // lets a line fill the whole width. "ab cde" in width 3 steps back from i = 3 to 2 and
        // gives "ab", then "cde".
        size_t i = j + width;
        while (i > j && r[i] != U' ') --i;
        if (i > j) {
            line(j, i);
            j = i + 1;
        } else {
            // No blank within reach: "abcdefg" in width 3 becomes "abc", "def", "g".
            line(j, j + width);
            j += width;
        }
    }
}

}  // namespace

std::vector<std::string> wordWrapLines(std::string_view s, long w) {
    const std::u32string r = text::Runes(s);
    std::vector<std::string> lines;
    forEachWrapped(r, w, [&](size_t from, size_t to) { lines.push_back(FromRunes(r, from, to)); });
    return lines;
}

size_t wrappedRows(std::string_view s, long w) {
    size_t rows = 0;
    // The walker treats a line feed as an ordinary character, so the text has to be split into
    // lines first.
    for (const auto& line : splitLines(s)) forEachWrapped(text::Runes(line), w, [&](size_t, size_t) { ++rows; });
    return rows;
}

std::string wordWrap(std::string_view s, long w) { return text::JoinStrings(wordWrapLines(s, w), "\r\n"); }

std::vector<std::string> splitLines(std::string_view s) {
    std::string t;
    t.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        t += s[i];
    }
    std::vector<std::string> lines = text::Split(t, "\n");
    while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    if (lines.empty()) lines.emplace_back();
    return lines;
}

}  // namespace kvirn::esdc::journal
