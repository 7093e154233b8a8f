// The POS receipt image of a 40-item sale, rendered and PNG-encoded, with and without logo;
// and the decoding of an uploaded logo whose PNG carries 1,000 compressed text chunks.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/receipt/receipt.hpp"
#include "lib/imaging/testing/encode.hpp"

namespace {

using namespace kvirn;
using namespace kvirn::agent::receipt;

std::string Pad(std::string left, const std::string& right, size_t width = 40) {
    size_t n = 0;
    for (unsigned char c : left + right) n += (c & 0xC0) != 0x80;
    if (n < width) left += std::string(width - n, ' ');
    return left + right;
}

std::string Journal() {
    std::string j = "============ ФИСКАЛНИ РАЧУН ============\n"
                    "               123456789                \n"
                    "            Корвантел д.о.о.            \n"
                    "----------------------------------------\n"
                    "Касир                              Марко\n"
                    "----------- ПРОМЕТ - ПРОДАЈА -----------\n"
                    "========================================\n";
    for (int i = 0; i < 40; ++i) {
        j += Pad("Артикал број " + std::to_string(i + 1) + " (Ђ)", "") + "\n";
        j += Pad("        129,99           2", "259,98") + "\n";
    }
    j += "----------------------------------------\n" + Pad("Укупан износ", "10.399,20") + "\n" +
         "!{{        ОВО НИЈЕ ФИСКАЛНИ РАЧУН         }}!\n"
         "========================================\n"
         "{{qr-code}}\n"
         "======== КРАЈ ФИСКАЛНОГ РАЧУНА  ========\n";
    return j;
}

Options Receipt(bool logo) {
    auto qr = QRImage("https://verify.example.test/v/?vl=A0tWUk40SDJBS1ZSTjRIMkESBAAAEAQAAMDBoA8AAAAAAADsMTH", 4);
    Options o = AgentDefaults(Journal(), *qr.value());
    if (logo) {
        imaging::NRGBA m = imaging::NRGBA::New(600, 150);
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 600; ++x) m.Set(x, y, {uint8_t(x * 255 / 600), uint8_t(y * 255 / 150), 128, 255});
        o.Logo = std::move(m);
    }
    o.Barcode = Barcode{"ORD-2026-0042", "CODE128", "bottom"};
    return o;
}

void BM_ReceiptPNG(benchmark::State& state) {
    const Options o = Receipt(state.range(0) != 0);
    size_t bytes = 0;
    for (auto _ : state) {
        auto png = RenderPNG(o);
        if (!png) state.SkipWithError(png.error().Text().c_str());
        bytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReceiptPNG)->Arg(0)->Arg(1)->ArgName("logo")->Unit(benchmark::kMillisecond);

void BM_ReceiptRender(benchmark::State& state) {
    const Options o = Receipt(false);
    for (auto _ : state) benchmark::DoNotOptimize(Render(o));
}
BENCHMARK(BM_ReceiptRender)->Unit(benchmark::kMillisecond);

void BM_LogoWithTextChunks(benchmark::State& state) {
    imaging::NRGBA m = imaging::NRGBA::New(600, 150);
    imaging::Fill(m, {0, 0, 600, 150}, {30, 60, 120, 255});
    const auto png = imaging::testing::PNGWithTextBombs(*imaging::EncodePNG(m), 1000, 8 << 20);
    for (auto _ : state) {
        auto img = imaging::DecodePNG(png);
        if (!img) state.SkipWithError(img.error().Text().c_str());
        benchmark::DoNotOptimize(img);
    }
    state.counters["file_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_LogoWithTextChunks)->Unit(benchmark::kMillisecond);

}  // namespace
