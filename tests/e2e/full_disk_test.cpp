// The whole program at the edge of a full disk: at every free-space level an invoice is
// refused with 3006 before the card signs it, or stored whole with its audit package; an
// invoice signed but not stored is kept in its record and stored once the store works again,
// at the next status call or at the next start.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "e2e/load.hpp"
#include "rig/isolated.hpp"
#include "rig/small_disk.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;

constexpr char kFolders[] = "kvirn-fulldisk";
constexpr int64_t MiB = 1 << 20;

std::string Number(int counter) { return "AB12CD34-AB12CD34-" + std::to_string(counter); }

class FullDisk : public DeviceTest<kFolders> {
protected:
    fs::path Root() const { return dir_ / "data/AB12CD34"; }
    fs::path Record() const { return dir_ / "data/signed-invoices.log"; }
    // No signed invoice waits in the records.
    bool NothingRecorded() const { return !fs::exists(Record()) || fs::file_size(Record()) == 0; }
    // The log files whose names start with prefix, one after another.
    std::string Log(std::string_view prefix) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ / "log", ec))
            if (e.path().filename().string().starts_with(prefix)) all += ReadFile(e.path());
        return all;
    }
    std::string Errors() const { return Log("errors-"); }
    // The invoice of this counter is stored whole: its audit data and package, its response
    // under its request id.
    void ExpectWhole(uint16_t port, int counter, const std::string& id) const {
        SCOPED_TRACE(Number(counter));
        EXPECT_TRUE(fs::exists(Root() / "audit/data" / (Number(counter) + ".json")));
        EXPECT_TRUE(fs::exists(Root() / "audit/pending" / (Number(counter) + ".json")))
            << "a counter without its audit package";
        auto got = Request(port, "GET", "/api/v3/invoices/" + id);
        EXPECT_EQ(got.code, 200);
        EXPECT_EQ(Str(got.body, "invoiceNumber"), Number(counter));
    }
    // Whether a line of the main log holds every one of the parts.
    bool Logged(std::initializer_list<std::string_view> parts) const {
        std::istringstream lines(Log("kvirn.log"));
        for (std::string line; std::getline(lines, line);) {
            bool all = true;
            for (auto p : parts) all = all && line.find(p) != std::string::npos;
            if (all) return true;
        }
        return false;
    }
    static std::string StatusCodes(uint16_t port) {
        auto s = Request(port, "GET", "/api/v3/status");
        return s.code == 200 ? Str(s.body, "gsc") : "status " + std::to_string(s.code);
    }
    // What the status tells the shop of its store, and the panel's status rows.
    static std::string StoreProblems(uint16_t port) {
        auto s = Request(port, "GET", "/api/v3/status");
        return s.code == 200 ? Str(s.body, "mssc") : "status " + std::to_string(s.code);
    }
    static std::string PanelStatus(uint16_t port) { return Request(port, "GET", "/ui/api/status").body; }
    // The JSON files of a folder.
    static size_t Packages(const fs::path& folder) {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == ".json";
        return n;
    }
    // The overview's invoices, and the report copies in the card's folder.
    static std::string Reported(uint16_t port) {
        auto r = Request(port, "GET", "/extension/v3/reports/daily", "", "", 60s);
        auto d = kvirn::json::Parse(r.body);
        auto n = d ? d->Root().Find("total").Find("invoiceCount") : kvirn::json::Value();
        return n.Found() ? std::string(n.Raw()) : "status " + std::to_string(r.code);
    }
    std::string CopiesThere() const { return std::to_string(Packages(Root() / "report")); }
    // How many lines of the logs whose names start with prefix hold every one of the parts.
    size_t Lines(std::string_view prefix, std::initializer_list<std::string_view> parts) const {
        std::istringstream lines(Log(prefix));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            bool all = true;
            for (auto p : parts) all = all && line.find(p) != std::string::npos;
            n += all;
        }
        return n;
    }
    // The check's mark in the card's folder.
    int64_t Checked() const {
        auto d = kvirn::json::Parse(ReadFile(Root() / "counters.json"));
        auto v = d ? d->Root().Find("checked") : kvirn::json::Value();
        return v.Found() ? std::stoll(std::string(v.Raw())) : 0;
    }
};

