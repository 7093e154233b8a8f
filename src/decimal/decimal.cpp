/*
 * Computes with an unscaled integer and a power-of-ten scale, in 128-bit arithmetic when the
 * operands are inline and the powers of ten are small, and in GMP otherwise. Integers that may
 * have left int64 come back through Access::FromWide or Access::FromMpz, which store inline
 * whatever fits; IsZero and Int64 depend on that. Scale gaps are taken in int64, since two 32-bit
 * scales can differ by more than int32 holds. Parse bounds its input first and then builds its
 * value through the same helpers, and the text writers work from the digits of the magnitude.
 */
#include "decimal/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "lib/text/text.hpp"

namespace kvirn::decimal {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Outside input beyond these is refused before any arithmetic.
constexpr size_t kMaxDigits = 1000;
constexpr int64_t kMaxExponent = 10000;

// The bound also keeps the 128-bit paths in range: 2^63 × 10^18 is about 9.2 × 10^36 and i128
// reaches about 1.7 × 10^38, so even the sum of two such products fits.
constexpr int kSmallPow = 18;  // 10^18 is the largest power of ten in int64

constexpr int64_t kPow10[kSmallPow + 1] = {
    1LL,
    10LL,
    100LL,
    1000LL,
    10000LL,
    100000LL,
    1000000LL,
    10000000LL,
    100000000LL,
    1000000000LL,
    10000000000LL,
    100000000000LL,
    1000000000000LL,
    10000000000000LL,
    100000000000000LL,
    1000000000000000LL,
    10000000000000000LL,
    100000000000000000LL,
    1000000000000000000LL,
};

// 10^n for 0 <= n <= 38.
i128 Pow10Wide(int64_t n) {
    i128 r = 1;
    for (int64_t i = 0; i < n; ++i) r *= 10;
    return r;
}

mpz_class Pow10(uint64_t n) {
    mpz_class r;
    mpz_ui_pow_ui(r.get_mpz_t(), 10, n);
    return r;
}

mpz_class ToMpz(i128 v) {
    const bool neg = v < 0;
    // Negating after the cast to unsigned gives the right magnitude even for the lowest i128
    // value, whose negation has no signed form.
    const u128 m = neg ? -static_cast<u128>(v) : static_cast<u128>(v);
    mpz_class z = static_cast<unsigned long>(static_cast<uint64_t>(m >> 64));
    z <<= 64;
    z += static_cast<unsigned long>(static_cast<uint64_t>(m));
    if (neg) z = -z;
    return z;
}

// n / d rounded half away from zero; d != 0 and neither is near the i128 limits.
i128 DivRound(i128 n, i128 d) {
    i128 q = n / d;
    i128 r = n % d;
    if (r != 0) {
        const i128 ar = r < 0 ? -r : r;
        const i128 ad = d < 0 ? -d : d;
        // Asks whether 2·ar >= ad without doubling ar. The direction comes from the operands
        // because q may be 0 and carry no sign: for -100 / 8, q is -12 and r is -4, 4 >= 8 - 4
        // holds, the signs differ, and q becomes -13.
        if (ar >= ad - ar) q += ((n < 0) == (d < 0)) ? 1 : -1;
    }
    return q;
}

mpz_class DivRound(const mpz_class& n, const mpz_class& d) {
    mpz_class q, r;
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
    if (sgn(r) != 0) {
        mpz_class twice;
        mpz_mul_2exp(twice.get_mpz_t(), r.get_mpz_t(), 1);
        if (mpz_cmpabs(twice.get_mpz_t(), d.get_mpz_t()) >= 0) {
            if ((sgn(n) > 0) == (sgn(d) > 0))
                ++q;
            else
                --q;
        }
    }
    return q;
}

std::string Uint64Text(uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

}  // namespace

// The internals the free helpers below need.
struct Access {
    static Decimal Small(int64_t v, int32_t scale) { return Decimal(v, scale); }

    // Moves a result back inline when it fits, so one integer has one representation. A zero left
    // in big_ would make IsZero answer false.
    static Decimal FromMpz(mpz_class z, int32_t scale) {
        if (z.fits_slong_p()) return Decimal(z.get_si(), scale);
        Decimal d;
        d.big_ = std::make_shared<const mpz_class>(std::move(z));
        d.scale_ = scale;
        return d;
    }

    static Decimal FromWide(i128 v, int32_t scale) {
        if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max())
            return Decimal(static_cast<int64_t>(v), scale);
        return FromMpz(ToMpz(v), scale);
    }

    static bool IsSmall(const Decimal& d) { return !d.big_; }
    static int64_t SmallValue(const Decimal& d) { return d.small_; }

