// One A4 page laid out and painted: a report-like page of rows, borders, backgrounds and
// wrapped text, and a receipt page of 45 monospaced lines with a QR code.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "agent/layout/layout.hpp"

namespace {

using namespace kvirn;

// Two builders assemble markup as strings, and two benchmarks time agent::layout::Render on them.
// Each benchmark builds its markup once before its loop, so the timings leave out the string
// building. An iteration counts as good only when Render yields exactly one page, so content added
// to a builder must still fit on one.
std::string ReportPage() {
    std::string m = "<page margin='48 42' font='sans' size='9.5'>"
                    "<row valign='bottom'><block w='*'><text size='17' bold>Продавница &amp; Ко</text>"
                    "<text size='10' color='#444'>ПИБ: 100000001</text></block>"
                    "<block w='220'><text align='right' size='14' bold>ДНЕВНИ ИЗВЕШТАЈ</text></block></row>"
                    "<line thickness='1.5' before='10' after='6'/>";
    for (int s = 0; s < 4; ++s) {
        // The outer block, the row and the left column opened here are closed after the inner
        // loop; the passes make 4 x 6 = 24 bordered rows.
        m += "<block keep before='14'><text bg='#ebebeb' pad='5 8' size='11' bold>Збирни подаци</text>"
             "<row before='6' gap='22'><block w='38%'>";
        for (int i = 0; i < 6; ++i)
            m += "<row pad='4 0' border='bottom:0.4' border-color='#d2d2d2'><text w='*'>Готовина</text>"
                 "<text w='*' align='right'>1.200,50</text></row>";
        m += "</block><block w='*'><text>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
             "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud.</text>"
             "</block></row></block>";
    }
    return m + "</page>";
}

std::string ReceiptPage() {
    std::string m = "<page margin='56 42 42 42'><block w='fit' align='center' font='IBM Plex' size='9' line-height='1.05'>";
    // The number has one digit up to 9 and two from 10 to 44, so later lines are one character
    // longer.
    for (int i = 0; i < 45; ++i) m += "<text pre>Артикал " + std::to_string(i) + " (Ђ)            101,50 2 203.00</text>";
    return m + "<qr mm='45' align='center' before='10' after='12'/></block></page>";
}

void BM_ReportPage(benchmark::State& state) {
    const std::string m = ReportPage();
    for (auto _ : state) {
        auto pages = agent::layout::Render(m, {}, "");
        // The empty check comes first, so size() is not reached without a result.
        if (!pages || pages->size() != 1) state.SkipWithError("render failed");
        // Keeps the compiler from discarding the otherwise unused pages.
        benchmark::DoNotOptimize(pages);
    }
}
BENCHMARK(BM_ReportPage)->Unit(benchmark::kMillisecond);

void BM_ReceiptPage(benchmark::State& state) {
    const std::string m = ReceiptPage();
    for (auto _ : state) {
        auto pages = agent::layout::Render(m, {}, "https://tap.sandbox.suf.purs.gov.rs/v/?vl=A0VOU0RDMTIz");
        if (!pages || pages->size() != 1) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(pages);
    }
}
BENCHMARK(BM_ReceiptPage)->Unit(benchmark::kMillisecond);

}  // namespace
