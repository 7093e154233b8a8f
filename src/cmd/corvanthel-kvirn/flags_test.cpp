/*
 * Checks the command line from the inside out: splitOverrides and FlagSet are called directly,
 * then run as a whole. The first two tables give an argument list per row with the results
 * expected from it, so a new case is one more row. ParseArgs declares its flags afresh for each
 * row, so no value carries over to the next. The last test reads what run prints to std::cerr,
 * with arguments that make it return right after parsing.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cmd/corvanthel-kvirn/flags.hpp"
#include "cmd/corvanthel-kvirn/run.hpp"

using namespace kvirn::cmd;
using V = std::vector<std::string>;

// Both lists are compared in full, so a row also shows that nothing is lost or reordered: the last
// one mixes two overrides with three other arguments and expects each group in its own order.
TEST(SplitOverrides, OnlyDoubleDashedDottedAssignmentsAreOverrides) {
    struct Row {
        V args, overrides, rest;
    } rows[] = {
        {{"--server.port=8990"}, {"server.port=8990"}, {}},
        {{"--server.port"}, {}, {"--server.port"}},             // no "="
        {{"--port=9000"}, {}, {"--port=9000"}},                 // no "."
        {{"-sdc.enabled=false"}, {}, {"-sdc.enabled=false"}},   // one dash
        {{"--console=true"}, {}, {"--console=true"}},
        {{"---a.b=c"}, {"-a.b=c"}, {}},                         // every leading dash is stripped for the test
        {{"--a=x.y"}, {}, {"--a=x.y"}},                         // the dot after "=" does not count
        {{"-headless", "--a.b=1", "-dir", "/x", "--c.d=2"}, {"a.b=1", "c.d=2"}, {"-headless", "-dir", "/x"}},
    };
    for (const auto& r : rows) {
        auto [o, rest] = splitOverrides(r.args);
        // The first argument labels a failure, so a row of this table needs at least one.
        EXPECT_EQ(o, r.overrides) << r.args[0];
        EXPECT_EQ(rest, r.rest) << r.args[0];
    }
}

struct Parsed {
    FlagSet::Outcome outcome;
    std::string error, dir;
    bool headless = false, console = false;
    V rest;
};

// The flags write straight into p through the pointers given here, while the message and the
// remaining arguments have to be copied out before f goes away.
Parsed ParseArgs(const V& args) {
    Parsed p{};
    FlagSet f("prog");
    f.String(&p.dir, "dir", "", "directory");
    f.Bool(&p.headless, "headless", false, "no tray");
    // p.console starts false, so a row that expects true without naming the flag also shows that
    // declaring it stored the default.
    f.Bool(&p.console, "console", true, "console");
    p.outcome = f.Parse(args);
    p.error = f.error();
    p.rest = f.Rest();
    return p;
}

// The messages name a flag with one dash even when two were typed: "--server.port" is reported as
// "-server.port". A lone "-" stays in the rest, while "--" is dropped from it.
TEST(FlagSet, ParsesLikeTheGoFlagPackage) {
    using O = FlagSet::Outcome;
    struct Row {
        V args;
        O outcome;
        std::string error, dir;
        bool headless, console;
        V rest;
    } rows[] = {
        {{}, O::Ok, "", "", false, true, {}},
        {{"-dir", "/a", "-headless"}, O::Ok, "", "/a", true, true, {}},
        {{"--dir=/b", "--headless=false", "-console=0"}, O::Ok, "", "/b", false, false, {}},
        {{"-dir="}, O::Ok, "", "", false, true, {}},
        {{"-headless", "false"}, O::Ok, "", "", true, true, {"false"}},  // a bare bool takes no value
        {{"x", "-headless"}, O::Ok, "", "", false, true, {"x", "-headless"}},
        {{"--", "-headless"}, O::Ok, "", "", false, true, {"-headless"}},
        {{"-", "-headless"}, O::Ok, "", "", false, true, {"-", "-headless"}},
        {{"-port=9000"}, O::Error, "flag provided but not defined: -port", "", false, true, {}},
        {{"--server.port"}, O::Error, "flag provided but not defined: -server.port", "", false, true, {}},
        {{"-headless=yes"}, O::Error, "invalid boolean value \"yes\" for -headless: parse error", "", false, true, {}},
        {{"-dir"}, O::Error, "flag needs an argument: -dir", "", false, true, {}},
        {{"---dir"}, O::Error, "bad flag syntax: ---dir", "", false, true, {}},
        {{"-=x"}, O::Error, "bad flag syntax: -=x", "", false, true, {}},
        {{"-h"}, O::Help, "", "", false, true, {}},
        {{"--help"}, O::Help, "", "", false, true, {}},
    };
    for (const auto& r : rows) {
        std::string name = r.args.empty() ? "(none)" : r.args[0];
        auto p = ParseArgs(r.args);
        EXPECT_EQ(p.outcome, r.outcome) << name;
        EXPECT_EQ(p.error, r.error) << name;
        // After Help or Error the values are not compared, so the last columns of those rows are
        // only filler.
        if (r.outcome != O::Ok) continue;
        EXPECT_EQ(p.dir, r.dir) << name;
        EXPECT_EQ(p.headless, r.headless) << name;
        EXPECT_EQ(p.console, r.console) << name;
        EXPECT_EQ(p.rest, r.rest) << name;
    }
}

// The flags are declared as headless, dir, console and expected as console, dir, headless, so the
// order comes from the names. Only the true default is printed; false and the empty string add
// nothing.
TEST(FlagSet, UsageListsEveryFlagByNameWithItsDefault) {
    std::string dir;
    bool a = false, b = false;
    FlagSet f("prog");
    f.Bool(&b, "headless", false, "no tray");
    f.String(&dir, "dir", "", "directory");
    f.Bool(&a, "console", true, "also log");
    EXPECT_EQ(f.Usage(),
              "Usage of prog:\n"
              "  -console\n    \talso log (default true)\n"
              "  -dir string\n    \tdirectory\n"
              "  -headless\n    \tno tray\n");
}

// -h, and a flag error, name the override form beside the flags, with the program's exit codes.
TEST(Run, HelpAndFlagErrorsNameTheOverrideForm) {
    struct Row {
        V args;
        int code;
    } rows[] = {{{"-h"}, 0}, {{"-no-such-flag"}, 2}};
    for (const auto& r : rows) {
        std::ostringstream err;
        // The old buffer has to be back before err is destroyed at the end of the iteration, or
        // std::cerr would write into a dead stream.
        auto* old = std::cerr.rdbuf(err.rdbuf());
        int code = run(r.args);
        std::cerr.rdbuf(old);
        EXPECT_EQ(code, r.code) << r.args[0];
        EXPECT_NE(err.str().find("  -headless\n"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("  --section.key=value\n"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("--server.port=8990"), std::string::npos) << err.str();
    }
}
