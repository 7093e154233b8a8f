/*
 * Reads JSON text into a flat list of nodes in document order and answers queries from that list
 * and the text. The parser checks syntax in one pass and keeps for a node its kind and flags, one
 * source offset and the index just past its subtree. A string goes into a pool only when its
 * source bytes cannot serve as its text. Value pairs a document pointer with a node index, and its
 * methods find where text ends by scanning again, without syntax checks. That scanning half
 * therefore has to agree with what the parser accepts.
 */
#include "lib/json/value.hpp"

#include <algorithm>
#include <limits>

#include "lib/json/plain.hpp"
#include "lib/text/text.hpp"

namespace kvirn::json {

std::string_view KindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    // Reached only by a Kind that is none of the enumerators above.
    return "value";
}

// For ParseFirst when the input holds nothing but white space, so a caller can tell that no value
// is left from a value cut short.
const Error& ErrEOF() {
    static const Error e = Error::Sentinel("EOF");
    return e;
}

const Error& ErrUnexpectedEOF() {
    static const Error e = Error::Sentinel("unexpected EOF");
    return e;
}

// ---- Document ----

namespace {
// Has to match Parser::IsSpace, because Start and RawEnd step over exactly the bytes the parser
// skipped there.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Gives the offset just past the string, literal or number that begins at the given offset. The
// first byte settles the form, and since the parser has already matched the words, t, n and f can
// return fixed lengths.
size_t Document::ScalarEnd(size_t at) const {
    const std::string_view src = Source();
    switch (src[at]) {
        case '"': {
            size_t p = at + 1;
            for (;;) {
                p = detail::PlainEnd(src, p, false);
                if (p >= src.size()) return src.size();
                if (src[p] == '"') return p + 1;
                p += src[p] == '\\' ? 2 : 1;
            }
        }
        case 't':
        case 'n': return at + 4;
        case 'f': return at + 5;
        default: {
            size_t p = at;
            // This set is looser than the number grammar, which is enough: after an accepted
            // number the kept text has a blank, a comma, a closing bracket or its end.
            while (p < src.size() && ((src[p] >= '0' && src[p] <= '9') || src[p] == '-' || src[p] == '+' ||
                                      src[p] == '.' || src[p] == 'e' || src[p] == 'E'))
                ++p;
            return p;
        }
    }
}

// Gives the offset of the node's value. A member stores the offset of its key's opening quote
// instead, so the key is scanned past first: in {"a": 1} the stored offset is 1, the key ends at
// 4, and the colon and blank lead to 6.
size_t Document::Start(uint32_t i) const {
    if (!(kinds_[i] & kMember)) return offs_[i];
    const std::string_view src = Source();
    size_t p = ScalarEnd(offs_[i]);
    while (Blank(src[p])) ++p;
    ++p;  // the colon
    while (Blank(src[p])) ++p;
    return p;
}

// Closing brackets are not recorded, so the end is worked out from the last value inside. For
// {"a":[1,2]} the walk goes from the object to the array to the 2, counting two closers; the 2
// ends at 9 and the two brackets bring the result to 11.
size_t Document::RawEnd(uint32_t i) const {
    const std::string_view src = Source();
    // Down the last children to the last value inside, then past one closing bracket a level.
    size_t closers = 0;
    uint32_t n = i;
    for (;;) {
        const Kind k = KindOf(n);
        if ((k != Kind::Array && k != Kind::Object) || ends_[n] == n + 1) break;
        uint32_t last = n + 1;
        // Siblings are reached by jumping from subtree end to subtree end, so the cost grows with
        // the number of children on the way down.
        for (uint32_t c = n + 1; c < ends_[n]; c = ends_[c]) last = c;
        n = last;
        ++closers;
    }
    size_t p;
    const Kind k = KindOf(n);
    if (k == Kind::Array || k == Kind::Object) {
        // An empty container has no child to start from: begin after its opening bracket and count
        // its own closing one.
        p = Start(n) + 1;
        ++closers;
    } else {
        p = ScalarEnd(Start(n));
    }
    for (; closers > 0; --closers) {
        while (Blank(src[p])) ++p;
        ++p;
    }
    return p;
}

// The binary search needs refs sorted by node. They are, because the parser appends an entry right
// after numbering the node, or while doing so, and numbers only grow. A node with no entry gives
// an empty view.
std::string_view Document::PoolText(const std::vector<Pooled>& refs, uint32_t i) const {
    auto it = std::lower_bound(refs.begin(), refs.end(), i, [](const Pooled& r, uint32_t n) { return r.node < n; });
    if (it == refs.end() || it->node != i) return {};
    return std::string_view(pool_).substr(it->off, it->len);
}

// ---- Value ----

Kind Value::kind() const { return doc_ ? doc_->KindOf(idx_) : Kind::Null; }

bool Value::AsBool() const {
    if (!doc_) return false;
    // The source can only hold true or false here, so the first byte decides.
    return doc_->KindOf(idx_) == Kind::Bool && doc_->Source()[doc_->Start(idx_)] == 't';
}

std::string_view Value::Text() const {
    if (!doc_) return "null";
    if (doc_->KindOf(idx_) != Kind::String) return Raw();
    if (doc_->kinds_[idx_] & Document::kTextPooled) return doc_->PoolText(doc_->texts_, idx_);
    const size_t start = doc_->Start(idx_);
    // Drops both quotes: a string starting at 5 and ending at 9 gives the 2 bytes from 6.
    return doc_->Source().substr(start + 1, doc_->ScalarEnd(start) - start - 2);
}

std::string_view Value::Raw() const {
    if (!doc_) return "null";
    const size_t start = doc_->Start(idx_);
    return doc_->Source().substr(start, doc_->RawEnd(idx_) - start);
}

// Empty both for a value that is not an object member and for a member whose key is empty.
std::string_view Value::Key() const {
    if (!doc_) return {};
    const uint8_t flags = doc_->kinds_[idx_];
    if (!(flags & Document::kMember)) return {};
    if (flags & Document::kKeyPooled) return doc_->PoolText(doc_->keys_, idx_);
    const size_t start = doc_->offs_[idx_];
    return doc_->Source().substr(start + 1, doc_->ScalarEnd(start) - start - 2);
}

// Counts direct children by hopping over their subtrees, so it is linear in the children. A
// scalar's end is its own index plus one, which gives 0.
size_t Value::Size() const {
    if (!doc_) return 0;
    size_t n = 0;
    for (uint32_t c = idx_ + 1; c < doc_->ends_[idx_]; c = doc_->ends_[c]) ++n;
    return n;
}

Value::Iterator& Value::Iterator::operator++() {
    // The next sibling is the node after this one's whole subtree; adding one would step into a
    // child.
    idx_ = doc_->ends_[idx_];
    return *this;
}

Value::Iterator Value::begin() const {
    if (!doc_ || doc_->ends_[idx_] == idx_ + 1) return end();
    return Iterator(doc_, idx_ + 1);
}

Value::Iterator Value::end() const {
    if (!doc_) return Iterator(nullptr, 0);
    // A scalar's end is idx_+1 too; begin() of a scalar equals end().
    return Iterator(doc_, doc_->ends_[idx_]);
}

// Scans all members, and the last of several equal keys wins. A missing key, or a value that is
// not an object, gives the default Value.
Value Value::Find(std::string_view key) const {
    Value found;
    if (kind() != Kind::Object) return found;
    for (Value m : *this)
        if (m.Key() == key) found = m;
    return found;
}

// ---- reader ----

class Parser {
public:
    Parser(std::string_view in, bool first, bool borrow = false) : in_(in), first_(first), borrow_(borrow) {}

