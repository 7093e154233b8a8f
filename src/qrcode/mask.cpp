#include "qrcode/mask.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kvirn::qrcode::detail {

namespace {

// A row or column of up to 192 modules, bit x the module at x, 1 dark.
constexpr int kWords = 3;
constexpr int kMaxWidth = 177;
using Line = std::array<uint64_t, kWords>;

// Penalty weights.
constexpr int kN1 = 3, kN2 = 3, kN3 = 40, kN4 = 10;
constexpr int kMasks = 8;
// Every mask pattern repeats after 12 modules in either direction.
constexpr int kPeriod = 12;

void Put(Line& l, int i, bool dark) {
    const uint64_t bit = uint64_t{1} << (i & 63);
    l[i >> 6] = dark ? (l[i >> 6] | bit) : (l[i >> 6] & ~bit);
}

Line And(const Line& a, const Line& b) { return {a[0] & b[0], a[1] & b[1], a[2] & b[2]}; }
Line Or(const Line& a, const Line& b) { return {a[0] | b[0], a[1] | b[1], a[2] | b[2]}; }
Line Xor(const Line& a, const Line& b) { return {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2]}; }
Line Not(const Line& a) { return {~a[0], ~a[1], ~a[2]}; }
// The scoring is built twice: with the popcount instruction where the processor has it
// (kPopcnt, inlined into a function built for it), else counting by hand, as the plain
// x86-64 target has no such instruction.
// Bits set.
template <bool kPopcnt>
[[gnu::always_inline]] inline int Pop(uint64_t x) {
    if constexpr (kPopcnt) {
        return __builtin_popcountll(x);
    } else {
        x -= (x >> 1) & 0x5555555555555555u;
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
        return static_cast<int>((x * 0x0101010101010101u) >> 56);
    }
}
template <bool kPopcnt>
[[gnu::always_inline]] inline int Count(const Line& a) { return Pop<kPopcnt>(a[0]) + Pop<kPopcnt>(a[1]) + Pop<kPopcnt>(a[2]); }

// Bit p of the result is bit p + k of l (0 < k < 64).
Line Down(const Line& l, int k) {
    return {(l[0] >> k) | (l[1] << (64 - k)), (l[1] >> k) | (l[2] << (64 - k)), l[2] >> k};
}
// Bit p of the result is bit p - 1 of l.
Line Up1(const Line& l) { return {l[0] << 1, (l[1] << 1) | (l[0] >> 63), (l[2] << 1) | (l[1] >> 63)}; }

// Bits 0 .. n-1.
Line Low(int n) {
    Line l{};
    for (int w = 0; w < kWords; ++w) {
        const int bits = n - 64 * w;
        l[w] = bits >= 64 ? ~uint64_t{0} : bits <= 0 ? 0 : (uint64_t{1} << bits) - 1;
    }
    return l;
}

// Whether mask m inverts the data module at column x, row y.
bool Inverts(int m, int x, int y) {
    switch (m) {
        case 0: return (x + y) % 2 == 0;
        case 1: return y % 2 == 0;
        case 2: return x % 3 == 0;
        case 3: return (x + y) % 3 == 0;
        case 4: return (y / 2 + x / 3) % 2 == 0;
        case 5: return (x * y) % 2 + (x * y) % 3 == 0;
        case 6: return ((x * y) % 2 + (x * y) % 3) % 2 == 0;
        default: return ((x * y) % 3 + (x + y) % 2) % 2 == 0;
    }
}

// The 15 format bits of level L with mask m: BCH(15,5) code, then the fixed XOR pattern.
uint32_t FormatBits(int m) {
    const uint32_t data = (1u << 3) | static_cast<uint32_t>(m);
    uint32_t rem = data << 10;
    for (int i = 14; i >= 10; --i)
        if (rem & (1u << i)) rem ^= 0x537u << (i - 10);
    return ((data << 10) | rem) ^ 0x5412u;
}

struct Place {
    int x, y;
};

// The two places of format bit i (0 the lowest), as libqrencode writes them.
std::array<Place, 2> FormatPlaces(int w, int i) {
    if (i < 8) return {Place{w - 1 - i, 8}, Place{8, i < 6 ? i : i + 1}};
    const int j = i - 8;
    return {Place{8, w - 7 + j}, Place{j == 0 ? 7 : 6 - j, 8}};
}

