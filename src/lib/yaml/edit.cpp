// Writing one scalar into YAML text without touching the bytes around it.
#include <yaml.h>

#include "lib/text/text.hpp"
#include "lib/yaml/yaml.hpp"

namespace kvirn::yaml {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// YAML 1.1 booleans, which older readers still take for booleans.
bool OldBool(std::string_view s) {
    // The match is exact, so a spelling outside the list, such as "yES", is not taken for a
    // boolean.
    static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "on",  "On",  "ON",
                                                 "n",  "N",  "no",  "No",  "NO",  "off", "Off", "OFF"};
    for (auto w : words) {
        if (s == w) return true;
    }
    return false;
}

// YAML 1.1 sexagesimal numbers: [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool Base60(std::string_view s) {
    // "12:30" passes: digits, then one group of two digits starting with 3. "12:75" fails because
    // 7 is above 5, and "1:234" because a group takes at most two digits and the 4 is left over.
    // Without a colon group it is an ordinary number and not this function's concern.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
    int groups = 0;
    while (i < s.size() && s[i] == ':') {
        ++i;
        size_t d = 0;
        size_t first = i;
        while (i < s.size() && IsDigit(s[i]) && d < 2) ++i, ++d;
        if (d == 0 || (d == 2 && s[first] > '5')) return false;
        ++groups;
    }
    if (groups == 0) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
    }
    return i == s.size();
}