    Result<Document> Run() {
        // Offsets and node indices are stored in 32 bits. A node takes at least one input byte, so
        // this limit bounds both.
        if (in_.size() >= std::numeric_limits<uint32_t>::max())
            return Fail(Error::New("json: document too large"));
        SkipSpace();
        if (pos_ == in_.size()) {
            if (first_) return Fail(ErrEOF());
            return Fail(EndError());
        }
        TRY(Values());
        const size_t valueEnd = pos_;
        if (!first_) {
            SkipSpace();
            if (pos_ != in_.size()) return Fail(CharError("after top-level value"));
        }
        if (borrow_) {
            // The kept text starts at the input's first byte, leading white space included,
            // because the stored offsets count from there. A borrowed document points into the
            // caller's bytes, which must outlive it.
            doc_.view_ = in_.substr(0, valueEnd);
            doc_.borrowed_ = true;
        } else {
            doc_.source_.assign(in_.substr(0, valueEnd));
        }
        // Moves the document out, so a Parser serves for one Run.
        return std::move(doc_);
    }

private:
    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    void SkipSpace() {
        while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
    }
    bool AtEnd() const { return pos_ >= in_.size(); }

    Error EndError() const {
        if (first_) return ErrUnexpectedEOF();
        return Error::WithPayload("unexpected end of JSON input", SyntaxError{in_.size()});
    }

