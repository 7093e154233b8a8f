/*
 * Checks the serial code in two ways: the timing sums, name handling and port listing run on plain
 * values and a temporary folder, while the Pty tests open one end of a pseudo-terminal pair and
 * read or answer at the other. Those need socat and are skipped when it cannot make a pair.
 * Because such a terminal has no modem lines, DSR is played by a scripted LineStatus passed in the
 * port's options.
 */
#include "agent/serial/serial.hpp"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <atomic>
#include <fstream>

#include "agent/serial/testing/socat.hpp"

namespace kvirn::agent::serial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id and the name keep parallel runs and tests apart; a folder left over under the
// same name is removed first.
fs::path TempDir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() / ("kvirn-serial-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// The budget is the write time-out plus an allowance for the line: 1000 bytes at 9600 baud need
// about 1.04 s and get 2 s, at 38400 about 0.26 s and get 1 s. A zero or negative time-out falls
// back to 10 s, and without a baud rate a byte counts as 1 ms.
TEST(Options, TimesPerByte) {
    struct Case {
        int baud;
        int64_t writeTimeoutMS;
        int64_t budget1000;  // ms for 1000 bytes
    } cases[] = {
        {38400, 0, 10000 + 1000}, {9600, 0, 10000 + 2000}, {1200, 0, 10000 + 16000},
        {0, 0, 10000 + 2000},     {115200, 500, 500 + 1000}, {9600, -5, 10000 + 2000},
    };
    for (const Case& k : cases) {
        Options o{k.baud, "none", std::chrono::milliseconds(k.writeTimeoutMS)};
        EXPECT_EQ(o.writeBudget(1000).count(), k.budget1000) << k.baud;
    }
    EXPECT_EQ((Options{9600, "", 0ms}).byteTime(), std::chrono::nanoseconds(1041666));
    EXPECT_EQ((Options{0, "", 0ms}).byteTime(), 1ms);
    EXPECT_EQ((Options{0, "", 0ms}).timeout(), 10s);
}

TEST(Ports, NamesPathsAndOrder) {
    EXPECT_EQ(DevicePath("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(DevicePath("/dev/ttyS3"), "/dev/ttyS3");

    // ttyS10 must follow ttyS3, which a plain text sort would reverse; ttyX has no number and is
    // placed by its stem alone.
    std::vector<std::string> names = {"/dev/ttyUSB10", "/dev/ttyS3", "/dev/ttyUSB2", "/dev/ttyS1", "/dev/ttyX", "/dev/ttyS10"};
    SortPorts(names);
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyS1", "/dev/ttyS3", "/dev/ttyS10", "/dev/ttyUSB2",
                                               "/dev/ttyUSB10", "/dev/ttyX"}));

    const fs::path sys = TempDir("sys");
    for (const char* t : {"ttyS0", "ttyUSB1", "ttyACM0", "tty1", "ptmx"}) fs::create_directories(sys / t);
    // tty1 and ptmx get no device entry, so the list must leave them out.
    for (const char* t : {"ttyS0", "ttyUSB1", "ttyACM0"}) fs::create_directories(sys / t / "device");
    EXPECT_EQ(PortsIn(sys), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB1"}));
    EXPECT_TRUE(PortsIn(sys / "missing").empty());
    fs::remove_all(sys);
}

// Gives each test its own folder and terminal pair. A skip in SetUp keeps the test body from
// running, but TearDown still runs.
class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        pair_ = std::make_unique<testing::SocatPair>(dir_);
        if (!pair_->Ok()) GTEST_SKIP() << "socat could not make a pseudo-terminal pair";
    }
    void TearDown() override {
        // The pair goes first: its destructor ends socat and removes the links inside the folder,
        // which is deleted next.
        pair_.reset();
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::unique_ptr<testing::SocatPair> pair_;
};

