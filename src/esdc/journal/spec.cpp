/*
 * Builds a FormatSpec field by field from the settings passed in: the row length is cast to int,
 * the patterns go over unchanged.
 */
#include "esdc/journal/spec.hpp"

namespace kvirn::esdc::journal {

FormatSpec SpecOf(const config::Journal& settings, const Locale& locale) {
    return FormatSpec{
        .RowLength = static_cast<int>(settings.RowLength),
        .Price = settings.Format.Price,
        .Qty = settings.Format.Quantity,
        .Amount = settings.Format.Amount,
        .DateTime = settings.Format.DateTime,
        .Locale = locale,
    };
}

}  // namespace kvirn::esdc::journal
