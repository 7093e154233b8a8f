// The POS receipt image of a 40-item sale, rendered and PNG-encoded, with and without logo;
// a long sale laid out for a 576-dot ESC/POS printer and encoded a band at a time (time, bytes
// and the process's peak resident memory); and the decoding of an uploaded logo whose PNG
// carries 1,000 compressed text chunks; the largest receipt image at font size 426, banded
// and whole.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "agent/escpos/escpos.hpp"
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

std::string Journal(int items = 40) {
    std::string j = "============ ФИСКАЛНИ РАЧУН ============\n"
                    "               123456789                \n"
                    "            Корвантел д.о.о.            \n"
                    "----------------------------------------\n"
                    "Касир                              Марко\n"
                    "----------- ПРОМЕТ - ПРОДАЈА -----------\n"
                    "========================================\n";
    for (int i = 0; i < items; ++i) {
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
        o.Logo = imaging::Picture::Of(std::move(m));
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

// Items (each two lines) through bands to ESC/POS bytes that are counted and dropped, as a
// printer connection takes them.
void BM_ReceiptBandsToEscPos(benchmark::State& state) {
    auto qr = QRImage("https://verify.example.test/v/?vl=A0tWUk40SDJBS1ZSTjRIMkESBAAAEAQAAMDBoA8AAAAAAADsMTH", 1);
    Options o = AgentDefaults(Journal(static_cast<int>(state.range(0))), *qr.value());
    o.Background = imaging::White;
    o.QRDots = (*qr)->width * 6;
    o.Scale = 575.0 / NewLayout(o).value().Width();
    int64_t bytes = 0, rows = 0;
    for (auto _ : state) {
        auto layout = NewLayout(o);
        if (!layout) state.SkipWithError(layout.error().Text().c_str());
        agent::escpos::Buffer b;
        agent::escpos::RasterWriter w(b);
        bytes = 0;
        for (int y = 0; y < layout->Height(); y += bandRows) {
            w.Rows(layout->Rows(y, bandRows));
            bytes += static_cast<int64_t>(b.Take().size());
        }
        w.End();
        bytes += static_cast<int64_t>(b.Take().size());
        rows = layout->Height();
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["escpos_bytes"] = static_cast<double>(bytes);
    state.counters["peak_rss_kib"] = static_cast<double>(u.ru_maxrss);
}
BENCHMARK(BM_ReceiptBandsToEscPos)->Arg(40)->Arg(5000)->ArgName("items")->Unit(benchmark::kMillisecond);

// The receipt image route's largest picture: font size 426 and lines of 39 characters, as many
// as stay within the one-piece bound (about 8,000 x 20,000 pixels), written as PNG a band at a
// time (banded:1) or drawn whole first (banded:0). Run each alone (--benchmark_filter) for its
// own peak: peak_rss_kib is the process's, rise_kib its growth over the start of the case.
Options LargeFont() {
    auto qr = QRImage("https://verify.example.test/v/?vl=A0tWUk40SDJBS1ZSTjRIMkESBAAAEAQAAMDBoA8AAAAAAADsMTH", 3);
    const std::string line = "Артикал број 0123456789 (Ђ) 259,98 Е 42";
    std::string journal = "{{qr-code}}\n";
    Options o;
    for (int n = 1;; ++n) {
        Options next = AgentDefaults(journal + line + "\n", *qr.value());
        next.Font.Size = 426;
        auto l = NewLayout(next);
        if (!l || l->Height() > config::receipt::maxImageHeight) break;
        journal += line + "\n";
        o = std::move(next);
    }
    return o;
}

void BM_LargeFontPNG(benchmark::State& state) {
    const bool banded = state.range(0) != 0;
    const Options o = LargeFont();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const long start = u.ru_maxrss;
    size_t bytes = 0;
    for (auto _ : state) {
        auto whole = [&]() -> Result<std::vector<uint8_t>> {
            const imaging::NRGBA img = TRY(Render(o));
            return imaging::EncodePNG(img);
        };
        auto png = banded ? RenderPNG(o) : whole();
        if (!png) return state.SkipWithError(png.error().Text().c_str());
        bytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    getrusage(RUSAGE_SELF, &u);
    auto l = NewLayout(o);
    state.counters["width"] = l ? l->Width() : 0;
    state.counters["height"] = l ? l->Height() : 0;
    state.counters["png_bytes"] = static_cast<double>(bytes);
    state.counters["peak_rss_kib"] = static_cast<double>(u.ru_maxrss);
    state.counters["rise_kib"] = static_cast<double>(u.ru_maxrss - start);
}
BENCHMARK(BM_LargeFontPNG)->Arg(1)->Arg(0)->ArgName("banded")->Iterations(2)->Unit(benchmark::kMillisecond);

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
