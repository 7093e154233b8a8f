/*
 * Rewrites template text so that lines made up of control actions leave no row in the printed
 * journal. prepare first gathers source lines into logical lines, joining them while more "[["
 * than "]]" have been seen, then writes them out again. isControl decides for each logical line
 * whether its line end is dropped, and asks controlAction about every action in it. Joining has to
 * come first, because isControl needs to see an action whole, with its closing delimiter.
 */
#include "esdc/journal/prepare.hpp"

#include <array>
#include <vector>

namespace kvirn::esdc::journal {

namespace {

constexpr std::string_view kOpen = "[[";
constexpr std::string_view kClose = "]]";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isWord(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isSpaceOnly(std::string_view s) { return trimSpace(s).empty(); }

size_t count(std::string_view s, std::string_view sub) {
    size_t n = 0;
    // Moves on by the whole delimiter, so matches do not overlap: "[[[" counts once.
    for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
    return n;
}

// The inner text of an action starts a control action.
bool controlAction(std::string_view inner) {
    // A leading "-" is the trim mark, so "- else -" is read as "else".
    if (!inner.empty() && inner.front() == '-') inner.remove_prefix(1);
    while (!inner.empty() && isSpace(inner.front())) inner.remove_prefix(1);
    if (inner.starts_with("/*")) return true;
    static constexpr std::array<std::string_view, 7> words = {"if",    "else",  "end",     "range",
                                                              "with",  "break", "continue"};
    // The character after the word must not continue it; otherwise "iffy" would pass as "if" and
    // "endless" as "end".
    for (auto w : words)
        if (inner.starts_with(w) && (inner.size() == w.size() || !isWord(inner[w.size()]))) return true;
    if (inner.empty() || inner.front() != '$') return false;
    size_t i = 1;
    while (i < inner.size() && isWord(inner[i])) ++i;
    // A bare "$" has no variable name and does not count as an assignment.
    if (i == 1) return false;
    while (i < inner.size() && isSpace(inner[i])) ++i;
    std::string_view rest = inner.substr(i);
    return rest.starts_with(":=") || rest.starts_with("=");
}

}  // namespace

bool isControl(std::string_view line) {
    // Stays false for an empty or blank line, which therefore keeps its line end and prints as a
    // blank row.
    bool any = false;
    size_t at = 0;
    while (at < line.size()) {
        size_t open = line.find(kOpen, at);
        // Checks the text before the next action or, when there is none, the tail of the line.
        // "[[if .X]]text" fails here on its second turn.
        if (!isSpaceOnly(line.substr(at, open == std::string_view::npos ? line.size() - at : open - at))) return false;
        if (open == std::string_view::npos) break;
        size_t close = line.find(kClose, open + kOpen.size());
        if (close == std::string_view::npos) return false;
        if (!controlAction(line.substr(open + kOpen.size(), close - open - kOpen.size()))) return false;
        any = true;
        at = close + kClose.size();
    }
    return any;
}

std::string prepare(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::vector<std::string> logical;
    std::string cur;
    bool open = false;  // cur still has an action open
    size_t start = 0;
    while (true) {
        size_t lf = text.find('\n', start);
        std::string_view src = text.substr(start, lf == std::string_view::npos ? text.size() - start : lf - start);
        // CR LF counts as LF; a lone CR stays.
        if (lf != std::string_view::npos && src.ends_with('\r')) src.remove_suffix(1);
        if (open) {
            cur += '\n';
            cur += src;
        } else {
            cur = src;
        }
        // Counts over the whole joined text and knows nothing of quotes, so a "[[" inside a string
        // also needs a matching "]]".
        open = count(cur, kOpen) > count(cur, kClose);
        // The moved-from cur is assigned afresh on the next turn, as open is false then.
        if (!open) logical.push_back(std::move(cur));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    // An action that is never closed still reaches the output, with everything after it in one
    // logical line.
    if (open) logical.push_back(std::move(cur));

    std::string out;
    out.reserve(text.size() + logical.size());
    for (size_t i = 0; i < logical.size(); ++i) {
        const std::string& l = logical[i];
        if (isControl(l)) {
            // Trimmed and without a line end, so the next line follows directly: "  [[end]]  "
            // then "b" gives "[[end]]b".
            out += trimSpace(l);
        } else {
            out += l;
            // The last logical line gets no line end. A text ending in a line feed has an empty
            // last one, so "a\n" still becomes "a\r\n".
            if (i + 1 < logical.size()) out += "\r\n";
        }
    }
    return out;
}

}  // namespace kvirn::esdc::journal