TEST_F(FullDisk, AtEveryLevelAnInvoiceIsRefusedBeforeSigningOrStoredWhole) {
    rig::SmallDisk disk(dir_, "64m");
    ASSERT_TRUE(disk.Mounted()) << disk.Err();
    Running dev(t_, pki_, Exe());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    const uint16_t port = dev.Port();
    const std::string one = kInvoice, many = ManyItems(500), longNamed = LongNamedItems(500);
    enum Want { Refused, Stored };
    struct {
        const char* name;
        const std::string& body;
        int64_t free;
        Want want;
    } rows[] = {
        {"1 item, 3 MiB", one, 3 * MiB, Refused},
        {"500 items, 3 MiB", many, 3 * MiB, Refused},
        {"500 long items, 3 MiB", longNamed, 3 * MiB, Refused},
        {"1 item, 5.5 MiB", one, 11 * MiB / 2, Stored},
        {"500 items, 5.5 MiB", many, 11 * MiB / 2, Stored},
        {"500 long items, 5.5 MiB", longNamed, 11 * MiB / 2, Refused},
        {"500 long items, 8 MiB", longNamed, 8 * MiB, Refused},
        {"500 items, 8 MiB", many, 8 * MiB, Stored},
        {"1 item, 12 MiB", one, 12 * MiB, Stored},
        {"500 long items, 12 MiB", longNamed, 12 * MiB, Refused},
        {"500 items, 12 MiB", many, 12 * MiB, Stored},
        // Space freed: the next number.
        {"500 long items, 40 MiB", longNamed, 40 * MiB, Stored},
        {"1 item after it, 5.5 MiB", one, 11 * MiB / 2, Stored},
    };
    int counter = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(disk.Leave(row.free)) << disk.FreeBytes();
        const std::string id = "level-" + std::to_string(i);
        auto r = dev.Invoice(row.body, id);
        if (row.want == Refused) {
            EXPECT_EQ(r.code, 423) << r.body.substr(0, 200);
            EXPECT_EQ(r.body, "\"3006\"");
            EXPECT_EQ(Request(port, "GET", "/api/v3/invoices/" + id).code, 404);
            continue;
        }
        ASSERT_EQ(r.code, 200) << r.body.substr(0, 200);
        EXPECT_EQ(Str(r.body, "totalCounter"), std::to_string(++counter)) << "the card signed a refused invoice";
        ExpectWhole(port, counter, id);
    }
    EXPECT_EQ(Errors().find("Signed invoice not stored"), std::string::npos);
    EXPECT_TRUE(NothingRecorded());
    size_t packages = 0;
    for (const auto& e : fs::directory_iterator(Root() / "audit/pending")) packages += e.path().extension() == ".json";
    EXPECT_EQ(packages, static_cast<size_t>(counter)) << "one package for each counter";
}

