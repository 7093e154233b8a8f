// The POS service of the running program with the card simulator and an ESC/POS network
// printer that captures every job: invoices printed and decoded back, receipt images, the
// fetch of a stored invoice, reports with the day's close, text and the cash drawer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/escpos/testing/decode.hpp"
#include "agent/escpos/testing/standin.hpp"
#include "agent/printer/testing/capture.hpp"
#include "agent/printing/printing.hpp"
#include "card/testing/readers.hpp"
#include "config/config.hpp"
#include "e2e/harness.hpp"
#include "e2e/printer.hpp"
#include "lib/http/testing/client.hpp"
#include "lib/imaging/imaging.hpp"
#include "lib/json/json.hpp"
#include "rig/isolated.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;
using kvirn::http::testing::Response;

constexpr int kPrintWidth = 576;

// The PNG's pixels over white paper, grey.
kvirn::imaging::Gray OnPaper(const std::string& png) {
    auto img = kvirn::imaging::DecodePNG(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
    EXPECT_TRUE(img.has_value());
    if (!img) return {};
    auto g = kvirn::imaging::Gray::New(img->width, img->height);
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            auto c = img->At(x, y);
            const int lum = (c.r * 299 + c.g * 587 + c.b * 114) / 1000;
            g.pix[static_cast<size_t>(y) * g.width + x] = static_cast<uint8_t>((lum * c.a + 255 * (255 - c.a)) / 255);
        }
    return g;
}

constexpr char kDeviceFolders[] = "kvirn-pos";

class POSDevice : public DeviceTest<kDeviceFolders> {
protected:
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        DeviceTest::TearDown();
    }
    void Start(const std::string& printer, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {
            Exe(), "-headless", "-console", "-dir", dir_.string(), "--server.port=" + std::to_string(port_),
            "--pos.enabled=true", "--reports.enabled=true", "--pos.printer.printing-enabled=true",
            "--pos.printer.type=EscPosPrinter", "--pos.printer.escpos.connection=network",
            "--pos.printer.escpos.address=" + printer};
        args.insert(args.end(), more.begin(), more.end());
        pid_ = Spawn(args, t_ / "run.out", t_ / "run.err");
        ASSERT_GT(pid_, 0);
    }
    Response Do(std::string_view method, std::string_view target, std::string_view headers = "",
                std::string_view body = "") {
        return kvirn::http::testing::Do(port_, method, target, headers, body);
    }
    std::string Log() { return ReadFile(dir_ / "log/kvirn.log"); }
    // Starts the program, waits for the POS service, then inserts the simulated card and
    // enters its PIN.
    void StartSigning(const std::string& printer, const std::vector<std::string>& more = {}) {
        sim_.emplace(t_, pki_);
        ASSERT_TRUE(sim_->Ready());
        Start(printer, more);
        ASSERT_TRUE(Eventually([&] { return Do("GET", "/pos/v3/status").code == 200; })) << ReadFile(t_ / "run.err");
        ASSERT_TRUE(sim_->Insert());
        ASSERT_TRUE(Eventually([&] {
            auto r = Do("POST", "/pos/v3/pin", "", "\"1234\"");
            return r.code == 200 && r.body == "\"0100\"";
        })) << Log();
    }
    // Stops the program, which must end cleanly.
    void Stop() {
        kill(pid_, SIGTERM);
        EXPECT_EQ(WaitExit(pid_), 0);
        pid_ = -1;
    }
    // What zbarimg reads in a PNG file, line ends cut.
    std::string ReadQR(const fs::path& png) {
        pid_t zbar = Spawn({"zbarimg", "--nodbus", "--quiet", "--raw", png.string()}, t_ / "zbar.out", t_ / "zbar.err");
        EXPECT_EQ(WaitExit(zbar), 0) << ReadFile(t_ / "zbar.err");
        std::string read = ReadFile(t_ / "zbar.out");
        while (!read.empty() && read.back() == '\n') read.pop_back();
        return read;
    }

    pid_t pid_ = -1;
    std::optional<Sim> sim_;
};

