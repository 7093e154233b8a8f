// The whole program with its folder on a small file system: a flood of invalid invoices from
// one address (127.0.0.2) leaves the log bounded while invoices from another are signed and
// stored, and a full disk refuses invoices before signing (3006) until space returns, when the
// next invoice takes the next number. A log folder that cannot be written under the running
// device leaves its files written on up to their part size, none emptied, the rest left out
// and counted, and rotation resumes once it can be.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/attacks.hpp"
#include "e2e/load.hpp"
#include "logging/handler.hpp"
#include "rig/isolated.hpp"
#include "rig/small_disk.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;
using rig::SmallDisk;

constexpr char kFolders[] = "kvirn-logbound";
constexpr const char* kFlooder = "127.0.0.2";

// Whether any of the main log files (kvirn.log and its numbered copies) holds text.
bool MainLogHolds(const fs::path& dir, std::string_view text) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("kvirn.log") && ReadFile(e.path()).find(text) != std::string::npos)
            return true;
    return false;
}

size_t Occurrences(const std::string& s, std::string_view part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

class LogBound : public DeviceTest<kFolders> {};

// The disk blocks the files under dir take.
int64_t DiskBytes(const fs::path& dir) {
    int64_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0) n += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return n;
}

// The descriptor of the file the process has open under a name starting with prefix in dir
// (the name may be hidden), as a path to read it by; empty when it has none open.
fs::path OpenFile(pid_t pid, const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.parent_path() == dir && target.filename().string().starts_with(prefix)) return e.path();
    }
    return {};
}

// Its size; -1 when there is none.
int64_t OpenFileBytes(pid_t pid, const fs::path& dir, std::string_view prefix) {
    struct stat st {};
    const fs::path fd = OpenFile(pid, dir, prefix);
    return !fd.empty() && ::stat(fd.c_str(), &st) == 0 ? st.st_size : -1;
}

// The files of the folder and their sizes.
std::map<std::string, int64_t> FileSizes(const fs::path& dir) {
    std::map<std::string, int64_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out[e.path().filename().string()] = static_cast<int64_t>(e.file_size());
    return out;
}

TEST_F(LogBound, AFloodOfInvalidInvoicesLeavesTheLogBoundedAndInvoicesSigned) {
    // Written whole, the flood's lines (about 100 MB) would fill this disk and refuse every
    // invoice with 3006.
    SmallDisk disk(dir_, "48m");
    ASSERT_TRUE(disk.Mounted()) << disk.Err();
    Running dev(t_, pki_, Exe());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    const fs::path logDir = dir_ / "log";
    ASSERT_TRUE(Eventually([&] { return MainLogHolds(logDir, "msg=\"Application running\""); }));
    const int64_t before = FolderBytes(logDir);

    std::atomic<int> refusedAsInvalid{0}, answered{0};
    std::atomic<bool> flooding{true};
    std::chrono::steady_clock::time_point floodEnd;
    const auto floodStart = std::chrono::steady_clock::now();
    std::jthread flood([&] {
        refusedAsInvalid = FloodInvalid(port, kFlooder, &answered);
        floodEnd = std::chrono::steady_clock::now();
        flooding = false;
    });
    // Invoices from 127.0.0.1 all along, one each 50 of the flood's answers (taking every
    // other turn at the card, they would otherwise fill this small disk with real invoices):
    // each signed and stored in turn, never 3006.
    int counter = 0, signedDuring = 0;
    while (flooding || signedDuring == 0) {
        const int mark = answered.load() + 50;
        if (counter > 0) Eventually([&] { return !flooding || answered.load() >= mark; }, 600s);
        const std::string id = "beside-" + std::to_string(counter);
        auto r = dev.Invoice(kInvoice, id);
        ASSERT_EQ(r.code, 200) << r.body;
        ASSERT_EQ(Str(r.body, "totalCounter"), std::to_string(++counter)) << r.body;
        ASSERT_EQ(Request(port, "GET", "/api/v3/invoices/" + id).code, 200) << id;
        if (flooding) ++signedDuring;
    }
    flood.join();
    EXPECT_EQ(refusedAsInvalid.load(), 2000) << "every invalid invoice is answered with its errors";
    EXPECT_GE(signedDuring, 1);

    // The flood added little to the log; the start line is still there, and the flood's
    // lines were written a few times with the rest left out.
    const int64_t grown = FolderBytes(logDir) - before;
    EXPECT_LT(grown, 2 << 20) << "the log grew by " << grown << " bytes";
    EXPECT_TRUE(MainLogHolds(logDir, "msg=\"Application running\""));
    std::string errors;
    for (const auto& e : fs::directory_iterator(logDir))
        if (e.path().filename().string().starts_with("errors-")) errors += ReadFile(e.path());
    const size_t written = Occurrences(errors, "msg=\"Invoice Request validation failed\" error=");
    EXPECT_GE(written, 1u);
    // A few lines a window of one client's: a window opens with a line a window or more after
    // the last one opened, so the flood had as many as the whole windows it took, and one.
    const auto limits = kvirn::logging::Limits{}.Lines;
    const auto took = floodEnd - floodStart;
    EXPECT_LE(written, limits.PerKey * static_cast<size_t>(took / limits.Window + 1))
        << "the flood took " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    EXPECT_NE(errors.find(" more="), std::string::npos) << "a line holds the first errors and how many more";
    // What the invoices signed beside it store is theirs; the flood took nothing of the disk.
    EXPECT_GT(disk.FreeBytes() + DiskBytes(dir_ / "data"), 40 << 20);
    auto status = Request(port, "GET", "/api/v3/status");
    ASSERT_EQ(status.code, 200);
    EXPECT_EQ(status.body.find("3006"), std::string::npos) << status.body;
    EXPECT_EQ(::kill(dev.Pid(), 0), 0) << "the device is gone";
}

