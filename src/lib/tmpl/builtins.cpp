/*
 * Implements the functions built into templates and the printf formatter behind one of them.
 * Table() builds a static map from name to a Func holding argument limits and a body, and
 * Builtin() and IsBuiltin() look names up there. Bodies index their argument span without checking
 * its size, so the caller must enforce each Func's limits first. Comparisons sort values into
 * classes through ClassOf and fail on mixed classes, while Sprintf reports format mistakes inside
 * its output and has no way to fail. Apart from that map and two static errors nothing is shared
 * between calls.
 */
#include "lib/tmpl/builtins.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace kvirn::tmpl::detail {

namespace {

// Comparison classes: values compare only within one class.
enum class Cls { Absent, Bool, Int, Text, Scalar, Other };

// Enum falls in with Int, so an enum compares by its number against plain integers. Kinds not
// listed here become Other, which both Equal and Less reject as a first operand. Callers pass
// unboxed values.
Cls ClassOf(const Value& v) {
    switch (v.kind()) {
        case Kind::Absent: return Cls::Absent;
        case Kind::Bool: return Cls::Bool;
        case Kind::Int:
        case Kind::Enum: return Cls::Int;
        case Kind::Text: return Cls::Text;
        case Kind::Scalar: return Cls::Scalar;
        default: return Cls::Other;
    }
}

// Scalars compare only with scalars of their own type.
bool SameClass(Cls ka, const Value& a, Cls kb, const Value& b) {
    // The ScalarKind pointers must match as well, because CompareScalars hands both raw pointers
    // to the comparator of a's type.
    return ka == kb && (ka != Cls::Scalar || a.ScalarKind() == b.ScalarKind());
}

// Requires SameClass to have held for the pair: b's pointer is read as a's type.
int CompareScalars(const Value& a, const Value& b) { return a.ScalarKind()->compare(a.ScalarPtr(), b.ScalarPtr()); }

// Call it only for Int or Enum; any kind but Enum goes to AsInt().
int64_t IntOf(const Value& v) { return v.kind() == Kind::Enum ? v.AsEnum().value : v.AsInt(); }

const Error& ErrBadComparisonType() {
    static const Error e = Error::New("invalid type for comparison");
    return e;
}
const Error& ErrBadComparison() {
    static const Error e = Error::New("incompatible types for comparison");
    return e;
}

// Compares the first argument with each later one and stops at the first match. With 3, 3, "a" the
// result is true and "a" is not looked at; with 3, 1, "a" the 1 fails to match and "a" then gives
// the incompatible types error.
Result<bool> Equal(std::span<const Value> args) {
    const Value a = args[0].Unboxed();
    const Cls ka = ClassOf(a);
    if (ka == Cls::Other) return Fail(ErrBadComparisonType());
    if (args.size() < 2) return Fail(Error::New("missing argument for comparison"));
    for (const Value& arg : args.subspan(1)) {
        const Value b = arg.Unboxed();
        const Cls kb = ClassOf(b);
        bool truth = false;
        if (!SameClass(ka, a, kb, b)) {
            // Absent against a value of another class is plain inequality, not an error, so a
            // template can test any comparable value against nil.
            if (ka != Cls::Absent && kb != Cls::Absent) return Fail(ErrBadComparison());
        } else {
            switch (ka) {
                case Cls::Absent: truth = true; break;
                case Cls::Bool: truth = a.AsBool() == b.AsBool(); break;
                case Cls::Int: truth = IntOf(a) == IntOf(b); break;
                case Cls::Text: truth = a.AsText() == b.AsText(); break;
                case Cls::Scalar: truth = CompareScalars(a, b) == 0; break;
                case Cls::Other: return Fail(ErrBadComparisonType());
            }
        }
        if (truth) return true;
    }
    return false;
}

// Strict ordering, from which le, gt and ge are derived too. Absent and Other on either side are
// refused before the classes are compared; two Bools pass that test and are refused by the default
// case, since only Int, Text and Scalar have an order here.
Result<bool> Less(const Value& a0, const Value& b0) {
    const Value a = a0.Unboxed(), b = b0.Unboxed();
    const Cls ka = ClassOf(a), kb = ClassOf(b);
    if (ka == Cls::Absent || ka == Cls::Other || kb == Cls::Absent || kb == Cls::Other) return Fail(ErrBadComparisonType());
    if (!SameClass(ka, a, kb, b)) return Fail(ErrBadComparison());
    switch (ka) {
        case Cls::Int: return IntOf(a) < IntOf(b);
        case Cls::Text: return a.AsText() < b.AsText();
        case Cls::Scalar: return CompareScalars(a, b) < 0;
        default: return Fail(ErrBadComparisonType());
    }
}

// Less runs first, so its type errors come back before Equal is tried. Equal then only sees pairs
// that Less accepted, and its span must hold both values side by side, hence the array.
Result<bool> LessEqual(const Value& a, const Value& b) {
    bool lt = TRY(Less(a, b));
    if (lt) return true;
    const std::array<Value, 2> pair{a, b};
    return Equal(pair);
}

// An unboxed-free Absent test comes first, so nil gets its own message instead of the type error.
// Text is measured in bytes, not characters: "é" in UTF-8 has length 2.
Result<Value> Length(const Value& v0) {
    if (v0.IsAbsent()) return Fail(Error::New("len of nil pointer"));
    const Value v = v0.Unboxed();
    switch (v.kind()) {
        case Kind::Text: return Value(static_cast<int64_t>(v.AsText().size()));
        case Kind::List: return Value(static_cast<int64_t>(v.AsList().size()));
        case Kind::Map: return Value(static_cast<int64_t>(v.AsMap().size()));
        default: return Fail(Errorf("len of type {}", v.TypeName()));
    }
}

// Applies the indexes from left to right, each to the result of the one before: for m, "a", 2 it
// takes m["a"] and then element 2 of that. With no index at all the first argument is returned as
// it came, unless it is an unboxed Absent.
Result<Value> Index(std::span<const Value> args) {
    Value item = args[0];
    if (item.IsAbsent() && !item.IsBoxed()) return Fail(Error::New("index of untyped nil"));
    for (const Value& idx0 : args.subspan(1)) {
        // Tested on each round, because an earlier index may have produced Absent, for example
        // through a missing map key.
        if (item.IsAbsent()) return Fail(Error::New("index of nil pointer"));
        item = item.Unboxed();
        const Value idx = idx0.Unboxed();
        switch (item.kind()) {
            case Kind::List:
            case Kind::Text: {
                if (idx.IsAbsent()) return Fail(Error::New("cannot index slice/array with nil"));
                if (idx.kind() != Kind::Int && idx.kind() != Kind::Enum)
                    return Fail(Errorf("cannot index slice/array with type {}", idx.TypeName()));
                const int64_t x = IntOf(idx);
                const size_t n = item.kind() == Kind::List ? item.AsList().size() : item.AsText().size();
                // The sign is tested before the cast, so the unsigned comparison with n is exact.
                // Valid indexes run from 0 to n - 1, and an empty list or text accepts none.
                if (x < 0 || static_cast<uint64_t>(x) >= n) return Fail(Errorf("index out of range: {}", x));
                if (item.kind() == Kind::List) item = item.AsList()[static_cast<size_t>(x)];
                else item = Value(static_cast<int64_t>(static_cast<unsigned char>(item.AsText()[static_cast<size_t>(x)])));
                break;
            }
            case Kind::Map: {
                if (idx.IsAbsent()) return Fail(Error::New("value is nil; should be of type string"));
                if (idx.kind() != Kind::Text) return Fail(Errorf("value has type {}; should be string", idx.TypeName()));
                const Value* found = item.Find(idx.AsText());
                // A missing key gives Absent rather than an error; only a further index on it
                // fails.
                item = found ? *found : Value();
                break;
            }
            default: return Fail(Errorf("can't index item of type {}", item.TypeName()));
        }
    }
    return item;
}

std::string Sprint(std::span<const Value> args, bool spaces) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool isText = args[i].kind() == Kind::Text;
        // Without spaces set, a blank goes only between two neighbours that are both not Text:
        // "a", 1, 2 becomes "a1 2". With it set, as for println, neighbours are always separated
        // and a newline ends the result.
        if (i > 0 && (spaces || (!isText && args[i - 1].kind() != Kind::Text))) out += ' ';
        AppendText(out, args[i]);
    }
    if (spaces) out += '\n';
    return out;
}