TEST_F(POSDevice, InvoiceReceiptFetchReportTextAndDrawer) {
    CapturePrinter printer;
    ASSERT_TRUE(printer.Ok());
    Sim sim(t_, pki_);
    ASSERT_TRUE(sim.Ready());
    Start(printer.Address());
    ASSERT_TRUE(Eventually([&] { return Do("GET", "/pos/v3/status").code == 200; })) << ReadFile(t_ / "run.err");

    // Without a card the E-SDC API's 423 reaches the POS as it was written.
    const std::string body = std::string(kInvoice).insert(std::string(kInvoice).size() - 1,
                                                         R"(,"journalOptions":{"message":"Hvala, Каса 1"})");
    auto direct = Do("POST", "/api/v3/invoices", "Content-Type: application/json\r\n", kInvoice);
    auto noCard = Do("POST", "/pos/v3/invoices", "RequestId: Kasa 1+A\r\n", body);
    EXPECT_EQ(noCard.code, 423);
    EXPECT_EQ(noCard.code, direct.code);
    EXPECT_EQ(noCard.body, direct.body);
    EXPECT_EQ(noCard.headers["Content-Type"], "application/json");

    ASSERT_TRUE(sim.Insert());
    ASSERT_TRUE(Eventually([&] {
        auto r = Do("POST", "/pos/v3/pin", "", "\"1234\"");
        return r.code == 200 && r.body == "\"0100\"";
    })) << Log();

    // A POS invoice: signed, answered with the POS journal, printed.
    auto made = Do("POST", "/pos/v3/invoices", "RequestId: Kasa 1+A\r\nAccept-Language: sr-Latin-RS\r\n", body);
    ASSERT_EQ(made.code, 200) << made.body;
    EXPECT_EQ(made.headers.count("Requestid"), 0u);
    auto doc = kvirn::json::Parse(made.body);
    ASSERT_TRUE(doc);
    const std::string number = Str(*doc, "invoiceNumber"), url = Str(*doc, "verificationUrl");
    EXPECT_EQ(number, "AB12CD34-AB12CD34-1");
    EXPECT_FALSE(Str(*doc, "signature").empty());
    EXPECT_NE(Str(*doc, "journal").find("Hvala, Каса 1"), std::string::npos) << Str(*doc, "journal");
    ASSERT_FALSE(url.empty());
    ASSERT_TRUE(printer.WaitJobs(1)) << Log();
    {
        auto d = kvirn::agent::escpos::testing::Decode(printer.Jobs()[0], kPrintWidth);
        EXPECT_TRUE(d.init);
        EXPECT_TRUE(d.cut);
        EXPECT_GT(d.img.height, 200);
        EXPECT_EQ(kvirn::agent::escpos::testing::ZbarQR(d.img, t_ / "printed.png"), url);
    }

    // Its receipt image, as PNG with the same QR code; printing nothing.
    auto png = Do("GET", "/pos/v3/receipts/Kasa%201%2BA", "FontSize: 24\r\n");
    ASSERT_EQ(png.code, 200);
    EXPECT_EQ(png.headers["Content-Type"], "image/png");
    ASSERT_GT(png.body.size(), 8u);
    EXPECT_EQ(png.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(kvirn::agent::escpos::testing::ZbarQR(OnPaper(png.body), t_ / "receipt.png"), url);
    // A font size of zero or below is the font's own size, 20: the same image as FontSize 20;
    // a line spacing the renderer cannot draw gives no image.
    auto size20 = Do("GET", "/pos/v3/receipts/Kasa%201%2BA", "FontSize: 20\r\n");
    ASSERT_EQ(size20.code, 200);
    for (const char* h : {"FontSize: 0\r\n", "FontSize: -5\r\n"}) {
        auto r = Do("GET", "/pos/v3/receipts/Kasa%201%2BA", h);
        EXPECT_EQ(r.code, 200) << h;
        EXPECT_EQ(r.body, size20.body) << h;
    }
    EXPECT_NE(size20.body, png.body);  // FontSize 24 is larger
    auto spacing = Do("GET", "/pos/v3/receipts/Kasa%201%2BA", "LineSpacing: -2147483648\r\n");
    EXPECT_EQ(spacing.code, 204);
    EXPECT_EQ(spacing.body, "");

    // Fetched again: the same invoice, without printing when asked, else printed again.
    auto quiet = Do("GET", "/pos/v3/invoices/Kasa%201+A", "Print: false\r\n");
    ASSERT_EQ(quiet.code, 200) << quiet.body;
    auto again = kvirn::json::Parse(quiet.body);
    ASSERT_TRUE(again);
    EXPECT_EQ(Str(*again, "invoiceNumber"), number);
    EXPECT_NE(Str(*again, "journal").find("Hvala, Каса 1"), std::string::npos);
    auto reprint = Do("GET", "/pos/v3/invoices/Kasa%201+A");
    ASSERT_EQ(reprint.code, 200);
    EXPECT_EQ(Do("GET", "/pos/v3/invoices/nobody").code, 404);

    // The daily report closing the day, then text and the drawer: each one job, in order.
    auto report = Do("GET", "/pos/v3/reports/daily", "CloseDay: true\r\n");
    ASSERT_EQ(report.code, 200) << report.body;
    auto rep = kvirn::json::Parse(report.body);
    ASSERT_TRUE(rep);
    EXPECT_FALSE(Str(*rep, "journal").empty());
    EXPECT_EQ(Do("POST", "/pos/v3/print-text", "", R"({"value":"Hvala na poseti"})").code, 200);
    EXPECT_EQ(Do("POST", "/pos/v3/open-drawer").code, 200);
    ASSERT_TRUE(printer.WaitJobs(5)) << Log();
    auto jobs = printer.Jobs();
    ASSERT_EQ(jobs.size(), 5u);
    // The reprint is the first receipt again.
    auto first = kvirn::agent::escpos::testing::Decode(jobs[0], kPrintWidth);
    auto second = kvirn::agent::escpos::testing::Decode(jobs[1], kPrintWidth);
    EXPECT_EQ(second.img.height, first.img.height);
    EXPECT_EQ(kvirn::agent::escpos::testing::ZbarQR(second.img, t_ / "reprint.png"), url);
    for (int i : {2, 3}) {
        auto d = kvirn::agent::escpos::testing::Decode(jobs[i], kPrintWidth);
        EXPECT_TRUE(d.cut);
        EXPECT_GT(d.img.height, 0);
    }
    EXPECT_GT(kvirn::agent::escpos::testing::Decode(jobs[2], kPrintWidth).img.height,
              kvirn::agent::escpos::testing::Decode(jobs[3], kPrintWidth).img.height);
    EXPECT_EQ(jobs[4], (std::vector<uint8_t>{0x1B, 0x70, 0x30, 0x32, 0x4B, 0x1B, 0x70, 0x31, 0x32, 0x4B}));

    // The day was closed: the next daily report starts afresh.
    auto next = Do("GET", "/pos/v3/reports/daily");
    ASSERT_EQ(next.code, 200);
    auto nrep = kvirn::json::Parse(next.body);
    ASSERT_TRUE(nrep);
    EXPECT_NE(Str(*nrep, "number"), Str(*rep, "number"));

    Stop();
}

// The demo's printer stand-in: socat appending every job to one file.
class SocatPrinter {
public:
    explicit SocatPrinter(const fs::path& dir) : file_(dir / "printer.escpos"), port_(FreePort()) {
        pid_ = Spawn({"socat", "-u", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                      "OPEN:" + file_.string() + ",creat,append"},
                     dir / "socat.out", dir / "socat.err");
        // A connection without bytes adds nothing to the file.
        ok_ = pid_ > 0 && Eventually([&] { return Connects(); }, 30s);
    }
    ~SocatPrinter() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            WaitExit(pid_);
        }
    }
    bool Ok() const { return ok_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    const fs::path& File() const { return file_; }

private:
    bool Connects() const { return kvirn::http::testing::Conn(port_).ok(); }
    fs::path file_;
    uint16_t port_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Whether the file's last bytes are the paper cut that ends a job.
bool EndsWithCut(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() < 4) return false;
    in.seekg(-4, std::ios::end);
    char b[4];
    in.read(b, 4);
    return std::string(b, 4) == std::string("\x1D\x56\x42\x00", 4);
}