TEST_F(FullDisk, ASignedInvoiceNotStoredIsKeptAndStoredOnceTheStoreWorks) {
    // A folder the store needs, replaced by a file: every write into it fails after signing.
    auto block = [](const fs::path& folder) {
        fs::rename(folder, folder.string() + ".kept");
        WriteFile(folder, "");
    };
    auto mend = [](const fs::path& folder) {
        fs::remove(folder);
        fs::rename(folder.string() + ".kept", folder);
    };
    const fs::path pending = Root() / "audit/pending", responses = Root() / "invoices/pos-response";
    std::optional<Running> dev;
    dev.emplace(t_, pki_, Exe());
    ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev->Invoice(kInvoice, "first").code, 200);

    // Its package cannot be written: kept, and nothing more is signed while it waits.
    block(pending);
    auto lost = dev->Invoice(kInvoice, "second");
    EXPECT_EQ(lost.code, 423);
    EXPECT_EQ(lost.body, "\"1999\"");
    EXPECT_NE(ReadFile(Record()).find(Number(2)), std::string::npos);
    EXPECT_NE(Errors().find("Signed invoice not stored"), std::string::npos);
    auto refused = dev->Invoice(kInvoice, "refused");
    EXPECT_EQ(refused.code, 423);
    EXPECT_EQ(refused.body, "\"3006\"");
    EXPECT_NE(StatusCodes(dev->Port()).find("\"3006\""), std::string::npos) << StatusCodes(dev->Port());

    // Stopped while it waits; the store mended; the next start stores it before it signs anew.
    dev.reset();
    mend(pending);
    auto empty = kvirn::card::testing::WaitReadersEmpty();
    ASSERT_TRUE(empty) << empty.error().Text();
    dev.emplace(t_, pki_, Exe());
    ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
    EXPECT_TRUE(Eventually([&] { return NothingRecorded(); }));
    ExpectWhole(dev->Port(), 2, "second");
    EXPECT_TRUE(Logged({"INFO", "Signed invoice stored", Number(2)}));
    EXPECT_EQ(StatusCodes(dev->Port()).find("\"3006\""), std::string::npos) << StatusCodes(dev->Port());
    auto third = dev->Invoice(kInvoice, "third");
    ASSERT_EQ(third.code, 200) << third.body;
    EXPECT_EQ(Str(third.body, "totalCounter"), "3") << "the refused invoice was signed";

    // Its response cannot be written: the status shows it, and stores it once it can.
    block(responses);
    EXPECT_EQ(dev->Invoice(kInvoice, "fourth").body, "\"1999\"");
    EXPECT_NE(StatusCodes(dev->Port()).find("\"3006\""), std::string::npos);
    mend(responses);
    EXPECT_EQ(StatusCodes(dev->Port()).find("\"3006\""), std::string::npos) << StatusCodes(dev->Port());
    EXPECT_TRUE(NothingRecorded());
    ExpectWhole(dev->Port(), 4, "fourth");
    auto status = Request(dev->Port(), "GET", "/api/v3/status");
    EXPECT_EQ(Str(status.body, "lastInvoiceNumber"), Number(4));
    size_t packages = 0;
    for (const auto& e : fs::directory_iterator(pending)) packages += e.path().extension() == ".json";
    EXPECT_EQ(packages, 4u) << "one package for each counter";
}