    // The byte is taken as a code point by itself. Both quote characters are handled apart, since
    // the escaping that suits double quotes is wrong once the outer quotes become single ones.
    static std::string QuoteChar(unsigned char c) {
        if (c == '\'') return "'\\''";
        if (c == '"') return "'\"'";
        std::string q = text::Quote(text::RuneString(c));
        q.front() = '\'';
        q.back() = '\'';
        return q;
    }

    // Reads the byte at pos_, so callers rule out the end of input first.
    Error CharError(std::string_view context) const {
        return Error::WithPayload(
            fmt::format("invalid character {} {}", QuoteChar(static_cast<unsigned char>(in_[pos_])), context),
            SyntaxError{pos_});
    }

    // Must be called while pos_ is still on the value's first byte. It uses up the key left by
    // MemberKey, so that the key marks this node and not the first one nested in it.
    uint32_t NewNode(Kind kind) {
        const auto idx = static_cast<uint32_t>(doc_.kinds_.size());
        uint8_t flags = static_cast<uint8_t>(kind);
        uint32_t off = static_cast<uint32_t>(pos_);
        if (hasKey_) {
            flags |= Document::kMember;
            off = keyQuote_;
            if (keyPooled_) {
                flags |= Document::kKeyPooled;
                doc_.keys_.push_back({idx, keyOff_, keyLen_});
            }
            hasKey_ = false;
        }
        doc_.kinds_.push_back(flags);
        doc_.offs_.push_back(off);
        // Final for a scalar; a container's end is raised by Finish once its children are in.
        doc_.ends_.push_back(idx + 1);
        return idx;
    }

    // Called when no later node belongs to idx, so the present node count is its subtree's end.
    void Finish(uint32_t idx) { doc_.ends_[idx] = static_cast<uint32_t>(doc_.kinds_.size()); }

    // Reads the value at pos_ and, iteratively, everything nested in it.
    Result<void> Values() {
        // Each turn reads one value or opens one container. stack_ holds the open containers, so
        // nesting uses no call depth. An empty container is complete at once and goes on to the
        // closing loop like a scalar.
        for (;;) {
            // A value starts here (white space already skipped).
            if (AtEnd()) return Fail(EndError());
            const char c = in_[pos_];
            bool opened = false;
            if (c == '{' || c == '[') {
                // Tested before the push, so kMaxDepth open containers are allowed and one more
                // fails.
                if (stack_.size() >= static_cast<size_t>(kMaxDepth))
                    return Fail(Error::WithPayload("exceeded max depth", SyntaxError{pos_}));
                const uint32_t idx = NewNode(c == '{' ? Kind::Object : Kind::Array);
                stack_.push_back(idx);
                ++pos_;
                SkipSpace();
                if (AtEnd()) return Fail(EndError());
                const char close = c == '{' ? '}' : ']';
                if (in_[pos_] == close) {
                    ++pos_;
                    stack_.pop_back();
                    Finish(idx);
                } else if (c == '{') {
                    TRY(MemberKey("looking for beginning of object key string"));
                    opened = true;
                } else {
                    opened = true;
                }
            } else if (c == '"') {
                // The node is made before the string is read, so that its offset is the opening
                // quote.
                TRY(String(NewNode(Kind::String)));
            } else if (c == '-' || IsDigit(c)) {
                TRY(Number());
            } else if (c == 't') {
                TRY(Literal(Kind::Bool, "true"));
            } else if (c == 'f') {
                TRY(Literal(Kind::Bool, "false"));
            } else if (c == 'n') {
                TRY(Literal(Kind::Null, "null"));
            } else {
                return Fail(CharError("looking for beginning of value"));
            }
            if (opened) continue;

            // After a complete value: close containers or move to the next element.
            for (;;) {
                // Returns before skipping white space, which leaves pos_ just past the top-level
                // value; Run cuts the kept text there.
                if (stack_.empty()) return {};
                SkipSpace();
                if (AtEnd()) return Fail(EndError());
                const uint32_t top = stack_.back();
                const bool object = doc_.KindOf(top) == Kind::Object;
                const char d = in_[pos_];
                if (d == ',') {
                    ++pos_;
                    SkipSpace();
                    if (object) TRY(MemberKey("looking for beginning of object key string"));
                    // After a comma a value has to follow. In [1,] the outer loop meets the
                    // bracket and rejects it, and in an object MemberKey does the same for a
                    // closing brace.
                    break;
                }
                if (d == (object ? '}' : ']')) {
                    ++pos_;
                    stack_.pop_back();
                    Finish(top);
                    continue;
                }
                return Fail(CharError(object ? "after object key:value pair" : "after array element"));
            }
        }
    }