    // The unscaled integer, borrowed when big, else built in tmp.
    static const mpz_class& Z(const Decimal& d, mpz_class& tmp) {
        if (d.big_) return *d.big_;
        tmp = static_cast<long>(d.small_);
        return tmp;
    }

    // The decimal digits of |u|, "0" for zero.
    static std::string AbsDigits(const Decimal& d) {
        if (!d.big_) {
            // Subtracting from 0 in unsigned arithmetic yields 2^63 for the lowest int64, which
            // -small_ could not represent.
            const uint64_t m = d.small_ < 0 ? 0 - static_cast<uint64_t>(d.small_) : static_cast<uint64_t>(d.small_);
            return Uint64Text(m);
        }
        mpz_class a = abs(*d.big_);
        return a.get_str(10);
    }

    static Decimal AddSigned(const Decimal& a, const Decimal& b, bool negate) {
        // The larger scale loses no digits: for 0.10 + 0.2 it is 2, so 10 stays, 2 becomes 20, and
        // the sum is 30 at scale 2. At least one of the two gaps is 0.
        const int32_t s = std::max(a.scale_, b.scale_);
        const int64_t da = int64_t{s} - a.scale_;
        const int64_t db = int64_t{s} - b.scale_;
        if (!a.big_ && !b.big_ && da <= kSmallPow && db <= kSmallPow) {
            const i128 x = i128{a.small_} * kPow10[da];
            i128 y = i128{b.small_} * kPow10[db];
            if (negate) y = -y;
            return FromWide(x + y, s);
        }
        mpz_class ta, tb;
        mpz_class x = Z(a, ta);
        mpz_class y = Z(b, tb);
        if (da > 0) x *= Pow10(static_cast<uint64_t>(da));
        if (db > 0) y *= Pow10(static_cast<uint64_t>(db));
        // Both arms are wrapped in mpz_class because gmpxx sums and differences are lazy
        // expressions of different types.
        return FromMpz(negate ? mpz_class(x - y) : mpz_class(x + y), s);
    }
};

mpz_class Decimal::Unscaled() const {
    if (big_) return *big_;
    return mpz_class(static_cast<long>(small_));
}

int Decimal::Sign() const {
    if (big_) return sgn(*big_);
    return (small_ > 0) - (small_ < 0);
}

Decimal Decimal::Add(const Decimal& o) const { return Access::AddSigned(*this, o, false); }

Decimal Decimal::Sub(const Decimal& o) const { return Access::AddSigned(*this, o, true); }

Decimal Decimal::Mul(const Decimal& o) const {
    const int64_t s = int64_t{scale_} + o.scale_;
    if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max())
        throw std::logic_error("decimal: scale out of range");
    const auto scale = static_cast<int32_t>(s);
    // The largest product, 2^63 × 2^63 = 2^126, still fits i128.
    if (!big_ && !o.big_) return Access::FromWide(i128{small_} * o.small_, scale);
    mpz_class ta, tb;
    return Access::FromMpz(Access::Z(*this, ta) * Access::Z(o, tb), scale);
}

Decimal Decimal::Neg() const {
    // The lowest int64 has no int64 negation, so it takes the GMP path. In the other direction,
    // 2^63 held in GMP becomes inline again once negated.
    if (!big_ && small_ != std::numeric_limits<int64_t>::min()) return Decimal(-small_, scale_);
    mpz_class t;
    return Access::FromMpz(-Access::Z(*this, t), scale_);
}

Decimal Decimal::Abs() const { return Sign() < 0 ? Neg() : *this; }

Decimal Decimal::Div(const Decimal& divisor, int32_t scale) const {
    if (divisor.IsZero()) throw std::logic_error("decimal: division by zero");
    // Answered early so that an extreme scale on a zero never turns into a huge power of ten.
    if (IsZero()) return Decimal(0, scale);
    // The unscaled quotient must be multiplied by 10^e to land at the wanted scale. A positive e
    // goes into the dividend and a negative one into the divisor, so both stay integers and
    // rounding happens once: 10 / 3 at scale 4 has e = 4 and gives 100000 / 3 = 33333, that is
    // 3.3333.
    const int64_t e = int64_t{scale} + divisor.scale_ - scale_;
    if (!big_ && !divisor.big_ && e >= -kSmallPow && e <= kSmallPow) {
        const i128 n = i128{small_} * (e > 0 ? kPow10[e] : 1);
        const i128 d = i128{divisor.small_} * (e < 0 ? kPow10[-e] : 1);
        return Access::FromWide(DivRound(n, d), scale);
    }
    mpz_class ta, tb;
    mpz_class n = Access::Z(*this, ta);
    mpz_class d = Access::Z(divisor, tb);
    if (e > 0) n *= Pow10(static_cast<uint64_t>(e));
    if (e < 0) d *= Pow10(static_cast<uint64_t>(-e));
    return Access::FromMpz(DivRound(n, d), scale);
}

