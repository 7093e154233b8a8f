// The program's printing under many POS terminals at once with the largest logo stored, on the
// card simulator with an ESC/POS network printer inside the rig: the logo is decoded once for
// the printer's width and shared by the queued jobs, so the process stays within a bound near
// what bench/memory measures, every receipt prints whole with the logo, and an invoice of
// another address is signed and stored meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/escpos/testing/decode.hpp"
#include "e2e/load.hpp"
#include "e2e/logo.hpp"
#include "e2e/printer.hpp"
#include "rig/isolated.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
namespace escpos = kvirn::agent::escpos::testing;

constexpr char kFolders[] = "kvirn-printq";
constexpr int kPrintWidth = 576;

class PrintQueue : public DeviceTest<kFolders> {};

// The receipt's rows that cross the logo's bar: one unbroken run of dark dots, a fifth of the
// paper or longer, in the left half.
int BarRows(const kvirn::imaging::Gray& img) {
    int bar = 0;
    for (int y = 0; y < img.height; ++y) {
        int run = 0, longest = 0, right = 0;
        for (int x = 0; x < img.width; ++x) {
            const bool dark = img.At(x, y) < 128;
            run = dark ? run + 1 : 0;
            longest = std::max(longest, run);
            if (dark && x >= img.width / 2) ++right;
        }
        if (longest > img.width / 5 && right == 0) ++bar;
    }
    return bar;
}

// Forty terminals send a small POS invoice at once, then twenty-four a POS invoice of 500
// items, each from its own address, while an invoice of 127.0.0.2 is signed and stored: every
// POS invoice is answered and its receipt printed whole, and the process peaks within the
// round's bound.
TEST_F(PrintQueue, ManyTerminalsWithTheLargestLogoPrintEveryReceiptWithinABound) {
    CapturePrinter printer(2);
    ASSERT_TRUE(printer.Ok());
    Running dev(t_, pki_, Exe(),
                {"--pos.enabled=true", "--pos.printer.printing-enabled=true", "--pos.printer.type=EscPosPrinter",
                 "--pos.printer.escpos.connection=network", "--pos.printer.escpos.address=" + printer.Address()},
                ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const std::string headers = "Content-Type: application/json\r\nRequestId: ";
    auto plain = Request(dev.Port(), "POST", "/pos/v3/invoices", headers + "plain\r\n", kInvoice);
    ASSERT_EQ(plain.code, 200) << plain.body;
    ASSERT_TRUE(printer.WaitJobs(1));
    ASSERT_EQ(StoreLogo(dev.Port(), LargeLogo()), 204);

    struct Round {
        const char* name;
        int terminals;
        std::string body;
        int64_t peakMiB;  // measured with a margin for a busy machine
    };
    const Round rounds[] = {
        {"small", 40, kInvoice, kSanitized ? 480 : 192},
        {"large", 24, ManyItems(500), kSanitized ? 640 : 128},
    };
    std::set<std::string> urls;
    size_t printed = 1;
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(ResetPeak(dev.Pid()));
        std::vector<kvirn::http::testing::Response> answers(r.terminals);
        kvirn::http::testing::Response invoice, stored;
        const std::string id = fmt::format("beside-{}", r.name);
        Terminals(
            r.terminals,
            [&](int i, const std::string& from) {
                answers[i] = Request(dev.Port(), "POST", "/pos/v3/invoices", headers + fmt::format("{}-{}\r\n", r.name, i),
                                     r.body, 600s, from.c_str());
            },
            [&] {
                invoice = Request(dev.Port(), "POST", "/api/v3/invoices", headers + id + "\r\n", kInvoice, 600s,
                                  "127.0.0.2");
                stored = Request(dev.Port(), "GET", "/api/v3/invoices/" + id, "", "", 120s, "127.0.0.2");
            });
        ASSERT_EQ(invoice.code, 200) << invoice.body;
        EXPECT_EQ(stored.code, 200);
        EXPECT_EQ(Str(stored.body, "invoiceNumber"), Str(invoice.body, "invoiceNumber"));
        for (const auto& a : answers) {
            ASSERT_EQ(a.code, 200) << a.body.substr(0, 300);
            urls.insert(Str(a.body, "verificationUrl"));
        }

        printed += r.terminals;
        ASSERT_TRUE(printer.WaitJobs(printed, 600s)) << printer.Count() << " of " << printed;
        const auto all = printer.All();
        EXPECT_EQ(all.size(), printed);
        EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const CapturePrinter::Seen& s) { return s.cut; }));
        const int64_t peak = StatusKiB(dev.Pid(), "VmHWM");
        RecordProperty(fmt::format("{}_peak_MiB", r.name), static_cast<int>(peak / kMiB));
        EXPECT_LT(peak, r.peakMiB * kMiB) << "peak " << peak / kMiB << " MiB";
        ASSERT_EQ(kill(dev.Pid(), 0), 0) << "the device ended";
    }

    // The first receipt with the logo: the bar above the text, and the QR code of its invoice.
    const auto jobs = printer.Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    const auto without = escpos::Decode(jobs[0], kPrintWidth), with = escpos::Decode(jobs[1], kPrintWidth);
    const int extra = with.img.height - without.img.height;
    EXPECT_GT(extra, kPrintWidth / 2);
    EXPECT_GT(BarRows(with.img), extra / 2);
    EXPECT_EQ(BarRows(without.img), 0);
    EXPECT_TRUE(urls.contains(escpos::ZbarQR(with.img, t_ / "with-logo.png")));
    const std::string log = ReadFile(t_ / "device/log/kvirn.log");
    EXPECT_EQ(log.find("Printing failed"), std::string::npos);
    EXPECT_EQ(log.find("Print queue is full"), std::string::npos);
}

}  // namespace