TEST_F(LogBound, AFullDiskRefusesBeforeSigningAndTheNextInvoiceTakesTheNextNumber) {
    SmallDisk disk(dir_, "32m");
    ASSERT_TRUE(disk.Mounted()) << disk.Err();
    Running dev(t_, pki_, Exe());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    auto first = dev.Invoice(kInvoice, "before-full");
    ASSERT_EQ(first.code, 200) << first.body;
    ASSERT_EQ(Str(first.body, "totalCounter"), "1");

    // Fill the disk to the last block.
    const fs::path filler = dir_ / "filler";
    {
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(1 << 16, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
    }
    ASSERT_LT(disk.FreeBytes(), 1 << 20);

    for (int i = 0; i < 3; ++i) {
        auto r = dev.Invoice(kInvoice, "while-full-" + std::to_string(i));
        EXPECT_EQ(r.code, 423) << r.body;
        EXPECT_EQ(r.body, "\"3006\"");
        EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/while-full-" + std::to_string(i)).code, 404);
    }
    auto status = Request(port, "GET", "/api/v3/status");
    ASSERT_EQ(status.code, 200);
    EXPECT_NE(status.body.find("\"3006\""), std::string::npos) << status.body;

    // Space returns: the next invoice takes the next number, the card never having signed
    // the refused ones.
    fs::remove(filler);
    auto next = dev.Invoice(kInvoice, "after-full");
    ASSERT_EQ(next.code, 200) << next.body;
    EXPECT_EQ(Str(next.body, "totalCounter"), "2") << next.body;
    EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/after-full").code, 200);
    status = Request(port, "GET", "/api/v3/status");
    EXPECT_EQ(status.body.find("\"3006\""), std::string::npos) << status.body;
}

TEST_F(LogBound, ALogFolderThatCannotBeWrittenEmptiesNothing) {
    Running dev(t_, pki_, Exe(), {"--logging.api-exchange=true"});
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    const fs::path logDir = dir_ / "log";
    ASSERT_EQ(dev.Invoice(kInvoice, "before-mount").code, 200);
    ASSERT_TRUE(Eventually([&] { return OpenFileBytes(dev.Pid(), logDir, "api-") > 0; }));
    const auto before = FileSizes(logDir);
    std::string api;
    for (const auto& [name, size] : before)
        if (name.starts_with("api-")) api = name;
    ASSERT_FALSE(api.empty());
    const std::string head = ReadFile(logDir / api);
    ASSERT_NE(head.find("> Requestid: before-mount\n"), std::string::npos);

    // A read-only file system over the folder: no name in it can be renamed or opened.
    ASSERT_EQ(::mount("tmpfs", logDir.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
    bool mounted = true;
    struct Unmount {
        const fs::path& dir;
        bool& on;
        ~Unmount() {
            if (on) ::umount2(dir.c_str(), MNT_DETACH);
        }
    } unmount{logDir, mounted};
    // Exchange records from eight terminals (each within its share a minute) until the open
    // exchange file has reached the size at which it is rotated (a tenth of its 50 MiB) and
    // says that lines are left out; then more, none of which it takes.
    constexpr std::string_view kLeftOut = "msg=\"Log file not rotated: lines are left out\"";
    constexpr int64_t kPart = (50 << 20) / 10;
    std::atomic<bool> full{false};
    std::atomic<int> sent{0};
    const std::string invalid = InvalidItems();
    Terminals(8, [&](int, const std::string& from) {
        for (int i = 0; i < 110 && !full; ++i) {
            Request(port, "POST", "/api/v3/invoices", "Content-Type: application/json\r\n", invalid, 120s, from.c_str());
            ++sent;
            if (OpenFileBytes(dev.Pid(), logDir, "api-") > kPart - (64 << 10) &&
                ReadFile(OpenFile(dev.Pid(), logDir, "api-")).find(kLeftOut) != std::string::npos)
                full = true;
        }
    });
    ASSERT_TRUE(full) << sent.load() << " records: " << OpenFileBytes(dev.Pid(), logDir, "api-") << " bytes";
    const int64_t stopped = OpenFileBytes(dev.Pid(), logDir, "api-");
    EXPECT_LE(stopped, kPart);
    ASSERT_EQ(dev.Invoice(kInvoice, "while-mounted").code, 200);
    Terminals(8, [&](int, const std::string& from) {
        for (int i = 0; i < 2; ++i)
            Request(port, "POST", "/api/v3/invoices", "Content-Type: application/json\r\n", invalid, 120s, from.c_str());
    });
    EXPECT_EQ(OpenFileBytes(dev.Pid(), logDir, "api-"), stopped) << "the flood went on, the file took none of it";
    const std::string whole = ReadFile(OpenFile(dev.Pid(), logDir, "api-"));
    ASSERT_EQ(::umount2(logDir.c_str(), MNT_DETACH), 0);
    mounted = false;

    // Every file is whole: none shrank; the exchange file holds the records from before, those
    // written meanwhile up to its part size, and the line that tells why the rest are not.
    const auto after = FileSizes(logDir);
    for (const auto& [name, size] : before) {
        ASSERT_TRUE(after.contains(name)) << name;
        EXPECT_GE(after.at(name), size) << name;
    }
    EXPECT_TRUE(whole.starts_with(head));
    EXPECT_EQ(static_cast<int64_t>(whole.size()), stopped);
    EXPECT_EQ(Occurrences(whole, kLeftOut), 1u);
    EXPECT_EQ(whole.find("> Requestid: while-mounted\n"), std::string::npos) << "left out";
    EXPECT_TRUE(MainLogHolds(logDir, "msg=\"Application running\""));

    // Writable again: the next record rotates the file into its first part and starts anew,
    // with the count of the records left out first.
    ASSERT_TRUE(Eventually([&] {
        Request(port, "GET", "/api/v3/status", "RequestId: after-mount\r\n");
        return fs::exists(logDir / (api + ".1")) &&
               ReadFile(logDir / api).find("> Requestid: after-mount\n") != std::string::npos;
    }));
    EXPECT_EQ(ReadFile(logDir / (api + ".1")), whole);
    const std::string next = ReadFile(logDir / api);
    const std::string said = "msg=\"Log file written again: lines were left out\" suppressed=";
    ASSERT_NE(next.find(said), std::string::npos) << next.substr(0, 300);
    EXPECT_LT(next.find(said), next.find('\n')) << "the first line";
    EXPECT_GE(std::stoi(next.substr(next.find(said) + said.size())), 1);
    EXPECT_EQ(::kill(dev.Pid(), 0), 0) << "the device is gone";
}

// 200 addresses writing the exchange log beyond what it writes a minute of all clients (their
// invalid invoices refused), and the shop's invoices beside them beyond its share of that: every
// invoice signed has its record.
TEST_F(LogBound, EverySignedInvoiceHasItsExchangeRecordBeside200Writers) {
    Running dev(t_, pki_, Exe(), {"--logging.api-exchange=true"}, ProgramEnv());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    std::vector<std::string> writers;
    for (int i = 1; i <= 200; ++i) writers.push_back(fmt::format("127.14.0.{}", i));
    ManyLoops flood(dev.Port(), writers, "/api/v3/invoices", LongNameRequest(4096));
    // Beyond the 1,200 records of a minute, and twice that, which shares kept never pass.
    ASSERT_TRUE(Eventually([&] { return flood.Held() >= 2500; }, 180s)) << flood.Held();
    for (int i = 0; i < 10; ++i) {
        const std::string id = fmt::format("shop-{}", i);
        auto r = dev.Invoice(kInvoice, id);
        ASSERT_EQ(r.code, 200) << r.body.substr(0, 300);
        EXPECT_TRUE(Eventually([&] { return Recorded(dir_ / "log", id); })) << id;
    }
}

}  // namespace
