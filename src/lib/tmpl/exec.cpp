// The executor: walks a shared tree with state of its own (variables, output, depth) per
// rendering. Failures unwind as an internal exception and come back as an Error.
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "lib/tmpl/builtins.hpp"
#include "lib/tmpl/parse.hpp"
#include "lib/tmpl/tmpl.hpp"
#include "lib/tmpl/tree.hpp"

namespace kvirn::tmpl {

namespace detail {
namespace {

// Recursion units (control bodies, parenthesised pipelines, template calls) one rendering
// may stack, so that no template exhausts the thread's stack.
constexpr int kMaxNesting = 4 * kMaxCallDepth;

// Not derived from std::exception, so a handler for that type lets it through and ExecuteTemplate
// needs a catch clause of its own for it.
struct ExecFailure {
    Error err;
};

// What a statement tells its surroundings. Break and Continue end each enclosing list and pass
// through if and with until WalkRange takes them in.
enum class Flow { Normal, Break, Continue };

using Args = std::span<const NodePtr>;

// Shortens the source quoted in an error to at most 60 bytes plus dots. If byte 60 is a UTF-8
// continuation byte, the cut moves back to the start of that character, so no half character is
// left.
std::string Context(std::string s) {
    constexpr size_t kMax = 60;
    if (s.size() <= kMax) return s;
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut) + "...";
}

// One rendering in progress. Walk handles statements and calls EvalPipeline, which runs commands
// through EvalCommand down to fields, variables and function calls. Failf leaves by exception
// without putting vars_, tmpl_ or depth_ back, so a State must not be used again after a failure.
// The set, functions, options and output are held by reference and must outlive it.
class State {
public:
    State(const Set& set, const Funcs& funcs, const Options& opts, std::string& out)
        : set_(set), funcs_(funcs), opts_(opts), out_(out) {}

    // Sets tmpl_ before anything can fail, because Failf reads the tree's name from it. "$" goes
    // in at the bottom of the stack and stays reachable from nested blocks.
    void Run(const Tree& tree, const Value& data) {
        tmpl_ = &tree;
        vars_.emplace_back("$", data);
        Walk(data, *tree.root);
    }

private:
    // Quotes the most specific place known: a call's whole command if cmd_ is set, else the
    // current node, else just the template's name. A given cause is kept inside the new Error, so
    // the original error is not reduced to its text.
    [[noreturn, gnu::noinline, gnu::cold]] void Failf(std::string msg, Error cause = {}) {
        std::string text;
        if (cmd_)
            text = fmt::format("template: {}: executing {} at <{}>: {}", Location(set_, cmd_->pos), text::Quote(tmpl_->name),
                               Context(CommandString(*cmd_)), msg);
        else if (node_)
            text = fmt::format("template: {}: executing {} at <{}>: {}", Location(set_, node_->pos), text::Quote(tmpl_->name),
                               Context(NodeString(*node_)), msg);
        else
            text = fmt::format("template: {}: {}", tmpl_->name, msg);
        throw ExecFailure{cause ? Error::WithCause(std::move(text), std::move(cause)) : Error::New(std::move(text))};
    }

    // Call this before work that can fail. Clearing cmd_ matters because Failf prefers it, and a
    // command left over from an earlier call would be blamed instead of n.
    void At(const Node& n) {
        node_ = &n;
        cmd_ = nullptr;
    }

    void Step() { Charge(1); }
    // A maxSteps of 0 means no limit. Otherwise exactly maxSteps units are allowed: with 100, the
    // 101st fails.
    void Charge(uint64_t n) {
        steps_ += n;
        if (opts_.maxSteps && steps_ > opts_.maxSteps) Failf(fmt::format("more than {} evaluation steps", opts_.maxSteps));
    }

    // Counts one level for as long as the object lives, so early returns and exceptions give it
    // back. If the constructor itself throws, the destructor does not run and the count stays
    // raised, but by then the rendering is over.
    struct Nest {
        explicit Nest(State& s) : s_(s) {
            if (++s_.nesting_ > kMaxNesting) s_.Failf(fmt::format("nesting deeper than {} levels", kMaxNesting));
        }
        ~Nest() { --s_.nesting_; }
        State& s_;
    };

    void Write(std::string_view s) {
        out_ += s;
        CheckSize();
    }
    // Runs after the text is appended, so out_ can go over the limit by one piece before the
    // failure; ExecuteTemplate returns no partial output in that case. 0 means no limit.
    void CheckSize() {
        if (opts_.maxOutput && out_.size() > opts_.maxOutput) Failf(fmt::format("output longer than {} bytes", opts_.maxOutput));
    }

