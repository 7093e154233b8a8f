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
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/escpos/testing/decode.hpp"
#include "card/testing/readers.hpp"
#include "e2e/harness.hpp"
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

// A network printer on loopback: every connection is one job, kept whole.
class CapturePrinter {
public:
    CapturePrinter() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CapturePrinter() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool Ok() const { return ok_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::vector<uint8_t>> Jobs() {
        std::lock_guard l(mu_);
        return jobs_;
    }
    bool WaitJobs(size_t n) {
        return Eventually([&] { return Jobs().size() >= n; }, 120s);
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::vector<uint8_t> job;
            uint8_t buf[65536];
            for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) job.insert(job.end(), buf, buf + n);
            close(c);
            std::lock_guard l(mu_);
            jobs_.push_back(std::move(job));
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> jobs_;
    std::thread thread_;
};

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
    void Start(const std::string& printer) {
        pid_ = Spawn({Exe(), "-headless", "-console", "-dir", dir_.string(), "--server.port=" + std::to_string(port_),
                      "--pos.enabled=true", "--reports.enabled=true", "--pos.printer.printing-enabled=true",
                      "--pos.printer.type=EscPosPrinter", "--pos.printer.escpos.connection=network",
                      "--pos.printer.escpos.address=" + printer},
                     t_ / "run.out", t_ / "run.err");
        ASSERT_GT(pid_, 0);
    }
    Response Do(std::string_view method, std::string_view target, std::string_view headers = "",
                std::string_view body = "") {
        return kvirn::http::testing::Do(port_, method, target, headers, body);
    }
    std::string Log() { return ReadFile(dir_ / "log/kvirn.log"); }

    pid_t pid_ = -1;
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
        EXPECT_EQ(kvirn::agent::escpos::testing::Zbar(d.img, t_ / "printed.png"), url);
    }

    // Its receipt image, as PNG with the same QR code; printing nothing.
    auto png = Do("GET", "/pos/v3/receipts/Kasa%201%2BA", "FontSize: 24\r\n");
    ASSERT_EQ(png.code, 200);
    EXPECT_EQ(png.headers["Content-Type"], "image/png");
    ASSERT_GT(png.body.size(), 8u);
    EXPECT_EQ(png.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(kvirn::agent::escpos::testing::Zbar(OnPaper(png.body), t_ / "receipt.png"), url);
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
    EXPECT_EQ(kvirn::agent::escpos::testing::Zbar(second.img, t_ / "reprint.png"), url);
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

    kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(pid_), 0);
    pid_ = -1;
}

}  // namespace
