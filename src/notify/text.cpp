/*
 * Turns message keys and event values into text using the map from Catalogue(). Text fills a
 * template's numbered placeholders, one argument per pass, with what ArgText makes of each. For an
 * unknown key Text takes the key itself as the template, while Lookup returns an empty string.
 */
#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "notify/notify.hpp"

namespace kvirn::ui::notify {

std::string ArgText(const events::Value& v) {
    // std::visit needs a usable overload for every alternative of the variant, or this won't
    // compile.
    struct Visit {
        std::string operator()(int64_t i) const { return text::GroupThousands(i); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Error& e) const { return e.Text(); }
        std::string operator()(double d) const { return text::FloatText(d); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
    };
    return std::visit(Visit{}, v.Get());
}

std::string Text(std::string_view key, const std::vector<events::Value>& args) {
    const auto& cat = Catalogue();
    auto it = cat.find(key);
    std::string out = it != cat.end() ? it->second : std::string(key);
    for (size_t i = 0; i < args.size(); ++i) {
        // Doubled braces are literal braces, so i = 0 gives {0}.
        const std::string ph = fmt::format("{{{}}}", i);
        const std::string arg = ArgText(args[i]);
        std::string next;
        size_t from = 0;
        // The search resumes after the placeholder in out, not in next, so an argument containing
        // its own placeholder cannot loop.
        for (size_t at; (at = out.find(ph, from)) != std::string::npos; from = at + ph.size()) {
            next.append(out, from, at - from);
            next += arg;
        }
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
    return out;
}

std::string Lookup(std::string_view key) {
    const auto& cat = Catalogue();
    auto it = cat.find(key);
    return it != cat.end() ? it->second : std::string();
}

std::optional<std::map<std::string, std::string>> Messages() {
    const auto& cat = Catalogue();
    return std::map<std::string, std::string>(cat.begin(), cat.end());
}

}  // namespace kvirn::ui::notify
