/*
 * Cuts template text into tokens in one forward pass over the input. Run switches on inside_
 * between LexText, for the text around actions, and LexInsideAction, for what stands between the
 * delimiters. The scanning methods move pos_ ahead, and Emit turns the bytes from start_ to pos_
 * into a token, while Ignore drops them. Trim markers and comments leave no token of their own,
 * but a trim marker shortens the text beside it. The pass stops when done_ is set, by the end of
 * the input or by the first error.
 */
#include "lib/tmpl/lex.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace kvirn::tmpl::detail {

// ASCII is settled without ICU. Above it the general category decides: the digit U+0663 (Nd)
// counts, the Roman numeral U+2167 (Nl) does not. kEOF is no code point and gives false, which
// ends the word loops at the end of the input.
bool IsAlphaNumeric(char32_t r) {
    if (r == '_') return true;
    if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
    switch (u_charType(static_cast<UChar32>(r))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER: return true;
        default: return false;
    }
}

namespace {

constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

// The blank is part of the marker: "[[- 3]]" trims and holds 3, while "[[-3]]" holds the number -3
// and trims nothing.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }

// Gives the number of blank bytes at the end, not the trimmed text: "ab \n" gives 2, and an
// all-blank text gives its whole size.
size_t RightTrimLength(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && IsSpace(static_cast<unsigned char>(s[n - 1]))) --n;
    return s.size() - n;
}

size_t LeftTrimLength(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && IsSpace(static_cast<unsigned char>(s[n]))) ++n;
    return n;
}

std::string RuneName(char32_t r) {
    // Go's %#U: U+0041 'A'
    std::string s = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
    if (text::IsPrint(r)) s += " '" + text::RuneString(r) + "'";
    return s;
}

class Lexer {
public:
    Lexer(std::string_view in, bool breakOK, bool continueOK)
        : in_(in), breakOK_(breakOK), continueOK_(continueOK) {}

    // Good for one call per Lexer, since the tokens are moved out and done_ stays set.
    std::vector<Token> Run() {
        while (!done_) {
            if (inside_) LexInsideAction();
            else LexText();
        }
        return std::move(out_);
    }

private:
    // Lies above the last code point, 0x10FFFF, so it cannot be mistaken for a character.
    static constexpr char32_t kEOF = 0xFFFFFFFF;