    // Only values pass through the escape function; the template's own text goes through Write
    // unchanged. Absent prints nothing at all.
    void Print(const Value& v) {
        if (v.IsAbsent()) return;
        if (!opts_.escape) {
            AppendText(out_, v);
        } else {
            opts_.escape(out_, ToText(v));
        }
        CheckSize();
    }

    // ---- variables ----

    void Push(std::string_view name, Value v) { vars_.emplace_back(name, std::move(v)); }

    // Searches from the newest entry, so an assignment inside a block reaches the innermost
    // variable of that name and leaves an outer one with the same name alone.
    void SetVar(std::string_view name, Value v) {
        for (size_t i = vars_.size(); i-- > 0;) {
            if (vars_[i].first == name) {
                vars_[i].second = std::move(v);
                return;
            }
        }
        Failf(fmt::format("undefined variable: {}", name));
    }

    // The reference points into vars_ and is good only until that vector changes, so copy the
    // value if anything else is evaluated first.
    const Value& VarValue(std::string_view name) {
        for (size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].first == name) return vars_[i].second;
        Failf(fmt::format("undefined variable: {}", name));
    }

    // ---- statements ----

    // Kept small: every nested control action and template call stacks frames of it.
    Flow Walk(const Value& dot, const Node& n) {
        // Each node costs one step, empty ones too, so a loop whose body prints nothing still runs
        // into the step limit.
        Step();
        switch (n.type) {
            case NodeType::Text: Write(static_cast<const TextNode&>(n).text); return Flow::Normal;
            case NodeType::Action: WalkAction(dot, static_cast<const ActionNode&>(n)); return Flow::Normal;
            case NodeType::List: {
                for (const auto& c : static_cast<const ListNode&>(n).nodes) {
                    const Flow f = Walk(dot, *c);
                    // The remaining nodes of the list are skipped, and the caller learns why.
                    if (f != Flow::Normal) return f;
                }
                return Flow::Normal;
            }
            case NodeType::If:
            case NodeType::With: return WalkIfOrWith(dot, static_cast<const BranchNode&>(n));
            case NodeType::Range: return WalkRange(dot, static_cast<const BranchNode&>(n));
            case NodeType::Template: WalkTemplate(dot, static_cast<const TemplateNode&>(n)); return Flow::Normal;
            case NodeType::Break: return Flow::Break;
            case NodeType::Continue: return Flow::Continue;
            default: At(n); Failf("unknown node");
        }
    }

    [[gnu::noinline]] void WalkAction(const Value& dot, const ActionNode& a) {
        Value v = EvalPipeline(dot, a.pipe.get());
        // A pipeline that declares or assigns variables prints nothing. What it declares stays on
        // the stack until the enclosing block cuts the stack back.
        if (a.pipe->decl.empty()) Print(v);
    }

    [[gnu::noinline]] Flow WalkIfOrWith(const Value& dot, const BranchNode& n) {
        Nest nest(*this);
        // Taken before the pipeline runs, so variables declared in the condition are visible in
        // both branches and are gone afterwards.
        const size_t mark = vars_.size();
        const Value v = EvalPipeline(dot, n.pipe.get());
        Flow f = Flow::Normal;
        // Only with changes dot, and only in its main branch; the else branch keeps the outer dot.
        if (v.Truth()) f = Walk(n.type == NodeType::With ? v : dot, *n.list);
        else if (n.elseList) f = Walk(dot, *n.elseList);
        vars_.resize(mark);
        return f;
    }

