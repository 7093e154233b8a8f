// The template language with the action delimiters "[[" and "]]": parsing into an
// immutable tree that any number of renderings share, and execution with state of its own
// per rendering.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "lib/tmpl/value.hpp"

namespace kvirn::tmpl {

// Nested template calls allowed in one rendering.
inline constexpr int kMaxCallDepth = 1000;

// A template function: it gets its evaluated arguments (a pipeline's value comes last).
// A failure, or any exception it throws, stops the rendering.
using FuncBody = std::function<Result<Value>(std::span<const Value> args)>;

struct Func {
    int minArgs = 0;
    int maxArgs = -1;  // -1: no upper limit
    FuncBody body;
};

// Named functions. Parsing accepts calls of the names a table holds (and of the built-in
// functions); execution calls the functions of the table it is given.
class Funcs {
public:
    Funcs& Add(std::string name, int minArgs, int maxArgs, FuncBody body);
    const Func* Find(std::string_view name) const;
    bool Has(std::string_view name) const { return Find(name) != nullptr; }

private:
    std::map<std::string, Func, std::less<>> funcs_;
};

// Writes one printed value into the output (the hook for output escaping).
using Escaper = void (*)(std::string& out, std::string_view printed);

// HTML text escaping: & < > " ' + become character references, NUL becomes U+FFFD.
void EscapeHTML(std::string& out, std::string_view printed);

struct Options {
    Escaper escape = nullptr;  // applied to every value an action prints; none by default
    size_t maxOutput = 0;      // bytes of output; 0 means no limit
    uint64_t maxSteps = 0;     // evaluation steps (a text a function returns counts one per 16 bytes); 0: no limit
};

namespace detail {
struct Set;
}

// A parsed template and the templates it defines. Copies share the same immutable tree,
// so renderings on several threads at once are safe.
class Template {
public:
    // Parses text under the given name. Calls of names that neither funcs nor the built-in
    // functions hold are parse errors.
    static Result<Template> Parse(std::string name, std::string_view text, const Funcs& funcs = {});

    const std::string& Name() const;
    // Whether a template of that name was defined (the main one included).
    bool Defined(std::string_view name) const;

    // Executes the main template with data as "." and "$". The output is returned only
    // when the whole execution succeeds.
    Result<std::string> Execute(const Value& data, const Funcs& funcs = {}, const Options& opts = {}) const;
    // Executes the template of that name.
    Result<std::string> ExecuteTemplate(std::string_view name, const Value& data, const Funcs& funcs = {},
                                        const Options& opts = {}) const;

private:
    explicit Template(std::shared_ptr<const detail::Set> s) : set_(std::move(s)) {}
    std::shared_ptr<const detail::Set> set_;
};

}  // namespace kvirn::tmpl
