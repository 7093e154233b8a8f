/*
 * Adds invoice copies up by reported pair, in two ways that walk a copy alike. Tally adds each
 * copy straight into a seeded summary and gives its results up once, in Finish. Running keeps bare
 * sums per payment type and label, which can be stored, loaded and turned into summaries later for
 * a tax group that Exact accepts. Both find the pair with pairOf, walk the payments with
 * eachPayment and start summaries with Seed, so a change in what one counts has to be made in the
 * other too. Build takes the summaries and nets refunds against sales.
 */
#include "esdc/report/sums.hpp"

#include <algorithm>

#include "decimal/decimal.hpp"

namespace kvirn::esdc::report {

namespace {

// A type's position here is its index in Running's paid array and in the stored Paid list, so
// reordering changes what kept sums mean. Other comes first because paymentIndex falls back to 0.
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

// Hands each payment of the request to add (a type it does not know as Other); gives their
// sum.
template <class F>
decimal::Decimal eachPayment(const model::InvoiceRequestDTO& req, F add) {
    decimal::Decimal paid = decimal::Zero;
    if (req.Payment)
        for (const auto& p : *req.Payment) {
            // A payment without an amount counts as zero, yet is still handed to add.
            auto amount = p.Amount.value_or(decimal::Zero);
            add(model::ParsePaymentType(p.PaymentType.S).value_or(model::PaymentType::Other), amount);
            paid = paid.Add(amount);
        }
    return paid;
}

// The index in reportedTypes of the copy's pair; none for a copy of another pair or an
// incomplete one.
std::optional<size_t> pairOf(const model::InvoiceComplete& c) {
    // Past this check both halves exist, which lets AddCopy and Running::Add dereference them
    // unchecked.
    if (!c.Request || !c.Response) return std::nullopt;
    for (size_t i = 0; i < reportedTypes.size(); ++i)
        if (Is(*c.Request, reportedTypes[i])) return i;
    return std::nullopt;
}

}  // namespace

void Seed(model::Summary& s, const std::optional<model::TaxGroup>& group) {
    // The tax items and the payments are decided separately: a summary that has one but not the
    // other gets only what it lacks.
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

namespace {

// One copy added into its pair's summary.
Result<void> AddCopy(model::TransactionTypeSummary& s, const model::InvoiceComplete& c) {
    const auto& req = *c.Request;
    const auto& resp = *c.Response;
    const decimal::Decimal paid =
        eachPayment(req, [&](model::PaymentType type, const decimal::Decimal& amount) { s.AddPayment({type, amount}); });
    // The excess comes off cash whichever type was overpaid: 100 by card for a total of 80 adds
    // 100 to card and takes 20 from cash. Paying less than the total adjusts nothing.
    if (resp.TotalAmount && paid.Cmp(*resp.TotalAmount) > 0)
        s.SubtractPayment({model::PaymentType::Cash, paid.Sub(*resp.TotalAmount)});
    if (resp.TaxItems)
        for (const auto& t : *resp.TaxItems) s.AddInvoiceTax(t);
    // An item that fails ends the copy here, with its payments and taxes already added; Finish
    // then gives the error and no summaries.
    if (req.Items)
        for (const auto& item : *req.Items) TRY(s.AddItemTotal(item));
    return {};
}

}  // namespace

void Tally::Add(const model::InvoiceComplete& c) {
    auto i = pairOf(c);
    if (!i) return;
    Entry& e = entries_[*i];
    // Created at the pair's first copy, so that a pair without copies stays empty.
    if (!e.sum) {
        e.sum.emplace();
        e.sum->InvoiceType = reportedTypes[*i].first;
        e.sum->TransactionType = reportedTypes[*i].second;
        Seed(*e.sum, group_);
    }
    // Counted even after a failure, but nothing more is summed then, so the error kept is the
    // pair's first.
    ++e.sum->InvoiceCount;
    if (e.failed) return;
    if (auto r = AddCopy(*e.sum, c); !r) e.failed = r.error();
}

// Moves the summaries out, hence callable only on an expiring Tally. One failed pair withholds the
// summaries of all.
Result<std::vector<std::optional<model::TransactionTypeSummary>>> Tally::Finish() && {
    std::vector<std::optional<model::TransactionTypeSummary>> out;
    for (auto& e : entries_) {
        if (e.failed) return Fail(*e.failed);
        out.push_back(std::move(e.sum));
    }
    return out;
}

// Finds the label or appends it, keeping the order in which labels were first met. The reference
// holds only until the next append, which may move the vector's elements, so callers use it at
// once.
Running::Label& Running::Sum::label(std::string_view name) {
    for (auto& [n, l] : labels)
        if (n == name) return l;
    return labels.emplace_back(std::string(name), Label{}).second;
}

namespace {

size_t paymentIndex(model::PaymentType t) {
    for (size_t i = 0; i < kPaymentTypes.size(); ++i)
        if (kPaymentTypes[i] == t) return i;
    return 0;
}

// An absent sum starts from zero; staying absent tells Summaries that there is nothing to add.
decimal::Decimal plus(const std::optional<decimal::Decimal>& a, const decimal::Decimal& b) {
    return a ? a->Add(b) : decimal::Zero.Add(b);
}

// The labels a seeded summary has a tax item for.
std::vector<std::string> seedLabels(const std::optional<model::TaxGroup>& group) {
    // Seeds a scratch summary, so the labels are by construction those Summaries will find in its
    // own.
    model::Summary s;
    Seed(s, group);
    std::vector<std::string> out;
    for (const auto& t : model::V(s.TaxItems)) out.push_back(t.Label);
    return out;
}

}  // namespace

// The same steps as AddCopy, summed per label instead of per tax item.
void Running::Add(const model::InvoiceComplete& c) {
    auto i = pairOf(c);
    if (!i) return;
    Sum& s = sums_[*i];
    // Counted before anything can fail, as in Tally::Add, so Count includes copies that failed.
    ++s.count;
    if (s.failed) return;
    const auto& req = *c.Request;
    const auto& resp = *c.Response;
    const decimal::Decimal paid = eachPayment(req, [&](model::PaymentType type, const decimal::Decimal& amount) {
        auto& slot = s.paid[paymentIndex(type)];
        slot = slot.Add(amount);
    });
    // Change is kept apart from the cash paid until Summaries subtracts it: cash 100 for a total
    // of 80 leaves 100 in the cash slot and 20 here.
    if (resp.TotalAmount && paid.Cmp(*resp.TotalAmount) > 0) s.change = plus(s.change, paid.Sub(*resp.TotalAmount));
    if (resp.TaxItems)
        for (const auto& t : *resp.TaxItems) {
            auto& l = s.label(t.Label);
            l.tax = plus(l.tax, t.Amount);
        }
    if (req.Items)
        for (const auto& item : *req.Items) {
            const model::List<model::Text> labels = item.LabelsNormalized();
            // Only the first label of an item counts. One without labels is passed over before its
            // total is parsed, so a bad total there fails nothing.
            if (!labels || labels->empty()) continue;
            auto total = decimal::Parse(item.TotalAmount.S);
            if (!total) {
                // What was already added of this copy stays in the sums; the flag makes Exact
                // refuse them from now on.
                s.failed = true;
                return;
            }
            auto& l = s.label(labels->front().S);
            l.total = plus(l.total, *total);
        }
}

bool Running::Exact(const std::optional<model::TaxGroup>& group) const {
    const auto seeded = seedLabels(group);
    for (const auto& s : sums_) {
        if (s.failed) return false;
        // Summaries can place an amount only in a seeded tax item, so a label outside the group
        // would drop out of the report unseen.
        for (const auto& [name, _] : s.labels)
            if (std::find(seeded.begin(), seeded.end(), name) == seeded.end()) return false;
    }
    return true;
}

std::vector<std::optional<model::TransactionTypeSummary>> Running::Summaries(const std::optional<model::TaxGroup>& group) const {
    std::vector<std::optional<model::TransactionTypeSummary>> out;
    for (size_t i = 0; i < reportedTypes.size(); ++i) {
        const Sum& s = sums_[i];
        // The empty slot keeps the result aligned with reportedTypes.
        if (s.count == 0) {
            out.emplace_back();
            continue;
        }
        model::TransactionTypeSummary sum;
        sum.InvoiceType = reportedTypes[i].first;
        sum.TransactionType = reportedTypes[i].second;
        Seed(sum, group);
        sum.InvoiceCount = s.count;
        for (size_t k = 0; k < kPaymentTypes.size(); ++k) sum.AddPayment({kPaymentTypes[k], s.paid[k]});
        if (s.change) sum.SubtractPayment({model::PaymentType::Cash, *s.change});
        for (const auto& [name, l] : s.labels) {
            // TaxItems can be dereferenced because Exact found each label met among the seeded
            // ones. Where two rates share a label, the first takes the whole amount.
            for (auto& t : *sum.TaxItems) {
                if (t.Label != name) continue;
                if (l.tax) t.Amount = t.Amount.Add(*l.tax);
                if (l.total) t.Total = t.Total.Add(*l.total);
                break;
            }
        }
        out.push_back(std::move(sum));
    }
    return out;
}

int64_t Running::Count() const {
    int64_t n = 0;
    for (const auto& s : sums_) n += s.count;
    return n;
}

const json::RecordTable& Running::StoredLabel::JsonTable() {
    using R = StoredLabel;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Name>("name"),
        json::Field<R, &R::Tax>("tax"),
        json::Field<R, &R::Total>("total"),
    };
    static const json::RecordTable t{"report.StoredLabel", f};
    return t;
}

// The strings are the keys of the kept form, so renaming one changes what earlier kept totals read
// back as.
const json::RecordTable& Running::StoredSum::JsonTable() {
    using R = StoredSum;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Count>("count"),
        json::Field<R, &R::Paid>("paid"),
        json::Field<R, &R::Change>("change"),
        json::Field<R, &R::Labels>("labels"),
        json::Field<R, &R::Failed>("failed"),
    };
    static const json::RecordTable t{"report.StoredSum", f};
    return t;
}