// Every invoice the card signed is made whole after a crash at the wrong moment, from the
// whole copy there is: its open record, or its kept log line when the record was cut or could
// not be written; each part made once (the package, the stored answer, the report copy), and
// the reports count it. A waiting invoice of a card that is out goes into its own folder; a
// counter the card signed that the store never saw is logged once.
TEST_F(FullDisk, EverySignedInvoiceIsMadeWholeAfterACrash) {
    const fs::path data = dir_ / "data", pending = Root() / "audit/pending", copies = Root() / "report";
    const std::vector<std::string> reports = {"--reports.enabled=true"};
    auto packages = [](const fs::path& folder) { return Packages(folder); };
    auto reported = [](uint16_t port) { return Reported(port); };
    auto copiesThere = [&] { return CopiesThere(); };
    std::optional<Running> dev;
    auto start = [&] {
        dev.reset();
        auto empty = kvirn::card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        dev.emplace(t_, pki_, Exe(), reports);
        ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
        ASSERT_TRUE(Eventually([&] { return NothingRecorded() && StatusCodes(dev->Port()).find("\"3006\"") == std::string::npos; }))
            << ReadFile(Record()).substr(0, 300);
    };
    auto crash = [&] {
        dev->Kill();
        dev.reset();
    };
    // Whole: its package once, its answer stored, its report copy, counted by the reports.
    auto whole = [&](int counter, const std::string& id) {
        ExpectWhole(dev->Port(), counter, id);
        EXPECT_TRUE(fs::exists(copies / (Number(counter) + ".json")));
        EXPECT_EQ(packages(pending), static_cast<size_t>(counter)) << "one package for each counter";
        EXPECT_EQ(reported(dev->Port()), copiesThere());
        EXPECT_EQ(copiesThere(), std::to_string(counter));
    };
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(dev->Invoice(kInvoice, "first").code, 200);
    crash();

    // The data folder read-only: the record cannot be written, nor the invoice stored; its
    // kept log line is all there is when the run is killed.
    ASSERT_EQ(::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    dev.emplace(t_, pki_, Exe(), reports);
    ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
    EXPECT_EQ(dev->Invoice(kInvoice, "read-only").body, "\"1999\"");
    crash();
    ASSERT_EQ(::umount2(data.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(NothingRecorded());
    ASSERT_NO_FATAL_FAILURE(start());
    whole(2, "read-only");

    // Its report copy cannot be saved: answered all the same, the copy made later; killed
    // before it is.
    fs::create_directories(copies / (Number(3) + ".json"));
    EXPECT_EQ(dev->Invoice(kInvoice, "no-copy").code, 200);
    crash();
    fs::remove(copies / (Number(3) + ".json"));
    ASSERT_NO_FATAL_FAILURE(start());
    whole(3, "no-copy");

    // Its record cut in half after the kill, its package never written.
    fs::rename(pending, pending.string() + ".kept");
    WriteFile(pending, "");
    EXPECT_EQ(dev->Invoice(kInvoice, "cut").body, "\"1999\"");
    crash();
    fs::resize_file(Record(), fs::file_size(Record()) / 2);
    fs::remove(pending);
    fs::rename(pending.string() + ".kept", pending);
    ASSERT_NO_FATAL_FAILURE(start());
    whole(4, "cut");
    EXPECT_TRUE(fs::exists(Record().string() + ".bad"));

    // Its record cut and its kept line gone too: the package and the report copy are made from
    // its audit data; its answer, whose key nothing holds, is told, not taken as stored.
    fs::rename(pending, pending.string() + ".kept");
    WriteFile(pending, "");
    const fs::path keptLog = [&] {
        for (const auto& e : fs::directory_iterator(dir_ / "log"))
            if (e.path().filename().string().starts_with("errors-kept")) return e.path();
        return fs::path();
    }();
    const std::string keptBefore = ReadFile(keptLog);
    EXPECT_EQ(dev->Invoice(kInvoice, "cut-all").body, "\"1999\"");
    crash();
    fs::resize_file(Record(), fs::file_size(Record()) / 2);
    WriteFile(keptLog, keptBefore);
    fs::remove(pending);
    fs::rename(pending.string() + ".kept", pending);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(Eventually([&] { return fs::exists(copies / (Number(5) + ".json")); }));
    EXPECT_EQ(packages(pending), 5u) << "one package for each counter";
    EXPECT_EQ(reported(dev->Port()), copiesThere());
    EXPECT_TRUE(Eventually([&] { return Lines("errors-kept", {"ERROR", "Signed invoice stored without its answer", Number(5)}) == 1; }));
    EXPECT_FALSE(Logged({"INFO", "Signed invoice stored", Number(5)}));
    EXPECT_NE(StoreProblems(dev->Port()).find(Number(5)), std::string::npos) << StoreProblems(dev->Port());

    // The card's counter moved for an answer the device could not take: the next invoice
    // shows the gap, logged once.
    dev->Card().Cmd(R"(set {"sign_len": 576})");
    EXPECT_EQ(dev->Invoice(kInvoice, "short").body, "\"1999\"");
    dev->Card().Cmd(R"(set {"sign_len": 577})");
    auto sixth = dev->Invoice(kInvoice, "after-gap");
    ASSERT_EQ(sixth.code, 200) << sixth.body;
    EXPECT_EQ(Str(sixth.body, "totalCounter"), "7");
    ASSERT_NE(dev->Invoice(kInvoice, "no-gap").code, 0);
    const std::string kept = Log("errors-kept");
    size_t gaps = 0;
    for (size_t at = 0; (at = kept.find("Signed invoices missing from the store", at)) != std::string::npos; ++at) ++gaps;
    EXPECT_EQ(gaps, 1u);
    EXPECT_NE(kept.find("counters=6"), std::string::npos);

    // A waiting invoice of this card while another card is in: stored into its own folder
    // once it can be; until then the other card's invoices are refused.
    WriteCardConfig(dir_, "ZX98WV76");
    fs::rename(pending, pending.string() + ".kept");
    WriteFile(pending, "");
    EXPECT_EQ(dev->Invoice(kInvoice, "left-behind").body, "\"1999\"");
    dev->Card().Cmd(R"(set {"identity_switch": true})");
    ASSERT_EQ(WaitExit(Spawn({"/usr/bin/python3", Source() + "/tests/sim/pcsc_reset.py", "Virtual PCD 00 00"},
                             t_ / "reset.out", t_ / "reset.err")),
              0)
        << ReadFile(t_ / "reset.err");
    ASSERT_TRUE(Eventually([&] {
        auto r = Request(dev->Port(), "POST", "/api/v3/pin", "Content-Type: application/json\r\n", "\"1234\"");
        return r.code == 200 && r.body == "\"0100\"";
    }));
    EXPECT_EQ(dev->Invoice(kInvoice, "other-refused").body, "\"3006\"");
    fs::remove(pending);
    fs::rename(pending.string() + ".kept", pending);
    auto other = dev->Invoice(kInvoice, "other");
    ASSERT_EQ(other.code, 200) << other.body;
    // The simulator's other card counts on from this one's counters.
    const std::string otherNumber = "ZX98WV76-ZX98WV76-" + Str(other.body, "totalCounter");
    EXPECT_EQ(Str(other.body, "invoiceNumber"), otherNumber);
    EXPECT_TRUE(fs::exists(pending / (Number(9) + ".json")));
    EXPECT_TRUE(fs::exists(copies / (Number(9) + ".json")));
    EXPECT_TRUE(fs::exists(data / "ZX98WV76/audit/pending" / (otherNumber + ".json")));
    EXPECT_EQ(packages(pending), 8u) << "one package for each counter stored (6 never was)";
}

}  // namespace

namespace {

// A folder the store needs, replaced by a file, and put back.
void Block(const fs::path& folder) {
    fs::rename(folder, folder.string() + ".kept");
    WriteFile(folder, "");
}
void Mend(const fs::path& folder) {
    fs::remove(folder);
    fs::rename(folder.string() + ".kept", folder);
}

const std::vector<std::string> kReports = {"--reports.enabled=true"};

// A copy of a folder the device writes in, as a backup takes it: what is there as it is read,
// without the temporary files of writes under way.
void CopyTree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_directory(ec)) fs::create_directories(target, ec);
        else if (!it->path().filename().string().ends_with(".tmp")) fs::copy_file(it->path(), target, ec);
        ec.clear();
    }
}

}  // namespace