// Line breaks other than LF that the emitter would write as they are.
bool OtherBreak(std::string_view s) {
    // Besides CR these are the UTF-8 bytes of U+0085, U+2028 and U+2029. Asking for double quotes
    // makes the emitter write them as escapes.
    return s.find('\r') != std::string_view::npos || s.find("\xC2\x85") != std::string_view::npos ||
           s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Collects libyaml's output in a string. The emitter holds a pointer to this object as its output
// handle, so the object must not be copied or moved.
struct Emitter {
    yaml_emitter_t e;
    std::string out;
    Emitter() {
        yaml_emitter_initialize(&e);
        yaml_emitter_set_unicode(&e, 1);
        // A negative width turns line folding off; a long value would otherwise be broken over
        // several lines.
        yaml_emitter_set_width(&e, -1);
        yaml_emitter_set_output(&e, &Emitter::Write, this);
    }
    ~Emitter() { yaml_emitter_delete(&e); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    static int Write(void* self, unsigned char* buf, size_t n) {
        static_cast<Emitter*>(self)->out.append(reinterpret_cast<const char*>(buf), n);
        return 1;
    }
    // The emitter takes over the event and frees it even on failure, so callers reuse one
    // yaml_event_t without deleting it.
    bool Emit(yaml_event_t* ev) { return yaml_emitter_emit(&e, ev) != 0; }
    // The emitter has no problem text when the failure arose outside it, as when an event could
    // not be built.
    std::string Problem() const { return e.problem ? e.problem : "unknown error"; }
};

std::string Eol(std::string_view text) {
    size_t i = text.find('\n');
    // The first line break decides for the whole text; text without one gets LF.
    return i != std::string_view::npos && i > 0 && text[i - 1] == '\r' ? "\r\n" : "\n";
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of a block scalar's last line that holds more than blanks, before its line break.
size_t BlockContentEnd(std::string_view text, const Node& n) {
    // Steps back over trailing blanks to the last visible character, then forward to that line's
    // break. For a last line "a  " followed by empty lines, the end is after the two spaces, so
    // they belong to the content and the empty lines do not.
    size_t p = n.end.offset;
    while (p > n.start.offset && Blank(text[p - 1])) --p;
    while (p < n.end.offset && text[p] != '\r' && text[p] != '\n') ++p;
    return p;
}

// Where a node's own text ends: trailing blank lines and comments of block collections are
// not part of it.
size_t ContentEnd(std::string_view text, const Node& n) {
    if (n.IsScalar()) return n.BlockScalar() ? BlockContentEnd(text, n) : n.end.offset;
    if (n.style == Style::Flow || n.children.empty()) return n.end.offset;
    // The last child of a mapping is its last value, so this goes down to the deepest last value
    // and takes its end.
    return ContentEnd(text, n.children.back());
}

// Replaces the bytes from from up to, but not including, to; equal offsets make it an insertion.
std::string Splice(std::string_view text, size_t from, size_t to, std::string_view with) {
    std::string out;
    out.reserve(text.size() + with.size());
    out.append(text.substr(0, from));
    out.append(with);
    out.append(text.substr(to));
    return out;
}

std::string Joined(std::span<const std::string> path) {
    return text::JoinStrings(std::vector<std::string>(path.begin(), path.end()), ".");
}

// Builds the edited text for each way a value can be placed. It keeps a view of the text and a
// reference to the value, so both must outlive it.
class Writer {
public:
    Writer(std::string_view text, const Scalar& value) : text_(text), value_(value), eol_(Eol(text)) {}

    Result<std::string> Value(bool flow) { return ScalarText(value_, flow); }
    // Keys are always treated as strings, so a key such as on gets quotes and is not read as a
    // boolean.
    Result<std::string> Key(const std::string& key, bool flow) { return ScalarText(Scalar{key, true}, flow); }

    // Lines for keys (the last one holding the value) at indentation indent.
    Result<std::string> BlockLines(std::span<const std::string> keys, size_t indent) {
        std::string out;
        for (size_t j = 0; j < keys.size(); ++j) {
            // Each key goes two spaces deeper than the one before: a, b with value 5 at indent 2
            // gives "  a:" and then "    b: 5", each with its line break.
            out.append(indent + 2 * j, ' ');
            out += TRY(Key(keys[j], false));
            if (j + 1 < keys.size()) {
                out += ":";
            } else {
                out += ": ";
                out += TRY(Value(false));
            }
            out += eol_;
        }
        return out;
    }

    // "k1: {k2: value}" for a flow mapping.
    Result<std::string> FlowEntry(std::span<const std::string> keys) {
        // Needs at least one key. The keys a, b, c with value 5 give "a: {b: {c: 5}}", one pair of
        // braces per further key.
        std::string out = TRY(Key(keys[0], true));
        out += ": ";
        if (keys.size() == 1) return out + TRY(Value(true));
        return out + "{" + TRY(FlowEntry(keys.subspan(1))) + "}";
    }

    Result<std::string> EmptyDocument(const Document& doc, std::span<const std::string> path) {
        std::string lines = TRY(BlockLines(path, 0));
        // The new lines start at indentation 0, so a root is replaced only when it has text and
        // begins in the first column. In other cases the lines go to the end of the text, which
        // leaves comments in place.
        if (doc.root && doc.root->end.offset > doc.root->start.offset && doc.root->start.column == 1) {
            // The last line break is dropped because what follows the old root stays in the text,
            // its line break included.
            lines.resize(lines.size() - eol_.size());
            return Splice(text_, doc.root->start.offset, doc.root->end.offset, lines);
        }
        std::string out(text_);
        if (!out.empty() && out.back() != '\n') out += eol_;
        return out + lines;
    }

    Result<std::string> AddKeys(const Node& m, std::span<const std::string> rest) {
        if (m.style == Style::Flow) {
            std::string entry = TRY(FlowEntry(rest));
            if (!m.children.empty()) {
                // Inserting right after the last value turns "{a: 1}" into "{a: 1, b: 2}" and
                // keeps any blanks before the brace.
                size_t at = ContentEnd(text_, m.children.back());
                return Splice(text_, at, at, ", " + entry);
            }
            size_t close = m.end.offset;
            if (close == 0 || text_[close - 1] != '}') return Fail(Error::New("yaml: unexpected flow mapping"));
            return Splice(text_, close - 1, close - 1, entry);
        }
        // Columns count from 1. The new key must line up with its siblings, and a block mapping
        // has at least one key to take the column from.
        size_t indent = static_cast<size_t>(m.children.front().start.column - 1);
        std::string lines = TRY(BlockLines(rest, indent));
        size_t at = ContentEnd(text_, m.children.back());
        // The end of the last value is usually inside a line. Moving past that line's break keeps
        // a comment beside the value where it is; if the text ends without a break, one is put in
        // front of the new lines.
        if (at == 0 || text_[at - 1] != '\n') {
            size_t nl = text_.find('\n', at);
            if (nl == std::string_view::npos) {
                at = text_.size();
                lines = eol_ + lines;
            } else {
                at = nl + 1;
            }
        }
        return Splice(text_, at, at, lines);
    }

    // The value's form decides the range. For a block collection it runs from the end of the key
    // to the end of the last nested value: "k:", "  a: 1", "z: 3" on three lines becomes "k: 5",
    // "z: 3". Anything between the key and the nested values goes too, comments included.
    Result<std::string> Replace(const Node& n, const Node& key, bool inFlow) {
        size_t from = n.start.offset, to = n.end.offset;
        if (n.IsScalar() && !n.BlockScalar()) {
            std::string s = TRY(Value(inFlow));
            // Quoted empty text still takes up its two quotes, so it is replaced like any other
            // written value.
            if (n.Quoted() || !n.value.empty()) return Splice(text_, from, to, s);
            // An empty value: the key's colon, or the blank after it, comes just before.
            char prev = from > 0 ? text_[from - 1] : '\n';
            // "a:" gets " 5", "a: " gets "5", and in "{a}", where no colon is written, the
            // separator supplies it: "{a: 5}".
            std::string_view sep = prev == ':' ? " " : (prev == ' ' || prev == '\t') ? "" : ": ";
            return Splice(text_, from, to, std::string(sep) + s);
        }
        // Stopping before the last content line's break leaves it to end the new value's line, so
        // the next key stays on its own line.
        if (n.IsScalar()) return Splice(text_, from, BlockContentEnd(text_, n), TRY(Value(false)));
        if (n.style == Style::Flow) return Splice(text_, from, to, TRY(Value(inFlow)));
        // A block collection starts on the line after its key: the value goes beside the key.
        return Splice(text_, key.end.offset, ContentEnd(text_, n), ": " + TRY(Value(false)));
    }

private:
    std::string_view text_;
    const Scalar& value_;
    std::string eol_;
};

}  // namespace

// Lets libyaml write a whole stream holding just this scalar and then strips what surrounds it, so
// escaping follows the emitter's rules. For flow the scalar is put in a flow sequence, because
// some text is plain only in block context: "a, b" stays bare there but needs quotes between
// braces.
Result<std::string> ScalarText(const Scalar& value, bool flow) {
    const std::string& s = value.text;
    auto multi = [&] { return Fail(Errorf("multi-line value {}", text::Quote(s))); };
    if (s.find('\n') != std::string::npos) return multi();
    bool quote = false;
    // A string that a reader would take for another type must be quoted: the string 5 becomes "5"
    // in quotes, while a value not marked as a string is left as 5.
    if (value.isString) {
        quote = ResolvePlain(s).type != Type::Str || OldBool(s) || Base60(s) || OtherBreak(s);
    }
    Emitter em;
    yaml_event_t ev;
    auto fail = [&] { return Fail(Errorf("value {}: {}", text::Quote(s), em.Problem())); };
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!em.Emit(&ev)) return fail();
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (!em.Emit(&ev)) return fail();
    if (flow) {
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_FLOW_SEQUENCE_STYLE);
        if (!em.Emit(&ev)) return fail();
    }
    // Plain style is only a request: the emitter falls back to quotes where plain text would be
    // misread, as for "a: b". Building the event fails on text that is not valid UTF-8.
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())),
                                      static_cast<int>(s.size()), 1, 1,
                                      quote ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE)) {
        return fail();
    }
    if (!em.Emit(&ev)) return fail();
    if (flow) {
        yaml_sequence_end_event_initialize(&ev);
        if (!em.Emit(&ev)) return fail();
    }
    yaml_document_end_event_initialize(&ev, 1);
    if (!em.Emit(&ev)) return fail();
    yaml_stream_end_event_initialize(&ev);
    if (!em.Emit(&ev)) return fail();
    // The emitter buffers its output, so out is complete only after the flush.
    if (!yaml_emitter_flush(&em.e)) return fail();

    std::string out = std::move(em.out);
    // The emitter may end an open plain scalar with a document end marker. The order matters:
    // "5\n...\n" first becomes "5\n", then "5".
    if (out.ends_with("...\n")) out.resize(out.size() - 4);
    if (out.ends_with("\n")) out.pop_back();
    if (flow) {
        if (out.size() < 2 || out.front() != '[' || out.back() != ']') return fail();
        out = out.substr(1, out.size() - 2);
    }
    if (out.find('\n') != std::string::npos || out.find('\r') != std::string::npos) return multi();
    return out;
}