    char32_t Next() {
        if (pos_ >= in_.size()) {
            // A zero width makes Backup after kEOF a no-op, so callers need no special case at the
            // end of the input.
            width_ = 0;
            return kEOF;
        }
        auto r = text::DecodeRune(in_.substr(pos_));
        width_ = static_cast<size_t>(r.size);
        pos_ += width_;
        return r.cp;
    }
    // Undoes only the latest Next. Peek has already stepped back, so calling this right after Peek
    // would move pos_ too far.
    void Backup() { pos_ -= width_; }
    char32_t Peek() {
        char32_t r = Next();
        Backup();
        return r;
    }
    void Emit(Tok t) {
        out_.push_back(Token{t, static_cast<uint32_t>(start_), in_.substr(start_, pos_ - start_), {}});
        start_ = pos_;
    }
    void Ignore() { start_ = pos_; }
    // Tokens emitted earlier stay in the list; done_ makes this one the last.
    void Error(std::string msg) {
        out_.push_back(Token{Tok::Error, static_cast<uint32_t>(start_), {}, std::move(msg)});
        done_ = true;
    }
    bool Accept(std::string_view valid) {
        char32_t r = Next();
        // The range check must come before the cast: U+0130 cut down to a char would be 0x30 and
        // pass for '0'.
        if (r != kEOF && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
        Backup();
        return false;
    }
    void AcceptRun(std::string_view valid) {
        while (Accept(valid)) {
        }
    }
    std::string_view Rest() const { return in_.substr(pos_); }

    // At the closing delimiter, with or without a trim marker before it.
    bool AtRightDelim(bool* trim) {
        std::string_view r = Rest();
        if (HasRightTrimMarker(r) && r.substr(2).starts_with(kRightDelim)) {
            *trim = true;
            return true;
        }
        *trim = false;
        return r.starts_with(kRightDelim);
    }

    void LexText() {
        size_t x = Rest().find(kLeftDelim);
        if (x == std::string_view::npos) {
            pos_ = in_.size();
            if (pos_ > start_) Emit(Tok::Text);
            Emit(Tok::EndOfInput);
            done_ = true;
            return;
        }
        if (x > 0) {
            pos_ += x;
            size_t trim = 0;
            // The marker is looked for before the text is emitted, because it decides where that
            // text ends. For "Hi  [[- x]]" pos_ is 4 and trim is 2, so "Hi" is emitted at 2, then
            // pos_ returns to 4 and Ignore drops the blanks. Text made only of blanks gives no
            // token.
            if (HasLeftTrimMarker(in_.substr(pos_ + kLeftDelim.size()))) trim = RightTrimLength(in_.substr(start_, pos_ - start_));
            pos_ -= trim;
            if (pos_ > start_) Emit(Tok::Text);
            pos_ += trim;
            Ignore();
        }
        LexLeftDelim();
    }

    void LexLeftDelim() {
        pos_ += kLeftDelim.size();
        bool trim = HasLeftTrimMarker(Rest());
        size_t after = trim ? 2 : 0;
        if (in_.substr(pos_ + after).starts_with(kLeftComment)) {
            pos_ += after;
            Ignore();
            LexComment();
            return;
        }
        Emit(Tok::LeftDelim);
        pos_ += after;
        Ignore();
        parenDepth_ = 0;
        inside_ = true;
    }

    void LexComment() {
        pos_ += kLeftComment.size();
        size_t x = Rest().find(kRightComment);
        if (x == std::string_view::npos) return Error("unclosed comment");
        pos_ += x + kRightComment.size();
        bool trim = false;
        if (!AtRightDelim(&trim)) return Error("comment ends before closing delimiter");
        if (trim) pos_ += 2;
        pos_ += kRightDelim.size();
        if (trim) pos_ += LeftTrimLength(Rest());
        Ignore();
    }

    void LexRightDelim(bool trim) {
        // The two bytes of the marker are dropped first so that the token is just "]]"; the blanks
        // after it are dropped once it is emitted.
        if (trim) {
            pos_ += 2;
            Ignore();
        }
        pos_ += kRightDelim.size();
        Emit(Tok::RightDelim);
        if (trim) {
            pos_ += LeftTrimLength(Rest());
            Ignore();
        }
        inside_ = false;
    }

    void LexInsideAction() {
        bool trim = false;
        // Must be tested before single characters, or "]]" would come out as two Char tokens and
        // the blank of " -]]" as a Space.
        if (AtRightDelim(&trim)) {
            if (parenDepth_ == 0) return LexRightDelim(trim);
            return Error("unclosed left paren");
        }
        char32_t r = Next();
        if (r == kEOF) return Error("unclosed action");
        if (IsSpace(r)) {
            Backup();
            return LexSpace();
        }
        switch (r) {
            case '=': return Emit(Tok::Assign);
            case ':':
                if (Next() != '=') return Error("expected :=");
                return Emit(Tok::Declare);
            case '|': return Emit(Tok::Pipe);
            case '"': return LexQuote();
            case '`': return LexRawQuote();
            case '$': return LexVariable();
            case '\'': return LexChar();
            case '(':
                Emit(Tok::LeftParen);
                ++parenDepth_;
                return;
            case ')':
                Emit(Tok::RightParen);
                // The RightParen token is already in the list when the error follows it.
                if (--parenDepth_ < 0) return Error(fmt::format("unexpected right paren {}", RuneName(r)));
                return;
            default: break;
        }
        if (r == '.') {
            // A digit after the dot makes a number such as .5; anything else makes a field or the
            // bare dot.
            if (pos_ < in_.size()) {
                char c = in_[pos_];
                if (c < '0' || c > '9') return LexFieldOrVariable(Tok::Field);
            }
            Backup();
            return LexNumber();
        }
        if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
            Backup();
            return LexNumber();
        }
        if (IsAlphaNumeric(r)) {
            Backup();
            return LexIdentifier();
        }
        if (r < 0x80 && r >= 0x20 && r < 0x7F) return Emit(Tok::Char);
        Error(fmt::format("unrecognized character in action: {}", RuneName(r)));
    }

    // The caller has seen a blank, so at least one is consumed and pos_ - 1 is valid. With two
    // blanks before "-]]", the first becomes the Space token and the second is left, since
    // AtRightDelim needs it to recognise the marker.
    void LexSpace() {
        size_t n = 0;
        while (IsSpace(Peek())) {
            Next();
            ++n;
        }
        // A single blank before "-]]" belongs to the trim marker.
        if (HasRightTrimMarker(in_.substr(pos_ - 1)) && in_.substr(pos_ - 1 + 2).starts_with(kRightDelim)) {
            --pos_;
            if (n == 1) return;  // on the marker: the delimiter comes next
        }
        Emit(Tok::Space);
    }

    // Characters that may directly follow a word. As ':' is here and '=' is not, "$x:=1" lexes but
    // "$x=1" fails with a bad character. One ']' is enough; the full delimiter is checked later.
    bool AtTerminator() {
        char32_t r = Peek();
        if (IsSpace(r)) return true;
        switch (r) {
            case kEOF:
            case '.':
            case ',':
            case '|':
            case ':':
            case ')':
            case '(': return true;
            default: break;
        }
        return r == static_cast<char32_t>(kRightDelim[0]);
    }