std::vector<Running::StoredSum> Running::Store() const {
    std::vector<StoredSum> out;
    // Pairs without copies are stored too, since Load wants exactly one entry per reported pair.
    for (const auto& s : sums_) {
        StoredSum o;
        o.Count = s.count;
        o.Paid.assign(s.paid.begin(), s.paid.end());
        o.Change = s.change;
        for (const auto& [name, l] : s.labels) o.Labels.push_back({name, l.tax, l.total});
        o.Failed = s.failed;
        out.push_back(std::move(o));
    }
    return out;
}

bool Running::Load(const std::vector<StoredSum>& stored, Running& out) {
    if (stored.size() != reportedTypes.size()) return false;
    // Filled aside and moved to out only at the end, so a refusal halfway leaves out as it was.
    Running r;
    for (size_t i = 0; i < stored.size(); ++i) {
        const StoredSum& o = stored[i];
        Sum& s = r.sums_[i];
        if (o.Count < 0 || o.Paid.size() != s.paid.size()) return false;
        s.count = o.Count;
        std::copy(o.Paid.begin(), o.Paid.end(), s.paid.begin());
        s.change = o.Change;
        for (const auto& l : o.Labels) {
            // A repeated name is refused because label() would only ever find the first of the
            // two.
            for (const auto& [name, _] : s.labels)
                if (name == l.Name) return false;
            s.labels.emplace_back(l.Name, Label{l.Tax, l.Total});
        }
        s.failed = o.Failed;
    }
    out = std::move(r);
    return true;
}

void Build(model::Report& r, std::vector<std::optional<model::TransactionTypeSummary>> summaries,
           const std::optional<model::TaxGroup>& group) {
    std::vector<model::TransactionTypeSummary> per;
    for (auto& s : summaries)
        if (s) per.push_back(std::move(*s));
    model::Summary total;
    // Seeding makes rates and payment types that no copy used show up as zero in the total.
    Seed(total, group);
    for (const auto& e : per) {
        bool refund = e.TransactionType == model::TransactionType::Refund;
        if (e.Payments)
            for (const auto& p : *e.Payments) refund ? total.SubtractPayment(p) : total.AddPayment(p);
        if (e.TaxItems)
            for (const auto& t : *e.TaxItems) refund ? total.SubtractTax(t) : total.AddTax(t);
        // Refunds add to the count although their amounts are subtracted: 5 sales and 2 refunds
        // count as 7.
        total.InvoiceCount += e.InvoiceCount;
    }
    r.PerTransactionType = std::move(per);
    r.Total = std::move(total);
}

}  // namespace kvirn::esdc::report
