// Rendering speed of a receipt-like template over 100 items, and the cost of parsing it.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/tmpl/tmpl.hpp"
#include "model/template_values.hpp"

namespace {

using namespace kvirn;
using namespace kvirn::tmpl;

struct Item {
    std::string name;
    decimal::Decimal price, qty, amount;
    std::vector<std::string> labels;
};

// MakeReceipt fills only items and total, so buyer stays unset and cashier keeps its default. The
// template therefore leaves out the buyer row and prints the cashier row.
struct Receipt {
    std::vector<Item> items;
    std::optional<std::string> buyer;
    std::optional<std::string> cashier = "Kasir 1";
    decimal::Decimal total;
};

// Maps the names the template uses to getters on Item. The table is a function-local static, built
// at the first call and shared by every item after that.
const TypeOf<Item>& ItemType() {
    static const auto t = TypeOf<Item>("bench.ItemView")
                              .Get("Name", [](const Item& i) { return i.name; })
                              .Get("Price", [](const Item& i) { return i.price; })
                              .Get("Quantity", [](const Item& i) { return i.qty; })
                              .Get("Amount", [](const Item& i) { return i.amount; })
                              .Get("Labels", [](const Item& i) {
                                  List l;
                                  for (const auto& s : i.labels) l.emplace_back(s);
                                  return l;
                              });
    return t;
}

const TypeOf<Receipt>& ReceiptType() {
    static const auto t = TypeOf<Receipt>("bench.InvoiceView")
                              .Get("Items",
                                   [](const Receipt& r) {
                                       // The list is built anew each time the getter runs, so
                                       // wrapping the 100 items is part of the measured rendering.
                                       // The template reads .Items once, in its range.
                                       List l;
                                       l.reserve(r.items.size());
                                       for (const auto& i : r.items) l.push_back(Value::ObjectRef(i, ItemType()));
                                       return l;
                                   })
                              .Get("BuyerID", [](const Receipt& r) { return r.buyer; })
                              .Get("Cashier", [](const Receipt& r) { return r.cashier; })
                              .Get("Amount", [](const Receipt& r) { return r.total; })
                              .Get("TransactionType", [](const Receipt&) { return Value::Enum(0, "Sale"); })
                              .Get("Sign", [](const Receipt&) { return std::string(); });
    return t;
}

// Width of a receipt row in bytes, shared by layout, right and separator.
constexpr int kRow = 40;

// With left set, the spaces go in front and the text ends up right-aligned: Pad("ab", 5, true)
// gives three spaces and "ab". Text that already fills the width comes back unchanged; the test
// also keeps the unsigned subtraction from wrapping. The width counts bytes, so a two-byte letter
// such as Ђ takes two places.
std::string Pad(std::string s, size_t width, bool left) {
    if (s.size() < width) s.insert(left ? 0 : s.size(), width - s.size(), ' ');
    return s;
}

// Simplified stand-ins for the journal's layout functions.
const Funcs& BenchFuncs() {
    // The lambda runs once and fills the table that both Parse and Execute are given.
    static const Funcs f = [] {
        Funcs f;
        f.Add("msg", 1, 1, [](std::span<const Value> a) -> Result<Value> { return "[" + ToText(a[0]) + "]"; });
        f.Add("layout", 2, 2, [](std::span<const Value> a) -> Result<Value> {
            // An absent value is an error here, which is why the template guards the buyer and
            // cashier rows with if.
            if (a[0].IsAbsent() || a[1].IsAbsent()) return Fail(Error::New("layout: missing value"));
            std::string l = ToText(a[0]), r = ToText(a[1]);
            // The gap fills the row to 40 bytes: texts of 10 and 8 bytes get 22 spaces. When the
            // two already take 40 or more, one space still parts them and the row grows longer.
            return l + std::string(l.size() + r.size() < kRow ? kRow - l.size() - r.size() : 1, ' ') + r;
        });
        f.Add("right", 1, 2, [](std::span<const Value> a) -> Result<Value> {
            return Pad(ToText(a[0]), a.size() > 1 ? static_cast<size_t>(a[1].AsInt()) : kRow, true);
        });
        // Only the first byte of the text is repeated, so the template passes one-byte characters.
        f.Add("separator", 1, 1, [](std::span<const Value> a) -> Result<Value> { return std::string(kRow, ToText(a[0])[0]); });
        f.Add("amount", 1, 1, [](std::span<const Value> a) -> Result<Value> { return ToText(a[0]); });
        f.Add("concat", 0, -1, [](std::span<const Value> a) -> Result<Value> {
            std::string s;
            for (const auto& v : a) s += ToText(v);
            return s;
        });
        f.Add("list", 1, 1, [](std::span<const Value> a) -> Result<Value> {
            std::string s = "(";
            // A comma goes in once something follows the opening bracket, so the labels of
            // MakeReceipt come out as (Ђ,A).
            for (const auto& v : a[0].AsList()) s += (s.size() > 1 ? "," : "") + ToText(v);
            return s + ")";
        });
        return f;
    }();
    return f;
}

// Each optional row keeps its line break inside the if, and the end tag opens the next line, so a
// skipped row leaves no blank line. The transaction type is fixed to Sale, so the total takes the
// else branch.
constexpr std::string_view kTemplate = R"([[separator "="]]
[[if .Invoice.BuyerID]][[layout (msg "buyer-id") .Invoice.BuyerID]]
[[end]][[if .Invoice.Cashier]][[layout (msg "cashier-id") .Invoice.Cashier]]
[[end]][[layout (concat (msg "item-name") (right (msg "item-price") 7) (right (msg "item-qty") 14)) (msg "item-amount")]]
[[range $i, $item := .Invoice.Items]][[$item.Name]] [[list $item.Labels]]
[[layout (concat (right (amount $item.Price) 13) (right (amount $item.Quantity) 12)) (concat $.Invoice.Sign (amount $item.Amount))]]
[[end]][[separator "-"]]
[[if eq .Invoice.TransactionType.Name "Refund"]][[layout (msg "total-refund") (amount .Invoice.Amount)]][[else]][[layout (msg "total-amount") (amount .Invoice.Amount)]][[end]]
[[/* end of receipt */]][[separator "="]]
)";