// An invoice answered 1999, its kept line written, stored later; its audit data and package
// then cleared as a proof of audit clears them and "last.json" unreadable: the next start does
// not take the kept line up again, packages nothing twice, and tells no false gap.
TEST_F(FullDisk, AKeptLineOfAnInvoiceFoundWholeIsNotTakenUpAgain) {
    const fs::path pending = Root() / "audit/pending";
    std::optional<Running> dev;
    dev.emplace(t_, pki_, Exe(), kReports);
    ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev->Invoice(kInvoice, "first").code, 200);
    Block(pending);
    EXPECT_EQ(dev->Invoice(kInvoice, "second").body, "\"1999\"");
    Mend(pending);
    ASSERT_TRUE(Eventually([&] { return StatusCodes(dev->Port()).find("\"3006\"") == std::string::npos; }));
    ASSERT_TRUE(Eventually([&] { return Checked() >= 2; })) << "the check never found counter 2 whole";
    dev.reset();
    for (int n : {1, 2}) {
        fs::remove(pending / (Number(n) + ".json"));
        fs::remove(Root() / "audit/data" / (Number(n) + ".json"));
    }
    WriteFile(Root() / "last.json", "{\"number\": ");
    auto empty = kvirn::card::testing::WaitReadersEmpty();
    ASSERT_TRUE(empty) << empty.error().Text();
    dev.emplace(t_, pki_, Exe(), kReports);
    ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
    auto third = dev->Invoice(kInvoice, "third");
    ASSERT_EQ(third.code, 200) << third.body;
    EXPECT_EQ(Str(third.body, "totalCounter"), "3");
    EXPECT_GE(Checked(), 2);
    EXPECT_FALSE(fs::exists(pending / (Number(2) + ".json"))) << "a second package for counter 2";
    EXPECT_EQ(Packages(pending), 1u);
    EXPECT_EQ(Lines("errors-kept", {"Signed invoices missing from the store"}), 0u) << "a false gap";
    EXPECT_TRUE(Eventually([&] {
        auto last = kvirn::json::Parse(ReadFile(Root() / "last.json"));
        return last && Str(*last, "number") == Number(3);
    })) << ReadFile(Root() / "last.json");
    EXPECT_EQ(Reported(dev->Port()), CopiesThere());
    EXPECT_EQ(Request(dev->Port(), "GET", "/api/v3/invoices/second").code, 200);
}

