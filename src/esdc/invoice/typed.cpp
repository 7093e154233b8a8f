/*
 * Converts an invoice request from raw texts to typed values, ending with an error at the first
 * type or amount that has no reading. The two types are handled first, then payments, then items,
 * so that order decides which error is returned. Absent optional fields and lists stay absent. The
 * result is built in a local and returned only at the end, so a failure gives no partly filled
 * request.
 */
#include "esdc/invoice/typed.hpp"

#include "esdc/invoice/validate.hpp"

namespace kvirn::esdc::invoice {
namespace {

// Gives nullopt for an absent text and also when parsing yields no value, with no error to tell
// them apart. Callers rely on Validate having refused unreadable date-times before.
std::optional<model::LocalDateTime> DateTimeOf(const model::Text& t) {
    if (!t.Valid) return std::nullopt;
    return ParseDateTime(t.S);
}

}  // namespace

Result<model::InvoiceRequest> Typed(const model::InvoiceRequestDTO& r) {
    model::InvoiceRequest out;
    out.BuyerID = r.BuyerID.Trim().Ptr();
    out.BuyerCostCenterID = r.BuyerCostCenterID.Trim().Ptr();
    out.InvoiceNumber = r.InvoiceNumber.Trim().Ptr();
    out.ReferentDocumentNumber = r.ReferentDocumentNumber.Trim().Ptr();
    // Not trimmed, unlike the four texts above: " Ana " keeps its blanks.
    out.Cashier = r.Cashier.Ptr();
    out.Options = r.Options;
    out.DateAndTimeOfIssue = DateTimeOf(r.DateAndTimeOfIssue);
    out.ReferentDocumentDT = DateTimeOf(r.ReferentDocumentDT);

    auto invoiceType = model::ParseInvoiceType(r.InvoiceType.S);
    // Valid is tested as well as the parse, so an absent text is refused whatever S holds.
    if (!r.InvoiceType.Valid || !invoiceType) return Fail(Error::New("Unallowed value for 'invoiceType'"));
    out.InvoiceType = *invoiceType;

    auto transactionType = model::ParseTransactionType(r.TransactionType.S);
    if (!r.TransactionType.Valid || !transactionType)
        return Fail(Error::New("Unallowed value for 'transactionType'"));
    out.TransactionType = *transactionType;

    if (r.Payment) {
        std::vector<model::InvoicePayment> payments;
        payments.reserve(r.Payment->size());
        for (const model::PaymentDTO& p : *r.Payment) {
            auto type = model::ParsePaymentType(p.PaymentType.S);
            if (!p.PaymentType.Valid || !type) return Fail(Error::New("Unallowed value for 'paymentType'"));
            payments.push_back(model::InvoicePayment{p.Amount, *type});
        }
        out.Payment = std::move(payments);
    }

    if (r.Items) {
        std::vector<model::InvoiceItem> items;
        items.reserve(r.Items->size());
        for (const model::ItemDTO& dto : *r.Items) {
            auto amount = [](const model::Text& t) -> Result<decimal::Decimal> {
                auto d = decimal::Parse(t.S);
                if (!t.Valid || !d) return Fail(Error::New("invalid item amount"));
                return *d;
            };
            model::InvoiceItem item;
            item.GTIN = dto.GTIN.Ptr();
            item.Name = dto.Name.Ptr();
            // TRY leaves Typed with the lambda's error, which does not say which amount or item
            // failed.
            item.Quantity = TRY(amount(dto.Quantity));
            item.UnitPrice = TRY(amount(dto.UnitPrice));
            item.TotalAmount = TRY(amount(dto.TotalAmount));
            if (auto labels = dto.LabelsNormalized()) {
                std::vector<std::string> texts;
                texts.reserve(labels->size());
                // Valid is not looked at here: an absent label becomes an empty text and the later
                // labels keep their positions.
                for (model::Text& l : *labels) texts.push_back(std::move(l.S));
                item.Labels = std::move(texts);
            }
            items.push_back(std::move(item));
        }
        out.Items = std::move(items);
    }
    return out;
}

}  // namespace kvirn::esdc::invoice
