// Laying text out in rows of a fixed width: fill, padding, centring, capitalisation, word
// wrap and line splitting. Widths and counts are in characters (code points; an invalid
// byte counts as one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvirn::esdc::journal {

// The first k characters of the fill repeated endlessly; an empty fill counts as one blank.
std::string repeatTo(std::string_view fill, long k);
// The text with the fill of the missing count before (padLeft) or after (padRight) it when
// it has fewer characters than the width; otherwise the text unchanged.
std::string padLeft(std::string_view s, long width, std::string_view fill = " ");
std::string padRight(std::string_view s, long width, std::string_view fill = " ");
// The text centred to the width with the fill, the odd character on the right; unchanged
// when the width is below 1 or the text is not shorter than it.
std::string center(std::string_view s, long width, std::string_view fill = " ");
// The first character in title case; an empty text or one starting with an invalid byte
// is unchanged.
std::string capitalize(std::string_view s);
// The text broken at blanks (U+0020 only) into lines of at most w characters, words longer
// than w broken hard; a width below 1 counts as 1.
std::vector<std::string> wordWrapLines(std::string_view s, long w);
// The rows each line of splitLines gives word-wrapped to w, together.
size_t wrappedRows(std::string_view s, long w);
// wordWrapLines joined by CR LF.
std::string wordWrap(std::string_view s, long w);
// CR LF becomes LF, the text is split at LF and empty lines at the end are dropped; at least
// one line remains.
std::vector<std::string> splitLines(std::string_view s);

}  // namespace kvirn::esdc::journal
