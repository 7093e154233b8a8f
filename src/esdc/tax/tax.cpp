/*
 * Chooses the tax group that applies to an invoice and splits tax-inclusive item totals into one
 * accumulated amount per distinct label. Group selection filters the groups by start time and
 * keeps the preferred one, working on a caller-owned span and returning a copy. The calculation
 * takes a group and runs in two passes: the first turns each new label into a zero-amount tax
 * item, the second extracts the taxes from every item total and adds them up. Failures come back
 * as Result errors, and no state is kept between calls.
 */
#include "esdc/tax/tax.hpp"

#include <algorithm>
#include <map>

#include "sdcerr/sdcerr.hpp"

namespace kvirn::esdc::tax {
namespace {

using decimal::Decimal;
using model::TaxCategoryType;

constexpr int32_t kScale = 4;

Decimal R4(const Decimal& d) { return d.SetScale(kScale); }

// Whether a is preferred to b (b may be none).
bool Newer(const model::TaxGroup& a, const model::TaxGroup* b) {
    if (!b) return true;
    // The latest start wins; the higher GroupID only breaks a tie between equal starts.
    if (a.ValidFrom != b->ValidFrom) return a.ValidFrom > b->ValidFrom;
    return a.GroupID > b->GroupID;
}

// Scans all groups, so the input needs no particular order. The result points into the caller's
// span, and is null when no group passes the filter.
template <class InForce>
const model::TaxGroup* Preferred(std::span<const model::TaxGroup> groups, InForce inForce) {
    const model::TaxGroup* best = nullptr;
    for (const model::TaxGroup& g : groups)
        if (inForce(g) && Newer(g, best)) best = &g;
    return best;
}

// The elements of a list; none when it is absent.
template <class T>
std::span<const T> Elements(const model::List<T>& l) {
    // An empty span lets callers loop without checking for absence. Otherwise the span only views
    // the list, which must outlive it.
    if (!l) return {};
    return *l;
}

// A new tax item for the first rate of the group, in category and rate order, with the label.
std::optional<model::InvoiceTaxItem> Resolve(const model::TaxGroup& group, const std::string& label) {
    for (const model::TaxCategory& c : Elements(group.TaxCategories))
        for (const model::TaxRate& r : Elements(c.TaxRates))
            if (r.Label.value_or("") == label) {
                model::InvoiceTaxItem t;
                t.CategoryType = c.CategoryType;
                t.CategoryName = c.Name;
                t.CategoryOrderID = c.OrderID;
                t.Rate = r.Rate;
                t.Label = label;
                t.Amount = decimal::Zero;
                return t;
            }
    return std::nullopt;
}

// The divisor reaches zero when, for example, the summed rates are -100, since 100 + (-100) = 0.
Result<Decimal> Divide(const Decimal& a, const Decimal& b) {
    if (b.IsZero()) return Fail(Error::New("tax: the tax rates of an item give a zero divisor"));
    return a.Div(b, kScale);
}

}  // namespace

std::string LabelError::Text() const { return "tax label not defined: " + Label; }

// The payload keeps the label and its positions available to callers, beyond the message text.
kvirn::Error LabelError::ToError() const { return kvirn::Error::WithPayload(Text(), *this); }

std::optional<model::TaxGroup> CurrentTaxGroup(std::span<const model::TaxGroup> groups, const model::Instant& now) {
    const auto* g = Preferred(groups, [&](const model::TaxGroup& g) { return g.ValidFrom.AtZone().Before(now); });
    if (!g) return std::nullopt;
    return *g;
}

Result<model::TaxGroup> TaxGroupFor(std::span<const model::TaxGroup> groups,
                                    const std::optional<std::string>& referentNumber,
                                    const std::optional<model::LocalDateTime>& referentDT, const model::Instant& now) {
    if (groups.empty()) return Fail(sdcerr::New("", "Couldn't find any tax groups"));
    // The referent date counts only together with a non-empty referent number; otherwise the group
    // is chosen by the current time.
    if (referentNumber && !referentNumber->empty() && referentDT) {
        // The comparison is strict: a group starting exactly at the referent time does not
        // qualify.
        const auto* g = Preferred(groups, [&](const model::TaxGroup& g) { return g.ValidFrom < *referentDT; });
        if (!g)
            return Fail(sdcerr::New(
                "", "Couldn't find appropriate tax group for referentDocumentDT = " + referentDT->String()));
        return *g;
    }
    auto g = CurrentTaxGroup(groups, now);
    if (!g) return Fail(sdcerr::New("", "No tax group is valid yet"));
    return std::move(*g);
}

Result<std::vector<model::InvoiceTaxItem>> CalculateTaxes(std::span<const model::InvoiceItem> items,
                                                          const model::TaxGroup& group) {
    std::vector<model::InvoiceTaxItem> taxes;
    // Holds indexes rather than pointers, because push_back may reallocate taxes while this pass
    // runs.
    std::map<std::string, size_t> byLabel;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto labels = Elements(items[i].Labels);
        for (size_t j = 0; j < labels.size(); ++j) {
            if (byLabel.contains(labels[j])) continue;
            auto t = Resolve(group, labels[j]);
            if (!t)
                return Fail(LabelError{labels[j], static_cast<int>(i), static_cast<int>(j)}.ToError());
            // Must run before push_back, while size() still equals the index the new item will
            // get.
            byLabel.emplace(labels[j], taxes.size());
            taxes.push_back(std::move(*t));
        }
    }

