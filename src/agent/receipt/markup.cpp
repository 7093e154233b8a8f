/*
 * Splits a journal into lines and recognises their markers by plain scanning. Emphasis has to be
 * tested on the raw line, because ClearLine removes the very markers that test looks for.
 */
#include "agent/receipt/markup.hpp"

#include "lib/text/text.hpp"

namespace kvirn::agent::receipt {

namespace {

// s without the non-overlapping occurrences of what, found left to right in one pass.
std::string RemoveAll(std::string_view s, std::string_view what) {
    std::string out;
    size_t from = 0;
    for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, from)) {
        out.append(s.substr(from, at - from));
        from = at + what.size();
    }
    out.append(s.substr(from));
    return out;
}

// The blanks of the markup's regular expressions (\s): tab, LF, FF, CR and space.
bool Blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::vector<std::string> SplitJournal(std::string_view journal) {
    std::string s;
    for (size_t i = 0; i < journal.size(); ++i)
        if (!(journal[i] == '\r' && i + 1 < journal.size() && journal[i + 1] == '\n')) s += journal[i];
    std::vector<std::string> lines = text::Split(s, "\n");
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string ClearLine(std::string_view line) {
    // Opening markers go first, and neither pass is repeated: "!{}}!{" ends as "!{{".
    return RemoveAll(RemoveAll(line, "!{{"), "}}!");
}

bool IsEmphasizedLine(std::string_view line) {
    // Seven is both markers plus one character; without the length test "!{{}}!" would count as
    // emphasized.
    return line.size() >= 7 && line.starts_with("!{{") && line.ends_with("}}!");
}

bool IsQRCodeLine(std::string_view line) {
    // The search resumes one character on, not two, so the overlapping braces in "{{{qr-code}}"
    // still match.
    for (size_t at = line.find("{{"); at != std::string_view::npos; at = line.find("{{", at + 1)) {
        size_t i = at + 2;
        while (i < line.size() && Blank(line[i])) ++i;
        // i never passes the line's end, so substr stays valid and gives an empty view there.
        if (line.substr(i, 7) != "qr-code") continue;
        i += 7;
        while (i < line.size() && Blank(line[i])) ++i;
        if (line.substr(i, 2) == "}}") return true;
    }
    return false;
}

}  // namespace kvirn::agent::receipt
