// The typed form of a checked invoice request: optional texts, date-times, enumeration
// values and exact decimals.
#pragma once

#include "lib/error/error.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::invoice {

// Converts a request that passed Validate. The errors are plain, without a fiscal code:
// "Unallowed value for 'invoiceType'", "... 'transactionType'", "... 'paymentType'" and
// "invalid item amount".
Result<model::InvoiceRequest> Typed(const model::InvoiceRequestDTO& request);

}  // namespace kvirn::esdc::invoice
