// The record of a signed invoice as the invoice service hands it to the journal.
#pragma once

#include <string>
#include <vector>

#include "decimal/decimal.hpp"
#include "model/config_records.hpp"
#include "model/enums.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::journal {

struct Invoice {
    model::InvoiceRequest Request;  // the typed request
    model::Subject Subject;         // taxpayer data of the card certificate
    std::string TIN;
    model::InvoiceType InvoiceType = model::InvoiceType::Normal;
    model::TransactionType TransactionType = model::TransactionType::Sale;
    std::string TransactionTypeExt;  // counter extension, e.g. "ПП"
    decimal::Decimal Amount;
    model::Instant SdcDateTime;
    std::string SdcNumber;
    std::string SdcCounter;
    std::vector<model::InvoiceTaxItem> TaxItems;
};

}  // namespace kvirn::esdc::journal
