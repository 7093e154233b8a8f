// Compares Decimal and Pattern with Python's decimal module over a few thousand random
// cases that testdata/oracle.py writes (fixed seed).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decimal/decimal.hpp"
#include "decimal/pattern.hpp"
#include "lib/text/text.hpp"

namespace kvirn::decimal {
namespace {

// Runs the script through a shell and returns one row per output line, split at tabs. An empty
// result stands for failure: either popen gave no stream or the script ended with a nonzero
// status.
std::vector<std::vector<std::string>> OracleRows(int seed, int count) {
    std::string here = __FILE__;
    // If the path has no '/', rfind gives npos, npos + 1 wraps to 0 and the whole string is
    // erased, which leaves a path relative to the working directory.
    here.erase(here.rfind('/') + 1);
    std::string script = here + "testdata/oracle.py";
    if (const char* src = std::getenv("KVIRN_SOURCE_DIR")) script = std::string(src) + "/src/decimal/testdata/oracle.py";
    const std::string cmd = "/usr/bin/python3 " + script + " --seed " + std::to_string(seed) + " --count " +
                            std::to_string(count);
    std::vector<std::vector<std::string>> rows;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return rows;
    std::string line;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
        // fgets returns at most 4095 characters at a time, so a longer line arrives in pieces and
        // is collected here until its newline comes.
        line += buf;
        if (line.empty() || line.back() != '\n') continue;
        line.pop_back();
        rows.push_back(text::Split(line, "\t"));
        line.clear();
    }
    const int status = pclose(f);
    // Rows read before a failing exit are dropped, so a partial run can't pass as a complete one.
    if (status != 0) rows.clear();
    return rows;
}

// Only the first code point of the column is used; it may take several bytes, as a no-break space
// does.
char32_t OneRune(const std::string& s) { return text::DecodeRune(s).cp; }

Decimal Operand(const std::string& s) {
    auto d = Parse(s);
    // A fatal ASSERT needs a function returning void, so this one records the failure and carries
    // on with a default Decimal.
    EXPECT_TRUE(d.has_value()) << s << ": " << d.error().Text();
    return d.value_or(Decimal{});
}

// What our type gives for one row, in the form of the row's expected columns.
std::vector<std::string> RunRow(const std::vector<std::string>& r) {
    const std::string& op = r[0];
    if (op == "P") {
        const Decimal d = Operand(r[1]);
        auto i = d.Int64();
        // The oracle writes Python's repr of the float; reading it back must give our double.
        const auto want = text::ParseFloat(r[5]);
        const double f = d.Float64();
        // When ParseFloat gives no value, the texts "inf" and "-inf" are matched by a double
        // beyond 1e308 in the same direction.
        const bool same = want ? *want == f : (r[5] == "inf" ? f > 1e308 : r[5] == "-inf" && f < -1e308);
        // A matching float returns the oracle's own text, so a different spelling of the same
        // double doesn't fail the row. "-" stands for a value without an Int64.
        return {d.String(), d.PlainString(), i ? std::to_string(*i) : "-", same ? r[5] : "float " + d.String()};
    }
    if (op == "A") return {Operand(r[1]).Add(Operand(r[2])).String()};
    if (op == "S") return {Operand(r[1]).Sub(Operand(r[2])).String()};
    if (op == "M") return {Operand(r[1]).Mul(Operand(r[2])).String()};
    if (op == "C") return {std::to_string(Operand(r[1]).Cmp(Operand(r[2])))};
    if (op == "D") return {Operand(r[1]).Div(Operand(r[2]), std::stoi(r[3])).String()};
    if (op == "Q") return {Operand(r[1]).SetScale(std::stoi(r[2])).String()};
    if (op == "F") {
        auto p = ParsePattern(r[1]);
        // The error text becomes the result, so it is compared with the expected column like
        // formatted output.
        if (!p) return {p.error().Text()};
        return {p->Format(Operand(r[4]), Symbols{.Decimal = OneRune(r[2]), .Group = OneRune(r[3])})};
    }
    return {"unknown row " + op};
}

size_t ExpectedColumns(const std::string& op) {
    if (op == "P") return 4;
    return 1;
}

TEST(DecimalOracle, MatchesPythonDecimal) {
    const auto rows = OracleRows(20240611, 4000);
    // Without this check an empty result would skip the loop and the test would pass with nothing
    // compared.
    ASSERT_GT(rows.size(), 4000u) << "oracle.py did not run";
    int failures = 0;
    for (const auto& r : rows) {
        ASSERT_GE(r.size(), 2u);
        const size_t n = ExpectedColumns(r[0]);
        ASSERT_GT(r.size(), n);
        // Expected values are the last n columns and the inputs stand before them: a "P" row has
        // its four results in r[2] to r[5].
        const std::vector<std::string> want(r.end() - static_cast<std::ptrdiff_t>(n), r.end());
        const std::vector<std::string> got = RunRow(r);
        if (got != want) {
            ADD_FAILURE() << "row: " << text::JoinStrings(r, " | ") << "\n got: " << text::JoinStrings(got, " | ");
            // Mismatches don't stop the test at once, but after 20 of them the loop ends to keep
            // the log readable.
            if (++failures >= 20) break;
        }
    }
}

}  // namespace
}  // namespace kvirn::decimal
