/*
 * Ties each record of the invoice exchange to its JSON keys, and prepares a received request for
 * validation. Each record hands out one table of key and member pairs, built on the first call and
 * shared by later ones; the JSON library walks it for reading and writing, so the order of the
 * entries is the order of the keys in the output. After a request has been read, its normalised
 * copy is made by trimming some fields and passing every item through the label step. The status
 * code has no table: its codec treats it as a bare string.
 */
#include "model/records.hpp"

#include "lib/text/text.hpp"

namespace kvirn::model {

using json::Field;

const json::RecordTable& InvoiceOptions::JsonTable() {
    using R = InvoiceOptions;
    // Static like the table built from it below, so both last until the program ends. The language
    // makes the first initialisation safe when several threads call at once.
    static const json::FieldDesc f[] = {
        Field<R, &R::OmitQRCodeGen>("omitQRCodeGen"),
        Field<R, &R::OmitTextualRepresentation>("omitTextualRepresentation"),
    };
    static const json::RecordTable t{"model.InvoiceOptions", f};
    return t;
}

const json::RecordTable& ItemDTO::JsonTable() {
    using R = ItemDTO;
    // The labels use a capped codec: the first 501 entries are kept, and later ones are still
    // decoded so that a malformed one fails the read. With 10001 labels sent, 501 remain.
    static const json::FieldDesc f[] = {
        Field<R, &R::GTIN>("gtin"),
        Field<R, &R::Name>("name"),
        Field<R, &R::Quantity>("quantity"),
        Field<R, &R::UnitPrice>("unitPrice"),
        Field<R, &R::TotalAmount>("totalAmount"),
        Field<R, &R::Labels, json::FirstOf<Text, kItemsRead>::Optional>("labels"),
    };
    static const json::RecordTable t{"model.ItemDTO", f};
    return t;
}

const json::RecordTable& PaymentDTO::JsonTable() {
    using R = PaymentDTO;
    static const json::FieldDesc f[] = {
        Field<R, &R::Amount>("amount"),
        Field<R, &R::PaymentType>("paymentType"),
    };
    static const json::RecordTable t{"model.PaymentDTO", f};
    return t;
}

const json::RecordTable& InvoiceRequestDTO::JsonTable() {
    using R = InvoiceRequestDTO;
    // Items and payments are capped like an item's labels. The two enumerations are Text members
    // here, so an unknown invoice type does not fail this read; it is refused when the typed
    // record is read.
    static const json::FieldDesc f[] = {
        Field<R, &R::DateAndTimeOfIssue>("dateAndTimeOfIssue"),
        Field<R, &R::Cashier>("cashier"),
        Field<R, &R::BuyerID>("buyerId"),
        Field<R, &R::BuyerCostCenterID>("buyerCostCenterId"),
        Field<R, &R::InvoiceType>("invoiceType"),
        Field<R, &R::TransactionType>("transactionType"),
        Field<R, &R::InvoiceNumber>("invoiceNumber"),
        Field<R, &R::ReferentDocumentNumber>("referentDocumentNumber"),
        Field<R, &R::ReferentDocumentDT>("referentDocumentDT"),
        Field<R, &R::Items, json::FirstOf<ItemDTO, kItemsRead>::Optional>("items"),
        Field<R, &R::Payment, json::FirstOf<PaymentDTO, kItemsRead>::Optional>("payment"),
        Field<R, &R::Options>("options"),
    };
    static const json::RecordTable t{"model.InvoiceRequestDTO", f};
    return t;
}

const json::RecordTable& InvoicePayment::JsonTable() {
    using R = InvoicePayment;
    static const json::FieldDesc f[] = {
        Field<R, &R::Amount>("amount"),
        Field<R, &R::PaymentType>("paymentType"),
    };
    static const json::RecordTable t{"model.InvoicePayment", f};
    return t;
}

const json::RecordTable& InvoiceItem::JsonTable() {
    using R = InvoiceItem;
    // Key order differs from the received item: labels come before the unit price here and last
    // there. Moving an entry changes the bytes written.
    static const json::FieldDesc f[] = {
        Field<R, &R::GTIN>("gtin"),
        Field<R, &R::Name>("name"),
        Field<R, &R::Quantity>("quantity"),
        Field<R, &R::Labels>("labels"),
        Field<R, &R::UnitPrice>("unitPrice"),
        Field<R, &R::TotalAmount>("totalAmount"),
    };
    static const json::RecordTable t{"model.InvoiceItem", f};
    return t;
}

const json::RecordTable& InvoiceRequest::JsonTable() {
    using R = InvoiceRequest;
    // Here the transaction type follows the referent fields and the items come last, unlike in the
    // received request. The lists carry no cap.
    static const json::FieldDesc f[] = {
        Field<R, &R::DateAndTimeOfIssue>("dateAndTimeOfIssue"),
        Field<R, &R::Cashier>("cashier"),
        Field<R, &R::BuyerID>("buyerId"),
        Field<R, &R::BuyerCostCenterID>("buyerCostCenterId"),
        Field<R, &R::InvoiceType>("invoiceType"),
        Field<R, &R::InvoiceNumber>("invoiceNumber"),
        Field<R, &R::ReferentDocumentNumber>("referentDocumentNumber"),
        Field<R, &R::ReferentDocumentDT>("referentDocumentDT"),
        Field<R, &R::TransactionType>("transactionType"),
        Field<R, &R::Payment>("payment"),
        Field<R, &R::Options>("options"),
        Field<R, &R::Items>("items"),
    };
    static const json::RecordTable t{"model.InvoiceRequest", f};
    return t;
}

const json::RecordTable& InvoiceTaxItem::JsonTable() {
    using R = InvoiceTaxItem;
    // CategoryOrderID has no entry, so it is never written, and a record that is read keeps
    // whatever value it had, 0 for a new one.
    static const json::FieldDesc f[] = {
        Field<R, &R::CategoryType>("categoryType"),
        Field<R, &R::Label>("label"),
        Field<R, &R::Amount>("amount"),
        Field<R, &R::Rate>("rate"),
        Field<R, &R::CategoryName>("categoryName"),
    };
    static const json::RecordTable t{"model.InvoiceTaxItem", f};
    return t;
}

const json::RecordTable& InvoiceResponse::JsonTable() {
    using R = InvoiceResponse;
    // Absent members are written as null rather than left out, so an empty response still lists
    // every key here. Some keys differ from their members by more than the first letter, such as
    // verificationUrl and mrc.
    static const json::FieldDesc f[] = {
        Field<R, &R::RequestedBy>("requestedBy"),
        Field<R, &R::SignedBy>("signedBy"),
        Field<R, &R::SdcDateTime>("sdcDateTime"),
        Field<R, &R::InvoiceCounter>("invoiceCounter"),
        Field<R, &R::InvoiceCounterExtension>("invoiceCounterExtension"),
        Field<R, &R::InvoiceNumber>("invoiceNumber"),
        Field<R, &R::VerificationURL>("verificationUrl"),
        Field<R, &R::VerificationQRCode>("verificationQRCode"),
        Field<R, &R::Journal>("journal"),
        Field<R, &R::TotalCounter>("totalCounter"),
        Field<R, &R::TransactionTypeCounter>("transactionTypeCounter"),
        Field<R, &R::TotalAmount>("totalAmount"),
        Field<R, &R::EncryptedInternalData>("encryptedInternalData"),
        Field<R, &R::Signature>("signature"),
        Field<R, &R::TaxGroupRevision>("taxGroupRevision"),
        Field<R, &R::BusinessName>("businessName"),
        Field<R, &R::TIN>("tin"),
        Field<R, &R::LocationName>("locationName"),
        Field<R, &R::Address>("address"),
        Field<R, &R::District>("district"),
        Field<R, &R::MRC>("mrc"),
        Field<R, &R::Messages>("messages"),
        Field<R, &R::TaxItems>("taxItems"),
    };
    static const json::RecordTable t{"model.InvoiceResponse", f};
    return t;
}

const json::RecordTable& ModelError::JsonTable() {
    using R = ModelError;
    static const json::FieldDesc f[] = {
        Field<R, &R::Property>("property"),
        Field<R, &R::Errors>("errors"),
    };
    static const json::RecordTable t{"model.ModelError", f};
    return t;
}

const json::RecordTable& ModelErrors::JsonTable() {
    using R = ModelErrors;
    static const json::FieldDesc f[] = {
        Field<R, &R::Message>("message"),
        Field<R, &R::ModelState>("modelState"),
    };
    static const json::RecordTable t{"model.ModelErrors", f};
    return t;
}

List<Text> ItemDTO::LabelsNormalized() const {
    // An absent list and an empty one stay different: the first is written as null, the second as
    // [].
    if (!Labels) return std::nullopt;
    std::vector<Text> out;
    out.reserve(Labels->size());
    // A null label has an empty S, and Text::Of makes it present, so a, null, б becomes A, "", Б.
    // The count and the positions are kept.
    for (const Text& l : *Labels) out.push_back(Text::Of(text::ToUpper(l.S)));
    return out;
}

InvoiceRequestDTO InvoiceRequestDTO::Normalized() const {
    // Work on a full copy, so fields not named below, such as the cashier and the dates, pass
    // through as received and the caller's record keeps its original text.
    InvoiceRequestDTO c = *this;
    // Trimming keeps null as null, and a value made of blanks becomes a present empty text.
    // No-break spaces are not removed.
    c.BuyerID = BuyerID.Trim();
    c.BuyerCostCenterID = BuyerCostCenterID.Trim();
    c.InvoiceNumber = InvoiceNumber.Trim();
    c.ReferentDocumentNumber = ReferentDocumentNumber.Trim();
    // The loop takes references into the copy's own list, so assigning the labels changes the copy
    // alone. A request without items skips it.
    if (c.Items)
        for (ItemDTO& item : *c.Items) item.Labels = item.LabelsNormalized();
    return c;
}

}  // namespace kvirn::model

namespace kvirn::json {

// Returns false once the decoder has been stopped, which ends the read with that error.
bool Codec<model::StatusCode>::Read(const Value& v, model::StatusCode& out, Decoder& d) {
    // Null succeeds and leaves the old code in place: a value holding "1" still holds "1"
    // afterwards.
    if (v.IsNull()) return true;
    // A bare number such as 2100 is refused, although its digits would form a valid code; the
    // error names the kind that was found.
    if (!v.IsString()) return d.Stop(d.TypeErrorFor(std::string(KindName(v.kind())), "string"));
    out.Code.assign(v.Text());
    return true;
}

}  // namespace kvirn::json
