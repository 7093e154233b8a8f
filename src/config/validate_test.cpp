/*
 * Checks the settings rules through Config::Validate and calls the parsers beneath them directly.
 * The rule tests start from the default configuration, change some fields and compare the whole
 * error text, so wording and order are part of what is fixed here. The parser tests run tables of
 * inputs with their expected values or errors. One test compares network masking with Python's
 * ipaddress module and is skipped when that command fails.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "config/config.hpp"
#include "config/netaddr.hpp"

namespace kvirn::config {
namespace {

// Applies one change to a fresh default configuration and returns the error text, or an empty
// string when it passes. Each call builds its own Config, so no change leaks into the next row.
std::string Problems(const std::function<void(Config&)>& change) {
    Config c = Default();
    change(c);
    auto r = c.Validate();
    return r ? "" : r.error().Text();
}

// Most limits are tested on both sides, such as port 65535 passing and 65536 failing. Since the
// full text is compared, a row also fails when its change sets off a second rule. The rows with an
// empty message rely on Default() being valid by itself.
TEST(Validate, EachRuleAndItsMessage) {
    struct Row {
        // A function rather than a key and a value, because the fields differ in type and depth.
        std::function<void(Config&)> change;
        std::string message;  // empty: passes
    } rows[] = {
        {[](Config& c) { c.Server.Port = 0; }, "server.port: 0 is not a port number"},
        {[](Config& c) { c.Server.Port = 65536; }, "server.port: 65536 is not a port number"},
        {[](Config& c) { c.Server.Port = 1; }, ""},
        {[](Config& c) { c.Server.Port = 65535; }, ""},
        {[](Config& c) { c.Server.UIRemoteAddresses = "10.0.0.1, 10.0.0.300"; },
         "server.ui-remote-addresses: \"10.0.0.300\" is not an IP address or network"},
        {[](Config& c) { c.Audit.KeepDays = -1; }, "audit.keep-days: must not be negative"},
        {[](Config& c) { c.Audit.KeepDays = 0; }, ""},
        {[](Config& c) { c.Logging.Level = " info "; },
         "logging.level: \" info \" is not TRACE, DEBUG, INFO, WARN or ERROR"},
        {[](Config& c) { c.Logging.Level = "info"; }, ""},
        {[](Config& c) { c.Logging.Level = "Warn"; }, ""},
        {[](Config& c) { c.Logging.Level = "WARNING"; },
         "logging.level: \"WARNING\" is not TRACE, DEBUG, INFO, WARN or ERROR"},
        {[](Config& c) { c.Journal.RowLength = 15; }, "journal.row-length: 15 is outside 16-200"},
        {[](Config& c) { c.Journal.RowLength = 16; }, ""},
        {[](Config& c) { c.Journal.RowLength = 200; }, ""},
        {[](Config& c) { c.Agent.RowLength = 201; }, "pos.row-length: 201 is outside 16-200"},
        {[](Config& c) { c.Journal.Format.Price = "0#"; },
         "journal.format.price: invalid number pattern \"0#\": '#' after '0'"},
        {[](Config& c) { c.Journal.Format.Quantity = ""; }, "journal.format.quantity: invalid number pattern \"\""},
        {[](Config& c) { c.Journal.Format.Amount = "x"; },
         "journal.format.amount: invalid number pattern \"x\": unsupported 'x'"},
        {[](Config& c) { c.Journal.Format.DateTime = "EEE"; },
         "journal.format.date-time: invalid date pattern \"EEE\": unsupported letter 'E'"},
        {[](Config& c) { c.Journal.Format.DateTime = ""; }, ""},
        {[](Config& c) { c.Verification.QRCode.ModuleScale = 0; },
         "verification.qr-code.module-scale: must be at least 1"},
        {[](Config& c) { c.Verification.QRCode.Size = -1; }, "verification.qr-code.size: must not be negative"},
        {[](Config& c) { c.Verification.QRCode.ModuleScale = 46; }, ""},
        {[](Config& c) { c.Verification.QRCode.ModuleScale = 47; },
         "verification.qr-code.module-scale: 47 is above 46 pixels per module: the QR code could exceed 8192 "
         "pixels a side"},
        {[](Config& c) { c.Verification.QRCode.Size = 8192; }, ""},
        {[](Config& c) { c.Verification.QRCode.Size = 8193; },
         "verification.qr-code.size: 8193 is above the largest QR code, 8192 pixels a side"},
        {[](Config& c) { c.Reports.Print.Format = "A4"; }, "reports.print.format: \"A4\" is not receipt or a4"},
        {[](Config& c) { c.Reports.Print.Format = "a4"; }, ""},
        {[](Config& c) { c.Agent.SDCURL = "HTTP://Host:8787/api"; }, ""},
        {[](Config& c) { c.Agent.SDCURL = "https://[::1]:8787"; }, ""},
        {[](Config& c) { c.Agent.SDCURL = "http://:8080"; }, ""},
        {[](Config& c) { c.Agent.SDCURL = "localhost:8787"; }, "pos.sdc-url: \"localhost:8787\" is not an http(s) URL"},
        {[](Config& c) { c.Agent.SDCURL = "127.0.0.1:8787"; }, "pos.sdc-url: \"127.0.0.1:8787\" is not an http(s) URL"},
        {[](Config& c) { c.Agent.SDCURL = "http://"; }, "pos.sdc-url: \"http://\" is not an http(s) URL"},
        {[](Config& c) { c.Agent.SDCURL = "https:///x"; }, "pos.sdc-url: \"https:///x\" is not an http(s) URL"},
        {[](Config& c) { c.Agent.SDCURL = "ftp://host/"; }, "pos.sdc-url: \"ftp://host/\" is not an http(s) URL"},
        {[](Config& c) { c.Agent.SDCURL = "http://host:port/"; }, "pos.sdc-url: \"http://host:port/\" is not an http(s) URL"},
        {[](Config& c) { c.Agent.Printer.Type = "EscPos"; },
         "pos.printer.type: \"EscPos\" is not GenericPosPrinter, StandardA4Printer or EscPosPrinter"},
        {[](Config& c) { c.Agent.Printer.Type = "StandardA4Printer"; }, ""},
        {[](Config& c) { c.Agent.Printer.DPI = 0; }, "pos.printer.dpi: must be at least 1"},
        {[](Config& c) { c.Agent.Printer.FontSize = 0; }, "pos.printer.font-size: must be at least 1"},
        {[](Config& c) { c.Agent.Printer.LineSpacing = -1; }, "pos.printer.line-spacing: must not be negative"},
        // The receipt renderer's bounds, in its words.
        {[](Config& c) { c.Agent.Printer.FontSize = 500; }, ""},
        {[](Config& c) { c.Agent.Printer.FontSize = 501; }, "pos.printer.font-size: font size 501 is out of range (at most 500)"},
        {[](Config& c) { c.Agent.Printer.FontSize = int64_t{1} << 32 | 20; },
         "pos.printer.font-size: font size 4294967316 is out of range (at most 500)"},
        {[](Config& c) { c.Agent.Printer.DPI = 1440; }, ""},
        {[](Config& c) { c.Agent.Printer.DPI = 1441; },
         "pos.printer.dpi: scale 20.01388888888889 is out of range (at most 20)"},
        {[](Config& c) { c.Agent.Printer.LineSpacing = 501; },
         "pos.printer.line-spacing: line spacing 501 is out of range (-500 to 500)"},
        {[](Config& c) { c.Agent.Printer.MarginLeft = 2001; },
         "pos.printer.margin-left: margin 2001 is out of range (-2000 to 2000)"},
        {[](Config& c) { c.Agent.Printer.MarginTop = -2001; },
         "pos.printer.margin-top: margin -2001 is out of range (-2000 to 2000)"},
        {[](Config& c) { c.Agent.Printer.MarginTop = 2000; }, ""},
        {[](Config& c) { c.Reports.Print.FontSize = 0; }, ""},
        {[](Config& c) { c.Reports.Print.FontSize = 501; }, "reports.print.font-size: font size 501 is out of range (at most 500)"},
        {[](Config& c) { c.Reports.Print.MarginLeft = 5000; },
         "reports.print.margin-left: margin 5000 is out of range (-2000 to 2000)"},
        {[](Config& c) { c.Agent.Printer.QRCodeSize = {false, 0}; }, "pos.printer.qr-code-size: must be Auto or 1-20"},
        {[](Config& c) { c.Agent.Printer.QRCodeSize = {false, 21}; }, "pos.printer.qr-code-size: must be Auto or 1-20"},
        {[](Config& c) { c.Agent.Printer.QRCodeSize = {true, 0}; }, ""},
        {[](Config& c) { c.Agent.Printer.QRCodeSize = {false, 20}; }, ""},
        {[](Config& c) { c.Agent.Printer.EscPos.Connection = "usb"; },
         "pos.printer.escpos.connection: \"usb\" is not one of queue, serial, network"},
        {[](Config& c) { c.Agent.Printer.EscPos.FlowControl = ""; },
         "pos.printer.escpos.flow-control: \"\" is not one of none, rts-cts, dtr-dsr, xon-xoff"},
        {[](Config& c) { c.Agent.Printer.EscPos.FlowControl = "xon-xoff"; }, ""},
        {[](Config& c) { c.Agent.Printer.EscPos.BaudRate = 0; }, "pos.printer.escpos.baud-rate: must be at least 1"},
        {[](Config& c) { c.Agent.Printer.EscPos.DPI = 90; }, "pos.printer.escpos.dpi: 90 is outside 100-600"},
        {[](Config& c) { c.Agent.Printer.EscPos.PrintWidth = 2049; },
         "pos.printer.escpos.print-width: 2049 is outside 128-2048 dots"},
        {[](Config& c) { c.Agent.Printer.EscPos.QRCodeSize = 39; },
         "pos.printer.escpos.qr-code-size: 39 mm is outside 40-50 mm (PURS)"},
        {[](Config& c) { c.Agent.Printer.EscPos.QRCodeSize = 40; }, ""},
        {[](Config& c) { c.Agent.Printer.EscPos.QRCodeSize = 50; }, ""},
        {[](Config& c) { c.Update.Mode = "Auto"; }, "update.mode: \"Auto\" is not auto, manual, notify or off"},
        {[](Config& c) { c.Update.Window = "02:00-02:00"; },
         "update.window: \"02:00-02:00\" is not a time window like 02:00-05:00"},
        {[](Config& c) { c.Update.Window = ""; }, ""},
        {[](Config& c) { c.Update.IdleMinutes = -1; }, "update.idle-minutes: must not be negative"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch.
    for (const auto& r : rows) EXPECT_EQ(Problems(r.change), r.message);
}

// The fields are set from the last rule back to the first, so the expected order can only come
// from the order of checks in Config::Problems, not from the order of the changes.
TEST(Validate, SeveralProblemsInRuleOrder) {
    std::string got = Problems([](Config& c) {
        c.Update.IdleMinutes = -5;
        c.Agent.Printer.EscPos.DPI = 90;  // checked whatever the printer type
        // An empty type is allowed and adds no line to the expected text. It also shows that the
        // ESC/POS rules apply when that printer is not selected.
        c.Agent.Printer.Type = "";
        c.Agent.RowLength = 10;
        c.Journal.RowLength = 300;
        c.Logging.Level = "loud";
        c.Server.Port = 0;
    });
    // Six lines for seven changes, joined by newlines with none at the end.
    EXPECT_EQ(got,
              "server.port: 0 is not a port number\n"
              "logging.level: \"loud\" is not TRACE, DEBUG, INFO, WARN or ERROR\n"
              "journal.row-length: 300 is outside 16-200\n"
              "pos.row-length: 10 is outside 16-200\n"
              "pos.printer.escpos.dpi: 90 is outside 100-600\n"
              "update.idle-minutes: must not be negative");
}

TEST(Parsers, Addresses) {
    struct Row {
        const char* text;
        std::vector<std::string> want;
        // Null means the text must parse; otherwise this is the exact error and want is not used.
        const char* error;
    } rows[] = {
        {" 10.0.0.1 , , 192.168.1.7/24 ", {"10.0.0.1/32", "192.168.1.0/24"}, nullptr},
        {"", {}, nullptr},
        {"::ffff:10.1.2.3", {"10.1.2.3/32"}, nullptr},
        {"fe80::1%eth0", {"fe80::1/128"}, nullptr},
        {"2001:db8::7/32", {"2001:db8::/32"}, nullptr},
        {"::ffff:10.1.2.3/120", {"::ffff:10.1.2.0/120"}, nullptr},
        {"0.0.0.0/0", {"0.0.0.0/0"}, nullptr},
        {"10.0.0.300", {}, "\"10.0.0.300\" is not an IP address or network"},
        {"010.0.0.1", {}, "\"010.0.0.1\" is not an IP address or network"},
        {"10.1", {}, "\"10.1\" is not an IP address or network"},
        {"10.0.0.0/33", {}, "\"10.0.0.0/33\" is not an IP address or network"},
        {"10.0.0.0/08", {}, "\"10.0.0.0/08\" is not an IP address or network"},
        {"fe80::1%eth0/64", {}, "\"fe80::1%eth0/64\" is not an IP address or network"},
        {"1.2.3.4%eth0", {}, "\"1.2.3.4%eth0\" is not an IP address or network"},
        {"localhost", {}, "\"localhost\" is not an IP address or network"},
    };
    for (const auto& r : rows) {
        auto got = ParseAddresses(r.text);
        if (r.error) {
            // ASSERT rather than EXPECT, because error() is read next and needs a failed result.
            ASSERT_FALSE(got) << r.text;
            EXPECT_EQ(got.error().Text(), r.error);
            continue;
        }
        ASSERT_TRUE(got) << r.text << ": " << got.error().Text();
        // Prefixes are compared as text, so the row also fixes how String() prints them, including
        // the length.
        std::vector<std::string> texts;
        for (const auto& p : *got) texts.push_back(p.String());
        EXPECT_EQ(texts, r.want) << r.text;
    }
    auto p = ParsePrefix("192.168.1.0/24");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Contains(*ParseAddr("192.168.1.200")));
    EXPECT_TRUE(p->Contains(*ParseAddr("::ffff:192.168.1.9")));
    EXPECT_FALSE(p->Contains(*ParseAddr("192.168.2.1")));
}

// Uses a second implementation as the reference, for both the masking and the shortened IPv6
// spelling. No expected values are written here.
TEST(Parsers, NetworksAgreeWithPythonIpaddress) {
    const char* inputs[] = {"192.168.1.7/24", "10.255.255.255/9", "2001:db8:ab:cd::1/50", "fe80::abcd:1/10",
                            "172.16.5.4/12", "::1/128", "1.2.3.4/0", "2001:db8::ffff:1.2.3.4/100"};
    std::string mine, args;
    for (const char* in : inputs) {
        mine += ParsePrefix(in)->String() + "\n";
        // The inputs go into the shell command unquoted, so an added one must hold no spaces or
        // characters special to the shell.
        args += std::string(" ") + in;
    }
    // strict=False is needed because ip_network otherwise raises an error for an address with host
    // bits set. The newline after the import is required too, since Python does not allow a for
    // statement after a semicolon on the same line.
    std::string cmd = "python3 -c 'import sys, ipaddress\nfor a in sys.argv[1:]: "
                      "print(ipaddress.ip_network(a, strict=False))'" + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    // The output is read to its end before pclose, which waits for the command and gives its exit
    // status.
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The status has to be checked before comparing: without Python the output is empty and the
    // comparison would fail for the wrong reason.
    if (pclose(p) != 0) GTEST_SKIP() << "python3 is not available";
    EXPECT_EQ(mine, out);
}

// Window rows cover one-digit hours, spaces around the dash, a span across midnight and blank
// text. "2:00-02:00" is refused although its halves are spelled differently, because the parsed
// times are compared and not the text.
TEST(Parsers, WindowAndQRSize) {
    using std::chrono::hours;
    using std::chrono::minutes;
    struct Row {
        const char* text;
        bool ok;
        // Left at zero and not compared in rows where ok is false.
        minutes start, end;
    } rows[] = {
        {"2:00-5:00", true, hours(2), hours(5)},
        {" 22:00 - 02:30 ", true, hours(22), hours(2) + minutes(30)},
        {"", true, minutes(0), minutes(0)},
        {"   ", true, minutes(0), minutes(0)},
        {"00:00-23:59", true, minutes(0), hours(23) + minutes(59)},
        {"02:00-02:00", false, {}, {}},
        {"2:00-02:00", false, {}, {}},
        {"02:00", false, {}, {}},
        {"02:00-24:00", false, {}, {}},
        {"02:0-05:00", false, {}, {}},
        {"002:00-05:00", false, {}, {}},
        {"02:00-05:60", false, {}, {}},
        {"a-b", false, {}, {}},
    };
    for (const auto& r : rows) {
        auto w = ParseWindow(r.text);
        ASSERT_EQ(static_cast<bool>(w), r.ok) << r.text;
        // A refused row holds no window to read, so the times are compared only after a successful
        // parse.
        if (w) {
            EXPECT_EQ(w->start, r.start) << r.text;
            EXPECT_EQ(w->end, r.end) << r.text;
        }
    }
    // The spaces are gone from the quoted text, whereas the size error further down keeps them.
    EXPECT_EQ(ParseWindow(" 02:00 ").error().Text(), "\"02:00\" is not a time window like 02:00-05:00");

    EXPECT_EQ(ParseQRSize(" AUTO ").value(), (QRSize{true, 0}));
    EXPECT_EQ(ParseQRSize("7").value(), (QRSize{false, 7}));
    // Zero and negative numbers parse without error; the range belongs to Config::Problems, where
    // the first test checks it.
    EXPECT_EQ(ParseQRSize("0").value(), (QRSize{false, 0}));
    EXPECT_EQ(ParseQRSize("-3").value(), (QRSize{false, -3}));
    EXPECT_EQ(ParseQRSize(" big ").error().Text(), "qr-code-size must be Auto or a number: \" big \"");
    // String() gives back text that ParseQRSize accepts, and the stored Scale does not show when
    // Auto is set.
    EXPECT_EQ((QRSize{true, 0}).String(), "Auto");
    EXPECT_EQ((QRSize{false, 12}).String(), "12");
}

TEST(Parsers, URLs) {
    struct Row {
        const char* text;
        bool ok;
        // Scheme and host are placeholders in the rows that must fail, as the loop skips them.
        const char* scheme;
        const char* host;
    } rows[] = {
        {"http://localhost:8787/api", true, "http", "localhost:8787"},
        {"HTTPS://user:pw@Host/x?q=1#f", true, "https", "Host"},
        {"http://[::1]:8787/", true, "http", "[::1]:8787"},
        {"host:8080", true, "host", ""},
        {"null", true, "", ""},
        {"http://:8080", true, "http", ":8080"},
        {"http://a b/", false, "", ""},
        {"http://x/%zz", false, "", ""},
        {"http://[::1/", false, "", ""},
        {"http://x:80a/", false, "", ""},
        {"127.0.0.1:8080", false, "", ""},
        {"http://x/\x01", false, "", ""},
        {":foo", false, "", ""},
    };
    for (const auto& r : rows) {
        auto u = ParseURLReference(r.text);
        ASSERT_EQ(static_cast<bool>(u), r.ok) << r.text;
        if (!u) continue;
        EXPECT_EQ(u->scheme, r.scheme) << r.text;
        EXPECT_EQ(u->host, r.host) << r.text;
    }
    // The host field keeps the brackets and the port together, as in "[::1]:8787". Hostname() and
    // Port() split it, and the colons inside the brackets must not be taken for the port
    // separator.
    auto u = ParseURLReference("http://[::1]:8787/api");
    EXPECT_EQ(u->Hostname(), "::1");
    EXPECT_EQ(u->Port(), "8787");
}

}  // namespace
}  // namespace kvirn::config
