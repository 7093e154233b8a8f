// Scalar resolution of the YAML core schema as the settings read it, and field decoding.
#include <array>

#include "lib/text/text.hpp"
#include "lib/yaml/yaml.hpp"

namespace kvirn::yaml {

namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

// Works for a negative char from a non-ASCII byte, which std::isdigit must not be given.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& words) {
    for (auto w : words) {
        if (s == w) return true;
    }
    return false;
}

// The empty text counts as null, and ResolvePlain depends on that: it tests this list before it
// reads the first character.
constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 3> kTrue = {"true", "True", "TRUE"};
constexpr std::array<std::string_view, 3> kFalse = {"false", "False", "FALSE"};
constexpr std::array<std::string_view, 12> kSpecialFloat = {
    ".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
// These words do not make a plain scalar a boolean. ResolvePlain calls them strings, and AsBool
// accepts them in a second step.
constexpr std::array<std::string_view, 8> kOldTrue = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
constexpr std::array<std::string_view, 8> kOldFalse = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};

// Go strconv.ParseUint(s, 0, 64) without underscores: the value, or nullopt on a syntax or
// range error.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix counts when at least one character follows it. "0x" is too short, so it is read
        // as octal and fails on the x. OR with 0x20 turns an upper-case letter into lower case, so
        // 0X works like 0x.
        char c = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
        if (c == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (c == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (c == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // A leading zero means octal: 0123 is 1*64 + 2*8 + 3 = 83. A lone "0" leaves nothing
            // to read and yields 0.
            base = 8;
            s.remove_prefix(1);
        }
    }
    uint64_t v = 0;
    for (char ch : s) {
        unsigned d;
        if (IsDigit(ch)) {
            d = static_cast<unsigned>(ch - '0');
        } else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') {
            // Letters become 10 to 35 whatever the base, and the check against base below sorts
            // out the wrong ones: g is 16 and fails in hexadecimal.
            d = static_cast<unsigned>((ch | 0x20) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        // Tests for overflow before it can happen. In base 10 with v = 1844674407370955161, the
        // digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// Go strconv.ParseInt(s, 0, 64).
std::optional<int64_t> ParseSigned(std::string_view s) {
    bool neg = false;
    // The sign comes off before the base prefix is examined, so -0x1f is -31. A second sign fails
    // in ParseUnsigned.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    auto u = ParseUnsigned(s);
    if (!u) return std::nullopt;
    if (!neg) {
        if (*u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(*u);
    }
    // The negative range reaches one further, to 2^63.
    if (*u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negating in unsigned arithmetic wraps instead of overflowing. For 2^63 the result is 2^63
    // again, which converts to INT64_MIN.
    return static_cast<int64_t>(0 - *u);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool FloatForm(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t frac = 0;
        while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
        // A dot needs a digit on at least one side: "1." and ".5" pass, "." does not.
        if (digits == 0 && frac == 0) return false;
    } else if (digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
        if (exp == 0) return false;
    }
    // Leftover characters, as in 1.2.3, make the text something other than a float.
    return i == s.size();
}

// Reads 1 or 2 digits (max2) or exactly n digits.
bool Num(std::string_view& s, int minDigits, int maxDigits, int& out) {
    // Takes the digits off the front of s, also when it then returns false. It stops at maxDigits,
    // so in "123" with a maximum of 2 the 3 remains and the caller's separator check fails.
    int n = 0;
    out = 0;
    while (n < maxDigits && !s.empty() && IsDigit(s[0])) {
        out = out * 10 + (s[0] - '0');
        s.remove_prefix(1);
        ++n;
    }
    return n >= minDigits;
}

int DaysIn(int month, int year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year through the 400 rule, 1900 is not.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

// The timestamp forms: 2006-1-2, then optionally T, t or blanks, 15:4:5, a fraction, and
// (after T or t) Z or ±hh:mm.
bool Timestamp(std::string_view s) {
    int year, month, day;
    if (!Num(s, 4, 4, year) || s.empty() || s[0] != '-') return false;
    s.remove_prefix(1);
    if (!Num(s, 1, 2, month) || s.empty() || s[0] != '-') return false;
    s.remove_prefix(1);
    if (!Num(s, 1, 2, day)) return false;
    // The month test must stand before DaysIn, which uses the month as an array index.
    if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;
    if (s.empty()) return true;
    bool zoned;
    if (s[0] == 'T' || s[0] == 't') {
        zoned = true;
        s.remove_prefix(1);
    } else if (s[0] == ' ') {
        // After blanks no zone is accepted, so "2001-12-14 21:59:43 +01:00" ends up a string.
        zoned = false;
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    } else {
        return false;
    }
    int h, m, sec;
    if (!Num(s, 1, 2, h) || h > 23 || s.empty() || s[0] != ':') return false;
    s.remove_prefix(1);
    if (!Num(s, 1, 2, m) || m > 59 || s.empty() || s[0] != ':') return false;
    s.remove_prefix(1);
    if (!Num(s, 1, 2, sec) || sec > 59) return false;
    // A separator without a digit behind it is left in s and makes the checks below fail.
    if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s[1])) {
        s.remove_prefix(1);
        while (!s.empty() && IsDigit(s[0])) s.remove_prefix(1);
    }
    if (!zoned) return s.empty();
    if (s == "Z") return true;
    // After T or t the zone is required: an empty rest has the wrong size. In "-05:00" the sign is
    // at 0 and the colon at 3.
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
    return IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[4]) && IsDigit(s[5]);
}

Resolved Make(Type t, std::string_view tag) {
    Resolved r;
    r.type = t;
    r.tag = std::string(tag);
    return r;
}

}  // namespace

std::string ShortTag(std::string_view tag) {
    if (tag.starts_with(kCorePrefix)) return "!!" + std::string(tag.substr(kCorePrefix.size()));
    return std::string(tag);
}

// The order of the checks matters: fixed words first, then the first character rules out most
// text, then timestamp, integer and float. What fits no form is a string.
Resolved ResolvePlain(std::string_view s) {
    if (OneOf(s, kNull)) return Make(Type::Null, "!!null");
    if (OneOf(s, kTrue) || OneOf(s, kFalse)) {
        Resolved r = Make(Type::Bool, "!!bool");
        r.boolValue = OneOf(s, kTrue);
        return r;
    }
    if (OneOf(s, kSpecialFloat)) return Make(Type::Float, "!!float");
    if (s == "<<") return Make(Type::Merge, "!!merge");
    char c = s[0];
    if (c == '.') {
        if (FloatForm(s)) return Make(Type::Float, "!!float");
        return Make(Type::Str, "!!str");
    }
    if (!IsDigit(c) && c != '+' && c != '-') return Make(Type::Str, "!!str");
    // Sees the text before underscores are dropped, so a date with underscores is not a timestamp.
    if (Timestamp(s)) return Make(Type::Timestamp, "!!timestamp");
    // Underscores are ignored in numbers: 1_000 becomes 1000. The first character is a digit or a
    // sign, so plain cannot be empty.
    std::string plain;
    plain.reserve(s.size());
    for (char ch : s) {
        if (ch != '_') plain.push_back(ch);
    }
    if (auto v = ParseSigned(plain)) {
        Resolved r = Make(Type::Int, "!!int");
        r.intValue = *v;
        return r;
    }
    // Values above INT64_MAX that fit 64 unsigned bits, such as 9223372036854775808, are integers
    // without an intValue. Larger ones fall through and become floats, as does 09, whose 9 is no
    // octal digit.
    if (plain[0] != '+' && plain[0] != '-' && ParseUnsigned(plain)) return Make(Type::Int, "!!int");
    if (FloatForm(plain)) return Make(Type::Float, "!!float");
    return Make(Type::Str, "!!str");
}

// Without a tag, the style decides between a string and ResolvePlain. With a core tag, the text is
// resolved regardless of quotes, so !!int "20" is an integer.
Result<Resolved> Resolve(const Node& n) {
    if (n.tag.empty()) {
        if (n.style != Style::Plain) return Make(Type::Str, "!!str");
        return ResolvePlain(n.value);
    }
    std::string tag = ShortTag(n.tag);
    if (tag == "!" || tag == "!!str" || tag == "!!binary") return Make(Type::Str, tag);
    static constexpr std::array<std::string_view, 6> resolvable = {
        "!!null", "!!bool", "!!int", "!!float", "!!timestamp", "!!merge"};
    if (!OneOf(tag, resolvable)) return Make(Type::Other, tag);
    Resolved r = ResolvePlain(n.value);
    if (r.tag == tag) return r;
    // The one conversion between types: !!float 1 is accepted as a float.
    if (tag == "!!float" && r.type == Type::Int) return Make(Type::Float, "!!float");
    return Fail(Errorf("cannot decode {} `{}` as a {}", r.tag, n.value, tag));
}

bool IsNull(const Node& n) {
    if (!n.IsScalar()) return false;
    auto r = Resolve(n);
    // A node whose tag does not fit its text fails to resolve and counts as not null.
    return r && r->type == Type::Null;
}

std::string Describe(const Node& n) {
    if (n.kind == Kind::Mapping) return "a mapping";
    if (n.kind == Kind::Sequence) return "a sequence";
    auto r = Resolve(n);
    // Falls back to the node's own tag when it does not resolve, so messages can describe such a
    // node too.
    return fmt::format("{} {}", r ? r->tag : ShortTag(n.tag), text::Quote(n.value));
}

// Does not resolve the scalar, so 0123 stays "0123", ~ stays "~" and a tag is ignored.
Result<std::string> AsText(const Node& n) {
    if (!n.IsScalar()) return Fail(Errorf("cannot read {} as a text", Describe(n)));
    return n.value;
}

Result<int64_t> AsInt(const Node& n) {
    if (n.IsScalar()) {
        Resolved r = TRY(Resolve(n));
        if (r.type == Type::Int && r.intValue) return *r.intValue;
        // An integer without a value is one beyond int64, which gets its own message.
        if (r.type == Type::Int) return Fail(Errorf("{} is out of range", text::Quote(n.value)));
    }
    return Fail(Errorf("cannot read {} as an integer", Describe(n)));
}

Result<bool> AsBool(const Node& n) {
    if (n.IsScalar()) {
        Resolved r = TRY(Resolve(n));
        if (r.type == Type::Bool) return r.boolValue;
        // Covers quoted scalars as well: 'yes' is true. A quoted "true" fails, because the word
        // lists here hold just the older forms.
        if (r.type == Type::Str) {
            if (OneOf(n.value, kOldTrue)) return true;
            if (OneOf(n.value, kOldFalse)) return false;
        }
    }
    return Fail(Errorf("cannot read {} as a boolean", Describe(n)));
}

}  // namespace kvirn::yaml
