// The parser: tokens to trees, with the checks the language makes before execution
// (known functions, declared variables, break and continue inside range, one
// definition per name).
#include "lib/tmpl/parse.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "lib/tmpl/builtins.hpp"
#include "lib/tmpl/lex.hpp"
#include "lib/text/text.hpp"

namespace kvirn::tmpl::detail {

namespace {

// Deepest nesting of control actions and parentheses in one template.
constexpr int kMaxParseDepth = 100;

// Carries a parse error from any depth of the descent to ParseSet, which catches it and turns it
// into a Result. pos is a byte offset into the source; the line number is worked out there.
struct ParseFailure {
    uint32_t pos;
    std::string message;
};

// Being noreturn lets callers end a value-returning function or a switch case with it.
[[noreturn]] void Throw(uint32_t pos, std::string msg) { throw ParseFailure{pos, std::move(msg)}; }

// Returns -1 for a character that is no hex digit. ParseIntLiteral uses it for smaller bases too
// and rejects digits at or above the base itself.
int Unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One character of a quoted literal (Go's strconv.UnquoteChar). Appends it to out.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
    // Returning false means the literal is malformed. By then s may already have lost the escape's
    // first two characters, so callers give up on the literal instead of retrying.
    if (s.empty()) return false;
    unsigned char c = static_cast<unsigned char>(s[0]);
    // A bare quote of the enclosing kind cannot stand for itself, so "a"b" fails here, while an
    // escaped one goes through the switch below.
    if (c == static_cast<unsigned char>(quote)) return false;
    if (c >= 0x80) {
        auto r = text::DecodeRune(s);
        text::AppendRune(out, r.cp);
        s.remove_prefix(static_cast<size_t>(r.size));
        return true;
    }
    if (c != '\\') {
        out += static_cast<char>(c);
        s.remove_prefix(1);
        return true;
    }
    if (s.size() <= 1) return false;
    char e = s[1];
    // Drops the backslash and the escape letter together, so the numeric cases below see s
    // starting at their first remaining digit.
    s.remove_prefix(2);
    switch (e) {
        case 'a': out += '\a'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'v': out += '\v'; return true;
        case '\\': out += '\\'; return true;
        case '\'':
        case '"':
            // Just the enclosing quote may be escaped: \' is an error inside double quotes and \"
            // is an error inside a character constant.
            if (e != quote) return false;
            out += e;
            return true;
        case 'x':
        case 'u':
        case 'U': {
            // The digit count is fixed, so "\x414" is the byte 0x41 followed by a plain '4'. Eight
            // digits still fit the 32-bit v.
            size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (s.size() < n) return false;
            uint32_t v = 0;
            for (size_t j = 0; j < n; ++j) {
                int x = Unhex(s[j]);
                if (x < 0) return false;
                v = v << 4 | static_cast<uint32_t>(x);
            }
            s.remove_prefix(n);
            if (e == 'x') {
                out += static_cast<char>(v);
                return true;
            }
            // Surrogates and values past the last Unicode code point have no valid encoding, so
            // they are refused before AppendRune.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
            text::AppendRune(out, v);
            return true;
        }
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            // An octal escape has exactly three digits, the first of which is e itself. For \101,
            // v goes 1, 8, 65, which is 'A'.
            uint32_t v = static_cast<uint32_t>(e - '0');
            if (s.size() < 2) return false;
            for (size_t j = 0; j < 2; ++j) {
                int x = s[j] - '0';
                if (x < 0 || x > 7) return false;
                v = v << 3 | static_cast<uint32_t>(x);
            }
            s.remove_prefix(2);
            // Three octal digits can reach 511 (\777), which does not fit the one byte this escape
            // produces.
            if (v > 255) return false;
            out += static_cast<char>(v);
            return true;
        }
        default: return false;
    }
}

// A string literal in double quotes or back quotes (Go's strconv.Unquote).
std::optional<std::string> Unquote(std::string_view q) {
    // The size test comes first because a lone quote character would otherwise match as both front
    // and back, and substr would get a wrapped length.
    if (q.size() < 2 || q.front() != q.back()) return std::nullopt;
    std::string_view in = q.substr(1, q.size() - 2);
    std::string out;
    // Back-quoted text has no escapes. Carriage returns are dropped, so a literal spanning lines
    // has the same value with either line ending.
    if (q.front() == '`') {
        if (in.find('`') != std::string_view::npos) return std::nullopt;
        for (char c : in)
            if (c != '\r') out += c;
        return out;
    }
    if (q.front() != '"') return std::nullopt;
    while (!in.empty()) {
        // A double-quoted literal must stay on one source line; a line break in its value has to
        // be written as \n.
        if (in[0] == '\n') return std::nullopt;
        if (!UnquoteChar(in, '"', out)) return std::nullopt;
    }
    return out;
}

// Go's rule for '_' in integer literals: only between digits (a base prefix counts).
bool UnderscoreOK(std::string_view s) {
    // saw holds the class of the previous character: '^' for the start, '0' for a digit or base
    // prefix, '_' for an underscore, '!' for anything else. An underscore needs '0' before it and
    // a digit after it, so 1_000 and 0x_1F pass, while _1, 1__0 and 1_ fail.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// Keeps a malformed literal apart from a well-formed one that does not fit int64_t, since Number
// reports them with different messages. The output value is written just for Ok.
enum class IntParse { Ok, Syntax, Range };

// An integer literal with Go's prefixes (0x, 0o, 0b, a leading 0 for octal) and '_'.
IntParse ParseIntLiteral(std::string_view s0, int64_t* out) {
    std::string_view s = s0;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return IntParse::Syntax;
    // The prefix picks the base: 0x1F is 31, 0b101 is 5, and 017 is 15. A lone 0 skips this branch
    // and stays decimal, and 08 fails later because 8 is no octal digit.
    unsigned base = 10;
    if (s[0] == '0' && s.size() > 1) {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x') base = 16, s.remove_prefix(2);
        else if (p == 'o') base = 8, s.remove_prefix(2);
        else if (p == 'b') base = 2, s.remove_prefix(2);
        else base = 8, s.remove_prefix(1);
        if (s.empty() && base != 8) return IntParse::Syntax;
    }
    unsigned __int128 v = 0;
    bool underscores = false, any = false;
    for (char c : s) {
        // Underscores are skipped here and their placement is checked afterwards on s0, which
        // still has the sign and prefix that UnderscoreOK looks at.
        if (c == '_') {
            underscores = true;
            continue;
        }
        int d = Unhex(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) return IntParse::Syntax;
        any = true;
        v = v * base + static_cast<unsigned>(d);
        // Saturates at 2^64, which is above both limits below. However many digits follow, v
        // cannot wrap around and come back into range, yet the remaining characters are still
        // checked for syntax.
        if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
    }
    if (!any && base != 8) return IntParse::Syntax;
    if (underscores && !UnderscoreOK(s0)) return IntParse::Syntax;
    // The negative side reaches one further, so -9223372036854775808 is accepted while the same
    // digits without the sign give Range. Negating in 128 bits keeps that extreme from
    // overflowing.
    const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63) : ((static_cast<unsigned __int128>(1) << 63) - 1);
    if (v > limit) return IntParse::Range;
    *out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
    return IntParse::Ok;
}

// A recursive descent over a token list that is complete before parsing starts. toks_ is not
// changed after construction, so the Token references handed out by Next and Peek stay valid while
// the parser moves on. An instance serves one ParseTop call, and a thrown failure leaves its scope
// state as it was.
class Parser {
public:
    Parser(Set& set, const Funcs& funcs, std::vector<Token> toks)
        : set_(set), funcs_(funcs), toks_(std::move(toks)) {}