Decimal Decimal::SetScale(int32_t scale) const {
    if (scale == scale_) return *this;
    if (IsZero()) return Decimal(0, scale);
    if (scale > scale_) {
        const int64_t diff = int64_t{scale} - scale_;
        if (!big_ && diff <= kSmallPow) return Access::FromWide(i128{small_} * kPow10[diff], scale);
        mpz_class t;
        return Access::FromMpz(Access::Z(*this, t) * Pow10(static_cast<uint64_t>(diff)), scale);
    }
    const int64_t diff = int64_t{scale_} - scale;
    if (!big_) {
        // |u| < 10^19, so at 39 places and more even twice |u| is below the divisor.
        if (diff > 38) return Decimal(0, scale);
        // 10^38 fits i128, but the table stops at 10^18, hence the loop-built power. For 2.345 at
        // scale 2 this is 2345 / 10, quotient 234 and remainder 5, so 235.
        return Access::FromWide(DivRound(i128{small_}, Pow10Wide(diff)), scale);
    }
    // |u| < 10^size, so twice |u| is below 10^(size+1).
    if (static_cast<uint64_t>(diff) > mpz_sizeinbase(big_->get_mpz_t(), 10) + 1) return Decimal(0, scale);
    return Access::FromMpz(DivRound(*big_, Pow10(static_cast<uint64_t>(diff))), scale);
}

int Decimal::Cmp(const Decimal& o) const {
    // Differing signs, or two zeros, settle the order without scaling. After that both sides are
    // brought to the larger scale as in AddSigned: 1.50 against 1.5 compares 150 with 15 × 10.
    const int sa = Sign();
    const int sb = o.Sign();
    if (sa != sb) return sa < sb ? -1 : 1;
    if (sa == 0) return 0;
    const int32_t s = std::max(scale_, o.scale_);
    const int64_t da = int64_t{s} - scale_;
    const int64_t db = int64_t{s} - o.scale_;
    if (!big_ && !o.big_ && da <= kSmallPow && db <= kSmallPow) {
        const i128 x = i128{small_} * kPow10[da];
        const i128 y = i128{o.small_} * kPow10[db];
        return (x > y) - (x < y);
    }
    mpz_class ta, tb;
    mpz_class x = Access::Z(*this, ta);
    mpz_class y = Access::Z(o, tb);
    if (da > 0) x *= Pow10(static_cast<uint64_t>(da));
    if (db > 0) y *= Pow10(static_cast<uint64_t>(db));
    const int c = cmp(x, y);
    return (c > 0) - (c < 0);
}

std::optional<int64_t> Decimal::Int64() const {
    if (IsZero()) return 0;
    if (!big_) {
        // From 10^19 on the divisor exceeds any int64, so the integer part is 0. Integer division
        // already truncates toward zero: -79 / 10 is -7.
        if (scale_ > 0) return scale_ > kSmallPow ? 0 : small_ / kPow10[scale_];
        const int64_t up = -int64_t{scale_};
        if (up > kSmallPow) return std::nullopt;
        const i128 v = i128{small_} * kPow10[up];
        if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    // A big integer is outside int64 already; only dividing can bring it back.
    if (scale_ <= 0) return std::nullopt;
    // mpz_sizeinbase never reports too few digits, so |u| < 10^scale here and the integer part is
    // 0. Returning now avoids building a power with up to 2^31 - 1 zeros.
    if (static_cast<uint64_t>(scale_) >= mpz_sizeinbase(big_->get_mpz_t(), 10)) return 0;
    mpz_class q;
    mpz_class p = Pow10(static_cast<uint64_t>(scale_));
    mpz_tdiv_q(q.get_mpz_t(), big_->get_mpz_t(), p.get_mpz_t());
    if (!q.fits_slong_p()) return std::nullopt;
    return q.get_si();
}

double Decimal::Float64() const {
    const std::string s = String();
    double v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the double range: overflow gives an infinity, underflow a zero.
        const int64_t adjusted = static_cast<int64_t>(Access::AbsDigits(*this).size()) - scale_ - 1;
        // from_chars leaves v unmodified when out of range, so the result is picked here from the
        // leading digit's exponent: 1E+400 gives 400 and infinity, 1E-400 gives -400 and zero.
        // Negating mag keeps the sign even on that zero.
        const double mag = adjusted > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        return Sign() < 0 ? -mag : mag;
    }
    return v;
}

