// A parsed JSON document: a flat, read-only tree that keeps member order, repeated keys
// and the exact text of every number, plus the strict reader that builds it.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 10000;

// Payload of a reader error: the byte offset at which the input stopped making sense.
struct SyntaxError {
    size_t offset = 0;
};

class Document;

namespace detail {
// Parse or ParseFirst into a document that refers to data instead of copying it; data must
// outlive the document. For binding right after reading.
Result<Document> ParseBorrowed(std::string_view data, bool first);
}  // namespace detail

// A handle to one value of a Document; valid while that Document lives and is not moved.
class Value {
public:
    Value() = default;

    Kind kind() const;
    bool IsNull() const { return kind() == Kind::Null; }
    bool IsString() const { return kind() == Kind::String; }
    bool IsNumber() const { return kind() == Kind::Number; }
    bool IsBool() const { return kind() == Kind::Bool; }
    bool IsArray() const { return kind() == Kind::Array; }
    bool IsObject() const { return kind() == Kind::Object; }

    // True for the literal true.
    bool AsBool() const;
    // A string's decoded content; a number's literal as written; "true", "false", "null";
    // the raw text of an array or object.
    std::string_view Text() const;
    // The value's bytes exactly as written (without the white space around it).
    std::string_view Raw() const;
    // The member key when this value is an object member, else empty.
    std::string_view Key() const;
    // Number of elements or members; 0 for scalars.
    size_t Size() const;

    // Children (array elements, or object members with Key()) in document order.
    class Iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        Iterator() = default;
        Iterator(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
        Value operator*() const { return Value(doc_, idx_); }
        Iterator& operator++();
        Iterator operator++(int) {
            Iterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const Iterator& o) const { return idx_ == o.idx_; }

    private:
        const Document* doc_ = nullptr;
        uint32_t idx_ = 0;
    };
    Iterator begin() const;
    Iterator end() const;

    // The last member with exactly this key; a Null-kind default handle's Found() is false.
    Value Find(std::string_view key) const;
    bool Found() const { return doc_ != nullptr; }

private:
    friend class Document;
    Value(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
    const Document* doc_ = nullptr;
    uint32_t idx_ = 0;
};

class Document {
public:
    Document() = default;
    Value Root() const { return Value(this, 0); }
    size_t NodeCount() const { return nodes_.size(); }

private:
    friend class Value;
    friend class Parser;
    friend Result<Document> detail::ParseBorrowed(std::string_view, bool);

    struct Node {
        Kind kind = Kind::Null;
        uint8_t flags = 0;        // kTextPooled, kKeyPooled
        uint32_t end = 0;         // index just past this subtree
        uint32_t count = 0;       // children
        uint32_t textOff = 0, textLen = 0;
        uint32_t keyOff = 0, keyLen = 0;
        uint32_t rawOff = 0, rawLen = 0;
    };
    static constexpr uint8_t kTextPooled = 1, kKeyPooled = 2;

    std::string_view Source() const { return borrowed_ ? view_ : std::string_view(source_); }
    std::string_view Slice(bool pooled, uint32_t off, uint32_t len) const {
        return (pooled ? std::string_view(pool_) : Source()).substr(off, len);
    }

    std::string source_;  // the bytes read (in first-value mode only the first value)
    std::string_view view_;  // instead of source_ when the caller keeps the input alive
    bool borrowed_ = false;
    std::string pool_;    // decoded strings that differ from their source bytes
    std::vector<Node> nodes_;
};

// Whole document: exactly one value, then only white space. Empty or cut input fails with
// "unexpected end of JSON input"; anything after the value fails.
Result<Document> Parse(std::string_view data);
// First value only; whatever follows it is ignored. Input that holds only white space fails
// with "EOF", a cut value with "unexpected EOF".
Result<Document> ParseFirst(std::string_view data);

// The errors of the first-value mode ("EOF", "unexpected EOF"), returned as they are, so
// callers can tell them apart with Is.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

}  // namespace kvirn::json
