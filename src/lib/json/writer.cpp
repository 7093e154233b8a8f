/*
 * Writes JSON into one growing string and puts in the commas, line breaks and indentation itself.
 * Each value, key and opening bracket first goes through BeforeValue, which looks at the innermost
 * entry of levels_ to choose the separator and then marks that container as no longer empty. Key
 * leaves afterKey_ set, so that the value after it gets no separator of its own. Calls must nest:
 * an End call needs an open container, and Finish comes last because it moves the text out.
 */
#include "lib/json/writer.hpp"

#include <algorithm>
#include <charconv>

#include "lib/json/plain.hpp"
#include "lib/text/text.hpp"

namespace kvirn::json {

namespace {

// What AppendQuoted writes, to a string or only counted.
struct Count {
    size_t n = 0;
    Count& operator+=(char) { return ++n, *this; }
    Count& operator+=(std::string_view t) { return n += t.size(), *this; }
    // Clamps the length as std::string::append does, so that the count agrees with what a string
    // would receive.
    void append(std::string_view s, size_t pos, size_t len) { n += std::min(len, s.size() - pos); }
};

// Copies unescaped text in runs: plain is where the pending run starts and i how far it reaches.
// flush has to write that run before an escape goes out, and plain then moves past the escaped
// bytes.
template <class Out>
void Quote(Out& out, std::string_view s, bool html) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0, plain = 0;
    auto flush = [&] {
        out.append(s, plain, i - plain);
    };
    while ((i = detail::PlainEnd(s, i, html)) < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            flush();
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                // Other control bytes and the characters escaped for html end up here: 0x1f gives
                // the digits 1 and f, < (0x3c) gives 3 and c.
                default:
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
            }
            plain = ++i;
            continue;
        }
        const text::Rune r = text::DecodeRune(s.substr(i));
        if (!r.valid) {
            flush();
            out += "\\ufffd";
            // Skips a single byte, so that decoding resumes at the very next one and each invalid
            // byte gets its own replacement.
            plain = ++i;
            continue;
        }
        if (r.cp == 0x2028 || r.cp == 0x2029) {
            flush();
            out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
            i += r.size;
            plain = i;
            continue;
        }
        // A valid character joins the pending run: plain stays put and a later flush copies the
        // bytes unchanged.
        i += r.size;
    }
    flush();
    out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool html) { Quote(out, s, html); }

// Runs the same code as AppendQuoted, so the two cannot disagree; an empty string gives 2.
size_t QuotedSize(std::string_view s, bool html) {
    Count c;
    Quote(c, s, html);
    return c.n;
}

void Writer::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (!l.empty) out_ += ',';
    l.empty = false;
    // In an array inside an object levels_ holds two entries, so each element starts a line after
    // four blanks.
    if (opt_.indent) {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
    }
}

void Writer::Open(char c) {
    BeforeValue();
    out_ += c;
    levels_.push_back({c == '{', true});
}

void Writer::Close(char c) {
    const bool empty = levels_.back().empty;
    // Popped before indenting, so that the closing bracket lines up with the line that opened the
    // container.
    levels_.pop_back();
    if (opt_.indent && !empty) {
        out_ += '\n';
        out_.append(levels_.size() * 2, ' ');
    }
    out_ += c;
}

void Writer::Null() {
    BeforeValue();
    out_ += "null";
}

void Writer::Bool(bool b) {
    BeforeValue();
    out_ += b ? "true" : "false";
}

void Writer::Int(int64_t v) {
    BeforeValue();
    // The longest value, the int64_t minimum, takes 20 characters with its sign, so to_chars
    // cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
    BeforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Number(std::string_view literal) {
    BeforeValue();
    out_ += literal;
}

void Writer::String(std::string_view s) {
    BeforeValue();
    AppendQuoted(out_, s, opt_.escapeHTML);
}

void Writer::HTMLSafeString(std::string_view s) {
    BeforeValue();
    AppendQuoted(out_, s, true);
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view k) {
    // The key takes the comma and indentation for the whole member.
    BeforeValue();
    AppendQuoted(out_, k, opt_.escapeHTML);
    out_ += opt_.indent ? ": " : ":";
    afterKey_ = true;
}

void Writer::Write(const Value& root) {
    // Depth-first with an explicit stack of open containers.
    struct Frame {
        Value::Iterator it, end;
        bool object;
    };
    std::vector<Frame> stack;
    // Writes a scalar outright, but of a container only the opening bracket; the loop below writes
    // its children and closes it.
    auto emit = [&](const Value& v) {
        switch (v.kind()) {
            case Kind::Null: Null(); break;
            case Kind::Bool: Bool(v.AsBool()); break;
            case Kind::Number: Number(v.Text()); break;
            case Kind::String: String(v.Text()); break;
            case Kind::Array:
            case Kind::Object: {
                const bool object = v.kind() == Kind::Object;
                if (object) BeginObject();
                else BeginArray();
                stack.push_back({v.begin(), v.end(), object});
                break;
            }
        }
    };
    emit(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.end) {
            // Read before pop_back, which destroys the frame f refers to.
            const bool object = f.object;
            stack.pop_back();
            if (object) EndObject();
            else EndArray();
            continue;
        }
        const Value child = *f.it;
        // Advanced before emit, so that the parent goes on with the next sibling once a nested
        // container is done.
        ++f.it;
        if (f.object) Key(child.Key());
        emit(child);  // may grow the stack; f is not used after this
    }
}

std::string Writer::Finish() {
    if (opt_.newline) out_ += '\n';
    return std::move(out_);
}

}  // namespace kvirn::json
