// The verification QR code of an invoice: the symbol, the symbol with its GIF and the GIF alone, for
// verification URLs of a short and of the usual length (Base64 text after the address).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "lib/heap/heap.hpp"
#include "qrcode/qrcode.hpp"

namespace {

using namespace kvirn;

// The allocator set as the program sets it, before any thread starts.
const bool heapKept = heap::KeepFreedMemory();

std::string URL(size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(7);
    std::string url = "https://suf.purs.gov.rs/v/?vl=";
    while (url.size() < length) url += alphabet[rng() % 64];
    return url + "%3D";
}

void BM_Image(benchmark::State& state) {
    const std::string url = URL(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto img = qrcode::Image(url, 3);
        if (!img) return state.SkipWithError(img.error().Text().c_str());
        benchmark::DoNotOptimize(img);
    }
}
BENCHMARK(BM_Image)->ArgName("url")->Arg(300)->Arg(1200)->Unit(benchmark::kMicrosecond);

void BM_VerificationGIF(benchmark::State& state) {
    const std::string url = URL(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto gif = qrcode::VerificationGIF(url, 0, 3);
        if (!gif) return state.SkipWithError(gif.error().Text().c_str());
        benchmark::DoNotOptimize(gif);
    }
}
BENCHMARK(BM_VerificationGIF)->ArgName("url")->Arg(300)->Arg(1200)->Unit(benchmark::kMicrosecond);

void BM_EncodeGIF(benchmark::State& state) {
    auto img = qrcode::Image(URL(static_cast<size_t>(state.range(0))), 3);
    if (!img) return state.SkipWithError(img.error().Text().c_str());
    for (auto _ : state) {
        auto gif = qrcode::EncodeGIF(*img);
        if (!gif) return state.SkipWithError(gif.error().Text().c_str());
        benchmark::DoNotOptimize(gif);
    }
}
BENCHMARK(BM_EncodeGIF)->ArgName("url")->Arg(300)->Arg(1200)->Unit(benchmark::kMicrosecond);

}  // namespace
