/*
 * Turns the embedded zone bytes into one shared Zone; a failed parse is kept as well, so later
 * calls return the same error.
 */
#include "model/fiscal_zone.hpp"

#include "lib/embed/embed.hpp"

KVIRN_EMBEDDED(fiscal_zone_tzif)

namespace kvirn::model {

Result<const Zone*> LoadFiscalZone() {
    // Initialised once, thread-safe; read-only afterwards.
    static const Result<Zone> zone = Zone::FromTZif(std::string(kFiscalZoneName), Embedded_fiscal_zone_tzif());
    if (!zone) return Fail(zone.error());
    return &*zone;
}

const Zone& FiscalZone() { return *MUST(LoadFiscalZone()); }

}  // namespace kvirn::model