    void ParseTop(std::string name) {
        auto tree = std::make_unique<Tree>();
        tree->name = std::move(name);
        StartTree();
        tree->root = std::make_unique<ListNode>(Peek().pos);
        while (Peek().type != Tok::EndOfInput) {
            if (Peek().type == Tok::LeftDelim) {
                // Telling a definition from any other action takes two tokens of lookahead. When
                // it is not a definition, the position goes back to the delimiter so TextOrAction
                // sees the whole action. This is the one place that accepts "define"; inside a
                // nested list it ends up as an unexpected token in Pipeline.
                const size_t mark = i_;
                Next();
                if (NextNonSpace().type == Tok::Define) {
                    ParseDefinition();
                    continue;
                }
                i_ = mark;
            }
            NodePtr n = TextOrAction();
            if (n->type == NodeType::End || n->type == NodeType::Else)
                Throw(n->pos, fmt::format("unexpected {}", n->type == NodeType::End ? "{{end}}" : "{{else}}"));
            tree->root->nodes.push_back(std::move(n));
        }
        // The main tree goes in last, after the definitions in its text. If one of them has the
        // main name and the main text is otherwise blank, Add keeps the definition; if both have
        // content, it is an error.
        Add(std::move(tree));
    }

private:
    // Tokens. The list always ends with EndOfInput or Error; an Error fails when reached.
    const Token& At(size_t i) const { return toks_[std::min(i, toks_.size() - 1)]; }
    // Reading past the end is harmless: i_ still advances, but At clamps to the last token, so
    // EndOfInput keeps being returned.
    const Token& Next() {
        const Token& t = At(i_);
        if (t.type == Tok::Error) Throw(t.pos, t.message);
        ++i_;
        return t;
    }
    const Token& Peek() {
        const Token& t = At(i_);
        if (t.type == Tok::Error) Throw(t.pos, t.message);
        return t;
    }
    // Undoes exactly one Next. After NextNonSpace it returns to the non-space token just read, not
    // to the spaces before it.
    void Backup() { --i_; }
    const Token& NextNonSpace() {
        while (Peek().type == Tok::Space) Next();
        return Next();
    }
    // Consumes the spaces it skips, so a single Backup cannot restore them. Code that needs the
    // space again has to save i_, as Pipeline does.
    const Token& PeekNonSpace() {
        while (Peek().type == Tok::Space) Next();
        return Peek();
    }
    const Token& Expect(Tok t, std::string_view context) {
        const Token& tok = NextNonSpace();
        if (tok.type != t) Unexpected(tok, context);
        return tok;
    }
    [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
        std::string what;
        switch (t.type) {
            case Tok::EndOfInput: what = "EOF"; break;
            case Tok::RightDelim:
            case Tok::LeftDelim: what = "delimiter " + std::string(t.text); break;
            default: what = text::Quote(t.text); break;
        }
        Throw(t.pos, fmt::format("unexpected {} in {}", what, context));
    }

