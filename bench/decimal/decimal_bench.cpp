// Speed of the decimal paths the invoice and journal code run most: parsing request
// amounts, multiplying and dividing them in the tax formulas, and pattern formatting.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "decimal/decimal.hpp"
#include "decimal/pattern.hpp"

namespace {

using namespace kvirn::decimal;

// Different lengths, scales and a negative value, so that the time is not that of a single shape.
const std::vector<std::string> kAmounts = {"12.50", "1234.5678", "0.01", "-3.25", "99999.99", "7", "150.00"};

void BM_Parse(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps after the seventh text, so a long run weighs the seven about equally.
        auto d = Parse(kAmounts[i++ % kAmounts.size()]);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_Parse);

void BM_ParseBig(benchmark::State& state) {
    // 39 digits in all, far more than the 19 or so that fit a 64-bit integer.
    const std::string text = "123456789012345678901234567890.123456789";
    for (auto _ : state) {
        auto d = Parse(text);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_ParseBig);

void BM_Mul(benchmark::State& state) {
    // Parsed outside the loop, so only Mul is timed; the product is 3858.00, the gross amount
    // BM_Div starts from.
    const Decimal quantity = MustParse("3.125");
    const Decimal price = MustParse("1234.56");
    for (auto _ : state) {
        Decimal d = quantity.Mul(price);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_Mul);

void BM_MulBig(benchmark::State& state) {
    // 32 digits times 21 digits: the exact product has 53, too many even for a 128-bit integer.
    const Decimal a = MustParse("123456789012345678901234567890.12");
    const Decimal b = MustParse("98765432109876543210.5");
    for (auto _ : state) {
        Decimal d = a.Mul(b);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_MulBig);

// Tax included in a gross amount at 20 %: gross * rate / (100 + rate), four places.
void BM_Div(benchmark::State& state) {
    const Decimal gross = MustParse("3858.00");
    const Decimal rate = MustParse("20.00");
    const Decimal base = Hundred.Add(rate);
    for (auto _ : state) {
        // Multiplying first leaves the rounding to the one division: 3858.00 x 20.00 = 77160, and
        // 77160 / 120 = 643.0000.
        Decimal d = gross.Mul(rate).Div(base, 4);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_Div);

void BM_DivBig(benchmark::State& state) {
    const Decimal a = MustParse("123456789012345678901234567890.12");
    const Decimal b = MustParse("7.3");
    for (auto _ : state) {
        // The quotient has 29 digits before the point and 10 after it.
        Decimal d = a.Div(b, 10);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_DivBig);

void BM_String(benchmark::State& state) {
    const Decimal d = MustParse("1234567.8912");
    for (auto _ : state) {
        std::string s = d.String();
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_String);

void BM_PatternFormat(benchmark::State& state) {
    // Parsed once, so that the loop times Format alone; BM_ParsePattern times the parsing.
    const Pattern p = MustParsePattern("#,##0.00");
    // The comma and point in the pattern only mark roles; these symbols are what is printed, as in
    // 1.234.567,89.
    const Symbols sym{.Decimal = U',', .Group = U'.'};
    const Decimal d = MustParse("1234567.891");
    for (auto _ : state) {
        std::string s = p.Format(d, sym);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_PatternFormat);

void BM_ParsePattern(benchmark::State& state) {
    for (auto _ : state) {
        auto p = ParsePattern("#,##0.###");
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ParsePattern);

}  // namespace