    // A member key and its colon; leaves pos_ at the value.
    Result<void> MemberKey(std::string_view context) {
        if (AtEnd()) return Fail(EndError());
        if (in_[pos_] != '"') return Fail(CharError(context));
        const auto quote = static_cast<uint32_t>(pos_);
        uint32_t off = 0, len = 0;
        bool pooled = false;
        TRY(StringBody(off, len, pooled));
        SkipSpace();
        if (AtEnd()) return Fail(EndError());
        if (in_[pos_] != ':') return Fail(CharError("after object key"));
        ++pos_;
        SkipSpace();
        // Held until NewNode runs for the value, as the member's node does not exist yet. The pool
        // offset and length matter only when the key is pooled.
        keyQuote_ = quote;
        keyOff_ = off;
        keyLen_ = len;
        keyPooled_ = pooled;
        hasKey_ = true;
        return {};
    }

    Result<void> String(uint32_t idx) {
        uint32_t off = 0, len = 0;
        bool pooled = false;
        TRY(StringBody(off, len, pooled));
        if (pooled) {
            doc_.kinds_[idx] |= Document::kTextPooled;
            doc_.texts_.push_back({idx, off, len});
        }
        return {};
    }

    // Gives -1 when fewer than four bytes are left or one is not a hex digit; 00e9 gives 0xE9.
    int Hex4(size_t at) const {
        if (at + 4 > in_.size()) return -1;
        int v = 0;
        for (size_t i = at; i < at + 4; ++i) {
            const char h = in_[i];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= h - '0';
            else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
            else return -1;
        }
        return v;
    }

