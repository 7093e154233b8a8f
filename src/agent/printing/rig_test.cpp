// Each printer kind end to end: the rig's CUPS capture queue, a serial pseudo-terminal and a
// loopback TCP printer; what arrives is decoded back and its QR code read by zbarimg.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/escpos/escpos.hpp"
#include "agent/escpos/testing/decode.hpp"
#include "agent/escpos/testing/standin.hpp"
#include "agent/printer/testing/capture.hpp"
#include "agent/printing/printing.hpp"
#include "agent/serial/testing/socat.hpp"
#include "config/testing/temp_dir.hpp"
#include "esdc/journal/messages.hpp"
#include "events/bus.hpp"

namespace kvirn::agent::printing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kURL =
    "https://suf.purs.gov.rs/v/?vl=A0tWUk40SDJBS1ZSTjRIMkESBAAAEAQAAMDBoA8AAAAAAADsMTH-l5kBAABq";

std::string Journal() {
    std::ifstream in(fs::path(std::getenv("KVIRN_SOURCE_DIR")) / "src/agent/receipt/testdata/invoice.sr-Latin-RS.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

model::InvoiceResponse Response() {
    model::InvoiceResponse r;
    r.InvoiceNumber = "KVRN4H2A-KVRN4H2A-7";
    r.Journal = Journal();
    r.VerificationURL = kURL;
    return r;
}

buildinfo::Values Build() {
    buildinfo::Values v;
    v.env = "demo";
    v.version = "1.0";
    return v;
}

// A service over the default settings with the change, printing through CUPS.
struct Made {
    config::testing::TempDir dir;
    std::shared_ptr<config::Settings> settings;
    std::unique_ptr<Service> svc;
    std::shared_ptr<events::Bus> bus = events::NewBus();
    std::mutex mu;
    std::vector<std::string> notes;

    explicit Made(const std::function<void(config::Config&)>& change, InvoicePages invoice = {},
                  netcheck::Lookup lookup = {}, std::chrono::milliseconds networkTimeout = {}) {
        dir.Write(config::DefaultFileText());
        settings = MUST(config::Load(dir.Path(), {}, Build()));
        settings->Apply(change);
        svc = MUST(New({.Settings = settings,
                        .InvoicePages = std::move(invoice),
                        .Lookup = std::move(lookup),
                        .NetworkWriteTimeout = networkTimeout}));
        bus->Subscribe<events::Notification>([this](events::Notification n) {
            std::lock_guard l(mu);
            notes.push_back(n.Text);
        });
        svc->Bind(bus, esdc::journal::NewMessages(""));
    }
    std::vector<std::string> Notes() {
        std::lock_guard l(mu);
        return notes;
    }
    // Waits until n notices were published.
    bool WaitNotes(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (Notes().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return Notes().size() >= n;
    }
};

// A long receipt: the invoice with many more items.
model::InvoiceResponse LongResponse(std::string number, std::string url) {
    model::InvoiceResponse r = Response();
    std::string items;
    for (int i = 0; i < 120; ++i) items += fmt::format("Artikal {} Hleb Mleko ..... 1.234,00\n", i);
    const std::string j = Journal();
    r.Journal = items + j;
    r.InvoiceNumber = std::move(number);
    r.VerificationURL = std::move(url);
    return r;
}

// The ESC/POS stream holds a whole job whose QR code reads back as want.
void ExpectEscPosReceipt(const std::vector<uint8_t>& bytes, int width, const std::string& want, const fs::path& png) {
    const auto d = escpos::testing::Decode(bytes, width);
    EXPECT_TRUE(d.init);
    EXPECT_TRUE(d.cut);
    EXPECT_GT(d.img.height, 200);
    EXPECT_EQ(escpos::testing::Zbar(d.img, png), want);
}

// The one page of a receipt job and its QR code.
void ExpectPageReceipt(const std::vector<uint8_t>& job, int dpi, const std::string& want, const fs::path& dir) {
    auto pages = printer::testing::ReadRaster(job, dir / "job.ras");
    ASSERT_EQ(pages.size(), 1u);
    const auto& h = pages[0].h;
    EXPECT_EQ(h.HWResolution[0], static_cast<unsigned>(dpi));
    imaging::Gray g = imaging::Gray::New(static_cast<int>(h.cupsWidth), static_cast<int>(h.cupsHeight));
    ASSERT_EQ(pages[0].pix.size(), g.pix.size());
    g.pix = pages[0].pix;
    EXPECT_EQ(escpos::testing::Zbar(g, dir / "page.png"), want);
}

using Cups = printer::testing::Cups;

TEST_F(Cups, GenericPosPrinterReceiptAndTestPrint) {
    Made m([](config::Config& c) {
        c.Agent.Printer.Type = "GenericPosPrinter";
        c.Agent.Printer.Name = " kasa ";
        c.Agent.Printer.DPI = 203;
        c.Agent.Printer.QRCodeSize = {false, 3};
    });
    auto names = m.svc->Printers();
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_NE(std::find(names->begin(), names->end(), "Kasa"), names->end());

    ASSERT_TRUE(m.svc->PrintInvoice({}, Response()));
    ExpectPageReceipt(NextJob(), 203, kURL, m.dir.Path());

    ASSERT_TRUE(m.svc->PrintTest());
    ExpectPageReceipt(NextJob(), 203, SampleVerificationURL(), m.dir.Path());

    // The drawer pulse goes RAW at once.
    ASSERT_TRUE(m.svc->OpenDrawer());
    const auto pulse = escpos::DrawerPulse();
    EXPECT_EQ(NextJob(), std::vector<uint8_t>(pulse.begin(), pulse.end()));
    EXPECT_TRUE(m.Notes().empty());
}

using printer::testing::CleanCut;
using printer::testing::Crop;
using printer::testing::Joined;
using printer::testing::JoinPages;
using printer::testing::QRRows;

// A receipt over a page: the pages end between its lines, never inside its QR code, and the
// pages joined read back the QR code. The fixed page length (20,000 rows) would cut through
// a text line in one case and through the QR code in the other.
TEST_F(Cups, LongReceiptPagesEndBetweenLines) {
    Made m([](config::Config& c) {
        c.Agent.Printer.Type = "GenericPosPrinter";
        c.Agent.Printer.Name = "Kasa";
        c.Agent.Printer.DPI = 203;
        c.Agent.Printer.QRCodeSize = {false, 3};
    });
    constexpr int fixedBreak = printer::maxPageRows;
    struct Case {
        const char* name;
        int items, after;  // lines before and after the QR code
        bool qrAcross;     // the QR code lies across the fixed break
    } cases[] = {
        {"text across the fixed break", 400, 0, false},
        {"the QR code across the fixed break", 258, 40, true},
    };
    for (const Case& c : cases) {
        std::string j;
        for (int i = 0; i < c.items; ++i) j += fmt::format("Artikal {} Hleb Mleko ..... 1.234,00\n", i);
        j += "{{qr-code}}\n";
        for (int i = 0; i < c.after; ++i) j += fmt::format("Hvala {}, dođite ponovo\n", i);
        model::InvoiceResponse r = Response();
        r.Journal = j;
        ASSERT_TRUE(m.svc->PrintInvoice({}, r));
        const Joined joined = JoinPages(printer::testing::ReadRaster(NextJob(), fs::path(m.dir.Path()) / "job.ras"));
        ASSERT_GT(joined.img.height, fixedBreak) << c.name;
        ASSERT_FALSE(joined.breaks.empty()) << c.name;
        const auto [qrFirst, qrLast] = QRRows(joined.img);
        EXPECT_EQ(qrFirst < fixedBreak && fixedBreak <= qrLast, c.qrAcross) << c.name << ": the fixture has moved";
        for (int b : joined.breaks) {
            EXPECT_TRUE(CleanCut(joined.img, b)) << c.name << ": page break at " << b;
            EXPECT_FALSE(qrFirst < b && b <= qrLast) << c.name << ": page break at " << b;
            EXPECT_GT(b, fixedBreak - 200) << c.name;
        }
        EXPECT_EQ(escpos::testing::Zbar(Crop(joined.img, qrFirst - 1000, qrLast + 1000), fs::path(m.dir.Path()) / "qr.png"),
                  kURL)
            << c.name;
    }
    EXPECT_TRUE(m.Notes().empty());
}

TEST_F(Cups, EscPosPrinterThroughTheQueue) {
    Made m([](config::Config& c) {
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.Name = "KASA";
        c.Agent.Printer.EscPos.Connection = "queue";
    });
    ASSERT_TRUE(m.svc->PrintInvoice({}, Response()));
    ExpectEscPosReceipt(NextJob(), 576, kURL, fs::path(m.dir.Path()) / "escpos.png");

    // A printer that CUPS does not have.
    m.settings->Apply([](config::Config& c) { c.Agent.Printer.Name = "Kasa 9"; });
    auto r = m.svc->PrintText("x\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "pos.error.printer-not-found [Kasa 9]");
    EXPECT_EQ(m.Notes(), std::vector<std::string>{"pos.error.printer-not-found"});
}

TEST_F(Cups, StandardA4PrinterPages) {
    // Two pages from the layout, the first marked in its corner.
    Made m(
        [](config::Config& c) {
            c.Agent.Printer.Type = "StandardA4Printer";
            c.Agent.Printer.Name = "Kasa";
        },
        [](const A4Invoice& in) -> Result<std::vector<imaging::Gray>> {
            std::vector<imaging::Gray> pages(2, imaging::Gray::New(2480, 3508));
            imaging::Fill(pages[0], {0, 0, 8, 8}, 0);
            EXPECT_EQ(in.Texts.Amount(decimal::MustParse("1234.5")), "1.234,50");
            EXPECT_EQ(in.Response.InvoiceNumber, "KVRN4H2A-KVRN4H2A-7");
            return pages;
        });
    ASSERT_TRUE(m.svc->PrintInvoice({}, Response()));
    auto pages = printer::testing::ReadRaster(NextJob(), fs::path(m.dir.Path()) / "a4.ras");
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& p : pages) {
        EXPECT_STREQ(p.h.cupsPageSizeName, "iso_a4_210x297mm");
        EXPECT_EQ(p.h.HWResolution[0], 300u);
        EXPECT_EQ(p.h.cupsWidth, 2480u);
    }
    EXPECT_EQ(pages[0].pix[0], 0);
    EXPECT_EQ(pages[1].pix[0], 255);
    // The test receipt is for receipt printers only.
    auto r = m.svc->PrintTest();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Probna štampa je moguća samo na štampaču za isečke");
}

TEST(Serial, EscPosPrinterOnAPort) {
    config::testing::TempDir tmp;
    serial::testing::SocatPair pair(tmp.Path());
    if (!pair.Ok()) GTEST_SKIP() << "socat could not make a pseudo-terminal pair";
    Made m([&](config::Config& c) {
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.EscPos.Connection = "serial";
        c.Agent.Printer.EscPos.SerialPort = " " + pair.Printer() + " ";
        c.Agent.Printer.EscPos.FlowControl = "none";
        c.Agent.Printer.EscPos.PrintWidth = 384;
    });
    // The bytes the printer must get: the receipt as the settings lay it out.
    const auto c = m.settings->Get();
    receipt::Options o;
    o.Journal = Journal();
    o.Font = {c->Agent.Printer.FontName, static_cast<int>(c->Agent.Printer.FontSize), c->Agent.Printer.FontBold};
    o.LineSpacing = static_cast<int>(c->Agent.Printer.LineSpacing);
    const auto layout = MUST(escposLayout(kURL, c->Agent.Printer.EscPos, o));
    const auto want = escpos::Image(layout.Rows(0, layout.Height()), true);

    ASSERT_TRUE(m.svc->PrintInvoice({}, Response()));
    const auto got = pair.Read(want.size(), 120s);
    EXPECT_EQ(got, want);
    ExpectEscPosReceipt(got, 384, kURL, fs::path(tmp.Path()) / "serial.png");

    // A receipt beyond the one-piece bound goes out whole, a band at a time.
    model::InvoiceResponse big = Response();
    std::string journal;
    for (int i = 0; i < 1500; ++i) journal += "Artikal " + std::to_string(i) + " ........ 1,00\n";
    big.Journal = journal + "{{qr-code}}\n";
    o.Journal = *big.Journal;
    const auto bigLayout = MUST(escposLayout(kURL, c->Agent.Printer.EscPos, o));
    ASSERT_GT(bigLayout.Height(), config::receipt::maxImageHeight);
    std::vector<uint8_t> bigWant;
    ASSERT_TRUE(escposJob(bigLayout, true)([&](std::span<const uint8_t> piece) -> Result<void> {
        bigWant.insert(bigWant.end(), piece.begin(), piece.end());
        return {};
    }));
    ASSERT_TRUE(m.svc->PrintInvoice({}, big));
    const auto bigGot = pair.Read(bigWant.size(), 300s);
    ASSERT_EQ(bigGot.size(), bigWant.size());
    EXPECT_TRUE(bigGot == bigWant);
    const auto d = escpos::testing::Decode(bigGot, 384);
    EXPECT_TRUE(d.cut);
    imaging::Gray tail = imaging::Gray::New(384, 3000);
    std::copy(d.img.pix.end() - static_cast<ptrdiff_t>(tail.pix.size()), d.img.pix.end(), tail.pix.begin());
    EXPECT_EQ(escpos::testing::Zbar(tail, fs::path(tmp.Path()) / "serial-tail.png"), kURL);

    ASSERT_TRUE(m.svc->OpenDrawer());
    const auto pulse = escpos::DrawerPulse();
    EXPECT_EQ(pair.Read(pulse.size()), std::vector<uint8_t>(pulse.begin(), pulse.end()));
    EXPECT_TRUE(m.Notes().empty());
}

using escpos::testing::StandIn;

TEST(Network, EscPosPrinterOnTCP) {
    StandIn printer({StandIn::Whole});
    config::testing::TempDir tmp;
    Made m([&](config::Config& c) {
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.EscPos.Connection = "network";
        c.Agent.Printer.EscPos.Address = printer.Address();
        c.Agent.Printer.EscPos.Cut = false;
    });
    // The test receipt goes at once, with the sample URL as its QR code.
    ASSERT_TRUE(m.svc->PrintTest());
    const auto test = printer.Job(0);
    const auto d = escpos::testing::Decode(test, 576);
    EXPECT_FALSE(d.cut);
    EXPECT_EQ(std::vector<uint8_t>(test.end() - 3, test.end()), (std::vector<uint8_t>{0x1B, 0x64, 0x04}));
    EXPECT_EQ(escpos::testing::Zbar(d.img, fs::path(tmp.Path()) / "test.png"), SampleVerificationURL());

    // Queued jobs keep their order: an invoice, a text, the drawer.
    ASSERT_TRUE(m.svc->PrintInvoice({}, Response()));
    ASSERT_TRUE(m.svc->PrintText("ZDRAVO\n"));
    ASSERT_TRUE(m.svc->OpenDrawer());
    const auto inv = escpos::testing::Decode(printer.Job(1), 576);
    EXPECT_EQ(escpos::testing::Zbar(inv.img, fs::path(tmp.Path()) / "inv.png"), kURL);
    const auto text = escpos::testing::Decode(printer.Job(2), 576);
    EXPECT_TRUE(text.init);
    EXPECT_LT(text.img.height, inv.img.height);
    const auto pulse = escpos::DrawerPulse();
    EXPECT_EQ(printer.Job(3), std::vector<uint8_t>(pulse.begin(), pulse.end()));
    EXPECT_TRUE(m.Notes().empty());
}

TEST(Network, ASlowPrinterNameFailsInTimeAndTheNextJobPrints) {
    // The resolver stand-in hangs on "slow.printer" until the test ends; other names are loopback.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    netcheck::Lookup lookup = [gate](const char* host, const char* port, const addrinfo* hints, addrinfo** res) {
        if (std::string_view(host) == "slow.printer") {
            std::unique_lock l(gate->mu);
            gate->cv.wait(l, [&] { return gate->open; });
            return EAI_AGAIN;
        }
        return getaddrinfo("127.0.0.1", port, hints, res);
    };
    StandIn printer({StandIn::Whole});
    const std::string port = printer.Address().substr(printer.Address().rfind(':') + 1);
    Made m(
        [&](config::Config& c) {
            c.Agent.Printer.Type = "EscPosPrinter";
            c.Agent.Printer.EscPos.Connection = "network";
            c.Agent.Printer.EscPos.Address = "slow.printer:" + port;
        },
        {}, lookup);
    ASSERT_TRUE(m.svc->OpenDrawer());  // queued for the slow name
    m.settings->Apply([&](config::Config& c) { c.Agent.Printer.EscPos.Address = "fast.printer:" + port; });
    ASSERT_TRUE(m.svc->PrintText("ZDRAVO\n"));  // queued behind it
    const auto text = escpos::testing::Decode(printer.Job(0), 576);
    EXPECT_TRUE(text.init);
    EXPECT_EQ(m.Notes(), std::vector<std::string>{"pos.error.printing-failed"});
    {
        std::lock_guard l(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
}

TEST(Network, UnreachablePrinterFailsTheJob) {
    // A port that nothing listens on: the job fails, is reported, and the next one runs.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string dead = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Made m([&](config::Config& c) {
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.EscPos.Connection = "network";
        c.Agent.Printer.EscPos.Address = dead;
    });
    ASSERT_TRUE(m.svc->OpenDrawer());
    ASSERT_TRUE(m.WaitNotes(1));
    EXPECT_EQ(m.Notes(), std::vector<std::string>{"pos.error.printing-failed"});
    close(fd);
}

constexpr const char* kURL2 = "https://suf.purs.gov.rs/v/?vl=B1tWUk40SDJBS1ZSTjRIMkESBAAAEAQAAMDBoA8AAAAAAADsMTH-l5kBAABq";

void UseNetworkPrinter(config::Config& c, const std::string& address) {
    c.Agent.Printer.Type = "EscPosPrinter";
    c.Agent.Printer.EscPos.Connection = "network";
    c.Agent.Printer.EscPos.Address = address;
}

// With a short write time-out: a printer that takes each band slowly prints the whole long
// receipt; one that stops taking bytes fails the job, reported; the next receipt to it, after
// the one cut short, reads back.
TEST(Network, ASlowPrinterPrintsAStoppedOneFails) {
    StandIn printer({StandIn::Steady, StandIn::Stalls, StandIn::Steady});
    config::testing::TempDir tmp;
    Made m([&](config::Config& c) { UseNetworkPrinter(c, printer.Address()); }, {}, {}, 500ms);
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-8", kURL)));
    const auto first = printer.Taken(1);
    EXPECT_GT(first.size(), 40u * 4096) << "at 4 KiB per 20 ms, longer than the time-out";
    EXPECT_EQ(escpos::testing::Zbar(escpos::testing::LastReceipt(first, 576), fs::path(tmp.Path()) / "slow.png"), kURL);
    EXPECT_TRUE(m.Notes().empty());

    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-9", kURL2)));
    ASSERT_TRUE(m.WaitNotes(1));
    EXPECT_EQ(m.Notes(), std::vector<std::string>{"pos.error.printing-failed"});
    ASSERT_TRUE(m.svc->PrintInvoice({}, Response()));
    const auto after = printer.Taken(3);
    const std::vector<uint8_t> stream(after.begin() + static_cast<ptrdiff_t>(first.size()), after.end());
    EXPECT_EQ(escpos::testing::Zbar(escpos::testing::LastReceipt(stream, 576), fs::path(tmp.Path()) / "after.png"), kURL);
    EXPECT_EQ(m.Notes().size(), 1u);
}

// A printer that drops the connection in the middle of a raster band: the job fails, and the
// next one first ends the cut band with blank rows and resets the printer, so the printer's
// stream, both jobs joined, draws the next receipt whole.
TEST(Network, AJobCutInABandLeavesThePrinterReady) {
    StandIn printer({StandIn::DropsInBand, StandIn::Steady});
    config::testing::TempDir tmp;
    Made m([&](config::Config& c) { UseNetworkPrinter(c, printer.Address()); });
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-8", kURL)));
    ASSERT_TRUE(m.WaitNotes(1));
    EXPECT_EQ(m.Notes(), std::vector<std::string>{"pos.error.printing-failed"});
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-9", kURL2)));
    const auto stream = printer.Taken(2);
    EXPECT_EQ(escpos::testing::Zbar(escpos::testing::LastReceipt(stream, 576), fs::path(tmp.Path()) / "next.png"), kURL2);
    EXPECT_EQ(m.Notes().size(), 1u);
}

// A job cut in a band, then a short one whose reset the printer takes only in part before it
// stalls: the reset is still owed, so the receipt after them reads back.
TEST(Network, AResetTakenInPartIsSentAgain) {
    StandIn printer({StandIn::DropsInBand, StandIn::StallsSoon, StandIn::Steady});
    config::testing::TempDir tmp;
    Made m([&](config::Config& c) { UseNetworkPrinter(c, printer.Address()); }, {}, {}, 500ms);
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-8", kURL)));
    ASSERT_TRUE(m.WaitNotes(1));
    ASSERT_TRUE(m.svc->OpenDrawer());
    ASSERT_TRUE(m.WaitNotes(2)) << "the drawer's job fails";
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-9", kURL2)));
    const auto stream = printer.Taken(3);
    EXPECT_EQ(printer.Job(1).size(), 1024u) << "the drawer's job stalls within its reset";
    EXPECT_EQ(escpos::testing::Zbar(escpos::testing::LastReceipt(stream, 576), fs::path(tmp.Path()) / "next.png"), kURL2);
    EXPECT_EQ(m.Notes().size(), 2u);
}

// The panel's test print while the print worker's job to the same printer is cut in a band:
// the two take turns, so the test print resets the printer before it prints, and the receipt
// after them reads back too.
TEST(Network, ATestPrintBesideAJobCutInABand) {
    StandIn printer({StandIn::HoldsInBand, StandIn::Whole});
    config::testing::TempDir tmp;
    Made m([&](config::Config& c) { UseNetworkPrinter(c, printer.Address()); }, {}, {}, 500ms);
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-8", kURL)));
    ASSERT_TRUE(printer.Holds());
    std::promise<bool> tested;
    std::jthread panel([&] { tested.set_value(static_cast<bool>(m.svc->PrintTest())); });
    EXPECT_TRUE(tested.get_future().get());
    ASSERT_TRUE(m.WaitNotes(1)) << "the worker's job fails";
    const auto two = printer.Taken(2);
    EXPECT_EQ(escpos::testing::Zbar(escpos::testing::LastReceipt(two, 576), fs::path(tmp.Path()) / "test.png"),
              SampleVerificationURL());
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-9", kURL2)));
    const auto three = printer.Taken(3);
    EXPECT_EQ(escpos::testing::Zbar(escpos::testing::LastReceipt(three, 576), fs::path(tmp.Path()) / "next.png"), kURL2);
    EXPECT_EQ(m.Notes().size(), 1u);
}

// The same on a serial printer whose line goes dead in the middle of a band (socat ended),
// then comes back on the same port.
TEST(Serial, AJobCutInABandLeavesThePrinterReady) {
    config::testing::TempDir tmp;
    auto pair = std::make_unique<serial::testing::SocatPair>(tmp.Path());
    if (!pair->Ok()) GTEST_SKIP() << "socat could not make a pseudo-terminal pair";
    const std::string port = pair->Printer();
    Made m([&](config::Config& c) {
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.EscPos.Connection = "serial";
        c.Agent.Printer.EscPos.SerialPort = port;
        c.Agent.Printer.EscPos.FlowControl = "none";
    });
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-8", kURL)));
    std::vector<uint8_t> taken = pair->Read(256);
    const size_t cut = escpos::testing::MiddleOfFirstBand(taken);
    ASSERT_GT(cut, taken.size());
    const auto rest = pair->Read(cut - taken.size());
    taken.insert(taken.end(), rest.begin(), rest.end());
    ASSERT_EQ(taken.size(), cut);
    pair.reset();
    ASSERT_TRUE(m.WaitNotes(1));
    EXPECT_EQ(m.Notes(), std::vector<std::string>{"pos.error.printing-failed"});

    pair = std::make_unique<serial::testing::SocatPair>(tmp.Path());
    ASSERT_TRUE(pair->Ok());
    ASSERT_TRUE(m.svc->PrintInvoice({}, LongResponse("KVRN4H2A-KVRN4H2A-9", kURL2)));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::vector<uint8_t> stream = taken;
    const std::vector<uint8_t> cutCommand{0x1D, 0x56, 0x42, 0x00};
    while (!(stream.size() > cut + 4 && std::equal(cutCommand.begin(), cutCommand.end(), stream.end() - 4)) &&
           std::chrono::steady_clock::now() < deadline) {
        const auto more = pair->Read(1 << 20, 100ms);
        stream.insert(stream.end(), more.begin(), more.end());
    }
    EXPECT_EQ(escpos::testing::Zbar(escpos::testing::LastReceipt(stream, 576), fs::path(tmp.Path()) / "serial-next.png"), kURL2);
    EXPECT_EQ(m.Notes().size(), 1u);
}

}  // namespace
}  // namespace kvirn::agent::printing
