// The whole program at the edge of a full disk: at every free-space level an invoice is
// refused with 3006 before the card signs it, or stored whole with its audit package; an
// invoice signed but not stored is kept in its record and stored once the store works again,
// at the next status call or at the next start.
#include <gtest/gtest.h>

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
    fs::path Record() const { return dir_ / "data/unstored-invoice.json"; }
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
    EXPECT_FALSE(fs::exists(Record()));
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
    ASSERT_TRUE(fs::exists(Record()));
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
    EXPECT_TRUE(Eventually([&] { return !fs::exists(Record()); }));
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
    EXPECT_FALSE(fs::exists(Record()));
    ExpectWhole(dev->Port(), 4, "fourth");
    auto status = Request(dev->Port(), "GET", "/api/v3/status");
    EXPECT_EQ(Str(status.body, "lastInvoiceNumber"), Number(4));
    size_t packages = 0;
    for (const auto& e : fs::directory_iterator(pending)) packages += e.path().extension() == ".json";
    EXPECT_EQ(packages, 4u) << "one package for each counter";
}

}  // namespace