    // Reads a string at pos_ (the opening quote). Text that needs no decoding stays a
    // slice of the source; otherwise it is decoded into the pool.
    Result<void> StringBody(uint32_t& off, uint32_t& len, bool& pooled) {
        ++pos_;
        const size_t start = pos_;
        // First pass, without copying: valid UTF-8 is stepped over, and a closing quote yields a
        // slice. An escape, a control byte or bad UTF-8 ends it with pos_ on that byte.
        while ((pos_ = detail::PlainEnd(in_, pos_, false)) < in_.size()) {
            const auto b = static_cast<unsigned char>(in_[pos_]);
            if (b == '"') {
                off = static_cast<uint32_t>(start);
                len = static_cast<uint32_t>(pos_ - start);
                pooled = false;
                ++pos_;
                return {};
            }
            if (b == '\\' || b < 0x20) break;
            const text::Rune r = text::DecodeRune(in_.substr(pos_));
            if (!r.valid) break;
            pos_ += r.size;
        }
        std::string& pool = doc_.pool_;
        off = static_cast<uint32_t>(pool.size());
        pooled = true;
        // Copies what the first pass accepted; the loop below carries on from pos_ and reports any
        // error.
        pool.append(in_, start, pos_ - start);
        for (;;) {
            const size_t plain = detail::PlainEnd(in_, pos_, false);
            pool.append(in_, pos_, plain - pos_);
            pos_ = plain;
            if (AtEnd()) return Fail(EndError());
            const auto b = static_cast<unsigned char>(in_[pos_]);
            if (b == '"') {
                ++pos_;
                len = static_cast<uint32_t>(pool.size() - off);
                return {};
            }
            if (b < 0x20) return Fail(CharError("in string literal"));
            if (b == '\\') {
                ++pos_;
                if (AtEnd()) return Fail(EndError());
                const char e = in_[pos_];
                switch (e) {
                    case '"': case '\\': case '/': pool += e; break;
                    case 'b': pool += '\b'; break;
                    case 'f': pool += '\f'; break;
                    case 'n': pool += '\n'; break;
                    case 'r': pool += '\r'; break;
                    case 't': pool += '\t'; break;
                    case 'u': {
                        ++pos_;
                        // Checked digit by digit so that the error points at the first wrong one,
                        // and so that Hex4 below cannot fail.
                        for (size_t i = 0; i < 4; ++i) {
                            if (pos_ + i >= in_.size()) return Fail(EndError());
                            const char h = in_[pos_ + i];
                            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
                                pos_ += i;
                                return Fail(CharError("in \\u hexadecimal character escape"));
                            }
                        }
                        char32_t cp = static_cast<char32_t>(Hex4(pos_));
                        pos_ += 4;
                        if (cp >= 0xD800 && cp <= 0xDFFF) {
                            // Only a high surrogate followed by a low one joins; anything
                            // else is one U+FFFD and the next escape is read on its own.
                            int low = -1;
                            if (cp <= 0xDBFF && pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u')
                                low = Hex4(pos_ + 2);
                            if (low >= 0xDC00 && low <= 0xDFFF) {
                                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400
                                // + 0x200, which is 0x1F600.
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                                pos_ += 6;
                            } else {
                                cp = text::kReplacement;
                            }
                        }
                        text::AppendRune(pool, cp);
                        // pos_ is already past the digits, so the step after the switch must be
                        // skipped.
                        continue;
                    }
                    default: return Fail(CharError("in string escape code"));
                }
                ++pos_;
                continue;
            }
            const text::Rune r = text::DecodeRune(in_.substr(pos_));
            if (r.valid) pool.append(in_, pos_, r.size);
            else text::AppendRune(pool, text::kReplacement);
            pos_ += r.size;
        }
    }

    Result<void> Digits(std::string_view context) {
        if (AtEnd()) return Fail(EndError());
        if (!IsDigit(in_[pos_])) return Fail(CharError(context));
        while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
        return {};
    }

    Result<void> Number() {
        const uint32_t idx = NewNode(Kind::Number);
        if (in_[pos_] == '-') {
            ++pos_;
            if (AtEnd()) return Fail(EndError());
        }
        // A leading zero stands alone. In [01] the number ends after the 0, and the 1 is then
        // rejected as a character after an array element.
        if (in_[pos_] == '0') {
            ++pos_;
        } else {
            TRY(Digits("in numeric literal"));
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            TRY(Digits("after decimal point in numeric literal"));
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            TRY(Digits("in exponent of numeric literal"));
        }
        Finish(idx);
        return {};
    }

    Result<void> Literal(Kind kind, std::string_view word) {
        const uint32_t idx = NewNode(kind);
        // Compares byte by byte so that the error names the first mismatch: trux fails at the x,
        // expecting e.
        for (size_t i = 0; i < word.size(); ++i) {
            if (AtEnd()) return Fail(EndError());
            if (in_[pos_] != word[i])
                return Fail(CharError(fmt::format("in literal {} (expecting {})", word,
                                                  QuoteChar(static_cast<unsigned char>(word[i])))));
            ++pos_;
        }
        Finish(idx);
        return {};
    }

    std::string_view in_;
    size_t pos_ = 0;
    bool first_;
    bool borrow_;
    Document doc_;
    std::vector<uint32_t> stack_;
    uint32_t keyQuote_ = 0, keyOff_ = 0, keyLen_ = 0;
    bool keyPooled_ = false, hasKey_ = false;
};

Result<Document> Parse(std::string_view data) { return Parser(data, false).Run(); }

Result<Document> ParseFirst(std::string_view data) { return Parser(data, true).Run(); }

Result<Document> detail::ParseBorrowed(std::string_view data, bool first) { return Parser(data, first, true).Run(); }

}  // namespace kvirn::json