std::string Decimal::String() const {
    const std::string digits = Access::AbsDigits(*this);
    const auto n = static_cast<int64_t>(digits.size());
    const int64_t scale = scale_;
    std::string out;
    if (Sign() < 0) out += '-';
    if (scale == 0) return out + digits;
    // The exponent of the leading digit: 123 at scale -2 has 3 + 2 - 1 = 4 and prints as 1.23E+4.
    // Trailing zeros are kept, so reading the text back restores the scale as well.
    const int64_t adjusted = n - scale - 1;
    if (scale < 0 || adjusted < -6) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'E';
        if (adjusted >= 0) out += '+';
        out += std::to_string(adjusted);
        return out;
    }
    if (n > scale) {
        out.append(digits, 0, static_cast<size_t>(n - scale));
        out += '.';
        out.append(digits, static_cast<size_t>(n - scale));
    } else {
        out += "0.";
        out.append(static_cast<size_t>(scale - n), '0');
        out += digits;
    }
    return out;
}

std::string Decimal::PlainString() const {
    std::string digits = Access::AbsDigits(*this);
    std::string out;
    if (Sign() < 0) out += '-';
    if (scale_ <= 0) {
        out += digits;
        // A zero stays a single 0 whatever the scale. The widening comes before the minus because
        // the lowest int32 has no int32 negation.
        if (!IsZero()) out.append(static_cast<size_t>(-int64_t{scale_}), '0');
        return out;
    }
    const auto scale = static_cast<size_t>(scale_);
    // Padding to scale + 1 digits leaves at least one before the point: 5 at scale 2 becomes 005
    // and then 0.05.
    if (digits.size() < scale + 1) digits.insert(0, scale + 1 - digits.size(), '0');
    const size_t point = digits.size() - scale;
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
    return out;
}

Result<Decimal> Parse(std::string_view s) {
    if (s.empty()) return Fail(Error::New("decimal: empty number"));
    auto invalid = [&] { return Fail(Errorf("decimal: invalid number {}", text::Quote(s))); };

    std::string_view mantissa = s;
    int64_t exponent = 0;
    if (size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
        auto exp = text::ParseInt(s.substr(e + 1));
        if (!exp || *exp < std::numeric_limits<int32_t>::min() || *exp > std::numeric_limits<int32_t>::max())
            return invalid();
        exponent = *exp;
        mantissa = s.substr(0, e);
    }

    bool negative = false;
    if (!mantissa.empty() && (mantissa[0] == '+' || mantissa[0] == '-')) {
        negative = mantissa[0] == '-';
        mantissa.remove_prefix(1);
    }
    // Without a point, substr takes the whole text. A second point ends up in fraction and fails
    // the digit test.
    const size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    if (whole.empty() && fraction.empty()) return invalid();
    auto isDigits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!isDigits(whole) || !isDigits(fraction)) return invalid();
    if (whole.size() + fraction.size() > kMaxDigits || exponent > kMaxExponent || exponent < -kMaxExponent)
        return invalid();

    // Each fraction digit raises the scale and the exponent lowers it: 1.50e1 gives 150 at scale 2
    // - 1 = 1.
    const int64_t scale = static_cast<int64_t>(fraction.size()) - exponent;
    if (scale < std::numeric_limits<int32_t>::min() || scale > std::numeric_limits<int32_t>::max())
        return Fail(Errorf("decimal: scale out of range {}", text::Quote(s)));

    // Up to 18 digits stay below 10^18, so the loops cannot overflow. A negative zero loses its
    // sign here, since the integer 0 has none.
    if (whole.size() + fraction.size() <= static_cast<size_t>(kSmallPow)) {
        int64_t v = 0;
        for (char c : whole) v = v * 10 + (c - '0');
        for (char c : fraction) v = v * 10 + (c - '0');
        return Access::Small(negative ? -v : v, static_cast<int32_t>(scale));
    }
    std::string digits;
    digits.reserve(whole.size() + fraction.size());
    digits.append(whole);
    digits.append(fraction);
    // The explicit base keeps leading zeros from being read as an octal prefix, and the digit
    // checks above keep the constructor from throwing. A 19-digit number may still fit int64, in
    // which case FromMpz stores it inline.
    mpz_class z(digits, 10);
    if (negative) z = -z;
    return Access::FromMpz(std::move(z), static_cast<int32_t>(scale));
}

Decimal MustParse(std::string_view s) { return MUST(Parse(s)); }

Result<Decimal> UnmarshalJSONText(std::string_view t, bool wasString) {
    t = text::TrimSpace(t);
    if (!wasString && t == "null") return Decimal{};
    return Parse(t);
}

}  // namespace kvirn::decimal