// ---- printf ----

struct Spec {
    // Width and precision use -1 for "not given". This matters most for precision, where 0 is a
    // real value that cuts text to nothing.
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    int width = -1, prec = -1;
};

// Widths count code points, not bytes, so accented text lines up. Text already as wide as the
// field is written whole; width alone never shortens anything.
void Pad(std::string& out, std::string_view s, const Spec& sp, bool numeric = false) {
    const int n = static_cast<int>(text::RuneCount(s));
    if (sp.width <= n) {
        out += s;
        return;
    }
    const size_t fill = static_cast<size_t>(sp.width - n);
    if (sp.minus) {
        out += s;
        out.append(fill, ' ');
        return;
    }
    // With zero padding the sign must stay in front of the zeros: "-42" in width 6 gets a fill of
    // 3 and becomes "-00042", not "000-42".
    if (sp.zero && numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
        out += s[0];
        out.append(fill, '0');
        out += s.substr(1);
        return;
    }
    out.append(fill, sp.zero ? '0' : ' ');
    out += s;
}

// Precision counts code points, and the cut falls between them: "héllo" with precision 2 gives
// "hé", which is three bytes. A negative precision means no limit.
std::string Truncate(std::string_view s, const Spec& sp) {
    if (sp.prec < 0) return std::string(s);
    size_t i = 0;
    for (int n = 0; n < sp.prec && i < s.size(); ++n) i += static_cast<size_t>(text::DecodeRune(s.substr(i)).size);
    return std::string(s.substr(0, i));
}

