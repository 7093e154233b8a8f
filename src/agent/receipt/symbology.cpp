/*
 * Turns a text value into a row of dark and light modules for five barcode families. Each public
 * encoder takes the same path: it rejects lengths or characters it can not encode, maps the text
 * to table entries, adds check values where the family has them here, and appends the patterns to
 * one Modules vector through Bits or Widths. Input is checked before it serves as a table index,
 * which keeps the lookups in range. The tables are constant and the helpers work on their
 * arguments alone, so calls share no state.
 */
#include "agent/receipt/symbology.hpp"

#include <array>
#include <string>

#include "lib/text/text.hpp"

namespace kvirn::agent::receipt::symbology {

namespace {

void Bits(Modules& out, std::string_view pattern) {
    for (char c : pattern) out.push_back(c == '1');
}

// Bars and spaces alternate, starting with a bar, each as wide as its digit.
void Widths(Modules& out, std::string_view widths) {
    // The colour starts again at a bar on each call, so Code128 can append symbol after symbol:
    // its six-digit patterns end in a space and the seven-digit stop pattern ends in a bar.
    // "212222" gives 2 dark, 1 light, 2 dark, 2 light, 2 dark, 2 light: 11 modules.
    bool bar = true;
    for (char c : widths) {
        out.insert(out.end(), static_cast<size_t>(c - '0'), bar);
        bar = !bar;
    }
}

// Takes a code point, so callers pass a lone byte through unsigned char first; a negative char
// would turn into a huge code point.
Error BadChar(std::string_view code, char32_t c) {
    return Errorf("{}: can not encode {}", code, text::QuoteRune(c));
}

// --- EAN ---------------------------------------------------------------------------------

constexpr std::array<std::string_view, 10> kEanL = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                                    "0110001", "0101111", "0111011", "0110111", "0001011"};
constexpr std::array<std::string_view, 10> kEanG = {"0100111", "0110011", "0011011", "0100001", "0011101",
                                                    "0111001", "0000101", "0010001", "0001001", "0010111"};
// Each R pattern is the L pattern of the digit with dark and light swapped, and each G pattern is
// the R pattern read backwards, so the three tables must change together.
constexpr std::array<std::string_view, 10> kEanR = {"1110010", "1100110", "1101100", "1000010", "1011100",
                                                    "1001110", "1010000", "1000100", "1001000", "1110100"};
// The parity of the six left digits of EAN-13 encodes its first digit (G marked by 1).
constexpr std::array<std::string_view, 10> kEanParity = {"000000", "001011", "001101", "001110", "010011",
                                                         "011001", "011100", "010101", "010110", "011010"};

// Weights run 3, 1, 3, 1 from the right, so one function serves 7 and 12 digits. "1234567" sums to
// 21+6+15+4+9+2+3 = 60, check digit 0; the outer % 10 turns the 10 of such a sum into 0.
int EanCheck(std::string_view d) {
    int sum = 0;
    for (size_t i = 0; i < d.size(); ++i) sum += (d[d.size() - 1 - i] - '0') * (i % 2 == 0 ? 3 : 1);
    return (10 - sum % 10) % 10;
}

// --- Code 39 -----------------------------------------------------------------------------

constexpr std::string_view kCode39Chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";
// Entries follow kCode39Chars, with '*' last. Each begins and ends with a bar, so neighbours need
// a gap between them.
constexpr std::array<std::string_view, 44> kCode39 = {
    "101001101101", "110100101011", "101100101011", "110110010101", "101001101011", "110100110101",
    "101100110101", "101001011011", "110100101101", "101100101101", "110101001011", "101101001011",
    "110110100101", "101011001011", "110101100101", "101101100101", "101010011011", "110101001101",
    "101101001101", "101011001101", "110101010011", "101101010011", "110110101001", "101011010011",
    "110101101001", "101101101001", "101010110011", "110101011001", "101101011001", "101011011001",
    "110010101011", "100110101011", "110011010101", "100101101011", "110010110101", "100110110101",
    "100101011011", "110010101101", "100110101101", "100100100101", "100100101001", "100101001001",
    "101001001001", "100101101101"};

// The full-ASCII pair of an ASCII character, with the four shift characters of the
// symbology ("$", "%", "/", "+" for Code 39).
std::string FullASCII(char c, const std::array<std::string, 4>& shift) {
    const std::string& dollar = shift[0];
    const std::string& pct = shift[1];
    const std::string& slash = shift[2];
    const std::string& plus = shift[3];
    // Callers must have refused bytes above 127: the last return takes whatever is left over and
    // would give such a byte a wrong letter.
    const auto u = static_cast<unsigned char>(c);
    auto letter = [](int i) { return std::string(1, static_cast<char>('A' + i)); };
    if (u == 0) return pct + "U";
    if (u <= 26) return dollar + letter(u - 1);
    if (u <= 31) return pct + letter(u - 27);
    if (u == ' ' || u == '-' || u == '.' || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z'))
        return std::string(1, c);
    if (u >= '!' && u <= ',') return slash + letter(u - '!');
    if (u == '/') return slash + "O";
    if (u == ':') return slash + "Z";
    // The letters after the percent shift run on across separate ranges: 27 to 31 take A to E,
    // then F to J here, K to O from '[' and P to T from '{', hence the offsets 5, 10 and 15. '<'
    // is 60 - 59 + 5 = 6, so its letter is G.
    if (u >= ';' && u <= '?') return pct + letter(u - ';' + 5);
    if (u == '@') return pct + "V";
    if (u >= '[' && u <= '_') return pct + letter(u - '[' + 10);
    if (u == '`') return pct + "W";
    if (u >= 'a' && u <= 'z') return plus + letter(u - 'a');
    return pct + letter(u - '{' + 15);  // "{" to DEL
}

// --- Codabar -----------------------------------------------------------------------------

constexpr std::string_view kCodabarChars = "0123456789-$:/.+ABCD";
// Entries follow kCodabarChars; A to D start at index 16, on which Codabar relies to recognise
// them.
constexpr std::array<std::string_view, 20> kCodabar = {
    "101010011",  "101011001",  "101001011",  "110010101",  "101101001",  "110101001",  "100101011",
    "100101101",  "100110101",  "110100101",  "101001101",  "101100101",  "1101011011", "1101101011",
    "1101101101", "1011011011", "1011001001", "1001001011", "1010010011", "1010011001"};

// --- Code 128 ----------------------------------------------------------------------------

constexpr std::array<std::string_view, 107> kCode128 = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213", "221312",
    "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132", "221231", "213212",
    "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211", "212123", "212321", "232121",
    "111323", "131123", "131321", "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331",
    "132131", "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131", "311123",
    "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111", "111224", "111422", "121124",
    "121421", "141122", "141221", "112214", "112412", "122114", "122411", "142112", "142211", "241211", "221114",
    "413111", "241112", "134111", "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112",
    "421211", "212141", "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};
// These symbol values are also indexes into kCode128.
enum : int { kCodeC = 99, kCodeB = 100, kCodeA = 101, kStartA = 103, kStartB = 104, kStartC = 105, kStop = 106 };

// Counts the digits from i on; 0 at the end of the text or on a non-digit.
size_t DigitRun(std::string_view s, size_t i) {
    size_t n = 0;
    while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') ++n;
    return n;
}

// --- Code 93 -----------------------------------------------------------------------------

constexpr std::string_view kCode93Chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
// The first 43 entries follow kCode93Chars; the shift characters and the start pattern come after
// them and have no character of their own there.
constexpr std::array<std::string_view, 48> kCode93 = {
    "100010100", "101001000", "101000100", "101000010", "100101000", "100100100", "100100010", "101010000",
    "100010010", "100001010", "110101000", "110100100", "110100010", "110010100", "110010010", "110001010",
    "101101000", "101100100", "101100010", "100110100", "100011010", "101011000", "101001100", "101000110",
    "100101100", "100010110", "110110100", "110110010", "110101100", "110100110", "110010110", "110011010",
    "101101100", "101100110", "100110110", "100111010", "100101110", "111010100", "111010010", "111001010",
    "101101110", "101110110", "110101110", "100100110", "111011010", "111010110", "100110010", "101011110"};
// The shift characters ($), (%), (/), (+) are values 43 to 46; bytes 1 to 4 stand for them
// in a full-ASCII message.
constexpr int kCode93Start = 47;

}  // namespace

Result<Modules> EAN(std::string_view d) {
    for (char c : d)
        if (c < '0' || c > '9') return Fail(BadChar("ean", static_cast<unsigned char>(c)));
    std::string digits(d);
    // The length alone picks the variant and whether the check digit is added or verified; from
    // here on digits holds 8 or 13.
    if (digits.size() == 7 || digits.size() == 12) {
        digits += static_cast<char>('0' + EanCheck(digits));
    } else if (digits.size() == 8 || digits.size() == 13) {
        if (EanCheck(std::string_view(digits).substr(0, digits.size() - 1)) != digits.back() - '0')
            return Fail(Error::New("ean: checksum mismatch"));
    } else {
        return Fail(Errorf("ean: invalid length {}", digits.size()));
    }
    Modules out;
    Bits(out, "101");
    if (digits.size() == 8) {
        for (int i = 0; i < 4; ++i) Bits(out, kEanL[digits[i] - '0']);
        Bits(out, "01010");
        for (int i = 4; i < 8; ++i) Bits(out, kEanR[digits[i] - '0']);
    } else {
        // The first digit of EAN-13 gets no bars of its own. A leading 4 selects "010011", so the
        // second, fifth and sixth digits of the left half use G. The row comes to 3 + 42 + 5 + 42
        // + 3 = 95 modules, against 67 for EAN-8.
        const std::string_view parity = kEanParity[digits[0] - '0'];
        for (int i = 1; i < 7; ++i) Bits(out, (parity[i - 1] == '1' ? kEanG : kEanL)[digits[i] - '0']);
        Bits(out, "01010");
        for (int i = 7; i < 13; ++i) Bits(out, kEanR[digits[i] - '0']);
    }
    Bits(out, "101");
    return out;
}

Result<Modules> Code39(std::string_view value, bool fullASCII) {
    std::string msg;
    if (fullASCII) {
        for (char c : value) {
            if (static_cast<unsigned char>(c) > 127) return Fail(BadChar("code39", text::DecodeRune(value).cp));
            // The result holds only characters of kCode39Chars, and '*' becomes "/J", so the check
            // for a bare '*' below does not refuse it in this mode.
            msg += FullASCII(c, {"$", "%", "/", "+"});
        }
    } else {
        msg = value;
    }
    Modules out;
    auto put = [&](char c) -> bool {
        const size_t i = kCode39Chars.find(c);
        if (i == std::string_view::npos) return false;
        Bits(out, kCode39[i]);
        out.push_back(false);  // narrow gap between characters
        return true;
    };
    put('*');
    // A '*' within the message would read as the stop character, so it is refused although the
    // table has a pattern for it.
    for (char c : msg)
        if (c == '*' || !put(c)) return Fail(BadChar("code39", static_cast<unsigned char>(c)));
    put('*');
    // put leaves a gap after each character; the one after the stop character is not part of the
    // symbol. "A" gives 3 * 13 - 1 = 38 modules.
    out.pop_back();
    return out;
}

Result<Modules> Codabar(std::string_view msg) {
    if (msg.size() < 2) return Fail(Error::New("codabar: missing start or stop character"));
    auto isStartStop = [](char c) { return c >= 'A' && c <= 'D'; };
    if (!isStartStop(msg.front()) || !isStartStop(msg.back()))
        return Fail(Error::New("codabar: missing start or stop character"));
    Modules out;
    for (size_t i = 0; i < msg.size(); ++i) {
        const size_t k = kCodabarChars.find(msg[i]);
        // Start and stop characters are allowed at the two ends only; "A1B2C" fails at the B.
        if (k == std::string_view::npos || (k >= 16 && i != 0 && i + 1 != msg.size()))
            return Fail(BadChar("codabar", static_cast<unsigned char>(msg[i])));
        Bits(out, kCodabar[k]);
        if (i + 1 != msg.size()) out.push_back(false);
    }
    return out;
}

Result<Modules> Code128(std::string_view s) {
    if (s.empty()) return Fail(Error::New("code128: empty value"));
    for (char c : s)
        if (static_cast<unsigned char>(c) > 127) return Fail(BadChar("code128", text::DecodeRune(s).cp));
    std::vector<int> codes;
    int set = 0;  // 'A', 'B' or 'C'
    auto wantsA = [&](size_t i) {  // a control character comes before any lower-case letter
        for (; i < s.size(); ++i) {
            if (static_cast<unsigned char>(s[i]) < 32) return true;
            if (s[i] >= 96) return false;
        }
        return false;
    };
    size_t i = 0;
    {
        const size_t run = DigitRun(s, 0);
        // Starting in set C packs two digits into a symbol. It pays from four digits on, or when
        // the whole value is an even run such as "12"; a short run before other text would need a
        // switch straight away.
        if (run >= 4 || (run == s.size() && run % 2 == 0)) {
            codes.push_back(kStartC), set = 'C';
        } else if (wantsA(0)) {
            codes.push_back(kStartA), set = 'A';
        } else {
            codes.push_back(kStartB), set = 'B';
        }
    }
    while (i < s.size()) {
        const size_t run = DigitRun(s, i);
        if (set == 'C') {
            if (run >= 2) {
                codes.push_back((s[i] - '0') * 10 + (s[i + 1] - '0'));
                i += 2;
                continue;
            }
            // Fewer than two digits are left here, so the next round finds a run below four and
            // encodes a character in the new set instead of returning to C.
            set = wantsA(i) ? 'A' : 'B';
            codes.push_back(set == 'A' ? kCodeA : kCodeB);
            continue;
        }
        // A run of four digits or more goes in set C.
        if (run >= 4) {
            // Pairs need an even count. "A12345" becomes start B, 'A', '1', switch to C, 23, 45.
            // The digit's value is s[i] - 32 in both A and B.
            if (run % 2 == 1) {  // the odd digit first, in the current set
                codes.push_back(s[i] - 32);
                ++i;
            }
            codes.push_back(kCodeC), set = 'C';
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        // Set B has no control characters and set A has nothing from 96 up, so the switch must be
        // written before the character it serves.
        if (set == 'B' && c < 32) codes.push_back(kCodeA), set = 'A';
        else if (set == 'A' && c >= 96) codes.push_back(kCodeB), set = 'B';
        // Set A keeps control characters at 64 to 95, after the values 0 to 63 that it shares with
        // B: a line feed, 10, becomes 74.
        codes.push_back(set == 'A' && c < 32 ? c + 64 : c - 32);
        ++i;
    }
    // The start symbol counts once and each later symbol by its position. For "A12345" the sum is
    // 104 + 33 + 34 + 297 + 92 + 225 = 785, and 785 % 103 = 64. The stop symbol is added
    // afterwards and stays out of the sum.
    int sum = codes[0];
    for (size_t k = 1; k < codes.size(); ++k) sum += static_cast<int>(k) * codes[k];
    codes.push_back(sum % 103);
    codes.push_back(kStop);
    Modules out;
    for (int c : codes) Widths(out, kCode128[c]);
    return out;
}

Result<Modules> Code93(std::string_view value, bool fullASCII) {
    std::vector<int> vals;
    if (fullASCII) {
        for (char c : value) {
            if (static_cast<unsigned char>(c) > 127) return Fail(BadChar("code93", text::DecodeRune(value).cp));
            // Bytes 1 to 4 keep the shifts apart from '$', '%', '/' and '+', which are data
            // characters with values of their own. A control byte in the input can not be mistaken
            // for a shift, since FullASCII has already turned it into a pair.
            for (char m : FullASCII(c, {"\x01", "\x02", "\x03", "\x04"}))
                vals.push_back(m >= 1 && m <= 4 ? 42 + m : static_cast<int>(kCode93Chars.find(m)));
        }
    } else {
        for (char c : value) {
            const size_t k = kCode93Chars.find(c);
            if (k == std::string_view::npos) return Fail(BadChar("code93", static_cast<unsigned char>(c)));
            vals.push_back(static_cast<int>(k));
        }
    }
    // Weights count up from 1 at the right end and start over after maxWeight.
    auto check = [&](int maxWeight) {
        int sum = 0;
        for (size_t k = 0; k < vals.size(); ++k)
            sum += static_cast<int>((vals.size() - 1 - k) % maxWeight + 1) * vals[k];
        vals.push_back(sum % 47);
    };
    // The order matters: the second check character also covers the first. For values 10 and 1 the
    // first is 2*10 + 1 = 21, the second (3*10 + 2*1 + 21) % 47 = 6.
    check(20);
    check(15);
    Modules out;
    Bits(out, kCode93[kCode93Start]);
    for (int v : vals) Bits(out, kCode93[v]);
    Bits(out, kCode93[kCode93Start]);
    // Each pattern ends in a space, so the stop pattern needs this bar to close its last one.
    out.push_back(true);  // termination bar
    return out;
}

}  // namespace kvirn::agent::receipt::symbology