// The card's folder put back to a copy taken a few invoices earlier while the device runs:
// the counters only the newer folder held are logged once, whole, with their counters, and
// shown in the status and the panel; signing goes on without a second package, and the
// reports count what the folder holds.
TEST_F(FullDisk, CountersMissingBelowTheLastStoredAreToldOnce) {
    Running dev(t_, pki_, Exe(), kReports);
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(dev.Invoice(kInvoice, "a" + std::to_string(i)).code, 200);
    const fs::path copy = dir_ / "copy";
    CopyTree(Root(), copy);
    for (int i = 4; i <= 8; ++i) ASSERT_EQ(dev.Invoice(kInvoice, "b" + std::to_string(i)).code, 200);
    fs::rename(Root(), dir_ / "newer");
    fs::rename(copy, Root());
    ASSERT_TRUE(Eventually([&] { return StoreProblems(dev.Port()).find("4-8") != std::string::npos; }))
        << StoreProblems(dev.Port());
    EXPECT_TRUE(Eventually([&] { return Lines("errors-kept", {"ERROR", "Signed invoices missing from the store", "counters=4-8"}) == 1; }))
        << Log("errors-kept");
    EXPECT_NE(PanelStatus(dev.Port()).find("4-8"), std::string::npos) << PanelStatus(dev.Port());
    auto next = dev.Invoice(kInvoice, "c9");
    ASSERT_EQ(next.code, 200) << next.body;
    EXPECT_EQ(Str(next.body, "totalCounter"), "9");
    EXPECT_GE(Checked(), 8) << "the check's mark stopped at the counters it told";
    EXPECT_EQ(Lines("errors-kept", {"Signed invoices missing from the store"}), 1u) << "told more than once";
    EXPECT_EQ(Packages(Root() / "audit/pending"), 4u) << "one package for each counter the folder holds";
    EXPECT_EQ(Reported(dev.Port()), CopiesThere());
    EXPECT_EQ(CopiesThere(), "4");
}

