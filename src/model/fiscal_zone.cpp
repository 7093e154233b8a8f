#include "model/fiscal_zone.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/embed/embed.hpp"

KVIRN_EMBEDDED(fiscal_zone_tzif)

namespace kvirn::model {

Result<const Zone*> LoadFiscalZone() {
    // Initialised once, thread-safe; read-only afterwards.
    static const Result<Zone> zone = Zone::FromTZif(std::string(kFiscalZoneName), Embedded_fiscal_zone_tzif());
    if (!zone) return Fail(zone.error());
    return &*zone;
}

const Zone& FiscalZone() {
    auto z = LoadFiscalZone();
    if (!z) {
        std::fprintf(stderr, "%s\n", z.error().Text().c_str());
        std::abort();
    }
    return **z;
}

}  // namespace kvirn::model