// The largest font size whose receipts the settings check lets through, with these settings.
int64_t LargestFontSize(const std::function<void(kvirn::config::Config&)>& set) {
    auto at = [&](int64_t size) {
        kvirn::config::Config c = kvirn::config::Default();
        set(c);
        c.Agent.Printer.FontSize = size;
        return kvirn::agent::printing::CheckPrintout(c, kvirn::agent::printing::Printout::Receipts).has_value();
    };
    int64_t lo = kvirn::config::Default().Agent.Printer.FontSize, hi = kvirn::config::receipt::maxFontSize + 1;
    EXPECT_TRUE(at(lo));
    while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        (at(mid) ? lo : hi) = mid;
    }
    return lo;
}

// 500 items with the longest names the API accepts, at the largest font size and resolution
// the settings allow: the receipt is far beyond the old one-image bound, yet the demo's printer
// stand-in gets all of it, ending with the QR code of the verification URL. The receipt image
// route names its bound instead; settings that could not print are refused when saved.
TEST_F(POSDevice, ReceiptOfFiveHundredLongestItemsPrintsWhole) {
    SocatPrinter printer(t_);
    ASSERT_TRUE(printer.Ok()) << ReadFile(t_ / "socat.err");
    const auto settings = [](kvirn::config::Config& c) {
        c.Agent.Printer.Type = "EscPosPrinter";
        c.Agent.Printer.EscPos.DPI = 600;
    };
    const int64_t font = LargestFontSize(settings);
    ASSERT_NO_FATAL_FAILURE(StartSigning(
        printer.Address(), {"--pos.printer.escpos.dpi=600", "--pos.printer.font-size=" + std::to_string(font)}));

    std::string items;
    for (int i = 0; i < 500; ++i) {
        std::string name = "Artikal " + std::to_string(i + 1);
        while (name.size() + 8 <= 2048) name += " Hleb Mlek";
        name.resize(2048, 'x');
        items += (i ? "," : "") + std::string(R"({"name":")") + name +
                 R"(","quantity":1,"unitPrice":1,"labels":["A"],"totalAmount":1})";
    }
    const std::string body = R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana",)"
                             R"("payment":[{"amount":500,"paymentType":"Cash"}],"items":[)" + items + "]}";
    auto made = Do("POST", "/pos/v3/invoices", "RequestId: duga\r\nContent-Type: application/json\r\n", body);
    ASSERT_EQ(made.code, 200) << made.body.substr(0, 500);
    const std::string url = Str(made.body, "verificationUrl");
    ASSERT_FALSE(url.empty());

    ASSERT_TRUE(Eventually([&] { return EndsWithCut(printer.File()); }, 300s)) << Log();
    const fs::path png = t_ / "tail.png";
    pid_t draw = Spawn({"/usr/bin/python3", Source() + "/scripts/receipt-png.py", "--tail", "6000", "-o", png.string(),
                        printer.File().string()},
                       t_ / "draw.out", t_ / "draw.err");
    ASSERT_EQ(WaitExit(draw, 300s), 0) << ReadFile(t_ / "draw.err");
    // "tail.png: receipt 1 of 1, N dots long"
    const std::string said = ReadFile(t_ / "draw.out");
    const size_t comma = said.rfind(", ");
    ASSERT_NE(comma, std::string::npos) << said;
    EXPECT_GT(std::atol(said.c_str() + comma + 2), kvirn::config::receipt::maxImageHeight) << said;
    EXPECT_EQ(ReadQR(png), url);
    EXPECT_EQ(Log().find("Printing failed"), std::string::npos);

    // A receipt of 300 items prints too; its one-piece image at font size 60 is beyond the bound, and
    // the answer says so. (The long one is too large to be kept for the route.)
    std::string short300;
    for (int i = 0; i < 300; ++i)
        short300 += (i ? "," : "") + fmt::format(R"({{"name":"Artikal {}","quantity":1,"unitPrice":1,"labels":["A"],)"
                                                 R"("totalAmount":1}})", i + 1);
    auto made300 = Do("POST", "/pos/v3/invoices", "RequestId: tri-stotine\r\nContent-Type: application/json\r\n",
                      R"({"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana",)"
                      R"("payment":[{"amount":300,"paymentType":"Cash"}],"items":[)" + short300 + "]}");
    ASSERT_EQ(made300.code, 200) << made300.body.substr(0, 500);
    auto image = Do("GET", "/pos/v3/receipts/tri-stotine", "FontSize: 60\r\n");
    EXPECT_EQ(image.code, 422);
    EXPECT_NE(image.body.find("is too large (at most 8192x20000)"), std::string::npos) << image.body;

    // Rows five times as long at that font size cannot print: refused when saved, in the
    // renderer's words, and the file keeps its row length.
    auto refused = Do("PUT", "/ui/api/pos", "Content-Type: application/json\r\nX-Requested-With: kvirn-panel\r\n",
                      R"({"journal.row.length":"200"})");
    EXPECT_EQ(refused.code, 400);
    EXPECT_NE(refused.body.find("pos.row-length: receipt: image of "), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("pixels is too wide (at most 8192)"), std::string::npos) << refused.body;
    EXPECT_EQ(ReadFile(dir_ / "config/config.yaml").find("row-length: 200"), std::string::npos);
    auto accepted = Do("PUT", "/ui/api/pos", "Content-Type: application/json\r\nX-Requested-With: kvirn-panel\r\n",
                       R"({"journal.row.length":"32"})");
    EXPECT_EQ(accepted.code, 204) << accepted.body;

    Stop();
}