    // Evaluates the pipeline once, then walks the body for each element with that element as dot.
    // v belongs to this frame and keeps the list or map alive while the body runs.
    [[gnu::noinline]] Flow WalkRange(const Value& dot, const BranchNode& n) {
        Nest nest(*this);
        At(n);
        const size_t mark = vars_.size();
        const Value v = EvalPipeline(dot, n.pipe.get()).Unboxed();
        const auto& decl = n.pipe->decl;
        // EvalPipeline has already pushed the declared names, so inner counts them. For "$i, $e :=
        // range" the element's slot is inner - 1 and the index's is inner - 2, and one() fills
        // both before each round.
        const size_t inner = vars_.size();
        bool any = false;
        auto one = [&](Value index, const Value& elem) -> bool {
            any = true;
            if (!decl.empty()) {
                // With '=' nothing was pushed, so the existing variables are found by name.
                if (n.pipe->isAssign) SetVar(decl.back(), elem);
                else vars_[inner - 1].second = elem;
            }
            if (decl.size() > 1) {
                if (n.pipe->isAssign) SetVar(decl.front(), std::move(index));
                else vars_[inner - 2].second = std::move(index);
            }
            const Flow f = Walk(elem, *n.list);
            // Drops what the body declared in this round but keeps the loop variables, whose slots
            // must stay in place for the next one.
            vars_.resize(inner);
            // Continue needs no special handling: it has already ended the body's list, and only
            // Break stops the loop.
            return f != Flow::Break;
        };
        switch (v.kind()) {
            // Ranging over Absent counts as an empty list and leads to the else branch, not to an
            // error.
            case Kind::Absent: break;
            case Kind::List: {
                const List& l = v.AsList();
                for (size_t i = 0; i < l.size(); ++i)
                    if (!one(Value(static_cast<int64_t>(i)), l[i])) break;
                break;
            }
            case Kind::Map: {
                for (const auto& [k, elem] : v.AsMap())
                    if (!one(Value(k), elem)) break;
                break;
            }
            // Evaluating the pipeline has moved node_ on, so the range is marked again to be the
            // one quoted.
            default: At(n); Failf(fmt::format("range can't iterate over {}", ToText(v)));
        }
        if (!any && n.elseList) Walk(dot, *n.elseList);
        vars_.resize(mark);
        return Flow::Normal;
    }

    // Calls another tree of the set with a fresh variable stack that holds only "$". Both limits
    // matter: depth_ counts template calls alone, while Nest also counts the control bodies and
    // parentheses between them.
    [[gnu::noinline]] void WalkTemplate(const Value& dot, const TemplateNode& n) {
        At(n);
        auto it = set_.trees.find(n.name);
        if (it == set_.trees.end()) Failf(fmt::format("template {} not defined", text::Quote(n.name)));
        if (depth_ >= kMaxCallDepth) Failf(fmt::format("exceeded maximum template depth ({})", kMaxCallDepth));
        Nest nest(*this);
        // Variables the pipeline declares stay in the caller's scope.
        Value newDot = EvalPipeline(dot, n.pipe.get());
        std::vector<std::pair<std::string_view, Value>> saved;
        // Must follow the evaluation of the pipeline, which still needs the caller's variables.
        // The swap moves the whole stack aside without copying values.
        saved.swap(vars_);
        const Tree* savedTmpl = tmpl_;
        vars_.emplace_back("$", newDot);
        // Errors inside the called tree should name that tree, so tmpl_ changes for the duration
        // of the walk and is put back afterwards.
        tmpl_ = it->second.get();
        ++depth_;
        Walk(newDot, *tmpl_->root);
        --depth_;
        tmpl_ = savedTmpl;
        vars_.swap(saved);
    }

    // ---- expressions ----

    Value EvalPipeline(const Value& dot, const PipeNode* pipe) {
        // A missing pipeline yields Absent, so a template call without an argument runs with an
        // Absent dot.
        if (!pipe) return Value();
        At(*pipe);
        Value value;
        bool have = false;
        for (const auto& cmd : pipe->cmds) {
            // A null pointer marks the first command; later ones get the previous result as their
            // last argument, even if it is Absent. The result goes into next first, because the
            // command may still be reading value through that pointer.
            Value next = EvalCommand(dot, cmd, have ? &value : nullptr);
            value = std::move(next);
            have = true;
        }
        // Each declared name receives the whole result. For a range with two names both hold the
        // collection at first, until WalkRange overwrites them.
        for (const auto& name : pipe->decl) {
            if (pipe->isAssign) SetVar(name, value);
            else Push(name, value);
        }
        return value;
    }

    // args[0] is the operand itself, so only a size above 1 means real arguments. A piped value
    // counts as an argument too.
    void NotAFunction(Args args, const Value* final) {
        if (args.size() > 1 || final) Failf(fmt::format("can't give argument to non-function {}", NodeString(*args[0])));
    }

