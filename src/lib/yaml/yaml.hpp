// YAML as the settings and text files use it: a node tree built from libyaml's events that
// keeps each node's byte span, style and tag; scalar resolution; strict field decoding
// helpers; tree insertion; flat text maps; and edits that splice one scalar into the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::yaml {

enum class Kind { Scalar, Mapping, Sequence };

// Scalar styles, and Block or Flow for collections.
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Block, Flow };

// A position in the parsed text. Nodes made in code have line 0.
struct Mark {
    size_t offset = 0;  // byte offset
    int line = 0;       // 1-based
    int column = 0;     // 1-based, in characters
};

struct Node {
    Kind kind = Kind::Scalar;
    Style style = Style::Plain;
    std::string tag;             // as the parser expands it ("tag:yaml.org,2002:int", "!"); empty if none
    std::string value;           // the text of a scalar
    std::vector<Node> children;  // a mapping: key, value, key, value ...; a sequence: its items
    Mark start, end;             // the source span [start, end); a tag belongs to it

    // A plain untagged scalar made in code.
    static Node Plain(std::string text);
    // An empty block mapping made in code.
    static Node Mapping();

    bool IsScalar() const { return kind == Kind::Scalar; }
    bool IsMapping() const { return kind == Kind::Mapping; }
    bool Quoted() const { return style == Style::SingleQuoted || style == Style::DoubleQuoted; }
    bool BlockScalar() const { return style == Style::Literal || style == Style::Folded; }
    // The value of the last key whose scalar text is exactly key, or nullptr.
    const Node* Get(std::string_view key) const;
    Node* Get(std::string_view key);
};

struct Document {
    std::optional<Node> root;  // the top node; absent when the text holds no document
};

// Parses the first document of text. Anchors, aliases and nesting deeper than kMaxDepth are
// refused. Errors read "yaml: line N: <problem>".
Result<Document> Parse(std::string_view text);

inline constexpr int kMaxDepth = 1000;

// Whether the document holds anything but an untagged null (empty text, comments, "---", "~").
bool HasContent(const Document& doc);

// "!!int" for "tag:yaml.org,2002:int"; other tags unchanged.
std::string ShortTag(std::string_view tag);

// What a scalar resolves to.
enum class Type { Null, Bool, Int, Float, Timestamp, Merge, Str, Other };

struct Resolved {
    Type type = Type::Str;
    std::string tag;                // "!!str", "!!int" ... or the scalar's own unknown tag
    bool boolValue = false;         // Type::Bool
    std::optional<int64_t> intValue;  // Type::Int within int64; absent beyond it
};

// The type of a plain untagged scalar's text.
Resolved ResolvePlain(std::string_view text);
// The type of a scalar: a quoted or block scalar, or one tagged "!", is a string; a tag of the
// core schema must fit the text ("cannot decode !!str `abc` as a !!int").
Result<Resolved> Resolve(const Node& scalar);
// Whether a node is a scalar that resolves to null.
bool IsNull(const Node& node);

// Field decoding. Messages name the value, not the line; callers add the place.
// The raw text of any scalar; a collection fails.
Result<std::string> AsText(const Node& node);
// The int forms within int64; anything else (1.5 included) fails.
Result<int64_t> AsInt(const Node& node);
// The bool forms, and y/yes/on, n/no/off in three cases.
Result<bool> AsBool(const Node& node);
// A short description of a node for messages: !!str "abc", a mapping, a sequence.
std::string Describe(const Node& node);

// Puts value at path: each key must lead through mappings ("a.b is not a mapping"); a missing
// key is appended to its mapping with an empty mapping; the last key's value is replaced whole.
// An empty document gets an empty mapping first.
Result<void> Insert(Document& doc, std::span<const std::string> path, Node value);

// The node at a key path (the last key of equal text at each level), or nullptr.
const Node* Find(const Document& doc, std::span<const std::string> path);

// A flat mapping from text key to text: raw scalar texts, null as "". A value that is not a
// scalar, a key that is not a scalar or a repeated key refuses the whole text.
Result<std::map<std::string, std::string>> DecodeTextMap(std::string_view text);

// A value to write: its text, and whether it is a string (quoted where it would read as
// another type) or already the literal form of an integer, boolean or word.
struct Scalar {
    std::string text;
    bool isString = true;
};

// The one-line YAML text of a value: plain when it reads back as the same string, double
// quotes when it would resolve as another type, single quotes when plain style cannot carry
// it. flow gives the form allowed inside a flow collection. A value that needs more than one
// line fails with "multi-line value %q".
Result<std::string> ScalarText(const Scalar& value, bool flow = false);

// The text with the value at path set to the scalar, every other byte kept where possible:
// an existing one-line or multi-line flow scalar is replaced in place; a missing key is added
// at the end of its mapping at that mapping's indentation; an empty value, a block scalar or a
// collection is replaced at its span. The result must parse to the tree that Insert gives;
// otherwise the edit fails and nothing is returned.
Result<std::string> SetScalar(std::string_view text, std::span<const std::string> path,
                              const Scalar& value);

// Whether two trees hold the same content (kinds, resolved scalar types and texts, order);
// styles, spans and comments are ignored.
bool SameContent(const Node& a, const Node& b);

}  // namespace kvirn::yaml