    void LexIdentifier() {
        char32_t r;
        while (true) {
            r = Next();
            if (!IsAlphaNumeric(r)) break;
        }
        Backup();
        // r still holds the character that ended the loop, which the message names.
        if (!AtTerminator()) return Error(fmt::format("bad character {}", RuneName(r)));
        std::string_view word = in_.substr(start_, pos_ - start_);
        struct KW {
            std::string_view w;
            Tok t;
        };
        static constexpr KW kKeywords[] = {
            {"block", Tok::Block}, {"break", Tok::Break},       {"continue", Tok::Continue},
            {"define", Tok::Define}, {"else", Tok::Else},       {"end", Tok::End},
            {"if", Tok::If},       {"range", Tok::Range},       {"nil", Tok::Nil},
            {"template", Tok::Template}, {"with", Tok::With},
        };
        for (const auto& k : kKeywords) {
            if (k.w != word) continue;
            // With its flag false, the word becomes an Identifier, so it can be called like other
            // functions.
            if ((k.t == Tok::Break && !breakOK_) || (k.t == Tok::Continue && !continueOK_)) return Emit(Tok::Identifier);
            return Emit(k.t);
        }
        if (word == "true" || word == "false") return Emit(Tok::Bool);
        Emit(Tok::Identifier);
    }

    void LexVariable() {
        if (AtTerminator()) return Emit(Tok::Variable);
        LexFieldOrVariable(Tok::Variable);
    }

    // The token keeps its leading '.' or '$'. A dot also ends a name, so ".A.B" gives the fields
    // ".A" and ".B", and "$.A" gives "$" and ".A".
    void LexFieldOrVariable(Tok t) {
        if (AtTerminator()) return Emit(t == Tok::Variable ? Tok::Variable : Tok::Dot);
        char32_t r;
        while (true) {
            r = Next();
            if (!IsAlphaNumeric(r)) break;
        }
        Backup();
        if (!AtTerminator()) return Error(fmt::format("bad character {}", RuneName(r)));
        Emit(t);
    }

    // A quoted literal up to its closing quote; a backslash escapes the next character.
    void LexQuoted(char32_t quote, Tok t, const char* unterminated) {
        while (true) {
            char32_t r = Next();
            if (r == '\\') {
                r = Next();
                // An escaped newline or a backslash at the end of the input falls through to the
                // error below, so a literal cannot span lines. Quotes and escapes stay undecoded
                // in the token.
                if (r != kEOF && r != '\n') continue;
            }
            if (r == kEOF || r == '\n') return Error(unterminated);
            if (r == quote) break;
        }
        Emit(t);
    }
    void LexChar() { LexQuoted('\'', Tok::CharConstant, "unterminated character constant"); }
    void LexQuote() { LexQuoted('"', Tok::String, "unterminated quoted string"); }

    // Unlike LexQuoted, this takes newlines and backslashes as they are.
    void LexRawQuote() {
        while (true) {
            char32_t r = Next();
            if (r == kEOF) return Error("unterminated raw quoted string");
            if (r == '`') break;
        }
        Emit(Tok::RawString);
    }

    bool ScanNumber() {
        Accept("+-");
        std::string_view digits = "0123456789_";
        if (Accept("0")) {
            if (Accept("xX")) digits = "0123456789abcdefABCDEF_";
            else if (Accept("oO")) digits = "01234567_";
            else if (Accept("bB")) digits = "01_";
        }
        AcceptRun(digits);
        if (Accept(".")) AcceptRun(digits);
        // The length of digits tells the base: 11 is decimal, 23 is hexadecimal. Changing those
        // strings without these tests would lose exponents such as 1e-3 and 0x1p4.
        if (digits.size() == 11 && Accept("eE")) {
            Accept("+-");
            AcceptRun("0123456789_");
        }
        if (digits.size() == 23 && Accept("pP")) {
            Accept("+-");
            AcceptRun("0123456789_");
        }
        Accept("i");
        if (IsAlphaNumeric(Peek())) {
            // Takes in the offending character so that the message shows it: "12ab" is reported as
            // "12a".
            Next();
            return false;
        }
        return true;
    }

    void LexNumber() {
        if (!ScanNumber()) return Error(fmt::format("bad number syntax: {}", text::Quote(in_.substr(start_, pos_ - start_))));
        char32_t sign = Peek();
        if (sign == '+' || sign == '-') {
            // A sign right after a number can only start an imaginary part: "1+2i" is one Complex
            // token, "1+2" is an error, and "1 +2" gives two numbers.
            if (!ScanNumber() || in_[pos_ - 1] != 'i')
                return Error(fmt::format("bad number syntax: {}", text::Quote(in_.substr(start_, pos_ - start_))));
            return Emit(Tok::Complex);
        }
        Emit(Tok::Number);
    }

    std::string_view in_;
    bool breakOK_, continueOK_;
    // start_ is where the pending token begins, pos_ the next byte to read, and width_ the size of
    // the last character read.
    size_t pos_ = 0, start_ = 0, width_ = 0;
    int parenDepth_ = 0;
    bool inside_ = false, done_ = false;
    std::vector<Token> out_;
};

}  // namespace

// Token texts are views into input, so the caller must keep its bytes alive as long as the tokens.
std::vector<Token> Lex(std::string_view input, bool keywordBreak, bool keywordContinue) {
    return Lexer(input, keywordBreak, keywordContinue).Run();
}

}  // namespace kvirn::tmpl::detail
