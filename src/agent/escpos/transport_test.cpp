// A whole receipt through the ESC/POS encoder to a TCP listener and a serial pty; the
// captured bytes are decoded back to an image whose QR code zbarimg must read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/escpos/dial.hpp"
#include "agent/escpos/escpos.hpp"
#include "agent/receipt/receipt.hpp"
#include "agent/serial/serial.hpp"
#include "agent/escpos/testing/decode.hpp"
#include "agent/serial/testing/socat.hpp"

namespace kvirn::agent::escpos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kURL =
    "https://verify.example.test/v/?vl=A0tWUk40SDJBS1ZSTjRIMkESBAAAEAQAAMDBoA8AAAAAAADsMTH-l5kBAABq";
// 576 dots at 203 dpi make a printable width of about 72 mm.
constexpr int kDPI = 203, kWidth = 576;

// The process id in the name keeps parallel runs apart, and anything left under the same name is
// removed first, so a test starts with an empty directory.
fs::path TempDir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() / ("kvirn-escpos-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// The receipt image as the printer gets it: QR sized in dots, scaled to just under the width.
imaging::NRGBA ReceiptImage() {
    std::ifstream in(fs::path(std::getenv("KVIRN_SOURCE_DIR")) / "src/agent/receipt/testdata/invoice.sr-Latin-RS.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    auto qr = receipt::QRImage(kURL, 1);
    EXPECT_TRUE(qr.has_value() && qr->has_value());
    // The code was drawn at one pixel per module, so its width is the module count.
    const int modules = (*qr)->width;
    const int dots = QRModuleDots(modules, 45, kDPI, kWidth);
    receipt::Options o = receipt::AgentDefaults(ss.str(), std::nullopt);
    o.Background = imaging::White;
    o.AdjustQR = false;
    o.QR = **qr;
    // A whole multiple of the module count gives each module the same number of dots, which keeps
    // the code readable after printing.
    o.QRDots = modules * dots;
    o.Scale = 1;
    auto first = receipt::Render(o);
    EXPECT_TRUE(first.has_value()) << first.error().Text();
    // The first render, at scale 1, only serves to learn the natural width; this factor then aims
    // the second at 575 dots, one under the paper's 576.
    o.Scale = double(kWidth - 1) / first->width;
    auto img = receipt::Render(o);
    EXPECT_TRUE(img.has_value()) << img.error().Text();
    return *img;
}

using testing::Decode;
using testing::Decoded;
using testing::Zbar;

// The decoded stream holds exactly the source's dark pixels and the QR code reads back.
void ExpectReceipt(const imaging::NRGBA& src, const std::vector<uint8_t>& got, const fs::path& dir) {
    const Decoded d = Decode(got, kWidth);
    EXPECT_TRUE(d.init);
    EXPECT_TRUE(d.cut);
    // A wrong height ends this helper here, because the loop below reads the decoded image by the
    // source's rows. The calling test still goes on.
    ASSERT_EQ(d.img.height, src.height);
    int diff = 0;
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Columns right of the source count as light, so the decoded paper must be white
            // there. The width check comes first and keeps At inside the image.
            const bool dark = x < src.width && Dark(src.At(x, y));
            diff += dark != (d.img.At(x, y) == 0);
        }
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(Zbar(d.img, dir / "decoded.png"), kURL);
}

TEST(Transport, ReceiptOverTCP) {
    const imaging::NRGBA img = ReceiptImage();
    ASSERT_LT(img.width, kWidth);
    const std::vector<uint8_t> job = Image(img, true);

    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one; getsockname reads it back for Dial.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        const int c = accept(l, nullptr, nullptr);
        uint8_t buf[65536];
        // The loop ends when read returns 0, which happens once the sender has closed its side.
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
        close(c);
    });
    auto conn = Dial("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 60s);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto n = (*conn)->Write(job);
    EXPECT_TRUE(n.has_value());
    EXPECT_TRUE((*conn)->Close().has_value());
    // Joining after Close lets the reader drain the connection to its end, and only then may this
    // thread read the captured bytes.
    reader.join();
    close(l);
    EXPECT_EQ(got, job);
    const fs::path dir = TempDir("tcp");
    ExpectReceipt(img, got, dir);
    fs::remove_all(dir);
}

TEST(Transport, ReceiptOverSerialPty) {
    const fs::path dir = TempDir("pty");
    serial::testing::SocatPair pair(dir);
    // Without a pseudo-terminal pair the test is skipped, not failed.
    if (!pair.Ok()) GTEST_SKIP() << "socat could not make a pseudo-terminal pair";
    const imaging::NRGBA img = ReceiptImage();
    const std::vector<uint8_t> job = Image(img, true);

    std::vector<uint8_t> got;
    // The reader must run while the job is written: a pseudo-terminal buffers far less than a
    // whole receipt, so Write could otherwise block.
    std::thread reader([&] { got = pair.Read(job.size(), 60s); });
    auto port = serial::Open(pair.Printer(), {38400, "dtr-dsr", 0ms});
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    auto [n, err] = (*port)->Write(job);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, job.size());
    EXPECT_TRUE((*port)->Close().has_value());
    reader.join();
    // Comparing the raw bytes first shows whether the terminal layer altered any, before the image
    // is decoded.
    EXPECT_EQ(got, job);
    ExpectReceipt(img, got, dir);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kvirn::agent::escpos