// Builds the digits from the magnitude, then puts prefix and sign in front in that order, so -31
// in base 16 with '#' is "-0x1f". Any base other than 10 is written as hexadecimal.
std::string IntText(int64_t v, unsigned base, bool upper, const Spec& sp) {
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63
    // does not fit the signed type.
    const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::string digits = base == 10 ? fmt::format("{}", mag) : upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag);
    if (sp.prec >= 0) {
        if (sp.prec == 0 && v == 0) digits.clear();
        // Precision is a minimum digit count that leaves out the sign: -5 with precision 3 becomes
        // "-005".
        if (static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
    }
    if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
    if (v < 0) digits.insert(digits.begin(), '-');
    else if (sp.plus) digits.insert(digits.begin(), '+');
    else if (sp.space) digits.insert(digits.begin(), ' ');
    return digits;
}

// Precision limits the input bytes here, not the hex digits written. For "hi", '#' alone gives
// "0x6869", a space alone "68 69", and both together "0x68 0x69", since the prefix is repeated
// only when the bytes are separated.
std::string HexText(std::string_view s, bool upper, const Spec& sp) {
    if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, static_cast<size_t>(sp.prec));
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (sp.space && i > 0) out += ' ';
        if (sp.sharp && (sp.space || i == 0)) out += upper ? "0X" : "0x";
        out += upper ? fmt::format("{:02X}", static_cast<unsigned char>(s[i])) : fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
    }
    return out;
}

// Kinds that the text verbs format through ToText. For an Enum this means %x shows the bytes of
// its text, whereas %d shows its number.
bool IsStringer(Kind k) {
    return k == Kind::Scalar || k == Kind::Enum;
}

void FormatOne(std::string& out, const Value& v0, char verb, const Spec& sp);

// Puts the mistake into the output in the form %!verb(type=value), so a wrong verb does not stop
// the rendering.
void BadVerb(std::string& out, const Value& v, char verb) {
    out += "%!";
    out += verb;
    out += '(';
    out += v.TypeName();
    out += '=';
    AppendText(out, v);
    out += ')';
}