    for (const model::InvoiceItem& item : items) {
        std::vector<model::InvoiceTaxItem*> onNet, onTotal, perQty;
        Decimal sumNet = decimal::Zero, sumTotal = decimal::Zero;
        for (const std::string& label : Elements(item.Labels)) {
            // The first pass registered every label, so at() finds it, and taxes no longer grows,
            // so the pointers stay valid.
            model::InvoiceTaxItem* t = &taxes[byLabel.at(label)];
            switch (t->CategoryType) {
                case TaxCategoryType::TaxOnNet:
                    onNet.push_back(t);
                    sumNet = sumNet.Add(t->Rate);
                    break;
                case TaxCategoryType::TaxOnTotal:
                    onTotal.push_back(t);
                    sumTotal = sumTotal.Add(t->Rate);
                    break;
                case TaxCategoryType::AmountPerQty:
                    perQty.push_back(t);
                    break;
                default:
                    break;
            }
        }

        Decimal base = item.TotalAmount;
        // Per-quantity amounts come off first, so percentage taxes apply to the rest: quantity 3
        // at rate 2 takes 6 from the total.
        for (model::InvoiceTaxItem* q : perQty) {
            const Decimal perUnit = item.Quantity.Mul(q->Rate);
            q->Amount = q->Amount.Add(perUnit);
            base = base.Sub(perUnit);
        }

        const Decimal netDivisor = decimal::Hundred.Add(sumNet);
        if (onTotal.empty()) {
            for (model::InvoiceTaxItem* n : onNet) {
                // The base already includes the tax, hence the division by 100 plus the rates:
                // base 120 at rate 20 gives 120 * 20 / 120 = 20.
                const Decimal share = TRY(Divide(base.Mul(n->Rate), netDivisor));
                n->Amount = n->Amount.Add(share);
            }
            continue;
        }
        const Decimal d = decimal::One.Add(TRY(Divide(sumTotal, decimal::Hundred)));
        // Strips the on-total taxes but still contains the on-net ones. With base 137.5, on-total
        // rate 10 and on-net rate 25, d is 1.1 and net is 125; the on-total tax is 12.5.
        const Decimal net = TRY(Divide(base, d));
        for (model::InvoiceTaxItem* t : onTotal) {
            const Decimal fraction = TRY(Divide(t->Rate, decimal::Hundred));
            t->Amount = t->Amount.Add(R4(net.Mul(fraction)));
        }
        for (model::InvoiceTaxItem* n : onNet) {
            // Continuing that example, 25 / 125 = 0.2, and 125 * 0.2 gives an on-net tax of 25.
            const Decimal fraction = TRY(Divide(n->Rate, netDivisor));
            n->Amount = n->Amount.Add(R4(net.Mul(fraction)));
        }
    }
    return taxes;
}

}  // namespace kvirn::esdc::tax
