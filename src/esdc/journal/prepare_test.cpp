/*
 * Checks the two steps of template preparation by table: which lines count as control lines, and
 * what text comes out once they are joined and their line ends set.
 */
#include "esdc/journal/prepare.hpp"

#include <gtest/gtest.h>

namespace kvirn::esdc::journal {
namespace {

// The false rows mark the borders of the rule. "[[-3]]" loses its "-" as a trim mark and leaves
// "3", which is no control word, and "[[define \"x\"]]" keeps its line because define is not among
// the words.
TEST(IsControl, Table) {
    struct Row {
        std::string_view line;
        bool control;
    } rows[] = {
        {"[[if .Invoice.BuyerID]]", true},
        {"  [[- else -]]\t", true},
        {"[[end]][[end]]", true},
        {"[[range $p := .Payments]]", true},
        {"[[with .X]]", true},
        {"[[break]]", true},
        {"[[continue]]", true},
        {"[[/* a\ncomment */]]", true},
        {"[[- /* c */ -]]", true},
        {"[[$x := 1]]", true},
        {"[[$x = 2]]", true},
        {"[[$x:=1]]", true},
        {"", false},
        {"   ", false},
        {"text", false},
        {"[[if .X]]text", false},                // plain text keeps the line
        {"[[if .X]][[.Y]]", false},              // an action that prints
        {"[[iffy]]", false},                     // not a whole word
        {"[[endless .X]]", false},
        {"[[.Invoice.TIN]]", false},
        {"[[$x]]", false},                       // a variable that prints
        {"[[$ := 1]]", false},
        {"[[-3]]", false},
        {"[[template \"x\" .]]", false},
        {"[[define \"x\"]]", false},
        {"[[if .X", false},                      // never closed
    };
    for (const auto& r : rows) EXPECT_EQ(isControl(r.line), r.control) << r.line;
}

// The row with the quoted delimiter shows the plain counting: its first line has two "[[" and one
// "]]", so it stays open until the "]]" after x evens the count.
TEST(Prepare, LineStructure) {
    // In the byte-order mark row the literal is split in two, because the "a" would otherwise be
    // read as another hex digit of the last escape.
    struct Row {
        std::string_view name, in, out;
    } rows[] = {
        {"plain lines get CR LF", "a\nb\n", "a\r\nb\r\n"},
        {"no line end after the last line", "a\nb", "a\r\nb"},
        {"CR LF read as LF", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"lone CR kept", "a\rb\n", "a\rb\r\n"},
        {"byte-order mark dropped", "\xEF\xBB\xBF" "a\n", "a\r\n"},
        {"control line gives no line", "[[if .X]]\na\n[[end]]\n", "[[if .X]]a\r\n[[end]]"},
        {"control line trimmed", "  [[if .X]]  \na\n  [[end]]\n", "[[if .X]]a\r\n[[end]]"},
        {"blank line kept", "a\n\nb\n", "a\r\n\r\nb\r\n"},
        {"open action joins lines", "[[layout\n \"a\"\n \"b\"]]\nc\n", "[[layout\n \"a\"\n \"b\"]]\r\nc\r\n"},
        {"comment across lines", "a\n[[/* one\ntwo\nthree */]]\nb\n", "a\r\n[[/* one\ntwo\nthree */]]b\r\n"},
        {"quoted delimiter still counts", "[[\"[[\"]]\nx]]\n", "[[\"[[\"]]\nx]]\r\n"},
        {"if with printing action keeps its line end", "[[if .X]][[.Y]][[end]]\n", "[[if .X]][[.Y]][[end]]\r\n"},
        {"empty text", "", ""},
    };
    // The row name is printed on failure, since the texts themselves differ mostly in invisible
    // line ends.
    for (const auto& r : rows) EXPECT_EQ(prepare(r.in), r.out) << r.name;
}

}  // namespace
}  // namespace kvirn::esdc::journal