    // Dispatches on the first word of the command. Fields, chains, functions and variables receive
    // args and final and judge them themselves; the other operands go through NotAFunction, which
    // refuses both.
    Value EvalCommand(const Value& dot, const CommandNode& cmd, const Value* final) {
        Step();
        const Node& first = *cmd.args[0];
        Args args(cmd.args);
        switch (first.type) {
            case NodeType::Field: {
                const auto& f = static_cast<const FieldNode&>(first);
                return EvalFieldChain(dot, first, f.ident, args, final);
            }
            case NodeType::Chain: return EvalChain(dot, static_cast<const ChainNode&>(first), args, final);
            case NodeType::Identifier: return EvalFunction(dot, static_cast<const IdentifierNode&>(first), args, final, &cmd);
            case NodeType::Pipe: {
                At(first);
                NotAFunction(args, final);
                Nest nest(*this);
                return EvalPipeline(dot, &static_cast<const PipeNode&>(first));
            }
            case NodeType::Variable: return EvalVariable(static_cast<const FieldNode&>(first), args, final);
            default: break;
        }
        At(first);
        NotAFunction(args, final);
        switch (first.type) {
            case NodeType::Bool: return Value(static_cast<const BoolNode&>(first).value);
            case NodeType::Dot: return dot;
            case NodeType::Nil: Failf("nil is not a command");
            case NodeType::Number: return Value(static_cast<const NumberNode&>(first).value);
            case NodeType::String: return static_cast<const StringNode&>(first).value;
            default: Failf(fmt::format("can't evaluate command {}", text::Quote(NodeString(first))));
        }
    }

    // Evaluates an operand in argument position, where nothing can be passed to it. Unlike in
    // EvalCommand, nil is allowed here and becomes Absent.
    Value EvalArg(const Value& dot, const Node& n) {
        At(n);
        switch (n.type) {
            case NodeType::Dot: return dot;
            case NodeType::Nil: return Value();
            case NodeType::Field: return EvalFieldChain(dot, n, static_cast<const FieldNode&>(n).ident, {}, nullptr);
            case NodeType::Variable: return EvalVariable(static_cast<const FieldNode&>(n), {}, nullptr);
            case NodeType::Pipe: {
                Nest nest(*this);
                return EvalPipeline(dot, &static_cast<const PipeNode&>(n));
            }
            // With no command passed along, an error in this call quotes only the function's name.
            case NodeType::Identifier: return EvalFunction(dot, static_cast<const IdentifierNode&>(n), {}, nullptr);
            case NodeType::Chain: return EvalChain(dot, static_cast<const ChainNode&>(n), {}, nullptr);
            case NodeType::Bool: return Value(static_cast<const BoolNode&>(n).value);
            case NodeType::Number: return Value(static_cast<const NumberNode&>(n).value);
            case NodeType::String: return static_cast<const StringNode&>(n).value;
            default: Failf(fmt::format("can't handle {} as an argument", NodeString(n)));
        }
    }

    Value EvalVariable(const FieldNode& v, Args args, const Value* final) {
        At(v);
        // Copied out of vars_, since VarValue's reference would not survive a change to the stack.
        const Value value = VarValue(v.ident[0]);
        if (v.ident.size() == 1) {
            // ident[0] is the variable's name and the rest are fields. Coming from EvalArg args is
            // empty, and NotAFunction would read args[0], so that case is kept apart.
            if (!args.empty()) NotAFunction(args, final);
            else if (final) Failf(fmt::format("can't give argument to non-function {}", v.ident[0]));
            return value;
        }
        return EvalFieldChain(value, v, std::span(v.ident).subspan(1), args, final);
    }

    Value EvalChain(const Value& dot, const ChainNode& c, Args args, const Value* final) {
        // Refused here because EvalArg would turn nil into Absent, and the field lookup would then
        // quietly give Absent too.
        if (c.node->type == NodeType::Nil) {
            At(c);
            Failf(fmt::format("indirection through explicit nil in {}", NodeString(c)));
        }
        const Value receiver = EvalArg(dot, *c.node);
        return EvalFieldChain(receiver, c, c.fields, args, final);
    }

    // Only the last name gets the arguments: in ".A.B.C x", A and B are read plainly and x goes to
    // C. ident must not be empty, as n - 1 would wrap around.
    Value EvalFieldChain(Value receiver, const Node& node, std::span<const std::string> ident, Args args,
                         const Value* final) {
        const size_t n = ident.size();
        for (size_t i = 0; i + 1 < n; ++i) receiver = EvalField(ident[i], node, {}, nullptr, receiver);
        return EvalField(ident[n - 1], node, args, final, receiver);
    }

