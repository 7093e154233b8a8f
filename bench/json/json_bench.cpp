// JSON decode and encode of an invoice request of 500 items, the typed request and a
// generic document of the same size.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/json/json.hpp"
#include "model/records.hpp"

namespace {

using namespace kvirn;

// Times the JSON library on one 500-item request: decoding into the DTO, encoding it compact and
// indented, and parsing and writing it as a generic document. These share the text from Body();
// the typed round trip builds its own 500 items instead. The item names mix escaped quotes,
// Cyrillic and angle brackets, so string handling covers more than plain ASCII. Where a byte rate
// is reported, it counts input bytes, except in BM_EncodeRequestDTO, which counts output.
std::string RequestBody(int items) {
    std::string s =
        R"({"dateAndTimeOfIssue":"2024-03-05T10:20:30","cashier":"Петар Петровић","buyerId":null,)"
        R"("buyerCostCenterId":null,"invoiceType":"Normal","transactionType":"Sale","invoiceNumber":"POS-2024-1",)"
        R"("referentDocumentNumber":null,"referentDocumentDT":null,"items":[)";
    for (int i = 0; i < items; ++i) {
        if (i) s += ',';
        // The raw string keeps the backslashes, so they reach the JSON as escapes. Item 12 gets
        // the gtin 860012345672 and a name that decodes to: Artikal "br." 12 – хлеб <1kg>.
        s += R"({"gtin":"86001234567)" + std::to_string(i % 10) + R"(","name":"Artikal \"br.\" )" + std::to_string(i) +
             R"( – хлеб <1kg>","quantity":"1.000","unitPrice":"120.00","totalAmount":"120.00","labels":["Ђ"]})";
    }
    // The payment equals the sum of the items: 500 × 120 gives "60000.00".
    s += R"(],"payment":[{"amount":")" + std::to_string(items * 120) + R"(.00","paymentType":"Cash"}],)"
         R"("options":{"omitQRCodeGen":"1","omitTextualRepresentation":"0"}})";
    return s;
}

// Built once, on the first call; when that call comes from inside a timed loop, its first
// iteration also pays for the building.
const std::string& Body() {
    static const std::string body = RequestBody(500);
    return body;
}

void BM_DecodeRequestDTO(benchmark::State& state) {
    for (auto _ : state) {
        // A new target each time, so no iteration reuses storage or values left by the one before;
        // freeing it is timed as well.
        model::InvoiceRequestDTO r;
        auto res = json::UnmarshalFirst(Body(), r);
        benchmark::DoNotOptimize(res);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_DecodeRequestDTO);

void BM_EncodeRequestDTO(benchmark::State& state) {
    model::InvoiceRequestDTO r;
    // No return is needed: after SkipWithError the loop below runs no iteration.
    if (!json::Unmarshal(Body(), r)) state.SkipWithError("decode failed");
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = model::Marshal(r);
        // Summed from the output itself, whose length need not equal that of Body().
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeRequestDTO);

void BM_EncodeIndentRequestDTO(benchmark::State& state) {
    model::InvoiceRequestDTO r;
    if (!json::Unmarshal(Body(), r)) state.SkipWithError("decode failed");
    for (auto _ : state) benchmark::DoNotOptimize(model::MarshalIndent(r));
}
BENCHMARK(BM_EncodeIndentRequestDTO);

void BM_TypedRequestRoundTrip(benchmark::State& state) {
    model::InvoiceRequest typed;
    typed.Items.emplace();
    for (int i = 0; i < 500; ++i)
        typed.Items->push_back(model::InvoiceItem{.GTIN = "86001234567",
                                                  .Name = "Artikal " + std::to_string(i),
                                                  .Quantity = decimal::New(1000, 3),
                                                  .Labels = std::vector<std::string>{"Ђ"},
                                                  .UnitPrice = decimal::New(12000, 2),
                                                  .TotalAmount = decimal::New(12000, 2)});
    // Only Items is set, and the text comes from the encoder itself, so the loop reads back what
    // Marshal writes.
    const std::string text = model::Marshal(typed);
    for (auto _ : state) {
        model::InvoiceRequest back;
        auto res = json::Unmarshal(text, back);
        benchmark::DoNotOptimize(res);
        benchmark::DoNotOptimize(model::Marshal(back));
    }
    // Each round trip counts the text once, although it is both decoded and encoded.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedRequestRoundTrip);

void BM_ParseGeneric(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = json::Parse(Body());
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_ParseGeneric);

void BM_WriteGeneric(benchmark::State& state) {
    auto doc = json::Parse(Body());
    // A failed parse leaves no document to dereference; the skipped state keeps the loop from
    // reaching doc->Root().
    if (!doc) state.SkipWithError("parse failed");
    for (auto _ : state) {
        // The document is parsed once, outside the timing, but each iteration needs a new Writer
        // because Finish ends its output.
        json::Writer w;
        w.Write(doc->Root());
        benchmark::DoNotOptimize(w.Finish());
    }
}
BENCHMARK(BM_WriteGeneric);

}  // namespace
