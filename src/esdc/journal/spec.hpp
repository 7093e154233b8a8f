// The layout of a journal rendering taken from the journal settings.
#pragma once

#include "config/config.hpp"
#include "esdc/journal/formatter.hpp"
#include "esdc/journal/locale.hpp"

namespace kvirn::esdc::journal {

// journal.row-length and the patterns of journal.format, in the given language.
FormatSpec SpecOf(const config::Journal& settings, const Locale& locale);

}  // namespace kvirn::esdc::journal
