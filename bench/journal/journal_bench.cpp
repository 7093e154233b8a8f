// Rendering the E-SDC journal of an invoice of 100 items with the built-in template, and the
// POS receipt of the same sale.
#include <benchmark/benchmark.h>

#include <string>

#include "esdc/journal/renderer.hpp"
#include "esdc/journal/views.hpp"

namespace {

using namespace kvirn;
using namespace kvirn::esdc::journal;
using decimal::MustParse;

// Times two renderings of a 100-item sale: the journal from a typed Invoice, and the receipt from
// a request DTO with its response. Each benchmark prepares its sale and Renderer before the loop,
// while Spec() is built anew within each iteration and so counts in the time. Texts() is shared by
// both. The item count also scales the items rate, which therefore means receipt items per second,
// not documents.
constexpr int kItems = 100;

// The pattern "#,##0.###" drops trailing zeros, so a quantity of 1.5 keeps one decimal, while
// "#,##0.00" pads amounts to two.
FormatSpec Spec() { return {40, "#,##0.00", "#,##0.###", "#,##0.00", "dd.MM.yyyy. HH:mm:ss", DefaultLocale()}; }

// Created on the first call, which falls inside a timed loop; later iterations of either benchmark
// reuse it.
Messages& Texts() {
    static auto m = NewMessages("");
    return *m;
}

Invoice Sale() {
    Invoice inv;
    inv.Subject.BusinessName = "Корвантел д.о.о.";
    inv.Subject.LocationName = "Продавница Центар";
    inv.Subject.Address = "Булевар ослобођења 12";
    inv.Subject.City = "Нови Сад";
    inv.TIN = "123456789";
    inv.TransactionTypeExt = "ПП";
    // Fixed to match kItems: 100 items of 120.00 each. With another item count, this total, the
    // tax and the payment must change too.
    inv.Amount = MustParse("12000.00");
    // This is 09:20:30 UTC on the day of issue, or 10:20:30 at UTC+1: five and a half minutes
    // after the local issue time set below.
    inv.SdcDateTime = model::Instant::FromUnix(1797326430);
    inv.SdcNumber = "KVRN4H2A-KVRN4H2A-1042";
    inv.SdcCounter = "1040/1042ПП";
    // The 20% tax is contained in the total: 12000 × 20 / 120 = 2000.
    inv.TaxItems = {{model::TaxCategoryType::TaxOnNet, "Ђ", MustParse("2000.00"), MustParse("20"), "О-ПДВ", 6}};
    inv.Request.Cashier = "Марко";
    inv.Request.InvoiceNumber = "POS-2026-0042";
    inv.Request.DateAndTimeOfIssue = model::LocalDateTime::Of(2026, 12, 15, 10, 15, 0);
    std::vector<model::InvoiceItem> items;
    for (int i = 0; i < kItems; ++i)
        items.push_back({std::nullopt, "Артикал број " + std::to_string(i) + " – хлеб бели 500г", MustParse("1.5"),
                         std::vector<std::string>{"Ђ"}, MustParse("80.00"), MustParse("120.00")});
    inv.Request.Items = std::move(items);
    inv.Request.Payment = std::vector<model::InvoicePayment>{{MustParse("12000.00"), model::PaymentType::Cash}};
    return inv;
}

// journal_bytes is the size of the last rendering, in bytes and not characters: a Cyrillic letter
// takes two in UTF-8.
void BM_RenderInvoice100(benchmark::State& state) {
    Renderer r;
    const Invoice inv = Sale();
    size_t bytes = 0;
    for (auto _ : state) {
        auto out = r.RenderInvoice("", Spec(), Texts(), inv);
        if (!out) {
            state.SkipWithError(out.error().Text().c_str());
            return;
        }
        bytes = out->size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["journal_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_RenderInvoice100);

// Quantities and prices are Text here, not decimals as in Sale(), so the renderer is given the
// request's values in their textual form.
void BM_RenderAgent100(benchmark::State& state) {
    Renderer r;
    model::InvoiceRequestDTO req;
    req.Cashier = model::Text::Of("Марко");
    req.InvoiceType = model::Text::Of("Normal");
    req.TransactionType = model::Text::Of("Sale");
    // Items is empty until emplaced; the push_back below needs the vector to exist.
    req.Items.emplace();
    for (int i = 0; i < kItems; ++i)
        req.Items->push_back({model::Text::Of("8600123456789"), model::Text::Of("Артикал " + std::to_string(i)),
                              model::Text::Of("1.5"), model::Text::Of("80.00"), model::Text::Of("120.00"),
                              std::vector{model::Text::Of("ђ")}});
    req.Payment = std::vector<model::PaymentDTO>{{MustParse("12000"), model::Text::Of("Cash")}};
    model::InvoiceResponse resp;
    resp.TIN = "123456789";
    resp.InvoiceNumber = "KVRN4H2A-KVRN4H2A-1042";
    resp.InvoiceCounter = "1040/1042ПП";
    resp.InvoiceCounterExtension = "ПП";
    resp.TotalAmount = MustParse("12000.00");
    for (auto _ : state) {
        auto out = r.RenderAgent("", Spec(), Texts(), req, nullptr, resp, true);
        if (!out) {
            state.SkipWithError(out.error().Text().c_str());
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_RenderAgent100);

}  // namespace