// A report copy that cannot be saved never fails nor refuses an invoice: the POS gets its
// answer, later invoices are signed, and the copy is made before the closing counts the
// copies, so the closed report counts every invoice once.
TEST_F(FullDisk, AFailedReportCopyNeverFailsAnInvoice) {
    Running dev(t_, pki_, Exe(), kReports);
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev.Invoice(kInvoice, "first").code, 200);
    const fs::path blocked = Root() / "report" / (Number(2) + ".json");
    fs::create_directories(blocked);
    auto second = dev.Invoice(kInvoice, "second");
    ASSERT_EQ(second.code, 200) << second.body;
    ExpectWhole(dev.Port(), 2, "second");
    auto third = dev.Invoice(kInvoice, "third");
    ASSERT_EQ(third.code, 200) << "refused after a failed copy: " << third.body;
    EXPECT_EQ(StatusCodes(dev.Port()).find("\"3006\""), std::string::npos);
    EXPECT_EQ(Lines("kvirn.log", {"ERROR", "Report copy of a signed invoice not saved", Number(2)}), 1u);
    fs::remove(blocked);
    auto closed = Request(dev.Port(), "GET", "/extension/v3/reports/daily", "CloseDay: true\r\n", "", 60s);
    ASSERT_EQ(closed.code, 200) << closed.body;
    auto d = kvirn::json::Parse(closed.body);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Root().Find("total").Find("invoiceCount").Raw(), "3") << "the closing left out the copy";
    EXPECT_TRUE(Eventually([&] { return CopiesThere() == "0"; })) << "the counted copies not removed: " << CopiesThere();
    EXPECT_TRUE(NothingRecorded());
    ASSERT_EQ(dev.Invoice(kInvoice, "fourth").code, 200);
    EXPECT_EQ(Reported(dev.Port()), "1");
}

// A waiting invoice of a card whose folder has gone gets its folder and is stored; while one
// cannot be stored, invoices get 3006 and the log, the status and the panel say which invoice,
// which path and why.
TEST_F(FullDisk, AnInvoiceThatCannotBeStoredSaysWhatAndGetsItsFolder) {
    std::optional<Running> dev;
    dev.emplace(t_, pki_, Exe(), kReports);
    ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev->Invoice(kInvoice, "first").code, 200);
    // A folder where the last answer belongs.
    const fs::path answer = dir_ / "data/last-response.json";
    fs::remove(answer);
    fs::create_directories(answer);
    EXPECT_EQ(dev->Invoice(kInvoice, "second").body, "\"1999\"");
    EXPECT_EQ(dev->Invoice(kInvoice, "refused").body, "\"3006\"");
    const std::string problems = StoreProblems(dev->Port());
    EXPECT_NE(problems.find(Number(2)), std::string::npos) << problems;
    EXPECT_NE(problems.find("last-response.json"), std::string::npos) << problems;
    EXPECT_NE(problems.find("move it out of the data folder"), std::string::npos) << problems;
    EXPECT_NE(PanelStatus(dev->Port()).find(Number(2)), std::string::npos);
    EXPECT_EQ(Lines("kvirn.log", {"ERROR", "A signed invoice cannot be stored", Number(2), "last-response.json"}), 1u) << Errors();
    // Stopped; the obstacle removed and the card's whole folder gone: the next start makes it
    // again and stores the invoice from its record.
    dev.reset();
    fs::remove(answer);
    fs::remove_all(Root());
    auto empty = kvirn::card::testing::WaitReadersEmpty();
    ASSERT_TRUE(empty) << empty.error().Text();
    dev.emplace(t_, pki_, Exe(), kReports);
    ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
    ASSERT_TRUE(Eventually([&] { return NothingRecorded(); })) << ReadFile(Record()).substr(0, 300);
    ExpectWhole(dev->Port(), 2, "second");
    EXPECT_EQ(StoreProblems(dev->Port()).find(Number(2)), std::string::npos);
    auto next = dev->Invoice(kInvoice, "third");
    ASSERT_EQ(next.code, 200) << next.body;
    EXPECT_EQ(Str(next.body, "totalCounter"), "3");
    EXPECT_EQ(Reported(dev->Port()), CopiesThere());
    // Counter 1 went with the folder: told once.
    EXPECT_TRUE(Eventually([&] { return Lines("errors-kept", {"ERROR", "Signed invoices missing from the store", "counters=1"}) == 1; }));
}
