// The fiscal time zone, Europe/Belgrade, read from the zone data carried in the binary.
#pragma once

#include "lib/error/error.hpp"
#include "model/tzif.hpp"

namespace kvirn::model {

inline constexpr std::string_view kFiscalZoneName = "Europe/Belgrade";

// Reads the carried zone data once; the program calls it at start and stops on an error.
Result<const Zone*> LoadFiscalZone();

// The fiscal zone. Loads it on first use; if the carried data cannot be read the process
// ends with the loader's error.
const Zone& FiscalZone();

}  // namespace kvirn::model
