// The token expiry in the forms TaxCore writes it.
#pragma once

#include <string_view>

#include "lib/error/error.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::taxcore {

// Trimmed; "Z" added when no zone follows the time of day; blanks between date and time
// read as "T"; then RFC 3339 with up to nine fraction digits, or without seconds.
Result<model::Instant> ParseExpiresAt(std::string_view text);

}  // namespace kvirn::taxcore
