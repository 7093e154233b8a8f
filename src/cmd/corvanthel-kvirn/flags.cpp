/*
 * Parses the command line in two stages. splitOverrides first takes out the dotted settings, and
 * FlagSet handles what remains. Bool and String register a flag by name with a pointer to its
 * variable and store the default there, so they must run before Parse, which writes through those
 * pointers. Usage prints the same table.
 */
#include "cmd/corvanthel-kvirn/flags.hpp"

#include <fmt/format.h>

namespace kvirn::cmd {

// An override starts with "--", has a "=" and has a dot in its key. "--a.b=1" becomes the override
// "a.b=1", while "--a=x.y" stays in rest because its dot is in the value. Both lists keep the
// order of the arguments.
std::pair<std::vector<std::string>, std::vector<std::string>> splitOverrides(const std::vector<std::string>& args) {
    std::vector<std::string> overrides, rest;
    for (const auto& a : args) {
        std::string_view s = a;
        size_t dashes = s.find_first_not_of('-');
        // An argument that is empty or all dashes has no key and so goes to rest.
        std::string_view key = dashes == std::string_view::npos ? std::string_view{} : s.substr(dashes);
        key = key.substr(0, key.find('='));
        if (s.find('=') != std::string_view::npos && s.starts_with("--") && key.find('.') != std::string_view::npos)
            overrides.emplace_back(s.substr(2));
        else
            rest.push_back(a);
    }
    return {std::move(overrides), std::move(rest)};
}

// Accepts these exact spellings and no others, so "yes" or "tRUE" fails. On failure *out keeps its
// value.
bool ParseBoolWord(std::string_view s, bool* out) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return *out = true, true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return *out = false, true;
    return false;
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
    *target = def;
    // The target must outlive Parse. A default of false is stored as an empty text, which Usage
    // leaves out. Registering a name again replaces the earlier flag.
    flags_[std::move(name)] = Flag{true, target, nullptr, def ? "true" : "", std::move(usage)};
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
    *target = def;
    // def is moved from here, so the target has to get its copy first.
    flags_[std::move(name)] = Flag{false, nullptr, target, std::move(def), std::move(usage)};
}

// Values are stored as the flags are read, so after an error the flags before it have already
// changed. The remaining arguments are stored only on success.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
    size_t i = 0;
    auto fail = [&](std::string msg) {
        error_ = std::move(msg);
        return Outcome::Error;
    };
    while (i < args.size()) {
        std::string_view s = args[i];
        // The first argument that is no flag ends the parsing and stays in the rest, as does a
        // lone "-".
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            // A bare "--" ends the flags as well, but is itself dropped.
            if (s.size() == 2) {
                ++i;
                break;
            }
        }
        std::string_view name = s.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", s));
        // Moved on now, so that a string flag below finds its value at args[i].
        ++i;
        bool hasValue = false;
        std::string value;
        // The first "=" divides name and value, so "-a=b=c" gives a the value "b=c".
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            hasValue = true;
            name = name.substr(0, eq);
        }
        auto it = flags_.find(std::string(name));
        if (it == flags_.end()) {
            // Looked at after the table, so a program can define its own help or h flag.
            if (name == "help" || name == "h") return Outcome::Help;
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }
        Flag& f = it->second;
        if (f.isBool) {
            // A boolean does not take the next argument: in "-v false" v becomes true, and "false"
            // ends the flags. Switching it off needs "-v=false".
            if (!hasValue) {
                *f.b = true;
            } else if (!ParseBoolWord(value, f.b)) {
                return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
            }
        } else {
            // The next argument is taken whatever it looks like, even with a leading dash. "-a="
            // counts as having a value, the empty string.
            if (!hasValue && i < args.size()) {
                value = args[i++];
                hasValue = true;
            }
            if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
            *f.s = value;
        }
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::Ok;
}

std::string FlagSet::Usage() const {
    std::string out = fmt::format("Usage of {}:\n", program_);
    for (const auto& [name, f] : flags_) {
        std::string line = "  -" + name;
        if (!f.isBool) line += " string";
        line += "\n    \t" + f.usage;
        // A boolean's default text is either "true" or empty, so the fixed wording is enough.
        if (!f.def.empty()) line += f.isBool ? " (default true)" : fmt::format(" (default \"{}\")", f.def);
        out += line + "\n";
    }
    return out;
}

}  // namespace kvirn::cmd
