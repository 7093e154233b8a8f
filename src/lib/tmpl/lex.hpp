// The lexer of the template language: splits the text into tokens (text, delimiters, and
// the words of actions). An error ends the token list with an Error token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvirn::tmpl::detail {

enum class Tok : uint8_t {
    Error,  // text is the message
    Bool,
    Char,          // a printable ASCII character such as ','
    CharConstant,  // 'a'
    Complex,       // 1+2i
    Assign,        // =
    Declare,       // :=
    EndOfInput,
    Field,  // .Name
    Identifier,
    LeftDelim,
    LeftParen,
    Number,
    Pipe,
    RawString,
    RightDelim,
    RightParen,
    Space,
    String,
    Text,
    Variable,  // $ or $name
    // keywords
    Block,
    Break,
    Continue,
    Dot,
    Define,
    Else,
    End,
    If,
    Nil,
    Range,
    Template,
    With,
};

struct Token {
    Tok type;
    uint32_t pos;  // byte offset in the input
    std::string_view text;
    std::string message;  // for Error
};

inline constexpr std::string_view kLeftDelim = "[[";
inline constexpr std::string_view kRightDelim = "]]";

// Lexes the whole input. `keywordBreak` and `keywordContinue` are false when a function of
// that name exists, which then takes the word.
std::vector<Token> Lex(std::string_view input, bool keywordBreak, bool keywordContinue);

// A letter, a decimal digit or '_', per the code point's Unicode category.
bool IsAlphaNumeric(char32_t r);
// The blanks of the language: space, tab, CR and LF.
constexpr bool IsSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

}  // namespace kvirn::tmpl::detail