// Writes one argument. %T and Absent are settled before unboxing, lists and maps recurse, and the
// rest depends on verb and kind together, ending in BadVerb where they don't fit.
void FormatOne(std::string& out, const Value& v0, char verb, const Spec& sp) {
    if (verb == 'T') return Pad(out, v0.TypeName(), sp);
    if (v0.IsAbsent()) return Pad(out, "", sp);
    const Value v = v0.Unboxed();
    const Kind k = v.kind();
    if (k == Kind::List || k == Kind::Map) {
        std::string s = k == Kind::List ? "[" : "map[";
        // Flags and width apply to each element, not to the bracketed whole: 1 and 2 under %3d
        // come out as "[  1   2]". Map keys are formatted with the same verb as their values.
        Spec inner = sp;
        bool first = true;
        if (k == Kind::List) {
            for (const Value& item : v.AsList()) {
                if (!first) s += ' ';
                first = false;
                FormatOne(s, item, verb, inner);
            }
        } else {
            for (const auto& [key, item] : v.AsMap()) {
                if (!first) s += ' ';
                first = false;
                FormatOne(s, Value(key), verb, inner);
                s += ':';
                FormatOne(s, item, verb, inner);
            }
        }
        s += ']';
        out += s;
        return;
    }
    switch (verb) {
        case 'v':
        case 's':
            // Truncate must come before Pad, otherwise the padding would count towards the
            // precision.
            if (k == Kind::Text || IsStringer(k) || k == Kind::Object) return Pad(out, Truncate(ToText(v), sp), sp);
            if (verb == 'v' && k == Kind::Int) return Pad(out, IntText(v.AsInt(), 10, false, sp), sp, true);
            if (verb == 'v' && k == Kind::Bool) return Pad(out, v.AsBool() ? "true" : "false", sp);
            return BadVerb(out, v, verb);
        case 'd':
            if (k == Kind::Int || k == Kind::Enum) {
                Spec s = sp;
                // An explicit precision already sets the number of digits, so the width is then
                // filled with blanks: 5 under %06.3d is "   005".
                if (s.prec >= 0) s.zero = false;
                return Pad(out, IntText(IntOf(v), 10, false, s), s, true);
            }
            return BadVerb(out, v, verb);
        case 'x':
        case 'X':
            if (k == Kind::Int) return Pad(out, IntText(v.AsInt(), 16, verb == 'X', sp), sp, true);
            if (k == Kind::Text || IsStringer(k)) return Pad(out, HexText(ToText(v), verb == 'X', sp), sp);
            return BadVerb(out, v, verb);
        case 'q':
            // The precision cuts the text before quoting, so quotes and escapes don't use it up
            // and the closing quote is kept.
            if (k == Kind::Text || IsStringer(k)) return Pad(out, text::Quote(Truncate(ToText(v), sp)), sp);
            if (k == Kind::Int) {
                const int64_t c = v.AsInt();
                // Values outside 0 to 0x10FFFF are replaced before the cast, which could otherwise
                // fold a large number into some unrelated character.
                return Pad(out, text::QuoteRune(c < 0 || c > 0x10FFFF ? text::kReplacement : static_cast<char32_t>(c)), sp);
            }
            return BadVerb(out, v, verb);
        case 'c':
            if (k == Kind::Int) {
                const int64_t c = v.AsInt();
                return Pad(out, text::RuneString(c < 0 || c > 0x10FFFF ? text::kReplacement : static_cast<char32_t>(c)), sp);
            }
            return BadVerb(out, v, verb);
        case 't':
            if (k == Kind::Bool) return Pad(out, v.AsBool() ? "true" : "false", sp);
            return BadVerb(out, v, verb);
        default: return BadVerb(out, v, verb);
    }
}

Result<Value> Printf(std::span<const Value> args) {
    const Value f = args[0].Unboxed();
    if (f.kind() != Kind::Text) return Fail(Errorf("wrong type for value; expected string; got {}", f.TypeName()));
    return Value(Sprintf(f.AsText(), args.subspan(1)));
}

// A maxArgs of -1 means no upper limit; the executor's EvalCall tests for a negative value.
Func Make(int minArgs, int maxArgs, FuncBody b) { return Func{minArgs, maxArgs, std::move(b)}; }

Result<Value> Bool(Result<bool> r) {
    if (!r) return Fail(std::move(r).error());
    return Value(*r);
}

// Built on first use and unchanged afterwards, so pointers to its entries stay good. The
// std::less<> comparator lets Builtin search by string_view without making a string.
const std::map<std::string, Func, std::less<>>& Table() {
    static const std::map<std::string, Func, std::less<>> t = [] {
        std::map<std::string, Func, std::less<>> m;
        // Returns the first argument whose truth equals wantTrue, or else the last one: the
        // argument itself, not a Bool. a.back() needs at least one argument, which the minimum of
        // 1 on both entries provides.
        auto pick = [](bool wantTrue) {
            return [wantTrue](std::span<const Value> a) -> Result<Value> {
                for (const Value& v : a)
                    if (v.Truth() == wantTrue) return v;
                return a.back();
            };
        };
        m["and"] = Make(1, -1, pick(false));
        m["or"] = Make(1, -1, pick(true));
        m["not"] = Make(1, 1, [](std::span<const Value> a) -> Result<Value> { return Value(!a[0].Truth()); });
        m["eq"] = Make(1, -1, [](std::span<const Value> a) { return Bool(Equal(a)); });
        m["ne"] = Make(2, 2, [](std::span<const Value> a) -> Result<Value> { return Value(!TRY(Equal(a))); });
        m["lt"] = Make(2, 2, [](std::span<const Value> a) { return Bool(Less(a[0], a[1])); });
        m["le"] = Make(2, 2, [](std::span<const Value> a) { return Bool(LessEqual(a[0], a[1])); });
        // gt and ge negate le and lt, and TRY passes a comparison error on before anything is
        // negated.
        m["gt"] = Make(2, 2, [](std::span<const Value> a) -> Result<Value> { return Value(!TRY(LessEqual(a[0], a[1]))); });
        m["ge"] = Make(2, 2, [](std::span<const Value> a) -> Result<Value> { return Value(!TRY(Less(a[0], a[1]))); });
        m["len"] = Make(1, 1, [](std::span<const Value> a) { return Length(a[0]); });
        m["index"] = Make(1, -1, Index);
        m["print"] = Make(0, -1, [](std::span<const Value> a) -> Result<Value> { return Value(Sprint(a, false)); });
        m["println"] = Make(0, -1, [](std::span<const Value> a) -> Result<Value> { return Value(Sprint(a, true)); });
        m["printf"] = Make(1, -1, Printf);
        return m;
    }();
    return t;
}

}  // namespace

