// The parse tree: immutable once parsed, shared by every rendering of a template.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/value.hpp"

namespace kvirn::tmpl::detail {

enum class NodeType : uint8_t {
    // items of a list
    Text,
    Action,
    If,
    Range,
    With,
    Template,
    Break,
    Continue,
    List,
    // operands
    Bool,
    Chain,
    Dot,
    Field,
    Identifier,
    Nil,
    Number,
    Pipe,
    String,
    Variable,
    // only while parsing
    End,
    Else,
};

struct Node {
    Node(NodeType t, uint32_t p) : type(t), pos(p) {}
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    NodeType type;
    uint32_t pos;  // byte offset in the source
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
    explicit ListNode(uint32_t p) : Node(NodeType::List, p) {}
    std::vector<NodePtr> nodes;
};

struct TextNode : Node {
    TextNode(uint32_t p, std::string t) : Node(NodeType::Text, p), text(std::move(t)) {}
    std::string text;
};

struct CommandNode {
    uint32_t pos = 0;
    std::vector<NodePtr> args;
};

struct PipeNode : Node {
    explicit PipeNode(uint32_t p) : Node(NodeType::Pipe, p) {}
    bool isAssign = false;
    std::vector<std::string> decl;  // variable names, "$x"
    std::vector<CommandNode> cmds;
};

struct ActionNode : Node {
    ActionNode(uint32_t p, std::unique_ptr<PipeNode> pp) : Node(NodeType::Action, p), pipe(std::move(pp)) {}
    std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode : Node {
    BranchNode(NodeType t, uint32_t p) : Node(t, p) {}
    std::unique_ptr<PipeNode> pipe;
    std::unique_ptr<ListNode> list;
    std::unique_ptr<ListNode> elseList;  // may be empty
};

struct TemplateNode : Node {
    TemplateNode(uint32_t p, std::string n, std::unique_ptr<PipeNode> pp)
        : Node(NodeType::Template, p), name(std::move(n)), pipe(std::move(pp)) {}
    std::string name;
    std::unique_ptr<PipeNode> pipe;  // may be empty
};

struct BoolNode : Node {
    BoolNode(uint32_t p, bool v) : Node(NodeType::Bool, p), value(v) {}
    bool value;
};

struct NumberNode : Node {
    NumberNode(uint32_t p, int64_t v, std::string t) : Node(NodeType::Number, p), value(v), text(std::move(t)) {}
    int64_t value;
    std::string text;
};

struct StringNode : Node {
    StringNode(uint32_t p, std::string q, std::string v)
        : Node(NodeType::String, p), quoted(std::move(q)), value(std::move(v)) {}
    std::string quoted;
    Value value;
};

// .A.B (ident A, B), or $x.A (ident $x, A).
struct FieldNode : Node {
    FieldNode(NodeType t, uint32_t p, std::vector<std::string> i) : Node(t, p), ident(std::move(i)) {}
    std::vector<std::string> ident;
};

struct IdentifierNode : Node {
    IdentifierNode(uint32_t p, std::string n) : Node(NodeType::Identifier, p), name(std::move(n)) {}
    std::string name;
};

// (pipeline).A.B, or a function name followed by fields.
struct ChainNode : Node {
    ChainNode(uint32_t p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
    NodePtr node;
    std::vector<std::string> fields;
};

struct Tree {
    std::string name;
    std::unique_ptr<ListNode> root;
};

// Everything one Parse produced: the source (for error positions) and the named trees.
struct Set {
    std::string parseName;  // the name given to Parse
    std::string source;
    std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;
};

// The node as template source, for error messages.
std::string NodeString(const Node& n);
std::string CommandString(const CommandNode& c);
// "name:line:col" of a byte offset.
std::string Location(const Set& s, uint32_t pos);

}  // namespace kvirn::tmpl::detail