// The mask patterns of one width as lines: rows[m][y % 12] and cols[m][x % 12].
struct Patterns {
    std::array<std::array<Line, kPeriod>, kMasks> rows{}, cols{};
};

const Patterns& PatternsFor(int width) {
    constexpr size_t kVersions = (kMaxWidth - 17) / 4 + 1;
    static std::array<std::once_flag, kVersions> once;
    static std::array<Patterns, kVersions> all;
    const auto version = static_cast<size_t>((width - 17) / 4);
    Patterns& p = all[version];
    std::call_once(once[version], [&] {
        for (int m = 0; m < kMasks; ++m)
            for (int phase = 0; phase < kPeriod; ++phase)
                for (int i = 0; i < width; ++i) {
                    Put(p.rows[m][phase], i, Inverts(m, i, phase));
                    Put(p.cols[m][phase], i, Inverts(m, phase, i));
                }
    });
    return p;
}

// Runs of five or more equal modules: 3 plus the length beyond five, each.
template <bool kPopcnt>
[[gnu::always_inline]] inline int N1(const Line& l, const Line& pairs) {
    const Line same = And(Not(Xor(l, Down(l, 1))), pairs);  // module p equals module p + 1
    const Line five = And(And(same, Down(same, 1)), And(Down(same, 2), Down(same, 3)));
    const Line starts = And(five, Not(Up1(five)));
    // A run of n >= 5 holds n - 4 windows of five and one start: kN1 + (n - 5) in all.
    return Count<kPopcnt>(five) + (kN1 - 1) * Count<kPopcnt>(starts);
}

// Bit p of the result is bit p - k of l, 0 below k (0 < k < 64).
Line Up(const Line& l, int k) {
    return {l[0] << k, (l[1] << k) | (l[0] >> (64 - k)), (l[2] << k) | (l[1] >> (64 - k))};
}

// The first set bit at from or after; kWords * 64 when there is none.
int NextSet(const Line& x, int from) {
    if (from >= 64 * kWords) return 64 * kWords;
    int w = from >> 6;
    for (uint64_t bits = x[w] & (~uint64_t{0} << (from & 63));; bits = x[w]) {
        if (bits) return 64 * w + std::countr_zero(bits);
        if (++w == kWords) return 64 * kWords;
    }
}

// The last set bit before from; -1 when there is none.
int PrevSet(const Line& x, int from) {
    if (from <= 0) return -1;
    int w = (from - 1) >> 6;
    const int top = (from - 1) & 63;
    for (uint64_t bits = x[w] & (~uint64_t{0} >> (63 - top));; bits = x[w]) {
        if (bits) return 64 * w + 63 - std::countl_zero(bits);
        if (--w < 0) return -1;
    }
}

// The finder-like runs dark-light-dark-light-dark in 1:1:3:1:1, with four light modules on
// one side, where libqrencode's run list counts them: each run exact, and the light side
// either reaches the line's edge (the line's first or last dark run) or is 4 times the unit.
// Unit 1 is matched on the whole line at once; larger units only where a dark run of six or
// more starts.
template <bool kPopcnt>
[[gnu::always_inline]] inline int N3(const Line& l, int width) {
    const Line& d = l;
    const Line light = And(Not(d), Low(width));
    // Unit 1: 1011101 at p, no dark module next to it, four light ones before or after it.
    const Line pattern = And(And(And(d, Not(Down(d, 1))), And(Down(d, 2), Down(d, 3))),
                             And(And(Down(d, 4), Not(Down(d, 5))), Down(d, 6)));
    const Line before1 = Up1(d), after1 = Down(d, 7);
    const Line before2 = Or(before1, Up(d, 2)), before4 = Or(before2, Up(before2, 2));
    const Line from7 = Or(after1, Down(d, 8)), after4 = Or(from7, Down(from7, 2));
    int demerit = kN3 * Count<kPopcnt>(And(pattern, Or(And(Not(before4), Not(after1)), And(Not(after4), Not(before1)))));

    const Line two = And(d, Down(d, 1)), four = And(two, Down(two, 2));
    const Line six = And(And(four, Down(two, 4)), Not(before1));  // dark runs of six or more
    for (int w = 0; w < kWords; ++w)
        for (uint64_t bits = six[w]; bits; bits &= bits - 1) {
            const int p = 64 * w + std::countr_zero(bits);
            const int e = std::min(NextSet(light, p), width);
            if ((e - p) % 3 != 0) continue;
            const int k = (e - p) / 3;
            const int a = PrevSet(d, p) + 1;  // the light run [a, p) before
            if (a == 0 || p - a != k) continue;
            const int b = PrevSet(light, a) + 1;  // the dark run [b, a)
            if (a - b != k) continue;
            const int c = NextSet(d, e);  // the light run [e, c) after
            if (c >= width || c - e != k) continue;
            const int f = std::min(NextSet(light, c), width);  // the dark run [c, f)
            if (f - c != k) continue;
            const int left = PrevSet(d, b), right = NextSet(d, f);
            if (left < 0 || b - left - 1 >= 4 * k || right >= width || right - f >= 4 * k) demerit += kN3;
        }
    return demerit;
}