bool IsBuiltin(std::string_view name) { return Builtin(name) != nullptr; }

// The pointer refers into the static table, so callers may keep it and must not free it.
const Func* Builtin(std::string_view name) {
    const auto& t = Table();
    auto it = t.find(name);
    return it == t.end() ? nullptr : &it->second;
}

// Copies plain text up to each '%', then reads flags, width, precision and verb in that order.
// argi moves on for each argument used, including those taken by '*'; whatever is left at the end
// is listed as EXTRA.
std::string Sprintf(std::string_view f, std::span<const Value> args) {
    std::string out;
    size_t argi = 0;
    size_t i = 0;
    while (i < f.size()) {
        const size_t pct = f.find('%', i);
        if (pct == std::string_view::npos) {
            out += f.substr(i);
            break;
        }
        out += f.substr(i, pct - i);
        i = pct + 1;
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec sp;
        for (; i < f.size(); ++i) {
            const char c = f[i];
            // '-' beats '0' in either order: it clears zero when it comes second, and a later '0'
            // is ignored while minus is set.
            if (c == '-') sp.minus = true, sp.zero = false;
            else if (c == '+') sp.plus = true;
            else if (c == '#') sp.sharp = true;
            else if (c == ' ') sp.space = true;
            else if (c == '0') sp.zero = !sp.minus;
            else break;
        }
        // Widths and precisions beyond a million are refused, as Go's fmt does: an argument
        // gives %!(BADWIDTH) or %!(BADPREC), a number written in the format ends it.
        constexpr int64_t kMaxNumber = 1000000;
        // Steps over the '*' and uses up an argument even when that argument is unsuitable, so the
        // following verbs still meet their own arguments. Only Int counts, not Enum.
        auto fromArg = [&](int64_t& n) {
            ++i;
            const bool isInt = argi < args.size() && args[argi].Unboxed().kind() == Kind::Int;
            n = isInt ? args[argi].Unboxed().AsInt() : 0;
            if (argi < args.size()) ++argi;
            return isInt && n <= kMaxNumber && n >= -kMaxNumber;
        };
        // Stores -1 when there are no digits. The size test runs before each further digit, so n
        // can't pass 10000009 and fits an int. On refusal i jumps to the end of the format, which
        // leads to the NOVERB exit below.
        auto literal = [&](int* dst) {
            int n = -1;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                if (n > kMaxNumber) {
                    i = f.size();
                    return;
                }
                n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
                ++i;
            }
            *dst = n;
        };
        if (int64_t n = 0; i < f.size() && f[i] == '*') {
            if (!fromArg(n)) {
                out += "%!(BADWIDTH)";
            } else {
                // A negative width from an argument means left-justified: -8 acts like the flag
                // '-' with width 8.
                if (n < 0) sp.minus = true, sp.zero = false, n = -n;
                sp.width = static_cast<int>(n);
            }
        } else {
            literal(&sp.width);
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            if (int64_t n = 0; i < f.size() && f[i] == '*') {
                if (fromArg(n) && n >= 0) sp.prec = static_cast<int>(n);
                else out += "%!(BADPREC)";
            } else {
                literal(&sp.prec);
                // A '.' without digits means precision 0, not "no precision", so %.s prints
                // nothing of its text.
                if (sp.prec < 0) sp.prec = 0;
            }
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const auto r = text::DecodeRune(f.substr(i));
        i += static_cast<size_t>(r.size);
        // %% is handled before the check for missing arguments, because it uses none; flags and
        // width in front of it have no effect.
        if (r.cp == '%') {
            out += '%';
            continue;
        }
        // FormatOne takes a single char, so a verb outside ASCII is passed as '?', which matches
        // none of its cases. The MISSING message uses the decoded character itself.
        const char verb = r.cp < 0x80 ? static_cast<char>(r.cp) : '?';
        if (argi >= args.size()) {
            out += "%!" + text::RuneString(r.cp) + "(MISSING)";
            continue;
        }
        FormatOne(out, args[argi++], verb, sp);
    }
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += args[k].TypeName();
            out += '=';
            AppendText(out, args[k]);
        }
        out += ')';
    }
    return out;
}

}  // namespace kvirn::tmpl::detail
