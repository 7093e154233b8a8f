// The journal's line markup: double-height lines between "!{{" and "}}!", and the line that
// stands for the verification QR code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvirn::agent::receipt {

// The lines of a journal: CR LF read as LF, split at LF, trailing empty lines dropped.
std::vector<std::string> SplitJournal(std::string_view journal);
// The line without any "!{{" or "}}!".
std::string ClearLine(std::string_view line);
// A whole line "!{{...}}!" with at least one character inside.
bool IsEmphasizedLine(std::string_view line);
// A line holding "{{", optional blanks, "qr-code", optional blanks and "}}".
bool IsQRCodeLine(std::string_view line);

}  // namespace kvirn::agent::receipt
