// The records of the invoice road: the request as received and typed, the signed response
// with its tax items, the body of a validation failure and the bare status code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decimal/decimal.hpp"
#include "lib/json/json.hpp"
#include "model/enums.hpp"
#include "model/fiscal_time.hpp"
#include "model/json_codecs.hpp"
#include "model/text.hpp"

namespace kvirn::model {

using decimal::Decimal;

struct InvoiceOptions {
    Text OmitQRCodeGen;
    Text OmitTextualRepresentation;

    static const json::RecordTable& JsonTable();
};

struct ItemDTO {
    Text GTIN;
    Text Name;
    Text Quantity;
    Text UnitPrice;
    Text TotalAmount;
    List<Text> Labels;

    // Absent stays absent; otherwise every label upper-cased and present.
    List<Text> LabelsNormalized() const;

    static const json::RecordTable& JsonTable();
};

struct PaymentDTO {
    std::optional<Decimal> Amount;
    Text PaymentType;

    static const json::RecordTable& JsonTable();
};

// Items, payments and an item's labels read from a request: one more than an invoice may
// hold, so a longer list is still refused by its length, without holding all of it.
inline constexpr size_t kItemsRead = 501;

// The invoice request as a point-of-sale program sends it.
struct InvoiceRequestDTO {
    Text DateAndTimeOfIssue;
    Text Cashier;
    Text BuyerID;
    Text BuyerCostCenterID;
    Text InvoiceType;
    Text TransactionType;
    Text InvoiceNumber;
    Text ReferentDocumentNumber;
    Text ReferentDocumentDT;
    List<ItemDTO> Items;
    List<PaymentDTO> Payment;
    std::optional<InvoiceOptions> Options;

    // A copy with the buyer fields, the invoice number and the referent number trimmed and
    // every item's labels normalised.
    InvoiceRequestDTO Normalized() const;

    static const json::RecordTable& JsonTable();
};

struct InvoicePayment {
    std::optional<Decimal> Amount;
    model::PaymentType PaymentType = model::PaymentType::Other;

    static const json::RecordTable& JsonTable();
};

struct InvoiceItem {
    std::optional<std::string> GTIN;
    std::optional<std::string> Name;
    Decimal Quantity;
    List<std::string> Labels;  // upper-cased
    Decimal UnitPrice;
    Decimal TotalAmount;

    static const json::RecordTable& JsonTable();
};

// The request after validation and conversion.
struct InvoiceRequest {
    std::optional<LocalDateTime> DateAndTimeOfIssue;
    std::optional<std::string> Cashier;
    std::optional<std::string> BuyerID;
    std::optional<std::string> BuyerCostCenterID;
    model::InvoiceType InvoiceType = model::InvoiceType::Normal;
    std::optional<std::string> InvoiceNumber;
    std::optional<std::string> ReferentDocumentNumber;
    std::optional<LocalDateTime> ReferentDocumentDT;
    model::TransactionType TransactionType = model::TransactionType::Sale;
    List<InvoicePayment> Payment;
    std::optional<InvoiceOptions> Options;
    List<InvoiceItem> Items;

    static const json::RecordTable& JsonTable();
};

struct InvoiceTaxItem {
    TaxCategoryType CategoryType = TaxCategoryType::TaxOnNet;
    std::string Label;
    Decimal Amount;
    Decimal Rate;
    std::optional<std::string> CategoryName;
    int64_t CategoryOrderID = 0;  // memory only: the sign request needs it

    static const json::RecordTable& JsonTable();
};

// The signed invoice.
struct InvoiceResponse {
    std::optional<std::string> RequestedBy;
    std::optional<std::string> SignedBy;
    Instant SdcDateTime;
    std::optional<std::string> InvoiceCounter;
    std::optional<std::string> InvoiceCounterExtension;
    std::optional<std::string> InvoiceNumber;
    std::optional<std::string> VerificationURL;
    std::optional<std::string> VerificationQRCode;
    std::optional<std::string> Journal;
    std::optional<int64_t> TotalCounter;
    std::optional<int64_t> TransactionTypeCounter;
    std::optional<Decimal> TotalAmount;
    std::optional<std::string> EncryptedInternalData;
    std::optional<std::string> Signature;
    std::optional<int64_t> TaxGroupRevision;
    std::optional<std::string> BusinessName;
    std::optional<std::string> TIN;
    std::optional<std::string> LocationName;
    std::optional<std::string> Address;
    std::optional<std::string> District;
    std::optional<std::string> MRC;
    std::optional<std::string> Messages;
    List<InvoiceTaxItem> TaxItems;

    static const json::RecordTable& JsonTable();
};

struct ModelError {
    std::optional<std::string> Property;
    List<std::string> Errors;  // four-digit status codes

    static const json::RecordTable& JsonTable();
};

// The body of a validation failure.
struct ModelErrors {
    std::string Message;
    List<ModelError> ModelState;

    static const json::RecordTable& JsonTable();
};

// A bare status code: written as a JSON string ("2100") and read only from one.
struct StatusCode {
    std::string Code;

    friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

}  // namespace kvirn::model

namespace kvirn::json {

template <>
struct Codec<model::StatusCode> {
    static std::string TypeName() { return "model.StatusCode"; }
    static void Write(Writer& w, const model::StatusCode& v) { w.String(v.Code); }
    static bool Read(const Value& v, model::StatusCode& out, Decoder& d);
};

}  // namespace kvirn::json
