#!/usr/bin/python3
"""Writes random decimal cases with their expected results, computed by Python's decimal
module, as tab-separated rows:

  P  literal  canonical  plain  int64-or-"-"  float-repr
  A  a  b  a+b          S  a  b  a-b          M  a  b  a*b
  D  a  b  scale  a/b rounded to scale        Q  a  scale  a at scale
  C  a  b  compare      F  pattern  decimal-symbol  group-symbol  a  formatted

Results are canonical texts. Only literals of our grammar are generated (Python also takes
"1_000", "NaN" and blanks), and a zero is written without a sign, as our type writes it.
"""

import argparse
import random
from decimal import ROUND_HALF_UP, Decimal, getcontext

ctx = getcontext()
ctx.prec = 200
ctx.rounding = ROUND_HALF_UP
ctx.Emax = 999999
ctx.Emin = -999999

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

FIXED = [
    "0", "-0", "+0", "0.00", "-0.00", "1", "-1", "12.50", ".5", "5.", "1e3", "1.50e1", "1E-7",
    "0E-7", "0.000001", "123e2", "-1234e-1", "0.005", "-0.005", "0.0049", "2.345", "-2.345",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "922337203685477580.7", "-922337203685477580.8", "18446744073709551616", "99999999999999999999",
    "1e+005", "1E-005", "000123.4500", "1e400", "-1e400", "1e-400", "4.9e-324", "1.7976931348623157e308",
]

PATTERNS = [
    "#,##0.00", "#,##0.###", "0", "#,##0", "0000", "#.00", "#.##", "#,#", "#,##,##0", ".00",
    "0.0#", "##0.000##", "#,##0.0000", ".", "#", "00.0", "#,##0.00000000",
]

SYMBOLS = [(",", "."), (".", ","), (".", " "), (",", "\u00a0"), ("\u066b", "\u066c")]


def canon(d):
    s = str(d)
    if d.is_zero() and s.startswith("-"):
        s = s[1:]
    return s


def plain(d):
    s = format(d, "f")
    if d.is_zero() and s.startswith("-"):
        s = s[1:]
    return s


def digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def literal(rng, max_exp=20):
    """A random literal of our grammar: [sign] digits [. digits] [e|E [sign] digits]."""
    sign = rng.choice(["", "", "", "-", "-", "+"])
    size = rng.choice([1, 1, 2, 3, 4, 6, 9, 12, 15, 17, 18, 19, 20, 22, 26, 30])
    cut = rng.randint(0, size)
    whole, frac = digits(rng, cut), digits(rng, size - cut)
    r = rng.random()
    if r < 0.1 and whole:
        mant = whole + "."
    elif r < 0.2 and frac:
        mant = "." + frac
    elif frac:
        mant = whole + "." + frac if whole else "0." + frac
    else:
        mant = whole
    if rng.random() < 0.3:
        e = rng.randint(-max_exp, max_exp)
        esign = "-" if e < 0 else rng.choice(["", "+"])
        mant += rng.choice("eE") + esign + str(abs(e)).zfill(rng.choice([1, 1, 1, 3]))
    return sign + mant


def operand(rng):
    if rng.random() < 0.1:
        return rng.choice(FIXED[:22])
    return literal(rng)


def quantize(d, scale):
    return d.quantize(Decimal(1).scaleb(-scale), rounding=ROUND_HALF_UP)


def pattern_format(pattern, dsym, gsym, d):
    whole, _, frac = pattern.partition(".")
    min_int, min_frac, max_frac = whole.count("0"), frac.count("0"), len(frac)
    group = len(whole) - whole.rfind(",") - 1 if "," in whole else 0
    q = quantize(d, max_frac)
    w, _, f = format(abs(q), "f").partition(".")
    f = f.rstrip("0").ljust(min_frac, "0")
    w = w.lstrip("0").rjust(min_int, "0")
    if not w and not f:
        return "0"
    out = "-" if q < 0 else ""
    for i, c in enumerate(w):
        if group and i and (len(w) - i) % group == 0:
            out += gsym
        out += c
    if f:
        out += dsym + f
    return out


def parse_row(s):
    d = Decimal(s)
    i = int(d)
    i = str(i) if INT64_MIN <= i <= INT64_MAX else "-"
    f = float(d)
    if d.is_zero():
        f = 0.0
    return ["P", s, canon(d), plain(d), i, repr(f)]


def rows(seed, count):
    rng = random.Random(seed)
    for s in FIXED:
        yield parse_row(s)
    for _ in range(count):
        op = rng.choice("PPASMDDQQCFF")
        if op == "P":
            yield parse_row(literal(rng, max_exp=rng.choice([20, 20, 400])))
        elif op in "ASMC":
            a, b = operand(rng), operand(rng)
            x, y = Decimal(a), Decimal(b)
            if op == "A":
                yield ["A", a, b, canon(x + y)]
            elif op == "S":
                yield ["S", a, b, canon(x - y)]
            elif op == "M":
                yield ["M", a, b, canon(x * y)]
            else:
                yield ["C", a, b, str(int(x.compare(y)))]
        elif op == "D":
            a, b = operand(rng), operand(rng)
            if Decimal(b).is_zero():
                b = "3"
            scale = rng.randint(-5, 30)
            yield ["D", a, b, str(scale), canon(quantize(Decimal(a) / Decimal(b), scale))]
        elif op == "Q":
            a = operand(rng)
            scale = rng.randint(-5, 30)
            yield ["Q", a, str(scale), canon(quantize(Decimal(a), scale))]
        else:
            a = operand(rng)
            pattern = rng.choice(PATTERNS)
            dsym, gsym = rng.choice(SYMBOLS)
            yield ["F", pattern, dsym, gsym, a, pattern_format(pattern, dsym, gsym, Decimal(a))]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=4000)
    args = ap.parse_args()
    for row in rows(args.seed, args.count):
        print("\t".join(row))


if __name__ == "__main__":
    main()