    // A template body starts with "$" as its sole variable and outside any range, because it runs
    // as a separate call. Callers that parse a body in the middle of another tree save both fields
    // first and restore them afterwards.
    void StartTree() {
        vars_ = {"$"};
        rangeDepth_ = 0;
    }

    // Bounds the recursion and so the stack use: the 101st open level fails. Leave is not reached
    // when something throws, which does no harm because the whole parse is then abandoned.
    void Enter(uint32_t pos) {
        if (++depth_ > kMaxParseDepth) Throw(pos, fmt::format("nesting deeper than {} levels", kMaxParseDepth));
    }
    void Leave() { --depth_; }

    // Blank means nothing but whitespace text, at any list depth. Any action counts as content,
    // even one that would print nothing.
    static bool IsEmptyTree(const Node& n) {
        if (n.type == NodeType::List) {
            for (const auto& c : static_cast<const ListNode&>(n).nodes)
                if (!IsEmptyTree(*c)) return false;
            return true;
        }
        if (n.type == NodeType::Text) return text::TrimSpace(static_cast<const TextNode&>(n).text).empty();
        return false;
    }

    // A definition replaces nothing but an empty one; two non-empty ones are an error.
    void Add(std::unique_ptr<Tree> tree) {
        auto it = set_.trees.find(tree->name);
        // An existing blank tree is replaced whatever the new one holds. With a non-blank tree in
        // place, a blank newcomer is silently dropped and the first stays.
        if (it == set_.trees.end() || IsEmptyTree(*it->second->root)) {
            set_.trees[tree->name] = std::move(tree);
            return;
        }
        if (!IsEmptyTree(*tree->root))
            Throw(tree->root->pos, fmt::format("template: multiple definition of template {}", text::Quote(tree->name)));
    }

    std::string TemplateName(const Token& t, std::string_view context) {
        if (t.type != Tok::String && t.type != Tok::RawString) Unexpected(t, context);
        auto s = Unquote(t.text);
        if (!s) Throw(t.pos, "invalid syntax");
        return *s;
    }

    // Called with "define" already consumed.
    void ParseDefinition() {
        const Token& nameTok = NextNonSpace();
        std::string name = TemplateName(nameTok, "define clause");
        Expect(Tok::RightDelim, "define clause");
        // Variables the main text declared before this definition must still be known after it, so
        // the scope is set aside for the body and put back at the end.
        auto saved = std::move(vars_);
        int savedRange = rangeDepth_;
        StartTree();
        auto tree = std::make_unique<Tree>();
        tree->name = std::move(name);
        auto [list, end] = ItemList();
        if (end->type != NodeType::End) Throw(end->pos, "unexpected {{else}} in define clause");
        tree->root = std::move(list);
        Add(std::move(tree));
        vars_ = std::move(saved);
        rangeDepth_ = savedRange;
    }