// A POS invoice of n items; its body and request id.
std::string Items(int n) {
    std::string items;
    for (int i = 0; i < n; ++i)
        items += (i ? "," : "") + fmt::format(R"({{"name":"Artikal {} Hleb Mleko","quantity":1,"unitPrice":1,)"
                                              R"("labels":["A"],"totalAmount":1}})", i + 1);
    return fmt::format(R"({{"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana",)"
                       R"("payment":[{{"amount":{},"paymentType":"Cash"}}],"items":[{}]}})", n, items);
}

// A network printer that drops the connection in the middle of a raster band: the failed
// receipt is logged with its invoice number, and the next one first ends the cut band and
// resets the printer, so what the printer got, both jobs one after the other, draws the next
// receipt whole with the demo's drawing tool.
TEST_F(POSDevice, AReceiptCutInABandLeavesThePrinterReady) {
    using kvirn::agent::escpos::testing::StandIn;
    StandIn printer({StandIn::DropsInBand, StandIn::Steady});
    ASSERT_NO_FATAL_FAILURE(StartSigning(printer.Address()));

    auto cut = Do("POST", "/pos/v3/invoices", "RequestId: prvi\r\n", kInvoice);
    ASSERT_EQ(cut.code, 200) << cut.body;
    const std::string number = Str(cut.body, "invoiceNumber");
    ASSERT_FALSE(number.empty());
    ASSERT_TRUE(Eventually([&] {
        return Log().find("msg=\"Printing failed\" document=" + number) != std::string::npos;
    }, 120s)) << Log();

    auto next = Do("POST", "/pos/v3/invoices", "RequestId: drugi\r\n", kInvoice);
    ASSERT_EQ(next.code, 200) << next.body;
    const std::string url = Str(next.body, "verificationUrl");
    ASSERT_FALSE(url.empty());
    const auto stream = printer.Taken(2);
    WriteFile(t_ / "printer.escpos", std::string(stream.begin(), stream.end()));
    const fs::path png = t_ / "next.png";
    pid_t draw = Spawn({"/usr/bin/python3", Source() + "/scripts/receipt-png.py", "-n", "-1", "-o", png.string(),
                        (t_ / "printer.escpos").string()},
                       t_ / "draw.out", t_ / "draw.err");
    ASSERT_EQ(WaitExit(draw, 300s), 0) << ReadFile(t_ / "draw.err");
    EXPECT_EQ(ReadQR(png), url);

    Stop();
}