    // Turns whatever the getter throws into a failure with a place. Failf is called from the
    // handlers, outside the try block, so its own exception is not caught again by catch (...).
    Value CallGetter(const ObjectType::Getter& g, const Value& receiver, const std::string& name) {
        Step();
        Result<Value> r;
        try {
            r = g(receiver.ObjectPtr());
        } catch (const std::exception& e) {
            Failf(fmt::format("error calling {}: {}", name, e.what()));
        } catch (...) {
            Failf(fmt::format("error calling {}: unknown exception", name));
        }
        if (!r) Failf(fmt::format("error calling {}: {}", name, r.error().Text()), r.error());
        return std::move(r).value();
    }

    // Looks up one name on a value. Nothing here takes arguments, so the argument nodes are only
    // counted for the error message and not evaluated.
    Value EvalField(const std::string& name, const Node& node, Args args, const Value* final, const Value& receiver0) {
        At(node);
        if (receiver0.IsAbsent()) {
            // Absent has two forms: a boxed one fails like a nil pointer, an unboxed one passes
            // Absent on. So ".a.b" on a map without "a" yields Absent instead of an error.
            if (receiver0.IsBoxed()) Failf(fmt::format("nil pointer evaluating {}", name));
            return Value();
        }
        const Value& receiver = receiver0;
        const bool hasArgs = args.size() > 1 || final;
        // args[0] is the field itself and is not counted: two written arguments plus a piped one
        // give 2 + 1 = 3.
        const size_t got = (args.empty() ? 0 : args.size() - 1) + (final ? 1 : 0);
        switch (receiver.kind()) {
            case Kind::Object: {
                const ObjectType* type = receiver.Type();
                if (const auto* g = type->Find(name)) {
                    if (hasArgs) Failf(fmt::format("wrong number of args for {}: want 0 got {}", name, got));
                    return CallGetter(*g, receiver, name);
                }
                break;
            }
            case Kind::Map: {
                if (hasArgs) Failf(fmt::format("{} is not a method but has arguments", name));
                const Value* found = receiver.Find(name);
                return found ? *found : Value();
            }
            case Kind::Enum:
                if (name == "Name") {
                    if (hasArgs) Failf(fmt::format("wrong number of args for {}: want 0 got {}", name, got));
                    return Value(receiver.AsEnum().name);
                }
                break;
            default: break;
        }
        Failf(fmt::format("can't evaluate field {} in type {}", name, receiver.TypeName()));
    }

    Value EvalFunction(const Value& dot, const IdentifierNode& id, Args args, const Value* final,
                       const CommandNode* cmd = nullptr) {
        At(id);
        // The caller's functions are searched first, so one registered under a built-in name
        // replaces it. The builtin flag then stays false, and a replaced "and" or "or" has all its
        // arguments evaluated like any other function.
        const Func* f = funcs_.Find(id.name);
        bool builtin = false;
        if (!f) {
            f = Builtin(id.name);
            builtin = true;
        }
        if (!f) Failf(fmt::format("{} is not a defined function", text::Quote(id.name)));
        return EvalCall(dot, *f, builtin, id, cmd, args.empty() ? args : args.subspan(1), final);
    }

    Value EvalCall(const Value& dot, const Func& f, bool builtin, const IdentifierNode& id, const CommandNode* cmd,
                   Args argNodes, const Value* final) {
        const std::string& name = id.name;
        // The count is checked before any argument is evaluated, so a call with the wrong number
        // causes no nested calls. Function bodies rely on this check when they index their
        // arguments.
        const int numIn = static_cast<int>(argNodes.size()) + (final ? 1 : 0);
        if (f.maxArgs < 0) {
            if (numIn < f.minArgs) Failf(fmt::format("wrong number of args for {}: want at least {} got {}", name, f.minArgs, numIn));
        } else if (numIn < f.minArgs || numIn > f.maxArgs) {
            if (f.minArgs == f.maxArgs) Failf(fmt::format("wrong number of args for {}: want {} got {}", name, f.minArgs, numIn));
            Failf(fmt::format("wrong number of args for {}: want {} to {} got {}", name, f.minArgs, f.maxArgs, numIn));
        }
        Step();
        // Evaluated here so that later operands can be skipped: in "and false (f)" f is not
        // called. A piped value is already computed and comes last, so it is the result whenever
        // no earlier operand decides.
        if (builtin && (name == "and" || name == "or")) {
            const bool wantTrue = name == "or";
            Value v;
            for (const auto& a : argNodes) {
                v = EvalArg(dot, *a);
                if (v.Truth() == wantTrue) return v;
            }
            if (final) v = *final;
            return v;
        }
        std::vector<Value> argv;
        argv.reserve(static_cast<size_t>(numIn));
        for (const auto& a : argNodes) argv.push_back(EvalArg(dot, *a));
        if (final) argv.push_back(*final);
        // Evaluating the arguments has moved node_ on, so the call is marked again. cmd_ has to be
        // set after At, which clears it.
        At(id);
        cmd_ = cmd;
        Result<Value> r;
        try {
            r = f.body(argv);
        } catch (const std::exception& e) {
            Failf(fmt::format("error calling {}: {}", name, e.what()));
        } catch (...) {
            Failf(fmt::format("error calling {}: unknown exception", name));
        }
        if (!r) Failf(fmt::format("error calling {}: {}", name, r.error().Text()), r.error());
        // Long texts count as work too, so a step limit also bounds texts built by calls.
        if (r->kind() == Kind::Text) Charge(r->AsText().size() / 16);
        return std::move(r).value();
    }

