#include "esdc/report/sums.hpp"

#include "decimal/decimal.hpp"

namespace kvirn::esdc::report {

namespace {

constexpr std::array<model::PaymentType, 7> kPaymentTypes = {
    model::PaymentType::Other,        model::PaymentType::Cash,    model::PaymentType::Card,
    model::PaymentType::Check,        model::PaymentType::WireTransfer, model::PaymentType::Voucher,
    model::PaymentType::MobileMoney,
};

template <class T>
bool Empty(const model::List<T>& l) {
    return !l || l->empty();
}

bool Is(const model::InvoiceRequestDTO& req, Pair pair) {
    auto it = model::ParseInvoiceType(req.InvoiceType.S);
    auto tt = model::ParseTransactionType(req.TransactionType.S);
    return it == pair.first && tt == pair.second;
}

}  // namespace

void Seed(model::Summary& s, const std::optional<model::TaxGroup>& group) {
    if (group && Empty(s.TaxItems) && group->TaxCategories) {
        for (const auto& cat : *group->TaxCategories) {
            if (!cat.TaxRates) continue;
            for (const auto& rate : *cat.TaxRates) {
                model::InvoiceTaxItem t;
                t.CategoryType = cat.CategoryType;
                t.CategoryName = cat.Name;
                t.CategoryOrderID = cat.OrderID;
                t.Label = rate.Label.value_or("");
                t.Rate = rate.Rate;
                t.Amount = decimal::Zero;
                s.AddInvoiceTax(t);
            }
        }
    }
    if (Empty(s.Payments))
        for (auto pt : kPaymentTypes) s.AddPayment({pt, decimal::Zero});
}

Result<std::optional<model::TransactionTypeSummary>> SummaryOf(std::span<const model::InvoiceComplete> copies,
                                                               Pair pair,
                                                               const std::optional<model::TaxGroup>& group) {
    std::vector<const model::InvoiceComplete*> of;
    for (const auto& c : copies)
        if (c.Request && c.Response && Is(*c.Request, pair)) of.push_back(&c);
    if (of.empty()) return std::nullopt;

    model::TransactionTypeSummary s;
    s.InvoiceType = pair.first;
    s.TransactionType = pair.second;
    s.InvoiceCount = static_cast<int64_t>(of.size());
    Seed(s, group);
    for (const auto* c : of) {
        const auto& req = *c->Request;
        const auto& resp = *c->Response;
        decimal::Decimal paid = decimal::Zero;
        if (req.Payment) {
            for (const auto& p : *req.Payment) {
                auto type = model::ParsePaymentType(p.PaymentType.S).value_or(model::PaymentType::Other);
                auto amount = p.Amount.value_or(decimal::Zero);
                s.AddPayment({type, amount});
                paid = paid.Add(amount);
            }
        }
        if (resp.TotalAmount && paid.Cmp(*resp.TotalAmount) > 0)
            s.SubtractPayment({model::PaymentType::Cash, paid.Sub(*resp.TotalAmount)});
        if (resp.TaxItems)
            for (const auto& t : *resp.TaxItems) s.AddInvoiceTax(t);
        if (req.Items)
            for (const auto& item : *req.Items) TRY(s.AddItemTotal(item));
    }
    return s;
}

void Build(model::Report& r, std::vector<std::optional<model::TransactionTypeSummary>> summaries,
           const std::optional<model::TaxGroup>& group) {
    std::vector<model::TransactionTypeSummary> per;
    for (auto& s : summaries)
        if (s) per.push_back(std::move(*s));
    model::Summary total;
    Seed(total, group);
    for (const auto& e : per) {
        bool refund = e.TransactionType == model::TransactionType::Refund;
        if (e.Payments)
            for (const auto& p : *e.Payments) refund ? total.SubtractPayment(p) : total.AddPayment(p);
        if (e.TaxItems)
            for (const auto& t : *e.TaxItems) refund ? total.SubtractTax(t) : total.AddTax(t);
        total.InvoiceCount += e.InvoiceCount;
    }
    r.PerTransactionType = std::move(per);
    r.Total = std::move(total);
}

}  // namespace kvirn::esdc::report
