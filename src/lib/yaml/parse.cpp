// The node tree from libyaml's events, with byte spans.
#include <yaml.h>

#include <memory>

#include "lib/text/text.hpp"
#include "lib/yaml/yaml.hpp"

namespace kvirn::yaml {

namespace {

// libyaml counts characters, not bytes, and skips a leading UTF-8 BOM without counting it.
class Positions {
public:
    // Builds the table from character index to byte offset that At reads. After a BOM the first
    // entry is 3, so index 0 means the byte behind it. For "Č: 1", where Č takes two bytes, the
    // table is 0, 2, 3, 4. The loop relies on a nonzero decoded size to move forward.
    explicit Positions(std::string_view text) : size_(text.size()) {
        size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        starts_.reserve(text.size() - i + 1);
        while (i < text.size()) {
            starts_.push_back(i);
            i += static_cast<size_t>(text::DecodeRune(text.substr(i)).size);
        }
    }
    // A mark at the end of the text has an index one past the last table entry, so it maps to the
    // byte size. Lines and columns start at 0 in libyaml and at 1 in Mark.
    Mark At(const yaml_mark_t& m) const {
        Mark out;
        out.offset = m.index < starts_.size() ? starts_[m.index] : size_;
        out.line = static_cast<int>(m.line) + 1;
        out.column = static_cast<int>(m.column) + 1;
        return out;
    }

private:
    std::vector<size_t> starts_;
    size_t size_;
};

Style ScalarStyle(yaml_scalar_style_t s) {
    switch (s) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
        case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
        default: return Style::Plain;
    }
}

// Ties libyaml's buffers to the scope, so the early returns in Parse release them too. A copy
// would delete the same buffers twice.
struct Parser {
    yaml_parser_t p;
    Parser() { yaml_parser_initialize(&p); }
    ~Parser() { yaml_parser_delete(&p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// Frees the event when an iteration of Parse ends, by break or by return. Parse sets live after a
// successful call, so a failed one deletes nothing. The strings inside die with the event, which
// is why nodes take copies.
struct Event {
    yaml_event_t e{};
    bool live = false;
    ~Event() {
        if (live) yaml_event_delete(&e);
    }
};

Error ParserError(const yaml_parser_t& p) {
    std::string problem = p.problem ? p.problem : "unknown error";
    // A reader error is found while decoding bytes, before there are tokens, so it has a byte
    // offset to report and no useful line.
    if (p.error == YAML_READER_ERROR) {
        return Errorf("yaml: {} at byte {}", problem, p.problem_offset);
    }
    // The context is what libyaml was doing and comes first, then what went wrong there. The line
    // is that of the problem, not of the context.
    if (p.context) problem = fmt::format("{} {}", p.context, problem);
    return Errorf("yaml: line {}: {}", p.problem_mark.line + 1, problem);
}

Error At(const Mark& m, std::string_view what) { return Errorf("yaml: line {}: {}", m.line, what); }

}  // namespace

Node Node::Plain(std::string text) {
    Node n;
    n.value = std::move(text);
    return n;
}

Node Node::Mapping() {
    Node n;
    n.kind = Kind::Mapping;
    n.style = Style::Block;
    return n;
}

// Keys are compared by their decoded text, so 1 and "1" are the same key here.
const Node* Node::Get(std::string_view key) const {
    if (kind != Kind::Mapping) return nullptr;
    const Node* found = nullptr;
    // Runs to the end without stopping at the first match, which is what makes the last of several
    // equal keys win.
    for (size_t i = 0; i + 1 < children.size(); i += 2) {
        if (children[i].IsScalar() && children[i].value == key) found = &children[i + 1];
    }
    return found;
}

Node* Node::Get(std::string_view key) {
    // Casting const away is allowed because this overload runs on a non-const node, whose children
    // are non-const too.
    return const_cast<Node*>(static_cast<const Node&>(*this).Get(key));
}

// Turns the event stream into a tree with a stack instead of recursion. A start event pushes an
// unfinished collection, scalars go into the top one, and an end event pops it and hands it to its
// parent.
Result<Document> Parse(std::string_view text) {
    // libyaml would read these as UTF-16, whose character counts no byte offset matches.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
        return Fail(Error::New("yaml: the text is not UTF-8"));
    }
    Positions pos(text);
    Parser parser;
    // libyaml keeps a pointer to the input rather than a copy, so text has to stay alive until the
    // parser is done.
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());

    Document doc;
    std::vector<Node> stack;  // open collections
    // Places a finished node in the innermost open collection, or makes it the root when none is
    // open. A mapping's events alternate key and value, which gives children that same order.
    auto add = [&](Node n) {
        if (stack.empty()) {
            doc.root = std::move(n);
        } else {
            stack.back().children.push_back(std::move(n));
        }
    };

