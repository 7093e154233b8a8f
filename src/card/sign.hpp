// The card's sign request and sign response byte formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/commands.hpp"
#include "decimal/decimal.hpp"
#include "lib/error/error.hpp"
#include "model/enums.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"

namespace kvirn::card {

struct SignRequest {
    model::Instant DateTime;
    std::string TIN;
    std::optional<std::string> BuyerID;
    model::InvoiceType InvoiceType = model::InvoiceType::Normal;
    model::TransactionType TransactionType = model::TransactionType::Sale;
    decimal::Decimal Amount;
    std::vector<model::InvoiceTaxItem> TaxItems;

    // 58 + 8 * N bytes. An amount of 2^56 ten-thousandths or more (either sign) does not fit
    // the card's 56-bit fields and is refused.
    Result<std::vector<uint8_t>> Bytes() const;
};

struct SignResponse {
    Bytes Raw;
    model::Instant DateTime;
    std::string TIN;      // the 20 bytes as they came
    std::string BuyerID;  // the 20 bytes as they came
    model::InvoiceType InvoiceType = model::InvoiceType::Normal;
    model::TransactionType TransactionType = model::TransactionType::Sale;
    decimal::Decimal Amount;  // scale 4
    int32_t TransactionTypeCounter = 0;
    int32_t TotalCounter = 0;
    Bytes EncryptedInternalData;  // 256 or 512 bytes
    Bytes DigitalSignature;       // 256 bytes
};

Result<SignResponse> ParseSignResponse(std::span<const uint8_t> reply);

}  // namespace kvirn::card