struct Symbol {
    std::vector<Line> rows, cols;
};

// The mask with the lowest penalty, the first of equal ones.
template <bool kPopcnt>
[[gnu::always_inline]] inline int Choose(const std::array<Symbol, kMasks>& sym, int width) {
    // First the penalties cheap to count, for every mask: the dark share, 2x2 blocks of one
    // colour and long runs.
    const Line pairs = Low(width - 1);
    const int all = width * width;
    std::array<int, kMasks> demerit{};
    for (int m = 0; m < kMasks; ++m) {
        const Symbol& s = sym[m];
        int blacks = 0;
        for (const Line& r : s.rows) blacks += Count<kPopcnt>(r);
        const int ratio = (200 * blacks + all) / all / 2;
        int d = (std::abs(ratio - 50) / 5) * kN4;
        for (int y = 1; y < width; ++y) {
            const Line dark = And(s.rows[y - 1], s.rows[y]);
            const Line light = Not(Or(s.rows[y - 1], s.rows[y]));
            d += kN2 * Count<kPopcnt>(And(Or(And(dark, Down(dark, 1)), And(light, Down(light, 1))), pairs));
        }
        for (int i = 0; i < width; ++i) d += N1<kPopcnt>(s.rows[i], pairs) + N1<kPopcnt>(s.cols[i], pairs);
        demerit[m] = d;
    }
    // Then the finder-like patterns, which only add, in the order of the cheap penalties:
    // the lowest total wins, the first mask of equal ones, and a mask that can no longer
    // win is given up on.
    std::array<int, kMasks> order;
    for (int m = 0; m < kMasks; ++m) order[m] = m;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return demerit[a] != demerit[b] ? demerit[a] < demerit[b] : a < b; });
    int best = -1, bestDemerit = INT_MAX;
    auto beats = [&](int d, int m) { return d < bestDemerit || (d == bestDemerit && m < best); };
    for (int m : order) {
        int d = demerit[m];
        if (!beats(d, m)) break;
        const Symbol& s = sym[m];
        for (int i = 0; i < width && beats(d, m); ++i) d += N3<kPopcnt>(s.rows[i], width) + N3<kPopcnt>(s.cols[i], width);
        if (beats(d, m)) {
            best = m;
            bestDemerit = d;
        }
    }

    return best;
}

__attribute__((target("popcnt"))) int ChooseWithPopcnt(const std::array<Symbol, kMasks>& sym, int width) {
    return Choose<true>(sym, width);
}
int ChooseByHand(const std::array<Symbol, kMasks>& sym, int width) { return Choose<false>(sym, width); }

// The transpose of a 64 x 64 bit block: bit c of a[r] goes to bit r of a[c].
void Transpose64(uint64_t a[64]) {
    uint64_t m = 0x00000000FFFFFFFFu;
    for (int j = 32; j != 0; j >>= 1, m ^= m << j)
        for (int k = 0; k < 64; k = (k + j + 1) & ~j) {
            const uint64_t t = ((a[k] >> j) ^ a[k + j]) & m;
            a[k + j] ^= t;
            a[k] ^= t << j;
        }
}

