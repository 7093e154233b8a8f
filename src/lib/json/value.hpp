// A parsed JSON document: a flat, read-only tree that keeps member order, repeated keys
// and the exact text of every number, plus the strict reader that builds it.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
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
    size_t NodeCount() const { return kinds_.size(); }

private:
    friend class Value;
    friend class Parser;
    friend Result<Document> detail::ParseBorrowed(std::string_view, bool);

    // Columns grown in fixed blocks: no copy when they grow, and little unused room.
    template <class T>
    class Column {
    public:
        static constexpr size_t kShift = 14, kBlock = size_t{1} << kShift;
        size_t size() const { return size_; }
        T& operator[](size_t i) { return blocks_[i >> kShift][i & (kBlock - 1)]; }
        const T& operator[](size_t i) const { return blocks_[i >> kShift][i & (kBlock - 1)]; }
        void push_back(T v) {
            if ((size_ & (kBlock - 1)) == 0) blocks_.emplace_back(new T[kBlock]);
            (*this)[size_++] = v;
        }

    private:
        std::vector<std::unique_ptr<T[]>> blocks_;
        size_t size_ = 0;
    };

    // Per value, nine bytes: its kind and flags, where it starts (a member: at its key's
    // opening quote) and the index just past its subtree. Lengths, counts and member
    // values' own starts are found again in the text when asked for.
    static constexpr uint8_t kKindMask = 7, kMember = 8, kTextPooled = 16, kKeyPooled = 32;
    // A decoded string (one that held an escape or an invalid byte), by value index.
    struct Pooled {
        uint32_t node, off, len;
    };

    std::string_view Source() const { return borrowed_ ? view_ : std::string_view(source_); }
    Kind KindOf(uint32_t i) const { return static_cast<Kind>(kinds_[i] & kKindMask); }
    size_t Start(uint32_t i) const;     // the value's first byte
    size_t RawEnd(uint32_t i) const;    // just past its last byte
    size_t ScalarEnd(size_t at) const;  // just past the scalar that starts at at
    std::string_view PoolText(const std::vector<Pooled>& refs, uint32_t i) const;

    std::string source_;     // the bytes read (in first-value mode only the first value)
    std::string_view view_;  // instead of source_ when the caller keeps the input alive
    bool borrowed_ = false;
    std::string pool_;       // decoded strings that differ from their source bytes
    std::vector<Pooled> texts_, keys_;
    Column<uint8_t> kinds_;
    Column<uint32_t> offs_, ends_;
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