    // The tree set is only read here, so whatever changes during a rendering must live in the
    // members below, not in the nodes.
    const Set& set_;
    const Funcs& funcs_;
    const Options& opts_;
    std::string& out_;
    const Tree* tmpl_ = nullptr;
    // Where Failf says the error happened. Both this and cmd_ point into the tree and own nothing.
    const Node* node_ = nullptr;
    const CommandNode* cmd_ = nullptr;  // a call's command, which errors show whole
    // A stack searched from its end; blocks remember its size and cut back to it. The names are
    // views into the tree or a literal, so the tree must outlive the rendering.
    std::vector<std::pair<std::string_view, Value>> vars_;
    int depth_ = 0;
    int nesting_ = 0;
    // Runs on over the whole rendering, across template calls, and is not reset.
    uint64_t steps_ = 0;
};

}  // namespace
}  // namespace detail

// Adding a name that exists already replaces the earlier function. Returning *this allows calls to
// be chained; a negative maxArgs means no upper limit.
Funcs& Funcs::Add(std::string name, int minArgs, int maxArgs, FuncBody body) {
    funcs_[std::move(name)] = Func{minArgs, maxArgs, std::move(body)};
    return *this;
}

// nullptr for an unknown name is what makes EvalFunction go on to the built-in functions.
const Func* Funcs::Find(std::string_view name) const {
    auto it = funcs_.find(name);
    return it == funcs_.end() ? nullptr : &it->second;
}

// Appends to out and works byte by byte, which suits UTF-8 because bytes of multi-byte characters
// never equal the ASCII ones tested. Input that is already escaped is escaped again: "&lt;"
// becomes "&amp;lt;".
void EscapeHTML(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '+': out += "&#43;"; break;
            // A NUL byte is replaced by the UTF-8 form of U+FFFD.
            case '\0': out += "\xEF\xBF\xBD"; break;
            default: out += c;
        }
    }
}

Result<Template> Template::Parse(std::string name, std::string_view text, const Funcs& funcs) {
    auto set = TRY(detail::ParseSet(std::move(name), text, funcs));
    return Template(std::move(set));
}

const std::string& Template::Name() const { return set_->parseName; }

bool Template::Defined(std::string_view name) const { return set_->trees.find(name) != set_->trees.end(); }

Result<std::string> Template::Execute(const Value& data, const Funcs& funcs, const Options& opts) const {
    return ExecuteTemplate(set_->parseName, data, funcs, opts);
}

// Each call builds its own State and output and reads the parsed set through const access. Text
// gathered before a failure is dropped with the local string, so the caller gets either the whole
// output or an Error.
Result<std::string> Template::ExecuteTemplate(std::string_view name, const Value& data, const Funcs& funcs,
                                              const Options& opts) const {
    auto it = set_->trees.find(name);
    if (it == set_->trees.end())
        return Fail(Errorf("template: no template {} associated with template {}", text::Quote(name),
                           text::Quote(set_->parseName)));
    std::string out;
    try {
        detail::State st(*set_, funcs, opts, out);
        st.Run(*it->second, data);
    } catch (const detail::ExecFailure& f) {
        // Passed on unchanged, because Failf has already added template, position and context.
        return Fail(f.err);
    } catch (const std::exception& e) {
        // Catches standard exceptions raised outside function and getter bodies, such as a failed
        // allocation, and gives them at least the template's name.
        return Fail(Errorf("template: {}: {}", it->second->name, e.what()));
    }
    return out;
}

}  // namespace kvirn::tmpl