// A receipt far over a page on a CUPS receipt printer: its pages end between lines, never
// inside the QR code, and the pages joined read back the QR code.
TEST_F(POSDevice, ALongReceiptOnACupsPrinterPagesBetweenLines) {
    namespace cap = kvirn::agent::printer::testing;
    const auto out = cap::CaptureFolder();
    if (!out) GTEST_SKIP() << "needs the rig's cupsd (tests/rig/run)";
    cap::Arrivals jobs(*out);
    ASSERT_NO_FATAL_FAILURE(StartSigning(
        "127.0.0.1:9", {"--pos.printer.type=GenericPosPrinter", "--pos.printer.name=Kasa", "--pos.printer.dpi=203"}));

    auto made = Do("POST", "/pos/v3/invoices", "RequestId: duga\r\nContent-Type: application/json\r\n", Items(150));
    ASSERT_EQ(made.code, 200) << made.body.substr(0, 500);
    const std::string url = Str(made.body, "verificationUrl");
    ASSERT_FALSE(url.empty());
    const cap::Joined joined = cap::JoinPages(cap::ReadRaster(jobs.Next(300s), t_ / "job.ras"));
    ASSERT_GT(joined.img.height, kvirn::agent::printer::maxPageRows);
    ASSERT_FALSE(joined.breaks.empty());
    const auto [qrFirst, qrLast] = cap::QRRows(joined.img);
    ASSERT_LT(qrFirst, qrLast);
    for (int b : joined.breaks) {
        EXPECT_TRUE(cap::CleanCut(joined.img, b)) << "page break at " << b;
        EXPECT_FALSE(qrFirst < b && b <= qrLast) << "page break at " << b;
    }
    EXPECT_EQ(kvirn::agent::escpos::testing::ZbarQR(cap::Crop(joined.img, qrFirst - 1000, qrLast + 1000), t_ / "qr.png"),
              url);
    EXPECT_EQ(Log().find("Printing failed"), std::string::npos);

    Stop();
}

