// The field checks of an invoice request as the point-of-sale program sent it: every broken
// rule becomes the property's JSON path with a four-digit code. A request that passes comes
// out in its typed form, each field read once.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "esdc/invoice/validation_error.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::invoice {

// A date-time text of a request: white space removed at both ends, then the local reading.
std::optional<model::LocalDateTime> ParseDateTime(std::string_view text);

// Checks the request against the field rules at the fiscal clock's time `now` and gives its
// typed form: `buyerId`, `buyerCostCenterId`, `invoiceNumber` and `referentDocumentNumber`
// trimmed, `cashier` and the options as received, the date-times, enumeration values and
// item amounts as read by the rules, the labels normalised. Fails with an error carrying a
// ValidationError (message "Invoice Request validation failed") when any rule is broken.
// The groups take no part in the rules.
Result<model::InvoiceRequest> Validate(const model::InvoiceRequestDTO& request, std::span<const model::TaxGroup> groups,
                                       const model::Instant& now);

// The text of one of the request's options; empty when it has none.
std::string OptionOf(const model::InvoiceRequest& r, model::Text model::InvoiceOptions::*field);

}  // namespace kvirn::esdc::invoice