    // Collects nodes up to the end or else that closes the list and returns that node separately,
    // leaving the caller to decide whether it is allowed there. Running out of input first means
    // an unclosed action.
    std::pair<std::unique_ptr<ListNode>, NodePtr> ItemList() {
        auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
        while (PeekNonSpace().type != Tok::EndOfInput) {
            NodePtr n = TextOrAction();
            if (n->type == NodeType::End || n->type == NodeType::Else) return {std::move(list), std::move(n)};
            list->nodes.push_back(std::move(n));
        }
        Throw(Peek().pos, "unexpected EOF");
    }

    NodePtr TextOrAction() {
        const Token& t = NextNonSpace();
        switch (t.type) {
            case Tok::Text: return std::make_unique<TextNode>(t.pos, std::string(t.text));
            case Tok::LeftDelim: return Action();
            default: Unexpected(t, "input");
        }
    }

    // Called after the left delimiter. Each keyword handler consumes through the right delimiter,
    // except for "else if", where ElseControl stops early. End and else come back as marker nodes
    // that the list loops intercept, so they do not end up in a tree.
    NodePtr Action() {
        const Token& t = NextNonSpace();
        switch (t.type) {
            case Tok::Block: return BlockControl(t);
            case Tok::Break:
            case Tok::Continue: {
                const bool isBreak = t.type == Tok::Break;
                const uint32_t pos = t.pos;
                const Token& n = NextNonSpace();
                if (n.type != Tok::RightDelim) Unexpected(n, isBreak ? "{{break}}" : "{{continue}}");
                // Checked after the closing delimiter, so a malformed break is reported as such
                // before its placement is judged.
                if (rangeDepth_ == 0) Throw(pos, isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
                return std::make_unique<Node>(isBreak ? NodeType::Break : NodeType::Continue, pos);
            }
            case Tok::Else: return ElseControl(t);
            case Tok::End: {
                const uint32_t pos = t.pos;
                Expect(Tok::RightDelim, "end");
                return std::make_unique<Node>(NodeType::End, pos);
            }
            case Tok::If: return Control(NodeType::If, "if", t.pos);
            case Tok::Range: return Control(NodeType::Range, "range", t.pos);
            case Tok::With: return Control(NodeType::With, "with", t.pos);
            case Tok::Template: return TemplateControl(t);
            default: break;
        }
        // The token was no keyword, so it is the pipeline's first token and has to be given back.
        Backup();
        const uint32_t pos = Peek().pos;
        // Variables declared here live until the end of the enclosing control action.
        return std::make_unique<ActionNode>(pos, Pipeline("command", Tok::RightDelim));
    }

    NodePtr ElseControl(const Token& t) {
        const uint32_t pos = t.pos;
        // "else if": the "if" stays pending for the enclosing if to take.
        if (PeekNonSpace().type == Tok::If) return std::make_unique<Node>(NodeType::Else, pos);
        Expect(Tok::RightDelim, "else");
        return std::make_unique<Node>(NodeType::Else, pos);
    }

    NodePtr Control(NodeType type, std::string_view context, uint32_t pos) {
        Enter(pos);
        // Taken before the header is parsed, so the resize at the end drops variables declared in
        // the header as well as those from the bodies.
        const size_t varMark = vars_.size();
        auto node = std::make_unique<BranchNode>(type, pos);
        node->pipe = Pipeline(context, Tok::RightDelim);
        // Raised after the header and lowered before the else part: a break in the else list of a
        // range belongs to an outer range, and is an error if there is none.
        if (type == NodeType::Range) ++rangeDepth_;
        auto [list, next] = ItemList();
        if (type == NodeType::Range) --rangeDepth_;
        node->list = std::move(list);
        if (next->type == NodeType::Else) {
            if (type == NodeType::If && Peek().type == Tok::If) {
                // {{if a}}x{{else if b}}y{{end}} is {{if a}}x{{else}}{{if b}}y{{end}}{{end}}.
                const uint32_t ifPos = Next().pos;
                node->elseList = std::make_unique<ListNode>(next->pos);
                // The nested if consumes the one end that closes the whole chain, so no end is
                // read here. Each "else if" is a further recursion and counts as a nesting level:
                // an if at top level may have 99 of them before the depth limit.
                node->elseList->nodes.push_back(Control(NodeType::If, "if", ifPos));
            } else {
                auto [elseList, end] = ItemList();
                if (end->type != NodeType::End) Throw(end->pos, "expected end; found {{else}}");
                node->elseList = std::move(elseList);
            }
        }
        vars_.resize(varMark);
        Leave();
        return node;
    }

    NodePtr TemplateControl(const Token& t) {
        const uint32_t pos = t.pos;
        std::string name = TemplateName(NextNonSpace(), "template clause");
        std::unique_ptr<PipeNode> pipe;
        // The data argument is optional. Without one, pipe stays null, and NodeString tests for
        // that before printing it.
        if (NextNonSpace().type != Tok::RightDelim) {
            Backup();
            pipe = Pipeline("template clause", Tok::RightDelim);
        }
        return std::make_unique<TemplateNode>(pos, std::move(name), std::move(pipe));
    }

    // Combines a definition with a call: the body is added to the set as a tree of its own, and a
    // TemplateNode calling it takes the block's place.
    NodePtr BlockControl(const Token& t) {
        const uint32_t pos = t.pos;
        std::string name = TemplateName(NextNonSpace(), "block clause");
        // Parsed before the scope is swapped, because the argument belongs to the surrounding
        // template and may use its variables; the body may not.
        auto pipe = Pipeline("block clause", Tok::RightDelim);
        auto saved = std::move(vars_);
        int savedRange = rangeDepth_;
        StartTree();
        // Blocks can nest inside each other's bodies, so each counts as a level. A definition
        // needs no such count because it is accepted at top level only.
        Enter(pos);
        auto tree = std::make_unique<Tree>();
        tree->name = name;
        auto [list, end] = ItemList();
        if (end->type != NodeType::End) Throw(end->pos, "unexpected {{else}} in block clause");
        tree->root = std::move(list);
        Add(std::move(tree));
        Leave();
        vars_ = std::move(saved);
        rangeDepth_ = savedRange;
        return std::make_unique<TemplateNode>(pos, std::move(name), std::move(pipe));
    }

    // Reads through the end token, which is a right delimiter for an action and a right
    // parenthesis for a nested pipeline. The other closer is reported as unexpected. context is
    // mostly a label for messages, but the value "range" also permits a second variable.
    std::unique_ptr<PipeNode> Pipeline(std::string_view context, Tok end) {
        auto pipe = std::make_unique<PipeNode>(PeekNonSpace().pos);
        // Declarations: "$x :=", "$x =", and in range "$i, $x :=".
        while (PeekNonSpace().type == Tok::Variable) {
            const size_t atVar = i_;
            const Token& v = Next();
            const Token& next = PeekNonSpace();
            if (next.type == Tok::Assign || next.type == Tok::Declare) {
                pipe->isAssign = next.type == Tok::Assign;
                NextNonSpace();
                pipe->decl.emplace_back(v.text);
                vars_.emplace_back(v.text);
                break;
            }
            if (next.type == Tok::Char && next.text == ",") {
                NextNonSpace();
                pipe->decl.emplace_back(v.text);
                vars_.emplace_back(v.text);
                if (context == "range" && pipe->decl.size() < 2) {
                    const Tok k = PeekNonSpace().type;
                    // A closer here is let through so that the ordinary "missing value" error
                    // reports it below.
                    if (k == Tok::Variable || k == Tok::RightDelim || k == Tok::RightParen) continue;
                    Throw(v.pos, "range can only initialize variables");
                }
                Throw(v.pos, fmt::format("too many declarations in {}", context));
            }
            // Returns to the variable itself, since peeking may have swallowed the space behind
            // it. Command needs that space to separate "$x" from the next argument.
            i_ = atVar;  // an ordinary operand
            break;
        }
        while (true) {
            const Token& t = NextNonSpace();
            if (t.type == end) {
                CheckPipeline(*pipe, context, t.pos);
                return pipe;
            }
            switch (t.type) {
                case Tok::Bool: case Tok::CharConstant: case Tok::Complex: case Tok::Dot: case Tok::Field:
                case Tok::Identifier: case Tok::Number: case Tok::Nil: case Tok::RawString: case Tok::String:
                case Tok::Variable: case Tok::LeftParen:
                    // Command reads its first operand itself, so the token that identified it is
                    // put back.
                    Backup();
                    pipe->cmds.push_back(Command());
                    break;
                default: Unexpected(t, context);
            }
        }
    }

    // Later stages receive the previous value as their last argument, so they cannot be plain
    // constants or dot: ". | 5" fails at stage 2. The first stage may be anything. args[0] exists
    // because Command rejects empty commands.
    void CheckPipeline(const PipeNode& pipe, std::string_view context, uint32_t pos) {
        if (pipe.cmds.empty()) Throw(pos, fmt::format("missing value for {}", context));
        for (size_t i = 1; i < pipe.cmds.size(); ++i) {
            switch (pipe.cmds[i].args[0]->type) {
                case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number: case NodeType::String:
                    Throw(pipe.cmds[i].pos, fmt::format("non executable command in pipeline stage {}", i + 1));
                default: break;
            }
        }
    }

    // Reads space-separated operands up to a pipe or a closer. The pipe is consumed as a
    // separator, but a closer is put back because Pipeline must see it to finish.
    CommandNode Command() {
        CommandNode cmd;
        cmd.pos = PeekNonSpace().pos;
        while (true) {
            PeekNonSpace();
            // Null means no operand starts here, as after the trailing space in "f ]]". The token
            // that follows then decides whether the command ends or fails.
            if (NodePtr operand = Operand()) cmd.args.push_back(std::move(operand));
            const Token& t = Next();
            // Operands must be separated by a space; "1(2)" fails below because the parenthesis
            // directly follows the number.
            if (t.type == Tok::Space) continue;
            if (t.type == Tok::RightDelim || t.type == Tok::RightParen) Backup();
            else if (t.type != Tok::Pipe) Unexpected(t, "operand");
            break;
        }
        if (cmd.args.empty()) Throw(cmd.pos, "empty command");
        return cmd;
    }

    NodePtr Operand() {
        NodePtr node = Term();
        if (!node) return nullptr;
        // Uses Peek without skipping spaces, so "f.a" selects a field of f's result while "f .a"
        // passes .a as an argument.
        if (Peek().type == Tok::Field) {
            const uint32_t pos = Peek().pos;
            std::vector<std::string> fields;
            while (Peek().type == Tok::Field) fields.emplace_back(Next().text.substr(1));
            switch (node->type) {
                case NodeType::Field:
                case NodeType::Variable: {
                    // Field and variable nodes share FieldNode, so the names are appended to one
                    // path: "$x.a.b" becomes {"$x", "a", "b"}. Other non-constant terms, such as a
                    // parenthesized pipeline, are wrapped in a ChainNode.
                    auto& f = static_cast<FieldNode&>(*node);
                    for (auto& x : fields) f.ident.push_back(std::move(x));
                    return node;
                }
                case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
                    Throw(pos, fmt::format("unexpected . after term {}", text::Quote(NodeString(*node))));
                default: {
                    auto chain = std::make_unique<ChainNode>(pos, std::move(node));
                    chain->fields = std::move(fields);
                    return chain;
                }
            }
        }
        return node;
    }

    // Returns null, with the token put back, when the next token cannot start an operand.
    // Malformed or unknown operands throw instead.
    NodePtr Term() {
        const Token& t = NextNonSpace();
        switch (t.type) {
            case Tok::Identifier:
                // Only the name is checked here; no function is bound to the node.
                if (!funcs_.Has(t.text) && !IsBuiltin(t.text))
                    Throw(t.pos, fmt::format("function {} not defined", text::Quote(t.text)));
                return std::make_unique<IdentifierNode>(t.pos, std::string(t.text));
            case Tok::Dot: return std::make_unique<Node>(NodeType::Dot, t.pos);
            case Tok::Nil: return std::make_unique<Node>(NodeType::Nil, t.pos);
            case Tok::Variable: {
                if (std::find(vars_.begin(), vars_.end(), t.text) == vars_.end())
                    Throw(t.pos, fmt::format("undefined variable {}", text::Quote(t.text)));
                return std::make_unique<FieldNode>(NodeType::Variable, t.pos, std::vector<std::string>{std::string(t.text)});
            }
            case Tok::Field: {
                std::vector<std::string> ident{std::string(t.text.substr(1))};
                return std::make_unique<FieldNode>(NodeType::Field, t.pos, std::move(ident));
            }
            case Tok::Bool: return std::make_unique<BoolNode>(t.pos, t.text == "true");
            case Tok::CharConstant: return CharConstant(t);
            case Tok::Complex: Throw(t.pos, fmt::format("complex constant {} is not supported", t.text));
            case Tok::Number: return Number(t);
            case Tok::LeftParen: {
                const uint32_t pos = t.pos;
                Enter(pos);
                auto pipe = Pipeline("parenthesized pipeline", Tok::RightParen);
                Leave();
                return pipe;
            }
            case Tok::String:
            case Tok::RawString: {
                auto s = Unquote(t.text);
                if (!s) Throw(t.pos, "invalid syntax");
                // Keeps the literal as written next to its decoded value, so NodeString can show
                // the original spelling.
                return std::make_unique<StringNode>(t.pos, std::string(t.text), std::move(*s));
            }
            default: Backup(); return nullptr;
        }
    }

    // The result is an ordinary number node holding the code point, so 'A' is 65 but still prints
    // as 'A'.
    NodePtr CharConstant(const Token& t) {
        std::string_view body = t.text.substr(1);
        std::string out;
        std::string_view rest = body;
        char32_t value = 0;
        if (!rest.empty() && rest[0] == '\\') {
            if (!UnquoteChar(rest, '\'', out)) Throw(t.pos, "invalid syntax");
            // \x and octal escapes give one byte; others a whole code point.
            char e = body.size() > 1 ? body[1] : 0;
            // The byte is taken directly because UTF-8 decoding would not give its value back:
            // '\xff' is 255, though FF alone is no valid encoding.
            if (e == 'x' || (e >= '0' && e <= '7')) value = static_cast<unsigned char>(out[0]);
            else value = text::DecodeRune(out).cp;
        } else {
            if (rest.empty() || rest[0] == '\'') Throw(t.pos, "invalid syntax");
            auto r = text::DecodeRune(rest);
            value = r.cp;
            rest.remove_prefix(static_cast<size_t>(r.size));
        }
        // Exactly the closing quote must be left, which rejects constants with more than one
        // character.
        if (rest != "'") Throw(t.pos, fmt::format("malformed character constant: {}", t.text));
        return std::make_unique<NumberNode>(t.pos, static_cast<int64_t>(value), std::string(t.text));
    }

    NodePtr Number(const Token& t) {
        std::string_view s = t.text;
        std::string_view digits = s;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        // In hex, e is a digit and p marks the exponent; in decimal, e marks the exponent. So 0x1E
        // is the integer 30, while 1e3 is refused as floating point.
        const bool hex = digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        // Tested before the floating-point check, so 1.5i is reported as a complex constant.
        if (s.ends_with('i')) Throw(t.pos, fmt::format("complex constant {} is not supported", s));
        if (s.find_first_of(hex ? ".pP" : ".eE") != std::string_view::npos)
            Throw(t.pos, fmt::format("floating-point constant {} is not supported", s));
        int64_t v = 0;
        switch (ParseIntLiteral(s, &v)) {
            case IntParse::Ok: return std::make_unique<NumberNode>(t.pos, v, std::string(s));
            case IntParse::Range: Throw(t.pos, fmt::format("integer overflow: {}", text::Quote(s)));
            case IntParse::Syntax: break;
        }
        Throw(t.pos, fmt::format("illegal number syntax: {}", text::Quote(s)));
    }

    // Both references must outlive the parser; ParseSet keeps their targets alive for the whole
    // parse.
    Set& set_;
    const Funcs& funcs_;
    std::vector<Token> toks_;
    size_t i_ = 0;
    // Names in scope, innermost last and with their "$". A scope is closed by cutting the list
    // back to an earlier size.
    std::vector<std::string> vars_;
    int rangeDepth_ = 0;
    int depth_ = 0;
};

size_t LineOf(std::string_view src, uint32_t pos) {
    pos = std::min<uint32_t>(pos, static_cast<uint32_t>(src.size()));
    return 1 + static_cast<size_t>(std::count(src.begin(), src.begin() + pos, '\n'));
}

}  // namespace

Result<std::shared_ptr<const Set>> ParseSet(std::string name, std::string_view text, const Funcs& funcs) {
    auto set = std::make_shared<Set>();
    set->parseName = name;
    // The source is stored before lexing and the lexer runs over the stored copy, so the offsets
    // in nodes still fit s.source when Location is called later.
    set->source = std::string(text);
    try {
        // Each flag is true only if the table holds no function of that name.
        auto toks = Lex(set->source, !funcs.Has("break"), !funcs.Has("continue"));
        Parser p(*set, funcs, std::move(toks));
        p.ParseTop(name);
    } catch (const ParseFailure& f) {
        return Fail(Errorf("template: {}:{}: {}", set->parseName, LineOf(set->source, f.pos), f.message));
    }
    // The set is mutable up to this point; callers get it as const and can share it without
    // copying.
    return std::shared_ptr<const Set>(std::move(set));
}

std::string Location(const Set& s, uint32_t pos) {
    std::string_view src = s.source;
    pos = std::min<uint32_t>(pos, static_cast<uint32_t>(src.size()));
    const size_t nl = src.substr(0, pos).rfind('\n');
    const size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
    return fmt::format("{}:{}:{}", s.parseName, LineOf(src, pos), col);
}

std::string CommandString(const CommandNode& c) {
    std::string s;
    for (size_t i = 0; i < c.args.size(); ++i) {
        if (i > 0) s += ' ';
        // The tree does not record parentheses, so they are put back around a nested pipeline;
        // without them its commands would read as part of the outer one.
        if (c.args[i]->type == NodeType::Pipe) s += "(" + NodeString(*c.args[i]) + ")";
        else s += NodeString(*c.args[i]);
    }
    return s;
}

// Rebuilds source text from the tree; recursion through CommandString follows nested pipelines.
// Control actions are shortened to their keyword, and types without a case, such as lists, give an
// empty string.
std::string NodeString(const Node& n) {
    switch (n.type) {
        case NodeType::Bool: return static_cast<const BoolNode&>(n).value ? "true" : "false";
        case NodeType::Dot: return ".";
        case NodeType::Nil: return "nil";
        case NodeType::Number: return static_cast<const NumberNode&>(n).text;
        case NodeType::String: return static_cast<const StringNode&>(n).quoted;
        case NodeType::Identifier: return static_cast<const IdentifierNode&>(n).name;
        case NodeType::Field: {
            std::string s;
            for (const auto& f : static_cast<const FieldNode&>(n).ident) s += "." + f;
            return s;
        }
        case NodeType::Variable: {
            const auto& ident = static_cast<const FieldNode&>(n).ident;
            // The first element already carries its "$", so only the names after it get a dot.
            // Field paths are stored without dots and get one before each name.
            std::string s = ident[0];
            for (size_t i = 1; i < ident.size(); ++i) s += "." + ident[i];
            return s;
        }
        case NodeType::Chain: {
            const auto& c = static_cast<const ChainNode&>(n);
            std::string s = c.node->type == NodeType::Pipe ? "(" + NodeString(*c.node) + ")" : NodeString(*c.node);
            for (const auto& f : c.fields) s += "." + f;
            return s;
        }
        case NodeType::Pipe: {
            const auto& p = static_cast<const PipeNode&>(n);
            std::string s;
            // A pipeline with two variables and two stages prints as "$i, $x := .a | f 1". Outer
            // parentheses are left to the caller, because a top-level pipeline has none.
            for (size_t i = 0; i < p.decl.size(); ++i) s += (i > 0 ? ", " : "") + p.decl[i];
            if (!p.decl.empty()) s += p.isAssign ? " = " : " := ";
            for (size_t i = 0; i < p.cmds.size(); ++i) s += (i > 0 ? " | " : "") + CommandString(p.cmds[i]);
            return s;
        }
        case NodeType::Text: return static_cast<const TextNode&>(n).text;
        case NodeType::Action: return "[[" + NodeString(*static_cast<const ActionNode&>(n).pipe) + "]]";
        case NodeType::Template: {
            const auto& t = static_cast<const TemplateNode&>(n);
            return "[[template " + text::Quote(t.name) + (t.pipe ? " " + NodeString(*t.pipe) : "") + "]]";
        }
        case NodeType::If: return "[[if ...]]";
        case NodeType::Range: return "[[range ...]]";
        case NodeType::With: return "[[with ...]]";
        case NodeType::Break: return "[[break]]";
        case NodeType::Continue: return "[[continue]]";
        default: return "";
    }
}

}  // namespace kvirn::tmpl::detail