// The "dtr-dsr" mode sets neither termios flag and must still send here, where the terminal has no
// DSR line to wait for.
TEST_F(Pty, EveryFlowControlSendsTheJob) {
    struct Case {
        std::string flow;
        tcflag_t cflagSet, iflagSet;
    } cases[] = {{"", 0, 0}, {"none", 0, 0}, {"rts-cts", CRTSCTS, 0}, {"dtr-dsr", 0, 0}, {"xon-xoff", 0, IXON | IXOFF}};
    // Includes XON and XOFF (0x11, 0x13), zero, 0xFF and line ends, which a terminal that is not
    // in raw mode could change or act on; they must arrive unaltered in every mode.
    const std::vector<uint8_t> job = {0x1B, 0x40, 0x00, 0x11, 0x13, 0xFF, 0x0A, 0x0D};
    for (const Case& k : cases) {
        auto port = Open(pair_->Printer(), {38400, k.flow, 0ms});
        ASSERT_TRUE(port.has_value()) << k.flow << ": " << port.error().Text();
        termios t{};
        // Terminal settings belong to the device and not to a descriptor, so a second one opened
        // beside the port sees what Open set. O_NOCTTY keeps the terminal from becoming the test's
        // controlling one.
        const int fd = open(pair_->Printer().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8)) << k.flow;
        EXPECT_EQ(t.c_cflag & CRTSCTS, k.cflagSet) << k.flow;
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), k.iflagSet) << k.flow;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), tcflag_t(0)) << k.flow;
        EXPECT_EQ(cfgetospeed(&t), speed_t(B38400)) << k.flow;

        auto [n, err] = (*port)->Write(job);
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(n, job.size());
        EXPECT_TRUE((*port)->Close().has_value());
        EXPECT_EQ(pair_->Read(job.size()), job) << k.flow;
    }
}

// Error texts are compared whole, and flow-control names are matched by case: "RTS-CTS" is refused
// though "rts-cts" is valid. A port is held from Open to Close, so the same name opens again only
// once the first port is closed.
TEST_F(Pty, OpenFailures) {
    const std::string name = pair_->Printer();
    struct Case {
        int baud;
        std::string flow;
        std::string text;
    } cases[] = {
        {0, "none", "serial: configure " + name + ": invalid baud rate 0"},
        {-3, "none", "serial: configure " + name + ": invalid baud rate -3"},
        {9600, "RTS-CTS", "serial: configure " + name + ": unknown flow control \"RTS-CTS\""},
        {9600, "odd", "serial: configure " + name + ": unknown flow control \"odd\""},
    };
    for (const Case& k : cases) {
        auto port = Open(name, {k.baud, k.flow, 0ms});
        ASSERT_FALSE(port.has_value());
        EXPECT_EQ(port.error().Text(), k.text);
    }
    // The failed opens left nothing open: the port opens, and a second open is refused.
    auto first = Open(name, {9600, "none", 0ms});
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    auto second = Open(name, {9600, "none", 0ms});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "serial: open " + name + ": device or resource busy");
    EXPECT_TRUE((*first)->Close().has_value());
    auto again = Open(name, {9600, "none", 0ms});
    EXPECT_TRUE(again.has_value());

    auto missing = Open((dir_ / "nothing").string(), {9600, "none", 0ms});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "serial: open " + (dir_ / "nothing").string() + ": no such file or directory");
}

