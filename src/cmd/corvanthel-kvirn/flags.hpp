// The command line: single-dash flags (two dashes accepted too) and the settings overrides
// of the form --section.key=value that are split off before the flags are parsed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvirn::cmd {

// (overrides without their two leading dashes, the other arguments), both in order.
std::pair<std::vector<std::string>, std::vector<std::string>> splitOverrides(const std::vector<std::string>& args);

class FlagSet {
public:
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    // Declares a flag; the pointer receives its default now and its value when parsed.
    void Bool(bool* target, std::string name, bool def, std::string usage);
    void String(std::string* target, std::string name, std::string def, std::string usage);

    enum class Outcome { Ok, Help, Error };
    // Parses until the first argument that is not a flag (or "--"). On Error, error() holds
    // the parser's message.
    Outcome Parse(const std::vector<std::string>& args);
    const std::string& error() const { return error_; }
    // The arguments left after the flags.
    const std::vector<std::string>& Rest() const { return rest_; }

    // "Usage of <program>:" and one entry per flag, by name.
    std::string Usage() const;

private:
    struct Flag {
        bool isBool = false;
        bool* b = nullptr;
        std::string* s = nullptr;
        std::string def;
        std::string usage;
    };
    std::string program_;
    std::map<std::string, Flag> flags_;
    std::string error_;
    std::vector<std::string> rest_;
};

// The entry of -h for the overrides that splitOverrides takes.
inline constexpr std::string_view kOverridesUsage =
    "  --section.key=value\n"
    "    \tany setting of config/config.yaml for this start, such as --server.port=8990 "
    "(the file is not changed)\n";

// strconv.ParseBool's words: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBoolWord(std::string_view s, bool* out);

}  // namespace kvirn::cmd