// Style and position are ignored, but the resolved tags count: a bare 5 and a quoted "5" have
// equal text and still differ. If neither tag resolves, the tags as written are compared; if only
// one does, the nodes differ. Children are compared in order, so reordered keys make a difference.
bool SameContent(const Node& a, const Node& b) {
    if (a.kind != b.kind) return false;
    if (a.IsScalar()) {
        if (a.value != b.value) return false;
        auto ra = Resolve(a), rb = Resolve(b);
        if (ra && rb) return ra->tag == rb->tag;
        return !ra && !rb && a.tag == b.tag;
    }
    if (a.children.size() != b.children.size()) return false;
    for (size_t i = 0; i < a.children.size(); ++i) {
        if (!SameContent(a.children[i], b.children[i])) return false;
    }
    return true;
}

Result<std::string> SetScalar(std::string_view text, std::span<const std::string> path, const Scalar& value) {
    if (path.empty()) return Fail(Error::New("yaml: empty key path"));
    Document doc = TRY(Parse(text));
    Writer w(text, value);
    std::string out;
    if (!HasContent(doc)) {
        out = TRY(w.EmptyDocument(doc, path));
    } else {
        const Node* cur = &*doc.root;
        const Node* key = nullptr;
        bool inFlow = false;
        bool added = false;
        for (size_t i = 0; i < path.size(); ++i) {
            if (!cur->IsMapping()) {
                // Names the part of the path already walked: for a.b.c where b holds a number, the
                // message is about a.b.
                return Fail(Errorf("{} is not a mapping", Joined(path.subspan(0, i))));
            }
            // Stays set once a flow mapping is entered, since everything nested in it is written
            // in flow form too.
            inFlow = inFlow || cur->style == Style::Flow;
            const Node* k = nullptr;
            const Node* v = nullptr;
            // Children alternate between key and value. The loop does not stop at a match, so of
            // repeated keys the last one is edited.
            for (size_t j = 0; j + 1 < cur->children.size(); j += 2) {
                if (cur->children[j].IsScalar() && cur->children[j].value == path[i]) {
                    k = &cur->children[j];
                    v = &cur->children[j + 1];
                }
            }
            if (!v) {
                // The keys from i on do not exist yet and are added together, nested in one
                // another, to the last mapping found.
                out = TRY(w.AddKeys(*cur, path.subspan(i)));
                added = true;
                break;
            }
            key = k;
            cur = v;
        }
        // Reached only when the whole path was found; the path is not empty, so key has been set.
        if (!added) out = TRY(w.Replace(*cur, *key, inFlow));
    }

    // The edited text must hold exactly what inserting the value into the tree gives.
    Document want = doc;
    Node n = Node::Plain(value.text);
    // The quoted style marks the node as a string, so its tag agrees with the quoted text
    // ScalarText writes for a string like 5.
    if (value.isString) n.style = Style::DoubleQuoted;
    TRY(Insert(want, path, std::move(n)));
    auto got = Parse(out);
    // An edit that does not parse, or reads back differently, ends in an error and the altered
    // text is never returned.
    if (!got || !HasContent(*got) || !SameContent(*want.root, *got->root)) {
        return Fail(Errorf("yaml: can't place {} in the text without changing other values", Joined(path)));
    }
    return out;
}

}  // namespace kvirn::yaml
