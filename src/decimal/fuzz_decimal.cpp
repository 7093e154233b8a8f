// libFuzzer target: Parse, the text forms, Format and the arithmetic of the inline
// (64-bit) representation against plain GMP arithmetic.
//
// Input: one literal, or two separated by '\n' (then the arithmetic is checked too).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decimal/decimal.hpp"
#include "decimal/pattern.hpp"

namespace {

using kvirn::decimal::Decimal;

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_decimal: %s\n", what);
        abort();
    }
}

// The unscaled integer of v at scale s >= v.Scale(), computed with GMP alone.
mpz_class At(const Decimal& v, int32_t s) {
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(int64_t{s} - v.Scale()));
    return v.Unscaled() * p;
}

// Texts of parsed values may exceed what Parse takes from outside: the canonical text's
// exponent can pass 10,000 and the plain text can have more than 1,000 digits.
void RoundTrip(const Decimal& d) {
    const std::string s = d.String();
    const auto digits = static_cast<int64_t>(mpz_class(abs(d.Unscaled())).get_str().size());
    const int64_t adjusted = digits - d.Scale() - 1;
    auto back = kvirn::decimal::Parse(s);
    if (back) {
        Check(back->Cmp(d) == 0 && back->Scale() == d.Scale(), "String round trip");
        Check(back->Unscaled() == d.Unscaled(), "String round trip of the integer");
        auto json = kvirn::decimal::UnmarshalJSONText(s, true);
        Check(json.has_value() && json->Cmp(d) == 0 && json->Scale() == d.Scale(), "JSON round trip");
    } else {
        Check(adjusted < -10000 || adjusted > 10000, "String does not parse");
    }
    Check(d.MarshalJSON() == s, "MarshalJSON");

    const std::string plain = d.PlainString();
    Check(plain.find_first_of("eE") == std::string::npos, "PlainString has an exponent");
    auto fromPlain = kvirn::decimal::Parse(plain);
    if (fromPlain) {
        Check(fromPlain->Cmp(d) == 0, "PlainString round trip");
        if (d.Scale() > 0) Check(fromPlain->Scale() == d.Scale(), "PlainString keeps the scale");
    } else {
        const size_t plainDigits = plain.size() - (d.Sign() < 0) - (d.Scale() > 0);
        Check(plainDigits > 1000, "PlainString does not parse");
    }

    Check(d.Neg().Neg().Cmp(d) == 0 && d.Neg().Scale() == d.Scale(), "Neg");
    Check(d.Abs().Sign() >= 0, "Abs");
    Check(d.Sign() == d.Cmp(kvirn::decimal::Zero), "Sign");
    (void)d.Int64();
    (void)d.Float64();
}

void Formats(const Decimal& d) {
    static const kvirn::decimal::Pattern patterns[] = {
        kvirn::decimal::MustParsePattern("#,##0.00"), kvirn::decimal::MustParsePattern("#,##0.###"),
        kvirn::decimal::MustParsePattern("0000"),     kvirn::decimal::MustParsePattern("#.##"),
        kvirn::decimal::MustParsePattern("#,#"),
    };
    for (const auto& p : patterns) {
        const std::string s = p.Format(d, {.Decimal = U',', .Group = U'\u00A0'});
        Check(!s.empty(), "Format gave nothing");
    }
}

void Arithmetic(const Decimal& a, const Decimal& b) {
    const int32_t s = std::max(a.Scale(), b.Scale());
    Check(a.Add(b).Unscaled() == At(a, s) + At(b, s) && a.Add(b).Scale() == s, "Add");
    Check(a.Sub(b).Unscaled() == At(a, s) - At(b, s) && a.Sub(b).Scale() == s, "Sub");
    const int c = cmp(At(a, s), At(b, s));
    Check(a.Cmp(b) == (c > 0) - (c < 0), "Cmp");
    Check(a.Add(b).Sub(b).Cmp(a) == 0, "Add then Sub");
    const Decimal m = a.Mul(b);
    Check(m.Unscaled() == a.Unscaled() * b.Unscaled() && m.Scale() == a.Scale() + b.Scale(), "Mul");
    if (!b.IsZero()) {
        // The quotient q at scale t is within half a unit: |a - q*b| <= |b| * 10^-t / 2.
        for (int32_t t : {0, 2, 4}) {
            const Decimal q = a.Div(b, t);
            Check(q.Scale() == t, "Div scale");
            const Decimal rest = a.Sub(q.Mul(b)).Abs();
            const Decimal half = b.Abs().Mul(kvirn::decimal::New(5, t + 1));
            Check(rest.Cmp(half) <= 0, "Div rounding");
        }
    }
    for (int32_t t : {-2, 0, 3, 20}) {
        const Decimal r = a.SetScale(t);
        Check(r.Scale() == t, "SetScale scale");
        if (t >= a.Scale()) Check(r.Cmp(a) == 0, "SetScale up is exact");
        Check(a.Sub(r).Abs().Cmp(kvirn::decimal::New(5, t + 1)) <= 0, "SetScale rounding");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t nl = in.find('\n');
    auto a = kvirn::decimal::Parse(in.substr(0, nl));
    if (auto p = kvirn::decimal::ParsePattern(in); p && a) (void)p->Format(*a, {});
    if (!a) return 0;
    RoundTrip(*a);
    Formats(*a);
    if (nl == std::string_view::npos) return 0;
    auto b = kvirn::decimal::Parse(in.substr(nl + 1));
    if (!b) return 0;
    RoundTrip(*b);
    Arithmetic(*a, *b);
    return 0;
}