// A settings file whose receipt printer cannot print stops nothing: the device starts and the
// file stays as it was; with POS printing on, the start logs the setting's key at ERROR and
// raises the failed-print notice, with the POS service off nothing is judged.
TEST_F(POSDevice, PrinterSettingsThatCannotPrintStopNothing) {
    for (bool pos : {false, true}) {
        SCOPED_TRACE(pos ? "POS service on" : "POS service off");
        const fs::path file = dir_ / "config/config.yaml";
        const std::string settings = fmt::format(
            "pos:\n  enabled: {}\n  printer:\n    printing-enabled: true\n    type: EscPosPrinter\n    font-size: 1\n"
            "    escpos:\n      connection: network\n      address: 127.0.0.1:9\n",
            pos);
        WriteFile(file, settings);
        fs::remove(dir_ / "log/kvirn.log");
        pid_ = Spawn({Exe(), "-headless", "-dir", dir_.string(), "--server.port=" + std::to_string(port_)},
                     t_ / "run.out", t_ / "run.err");
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(Eventually([&] { return Do("GET", "/api/v3/status").code == 200; }, 120s)) << ReadFile(t_ / "run.err");
        if (pos) {
            EXPECT_TRUE(Eventually([&] {
                return Do("GET", "/ui/api/notifications").body.find("Štampanje nije uspelo") != std::string::npos;
            })) << Do("GET", "/ui/api/notifications").body;
        }
        Stop();
        EXPECT_EQ(ReadFile(file), settings);
        const std::string log = Log();
        const size_t at = log.find("msg=\"Printer settings can't print\"");
        if (!pos) {
            EXPECT_EQ(at, std::string::npos) << log;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
        EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
        EXPECT_NE(line.find("key=pos.printer.font-size"), std::string::npos) << line;
        EXPECT_NE(line.find("pos.printer.font-size: receipt: scale 30.2"), std::string::npos) << line;
    }
}

// With POS printing on and a font size that cannot print, invoices are still signed and
// answered; their print jobs fail with the setting's reason and raise the notice, printing
// nothing. The panel refuses to save another size that cannot print, in the same words, and
// leaves the file; once a size that prints is saved, the next receipt prints with its QR code.
TEST_F(POSDevice, AnUnprintableFontSizeFailsOnlyThePrints) {
    CapturePrinter printer;
    ASSERT_TRUE(printer.Ok());
    const fs::path file = dir_ / "config/config.yaml";
    WriteFile(file, "pos:\n  printer:\n    font-size: 1\n");
    ASSERT_NO_FATAL_FAILURE(StartSigning(printer.Address()));

    const std::string reason = "pos.printer.font-size: receipt: scale 30.2";
    auto made = Do("POST", "/pos/v3/invoices", "RequestId: prva\r\n", kInvoice);
    ASSERT_EQ(made.code, 200) << made.body;
    EXPECT_FALSE(Str(made.body, "signature").empty());
    EXPECT_EQ(Str(made.body, "invoiceNumber"), "AB12CD34-AB12CD34-1");
    ASSERT_TRUE(Eventually([&] { return Log().find("Failed to print invoice") != std::string::npos; })) << Log();
    EXPECT_NE(Log().find(reason), std::string::npos) << Log();
    EXPECT_NE(Do("GET", "/ui/api/notifications").body.find("Štampanje nije uspelo"), std::string::npos);

    const std::string before = ReadFile(file);
    const std::string panel = "Content-Type: application/json\r\nX-Requested-With: kvirn-panel\r\n";
    auto refused = Do("PUT", "/ui/api/pos", panel, R"({"printer.font-size":"500"})");
    EXPECT_EQ(refused.code, 400);
    EXPECT_NE(refused.body.find("pos.printer.font-size: receipt: image of "), std::string::npos) << refused.body;
    EXPECT_EQ(ReadFile(file), before);
    auto test = Do("POST", "/ui/api/pos/test-print", panel);
    EXPECT_EQ(test.code, 400);
    EXPECT_NE(test.body.find(reason), std::string::npos) << test.body;

    auto accepted = Do("PUT", "/ui/api/pos", panel, R"({"printer.font-size":"22"})");
    ASSERT_EQ(accepted.code, 204) << accepted.body;
    auto next = Do("POST", "/pos/v3/invoices", "RequestId: druga\r\n", kInvoice);
    ASSERT_EQ(next.code, 200) << next.body;
    ASSERT_TRUE(printer.WaitJobs(1)) << Log();
    const auto jobs = printer.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    auto d = kvirn::agent::escpos::testing::Decode(jobs[0], kPrintWidth);
    EXPECT_EQ(kvirn::agent::escpos::testing::ZbarQR(d.img, t_ / "printed.png"), Str(next.body, "verificationUrl"));

    Stop();
}

}  // namespace
