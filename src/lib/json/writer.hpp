// A streaming JSON writer: compact or indented by two blanks per level, with or without
// escaping of <, > and &.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.hpp"

namespace kvirn::json {

struct WriteOptions {
    bool indent = false;      // two blanks per level, "key": value, {} and [] inline
    bool escapeHTML = false;  // <, > and & as \u003c, \u003e and \u0026
    bool newline = false;     // one line feed after the value
};

class Writer {
public:
    explicit Writer(WriteOptions o = {}) : opt_(o) {}

    void Null();
    void Bool(bool b);
    void Int(int64_t v);
    void Uint(uint64_t v);
    // A number literal written as it is; the caller vouches for its JSON form.
    void Number(std::string_view literal);
    // A string, escaped by the writer's options.
    void String(std::string_view s);
    // A string with <, > and & escaped whatever the options say.
    void HTMLSafeString(std::string_view s);

    void BeginObject();
    void Key(std::string_view k);
    void EndObject();
    void BeginArray();
    void EndArray();

    // A whole parsed value, numbers with their literal text; nesting depth costs no stack.
    void Write(const Value& v);

    // The text written so far, with the final line feed when asked for.
    std::string Finish();

private:
    void BeforeValue();
    void Open(char c);
    void Close(char c);

    struct Level {
        bool object;
        bool empty;
    };

    WriteOptions opt_;
    std::string out_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

// Appends s as a JSON string literal: \" \\ \b \f \n \r \t; other controls as \u00xx;
// U+2028 and U+2029 always escaped; each invalid UTF-8 byte as \ufffd; <, > and & escaped
// when html is set.
void AppendQuoted(std::string& out, std::string_view s, bool html);
// The bytes AppendQuoted appends for s, quotes included.
size_t QuotedSize(std::string_view s, bool html);

}  // namespace kvirn::json