// The columns of a square of width rows.
std::vector<Line> Columns(const std::vector<Line>& rows, int width) {
    std::vector<Line> cols(static_cast<size_t>(width));
    uint64_t block[64];
    for (int r = 0; r < kWords; ++r)
        for (int c = 0; c < kWords; ++c) {
            for (int i = 0; i < 64; ++i) block[i] = 64 * r + i < width ? rows[64 * r + i][c] : 0;
            Transpose64(block);
            for (int i = 0; i < 64 && 64 * c + i < width; ++i) cols[64 * c + i][r] = block[i];
        }
    return cols;
}

// Bit 0 of eight module bytes as eight bits, the first byte lowest.
uint64_t Gather(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return ((v & 0x0101010101010101u) * 0x0102040810204080u) >> 56;
}

// Eight bits as bit 0 of eight bytes.
constexpr std::array<uint64_t, 256> kSpread = [] {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k) t[b] |= static_cast<uint64_t>((b >> k) & 1) << (8 * k);
    return t;
}();

}  // namespace

int Remask(int width, uint8_t* modules, bool byHand) {
    if (width < 21 || width > kMaxWidth || (width - 17) % 4 != 0) return 0;
    const Patterns& pat = PatternsFor(width);

    // The symbol without mask and with blank format information, and where its data is.
    Symbol base{std::vector<Line>(width), {}};
    std::vector<Line> dataRows(width);
    std::vector<uint8_t> function(static_cast<size_t>(width) + 8), dark(static_cast<size_t>(width) + 8);
    for (int y = 0; y < width; ++y) {
        const uint8_t* row = modules + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            dark[x] = row[x] & 1;
            function[x] = row[x] >> 7;
        }
        for (int x = 0; x < width; x += 8) {
            base.rows[y][x >> 6] |= Gather(&dark[x]) << (x & 63);
            dataRows[y][x >> 6] |= Gather(&function[x]) << (x & 63);
        }
        dataRows[y] = And(Not(dataRows[y]), Low(width));
        base.rows[y] = Xor(base.rows[y], And(pat.rows[0][y % kPeriod], dataRows[y]));
    }
    for (int i = 0; i < 15; ++i)
        for (Place p : FormatPlaces(width, i)) Put(base.rows[p.y], p.x, false);
    base.cols = Columns(base.rows, width);
    const std::vector<Line> dataCols = Columns(dataRows, width);

    auto masked = [&](int m, Symbol& s) {
        for (int i = 0; i < width; ++i) {
            s.rows[i] = Xor(base.rows[i], And(pat.rows[m][i % kPeriod], dataRows[i]));
            s.cols[i] = Xor(base.cols[i], And(pat.cols[m][i % kPeriod], dataCols[i]));
        }
        const uint32_t format = FormatBits(m);
        for (int i = 0; i < 15; ++i)
            for (Place p : FormatPlaces(width, i)) {
                Put(s.rows[p.y], p.x, (format >> i) & 1);
                Put(s.cols[p.x], p.y, (format >> i) & 1);
            }
    };

    std::array<Symbol, kMasks> sym;
    for (int m = 0; m < kMasks; ++m) {
        sym[m].rows.resize(width);
        sym[m].cols.resize(width);
        masked(m, sym[m]);
    }
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    const int best = popcnt && !byHand ? ChooseWithPopcnt(sym, width) : ChooseByHand(sym, width);
    const Symbol& s = sym[best];
    for (int y = 0; y < width; ++y) {
        uint8_t* row = modules + static_cast<size_t>(y) * width;
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            uint64_t v;
            std::memcpy(&v, row + x, 8);
            v = (v & ~0x0101010101010101u) | kSpread[(s.rows[y][x >> 6] >> (x & 63)) & 0xFF];
            std::memcpy(row + x, &v, 8);
        }
        for (; x < width; ++x) row[x] = static_cast<uint8_t>((row[x] & ~1u) | ((s.rows[y][x >> 6] >> (x & 63)) & 1));
    }
    return best;
}

}  // namespace kvirn::qrcode::detail