    for (;;) {
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) return Fail(ParserError(parser.p));
        ev.live = true;
        const yaml_event_t& e = ev.e;
        Mark start = pos.At(e.start_mark);
        Mark end = pos.At(e.end_mark);
        switch (e.type) {
            case YAML_STREAM_START_EVENT:
                break;
            case YAML_DOCUMENT_START_EVENT:
                break;
            // A text without a document goes from stream start straight to stream end, so root
            // stays unset.
            case YAML_DOCUMENT_END_EVENT:
            case YAML_STREAM_END_EVENT:
                return doc;  // only the first document counts
            // Node has no field that could refer to another node, so an alias cannot be
            // represented.
            case YAML_ALIAS_EVENT:
                return Fail(At(start, "aliases are not allowed"));
            case YAML_SCALAR_EVENT: {
                if (e.data.scalar.anchor) return Fail(At(start, "anchors are not allowed"));
                Node n;
                n.style = ScalarStyle(e.data.scalar.style);
                if (e.data.scalar.tag) n.tag = reinterpret_cast<const char*>(e.data.scalar.tag);
                // The length is passed because a double-quoted scalar may contain a NUL from an
                // escape.
                n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                n.start = start;
                n.end = end;
                add(std::move(n));
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                bool map = e.type == YAML_MAPPING_START_EVENT;
                // The event data is a union, so just the member that matches the event type may be
                // read.
                const yaml_char_t* anchor = map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
                const yaml_char_t* tag = map ? e.data.mapping_start.tag : e.data.sequence_start.tag;
                bool flow = map ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
                if (anchor) return Fail(At(start, "anchors are not allowed"));
                // Checked before the push: with 1000 collections open, the next start event fails.
                // The limit also bounds the recursion when nested nodes are destroyed.
                if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
                    return Fail(At(start, fmt::format("nesting deeper than {} levels", kMaxDepth)));
                }
                Node n;
                n.kind = map ? Kind::Mapping : Kind::Sequence;
                n.style = flow ? Style::Flow : Style::Block;
                if (tag) n.tag = reinterpret_cast<const char*>(tag);
                n.start = start;
                stack.push_back(std::move(n));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // libyaml balances start and end events, so the stack is not empty here. The node
                // must leave the stack before add runs, or it would be appended to itself.
                Node n = std::move(stack.back());
                stack.pop_back();
                n.end = end;
                add(std::move(n));
                break;
            }
            default:
                break;
        }
    }
}

bool HasContent(const Document& doc) {
    if (!doc.root) return false;
    const Node& r = *doc.root;
    // A root written as !!null ~ resolves to null too, but its tag makes it content.
    return !(r.IsScalar() && r.tag.empty() && r.style == Style::Plain && IsNull(r));
}

// An empty path gives the root. Get returns null on a scalar or sequence, so a path that leads
// through one ends as not found.
const Node* Find(const Document& doc, std::span<const std::string> path) {
    if (!HasContent(doc)) return nullptr;
    const Node* cur = &*doc.root;
    for (const auto& key : path) {
        cur = cur->Get(key);
        if (!cur) return nullptr;
    }
    return cur;
}

// A failed call leaves the tree unchanged: once a key has been appended, the rest of the walk runs
// through new mappings and cannot fail. An empty path replaces the root.
Result<void> Insert(Document& doc, std::span<const std::string> path, Node value) {
    if (!HasContent(doc)) doc.root = Node::Mapping();
    Node* cur = &*doc.root;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!cur->IsMapping()) {
            // Names the keys already walked. For server.port.x with a scalar port, the check fails
            // at i = 2 and reports server.port.
            std::vector<std::string> before(path.begin(), path.begin() + static_cast<ptrdiff_t>(i));
            return Fail(Errorf("{} is not a mapping", text::JoinStrings(before, ".")));
        }
        Node* next = cur->Get(path[i]);
        if (!next) {
            cur->children.push_back(Node::Plain(path[i]));
            cur->children.push_back(Node::Mapping());
            // Taken after both pushes, since a push may reallocate children and leave earlier
            // pointers dangling. The mapping just added is a placeholder: the next key goes into
            // it, or value replaces it.
            next = &cur->children.back();
        }
        cur = next;
    }
    *cur = std::move(value);
    return {};
}

Result<std::map<std::string, std::string>> DecodeTextMap(std::string_view text) {
    Document doc = TRY(Parse(text));
    std::map<std::string, std::string> out;
    if (!HasContent(doc)) return out;
    const Node& root = *doc.root;
    if (!root.IsMapping()) return Fail(At(root.start, "the text is not a mapping"));
    // Remembers where each key was first seen. emplace keeps the existing entry on a repeat, so
    // the message can name the first line.
    std::map<std::string, int> lines;
    for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
        const Node& k = root.children[i];
        const Node& v = root.children[i + 1];
        if (!k.IsScalar()) return Fail(At(k.start, "a key must be a scalar"));
        if (!v.IsScalar()) {
            return Fail(At(v.start, fmt::format("the value of {} is not a text", text::Quote(k.value))));
        }
        auto [it, fresh] = lines.emplace(k.value, k.start.line);
        if (!fresh) {
            return Fail(At(k.start, fmt::format("key {} already defined at line {}",
                                                text::Quote(k.value), it->second)));
        }
        // An untagged plain ~ becomes "", while a quoted '~' is a string and stays as it is.
        out[k.value] = IsNull(v) ? std::string() : v.value;
    }
    return out;
}

}  // namespace kvirn::yaml
