// Reading the page markup: a tolerant XML tokenizer and the tree it builds.
#include <cctype>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/layout/layout.hpp"
#include "agent/layout/names.hpp"
#include "lib/text/text.hpp"

namespace kvirn::agent::layout {

namespace {

// Built on first use and deliberately left on the heap, so the table is never destroyed and stays
// usable during program exit. The keys view string literals, so they need no storage of their own.
// Lookup is case-sensitive, which keeps Dagger and dagger apart.
const std::unordered_map<std::string_view, char32_t>& Entities() {
    static const auto* table = [] {
        auto* m = new std::unordered_map<std::string_view, char32_t>{
            {"quot", 34},      {"amp", 38},       {"apos", 39},     {"lt", 60},        {"gt", 62},
            {"OElig", 338},    {"oelig", 339},    {"Scaron", 352},  {"scaron", 353},   {"Yuml", 376},
            {"fnof", 402},     {"circ", 710},     {"tilde", 732},   {"ensp", 8194},    {"emsp", 8195},
            {"thinsp", 8201},  {"zwnj", 8204},    {"zwj", 8205},    {"lrm", 8206},     {"rlm", 8207},
            {"ndash", 8211},   {"mdash", 8212},   {"lsquo", 8216},  {"rsquo", 8217},   {"sbquo", 8218},
            {"ldquo", 8220},   {"rdquo", 8221},   {"bdquo", 8222},  {"dagger", 8224},  {"Dagger", 8225},
            {"permil", 8240},  {"lsaquo", 8249},  {"rsaquo", 8250}, {"euro", 8364},    {"thetasym", 977},
            {"upsih", 978},    {"piv", 982},      {"bull", 8226},   {"hellip", 8230},  {"prime", 8242},
            {"Prime", 8243},   {"oline", 8254},   {"frasl", 8260},  {"weierp", 8472},  {"image", 8465},
            {"real", 8476},    {"trade", 8482},   {"alefsym", 8501}, {"larr", 8592},   {"uarr", 8593},
            {"rarr", 8594},    {"darr", 8595},    {"harr", 8596},   {"crarr", 8629},   {"lArr", 8656},
            {"uArr", 8657},    {"rArr", 8658},    {"dArr", 8659},   {"hArr", 8660},    {"forall", 8704},
            {"part", 8706},    {"exist", 8707},   {"empty", 8709},  {"nabla", 8711},   {"isin", 8712},
            {"notin", 8713},   {"ni", 8715},      {"prod", 8719},   {"sum", 8721},     {"minus", 8722},
            {"lowast", 8727},  {"radic", 8730},   {"prop", 8733},   {"infin", 8734},   {"ang", 8736},
            {"and", 8743},     {"or", 8744},      {"cap", 8745},    {"cup", 8746},     {"int", 8747},
            {"there4", 8756},  {"sim", 8764},     {"cong", 8773},   {"asymp", 8776},   {"ne", 8800},
            {"equiv", 8801},   {"le", 8804},      {"ge", 8805},     {"sub", 8834},     {"sup", 8835},
            {"nsub", 8836},    {"sube", 8838},    {"supe", 8839},   {"oplus", 8853},   {"otimes", 8855},
            {"perp", 8869},    {"sdot", 8901},    {"lceil", 8968},  {"rceil", 8969},   {"lfloor", 8970},
            {"rfloor", 8971},  {"lang", 9001},    {"rang", 9002},   {"loz", 9674},     {"spades", 9824},
            {"clubs", 9827},   {"hearts", 9829},  {"diams", 9830},
        };
        // The position is the value: the first name stands for code point 160 and the last of the
        // 96 for 255. Names must not be added, removed or reordered.
        static constexpr std::string_view latin1[] = {
            "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
            "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
            "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
            "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
            "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
            "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
            "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
            "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
            "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
            "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
        };
        // For example, eacute is at index 73 and so becomes 233.
        for (size_t i = 0; i < std::size(latin1); ++i) m->emplace(latin1[i], static_cast<char32_t>(160 + i));
        // The blank at index 17 keeps this list in step with greekLower, which has the final sigma
        // there; Unicode assigns no capital at 930. Thus Sigma at index 18 still comes out as 931.
        static constexpr std::string_view greekUpper[] = {"Alpha", "Beta",  "Gamma",   "Delta", "Epsilon", "Zeta",
                                                          "Eta",   "Theta", "Iota",    "Kappa", "Lambda",  "Mu",
                                                          "Nu",    "Xi",    "Omicron", "Pi",    "Rho",     "",
                                                          "Sigma", "Tau",   "Upsilon", "Phi",   "Chi",     "Psi",
                                                          "Omega"};
        static constexpr std::string_view greekLower[] = {"alpha", "beta",  "gamma",   "delta", "epsilon", "zeta",
                                                          "eta",   "theta", "iota",    "kappa", "lambda",  "mu",
                                                          "nu",    "xi",    "omicron", "pi",    "rho",     "sigmaf",
                                                          "sigma", "tau",   "upsilon", "phi",   "chi",     "psi",
                                                          "omega"};
        for (size_t i = 0; i < std::size(greekUpper); ++i) {
            if (!greekUpper[i].empty()) m->emplace(greekUpper[i], static_cast<char32_t>(913 + i));
            m->emplace(greekLower[i], static_cast<char32_t>(945 + i));
        }
        return m;
    }();
    return *table;
}

// The characters XML 1.0 permits: tab, line feed and carriage return are the only controls, and
// surrogates, U+FFFE and U+FFFF are left out.
bool XmlChar(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Any byte from 0x80 up passes, so names may hold multi-byte characters; Name() checks afterwards
// that they are valid UTF-8. The parameter is unsigned because std::isalpha is undefined for
// negative values.
bool NameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool NameChar(unsigned char c) { return NameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name without its namespace prefix.
std::string Local(std::string_view name) {
    // Only the part up to the first colon goes, so x:Block becomes Block. A colon at either end is
    // not a prefix, and the name stays whole.
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < name.size()) name.remove_prefix(colon + 1);
    return std::string(name);
}

// Start and End use name, Chars uses data. attrs keeps source order and repeated names, leaving it
// to parse which one wins. A default token is Eof.
struct token {
    enum Type { Start, End, Chars, Eof } type = Eof;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string data;
};

// Splits the markup into tokens such that each Start is followed in time by exactly one End, also
// for self-closing elements and for those closed by an outer end tag. It holds only a view, so the
// markup must outlive it.
class tokenizer {
public:
    explicit tokenizer(std::string_view s) : s_(s) {}
    int Line() const { return line_; }

    Result<token> Next() {
        // Queued ends come before the end-of-input test. Otherwise a document ending in a
        // self-closing tag would finish without that tag's End.
        if (!pending_.empty()) {
            token t{token::End, std::move(pending_.front()), {}, {}};
            pending_.pop_front();
            return t;
        }
        if (i_ >= s_.size()) {
            if (!open_.empty()) return Fail(Error::New("unexpected EOF"));
            return token{};
        }
        if (s_[i_] != '<') return Chars();
        // Comments and CDATA are tested before the plain "<!" below, which would match both of
        // them and stop at the first ">".
        if (At("<!--")) {
            TRY(Skip(4, "-->"));
            return Next();
        }
        if (At("<![CDATA[")) {
            const size_t from = i_ + 9;
            TRY(Skip(9, "]]>"));
            // Skip has moved past the closing "]]>", so the content ends three bytes before i_. It
            // is checked but not decoded, so &amp; inside CDATA stays five characters.
            std::string raw(s_.substr(from, i_ - 3 - from));
            TRY(CheckText(raw));
            return token{token::Chars, {}, {}, std::move(raw)};
        }
        if (At("<?")) {
            TRY(Skip(2, "?>"));
            return Next();
        }
        if (At("<!")) {
            TRY(Skip(2, ">"));
            return Next();
        }
        if (At("</")) return EndTag();
        return StartTag();
    }

private:
    // substr shortens itself near the end of the input, so a partial match compares unequal. i_
    // must never pass the size, or substr would throw.
    bool At(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

    // Line breaks are counted only here. Code that moves i_ directly, as the name and unquoted
    // value loops do, may do so only over bytes that cannot be a newline.
    void Advance(size_t n) {
        for (size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_)
            if (s_[i_] == '\n') ++line_;
    }

    Result<void> Skip(size_t open, std::string_view close) {
        // The opening is passed before the search, so the dashes of "<!-->" are not taken as its
        // own end.
        Advance(open);
        const size_t end = s_.find(close, i_);
        if (end == std::string_view::npos) {
            // Moving to the end makes Line() report the last line for an unterminated construct.
            Advance(s_.size() - i_);
            return Fail(Error::New("unexpected EOF"));
        }
        Advance(end + close.size() - i_);
        return {};
    }

    static Result<void> CheckText(std::string_view s) {
        for (size_t k = 0; k < s.size();) {
            const text::Rune r = text::DecodeRune(s.substr(k));
            if (!r.valid) return Fail(Error::New("invalid UTF-8"));
            if (!XmlChar(r.cp)) return Fail(Errorf("illegal character code U+{:04X}", static_cast<uint32_t>(r.cp)));
            k += r.size;
        }
        return {};
    }

    // Raw text with the character references decoded; an unknown or malformed one stays.
    static std::string Decode(std::string_view raw) {
        std::string out;
        out.reserve(raw.size());
        for (size_t k = 0; k < raw.size();) {
            if (raw[k] != '&') {
                out += raw[k++];
                continue;
            }
            const size_t semi = raw.find(';', k + 1);
            // A semicolon more than 40 bytes away is taken to be unrelated, and the & is ordinary
            // text.
            if (semi == std::string_view::npos || semi - k > 40) {
                out += raw[k++];
                continue;
            }
            const std::string_view ref = raw.substr(k + 1, semi - k - 1);
            std::optional<char32_t> cp;
            if (ref.size() >= 2 && ref[0] == '#') {
                const bool hex = ref[1] == 'x' || ref[1] == 'X';
                const std::string_view digits = ref.substr(hex ? 2 : 1);
                uint32_t v = 0;
                // Eight digits, hex or decimal, fit in 32 bits, so an accepted v has not wrapped.
                // Longer runs may wrap in the loop, but ok is already false and the reference
                // stays as text.
                bool ok = !digits.empty() && digits.size() <= 8;
                for (char c : digits) {
                    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                  : hex && std::isxdigit(static_cast<unsigned char>(c))
                                      ? (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                                      : -1;
                    if (d < 0) {
                        ok = false;
                        break;
                    }
                    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                }
                // A reference cannot bring in what raw text may not hold: &#0; and &#xD800; stay
                // as written.
                if (ok && XmlChar(v)) cp = v;
            } else if (auto it = Entities().find(ref); it != Entities().end()) {
                cp = it->second;
            }
            if (!cp) {
                // Only the & is copied and scanning goes on right behind it, so in "&a&lt;" the
                // failed first try still leaves &lt; to be decoded.
                out += raw[k++];
                continue;
            }
            text::AppendRune(out, *cp);
            k = semi + 1;
        }
        return out;
    }

    Result<token> Chars() {
        // With no further "<", find returns npos and the minimum turns that into the end of the
        // input.
        const size_t end = std::min(s_.find('<', i_), s_.size());
        const std::string_view raw = s_.substr(i_, end - i_);
        Advance(end - i_);
        // The raw text is checked after advancing, so an error carries the line where the run
        // ends, not where it starts.
        TRY(CheckText(raw));
        return token{token::Chars, {}, {}, Decode(raw)};
    }

    Result<std::string> Name() {
        if (i_ >= s_.size() || !NameStart(static_cast<unsigned char>(s_[i_]))) {
            if (i_ >= s_.size()) return Fail(Error::New("unexpected EOF"));
            // Bytes from 0x80 up count as name starts, so the byte reported here is ASCII and a
            // whole character by itself.
            return Fail(Errorf("invalid character {} in a name", text::QuoteRune(static_cast<unsigned char>(s_[i_]))));
        }
        const size_t from = i_;
        while (i_ < s_.size() && NameChar(static_cast<unsigned char>(s_[i_]))) ++i_;
        std::string_view n = s_.substr(from, i_ - from);
        TRY(CheckText(n));
        return Local(n);
    }

    void Blanks() {
        while (i_ < s_.size() && Blank(s_[i_])) Advance(1);
    }

    Result<token> EndTag() {
        Advance(2);
        std::string name = TRY(Name());
        Blanks();
        if (i_ >= s_.size()) return Fail(Error::New("unexpected EOF"));
        if (s_[i_] != '>') return Fail(Errorf("invalid characters between </{} and >", name));
        Advance(1);
        // Finds the innermost open element of that name. Names are compared in their source case,
        // since lower-casing comes later in parse, so <Block> is not closed by </block>.
        size_t at = open_.size();
        while (at > 0 && open_[at - 1] != name) --at;
        if (at == 0) return Fail(Errorf("unexpected end element </{}>", name));
        // Elements still open inside the named one are closed too. With page, block, row and text
        // open, </block> queues text and row and returns block itself first; parse ignores the
        // names of End tokens and just goes up one level for each.
        while (open_.size() > at) {
            pending_.push_back(std::move(open_.back()));
            open_.pop_back();
        }
        token t{token::End, std::move(open_.back()), {}, {}};
        open_.pop_back();
        return t;
    }

    Result<token> StartTag() {
        Advance(1);
        token t{token::Start, TRY(Name()), {}, {}};
        for (;;) {
            Blanks();
            if (i_ >= s_.size()) return Fail(Error::New("unexpected EOF"));
            if (At("/>")) {
                Advance(2);
                // A self-closing element never enters open_; its End waits in the queue for the
                // next call.
                pending_.push_back(t.name);
                return t;
            }
            if (s_[i_] == '>') {
                Advance(1);
                open_.push_back(t.name);
                return t;
            }
            std::string attr = TRY(Name());
            Blanks();
            if (i_ < s_.size() && s_[i_] == '=') {
                Advance(1);
                Blanks();
                if (i_ >= s_.size()) return Fail(Error::New("unexpected EOF"));
                std::string_view raw;
                if (s_[i_] == '"' || s_[i_] == '\'') {
                    // Inside quotes everything up to the same quote belongs to the value,
                    // including ">" and line breaks.
                    const size_t close = s_.find(s_[i_], i_ + 1);
                    if (close == std::string_view::npos) {
                        Advance(s_.size() - i_);
                        return Fail(Error::New("unexpected EOF"));
                    }
                    raw = s_.substr(i_ + 1, close - i_ - 1);
                    Advance(close + 1 - i_);
                } else {
                    // An unquoted value ends at a blank, at ">" or at "/>". A single slash is
                    // kept, so src=a/b gives a/b, and the value may be empty.
                    const size_t from = i_;
                    while (i_ < s_.size() && !Blank(s_[i_]) && s_[i_] != '>' && !At("/>")) ++i_;
                    raw = s_.substr(from, i_ - from);
                }
                TRY(CheckText(raw));
                t.attrs.emplace_back(std::move(attr), Decode(raw));
            } else {
                // A bare attribute gets its own name as value, in the case it was written: BOLD
                // gives "BOLD".
                t.attrs.emplace_back(attr, attr);
            }
        }
    }

    std::string_view s_;
    size_t i_ = 0;
    int line_ = 1;
    // Names of elements begun and not yet ended, outermost first; pending_ holds the ends still to
    // be handed out.
    std::vector<std::string> open_;
    std::deque<std::string> pending_;
};

}  // namespace

// Drives the tokenizer and hangs each element under the innermost open one, checking names,
// attributes and nesting on the way, so later stages see only known elements. The first error ends
// the reading, and no partial tree is returned.
Result<node> parse(std::string_view markup) {
    tokenizer tz(markup);
    std::optional<node> root;
    // The path from the page to the innermost open element. Each pointer below the root refers to
    // the last child of the one before. Siblings are added only after that child has been popped,
    // so a growing kids vector never moves a node the stack still points to.
    std::vector<node*> stack;
    for (;;) {
        auto next = tz.Next();
        if (!next) return Fail(Wrapf(next.error(), "layout: line {}", tz.Line()));
        token& t = *next;
        switch (t.type) {
        case token::Eof:
            if (!root) return Fail(Error::New("layout: no <page>"));
            return std::move(*root);
        case token::Start: {
            node n{text::AsciiLower(t.name), {}, {}, {}};
            if (!IsContainer(n.name) && !IsLeaf(n.name))
                return Fail(Errorf("layout: line {}: unknown element <{}>", tz.Line(), n.name));
            for (auto& [name, value] : t.attrs) {
                std::string a = text::AsciiLower(name);
                if (!IsCommonAttr(a) && !IsOwnAttr(n.name, a))
                    return Fail(Errorf("layout: line {}: <{}> has no attribute {}", tz.Line(), n.name, text::Quote(a)));
                // Assignment rather than emplace, so that a later duplicate replaces the earlier
                // value.
                n.attrs[std::move(a)] = std::move(value);
            }
            if (stack.empty()) {
                // An empty stack means either the start of the document or the point after
                // </page>, hence the separate test for a root that already exists.
                if (n.name != "page")
                    return Fail(Errorf("layout: the document must start with <page>, not <{}>", n.name));
                if (root) return Fail(Errorf("layout: line {}: more than one <page>", tz.Line()));
                root = std::move(n);
                stack.push_back(&*root);
                break;
            }
            node& top = *stack.back();
            if (n.name == "page") return Fail(Errorf("layout: line {}: <page> inside <{}>", tz.Line(), top.name));
            if (IsLeaf(top.name))
                return Fail(Errorf("layout: line {}: <{}> cannot contain <{}>", tz.Line(), top.name, n.name));
            // The page counts as a level, so at most 199 elements can be nested inside it.
            if (stack.size() >= static_cast<size_t>(maxDepth))
                return Fail(Errorf("layout: line {}: elements nested deeper than {} levels", tz.Line(), maxDepth));
            top.kids.push_back(std::move(n));
            stack.push_back(&top.kids.back());
            break;
        }
        case token::End:
            if (!stack.empty()) stack.pop_back();
            break;
        case token::Chars:
            // Character data outside a text element is dropped. Pieces are appended because a
            // comment or a CDATA section splits one element's text into several tokens.
            if (!stack.empty() && stack.back()->name == "text") stack.back()->text += t.data;
            break;
        }
    }
}

}  // namespace kvirn::agent::layout