// Holds the output with an XOFF (0x13) and expects the write to give up with only part of the job
// counted. A round whose job slips through proves nothing, so rounds repeat for up to 60 s.
TEST_F(Pty, HeldXoffTimesOutAndFreesTheWorker) {
    const Options o{115200, "xon-xoff", 300ms};
    const std::vector<uint8_t> job(512, 0x55);
    // The XOFF takes effect once the line discipline has seen it; until then jobs pass.
    Error err;
    size_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto port = Open(pair_->Printer(), o);
        ASSERT_TRUE(port.has_value()) << port.error().Text();
        pair_->Reply({0x13});
        std::tie(n, err) = (*port)->Write(job);
        const auto closing = std::chrono::steady_clock::now();
        const auto closed = (*port)->Close();
        if (err) {
            EXPECT_TRUE(closed.has_value()) << closed.error().Text();
            // After a failed write Close skips the drain; waiting for held bytes to leave could
            // otherwise last as long as the XOFF.
            EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
            break;
        }
        // The job got through: lift the hold and empty the capture side, so that neither carries
        // over into the next round.
        pair_->Reply({0x11});
        pair_->Drop();
    }
    ASSERT_TRUE(err) << "the held XOFF never stopped a write";
    EXPECT_EQ(err.Text(), errWriteTimedOut);
    EXPECT_LT(n, job.size());

    // The printer resumes: the next job goes through whole.
    auto port = Open(pair_->Printer(), o);
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    pair_->Reply({0x11});
    pair_->Drop();
    const std::vector<uint8_t> next = {1, 2, 3, 4};
    Error e2;
    // The XON, too, works only once the terminal has processed it, so a write that timed out is
    // tried again after a fresh XON, for up to 30 s.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        size_t m;
        std::tie(m, e2) = (*port)->Write(next);
        if (!e2) break;
        pair_->Reply({0x11});
    }
    EXPECT_FALSE(e2) << e2.Text();
    EXPECT_TRUE((*port)->Close().has_value());
}

// A printer's DSR line as a script over the calls that look at it: off for the first
// offBefore calls, on until onFor calls were answered on, then off for good.
class ScriptedDSR : public LineStatus {
public:
    ScriptedDSR(int offBefore, int onFor) : offBefore_(offBefore), onFor_(onFor) {}
    std::optional<int> Lines(int) override {
        // Every look moves the script on. With offBefore 5 and onFor 2, calls 0 to 4 answer off, 5
        // and 6 on, and 7 onwards off.
        const int i = calls_++;
        const bool on = i >= offBefore_ && i < offBefore_ + onFor_;
        (on ? on_ : off_)++;
        return TIOCM_CTS | TIOCM_CD | (on ? TIOCM_DSR : 0);
    }
    int On() const { return on_; }
    int Off() const { return off_; }

private:
    const int offBefore_, onFor_;
    std::atomic<int> calls_{0}, on_{0}, off_{0};
};

TEST_F(Pty, DtrDsrWaitsForDSRDuringTheJob) {
    std::vector<uint8_t> job(1024);
    // The pattern repeats every 256 bytes, which does not line up with the 230-byte steps, so a
    // lost, doubled or swapped step would show.
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<uint8_t>(i);
    // 115200 baud: steps of 230 bytes (what the line sends in 20 ms).
    struct Case {
        const char* name;
        int offBefore, onFor;
        bool whole;
    } cases[] = {
        {"DSR dropped after two steps and never back", 0, 2, false},
        {"DSR off at first, then on", 5, 1 << 30, true},
        {"DSR never on", 0, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto dsr = std::make_shared<ScriptedDSR>(k.offBefore, k.onFor);
        auto port = Open(pair_->Printer(), {115200, "dtr-dsr", 200ms, dsr});
        ASSERT_TRUE(port.has_value()) << port.error().Text();
        auto [n, err] = (*port)->Write(job);
        if (k.whole) {
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(n, job.size());
            EXPECT_EQ(dsr->Off(), k.offBefore);  // waited while DSR was off
            EXPECT_TRUE((*port)->Close().has_value());
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Text(), errWriteTimedOut);
            // A step needs an on answer, so two of them allow at most 460 of the 1024 bytes, and
            // none allows nothing.
            EXPECT_LE(n, static_cast<size_t>(k.onFor) * 230);
            EXPECT_GT(dsr->Off(), 0);
            EXPECT_TRUE((*port)->Close().has_value());
        }
        // The printer got exactly what was reported sent.
        std::vector<uint8_t> sent(job.begin(), job.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(pair_->Read(n), sent);
        pair_->Drop();
    }
}

}  // namespace
}  // namespace kvirn::agent::serial