Receipt MakeReceipt() {
    Receipt r;
    for (int i = 0; i < 100; ++i) {
        r.items.push_back(Item{"Artikal broj " + std::to_string(i), decimal::New(12345 + i, 2), decimal::New(1500, 3),
                               decimal::New(18517 + i, 2), {"Ђ", "A"}});
    }
    // The total is 100 times the first item's amount (18517 x 100), not a sum over the items,
    // whose amounts rise by one unit each.
    r.total = decimal::New(1851700, 2);
    return r;
}

void BM_RenderReceipt100Items(benchmark::State& state) {
    auto t = Template::Parse("receipt", kTemplate, BenchFuncs());
    if (!t) {
        state.SkipWithError(t.error().Text().c_str());
        return;
    }
    // The receipt and the value over it are made before the loop, so the loop times Execute and
    // not the setup.
    const Receipt receipt = MakeReceipt();
    const Value data = Value::MapOf({{"Invoice", Value::ObjectRef(receipt, ReceiptType())}, {"GTINEnabled", false}});
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = t->Execute(data, BenchFuncs());
        if (!out) {
            state.SkipWithError(out.error().Text().c_str());
            return;
        }
        bytes += out->size();
        benchmark::DoNotOptimize(out);
    }
    // SetBytesProcessed takes the total over all iterations, hence the running sum above.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RenderReceipt100Items);

// The function table is built at the first BenchFuncs call, so later iterations only fetch it and
// the time is that of Parse.
void BM_ParseReceiptTemplate(benchmark::State& state) {
    for (auto _ : state) {
        auto t = Template::Parse("receipt", kTemplate, BenchFuncs());
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ParseReceiptTemplate);

}  // namespace
