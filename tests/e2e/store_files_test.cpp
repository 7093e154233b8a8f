// The whole program's store takes only a regular file for a file and only a safe name for a
// name, and takes an invoice as stored only once its files are on the disk: a folder in the
// place of an invoice's file, a record that names a file outside its folder, and flushes that
// fail each leave the invoice answered as not stored, and it is stored whole, once, when the
// store works again.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "e2e/load.hpp"
#include "lib/codec/codec.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::load;

constexpr char kFolders[] = "kvirn-storefiles";

std::string Number(int counter) { return "AB12CD34-AB12CD34-" + std::to_string(counter); }

// A request id from a row's name: letters and digits, the rest '-'.
std::string IdOf(std::string_view prefix, std::string_view name) {
    std::string id(prefix);
    for (char c : name) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return id;
}

// The name the device stores a request id's answer under.
std::string Key(const std::string& id) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(id.data(), id.size(), md, &len, EVP_md5(), nullptr);
    return kvirn::codec::HexUpper(std::span<const uint8_t>(md, len));
}

class StoreFiles : public DeviceTest<kFolders> {
protected:
    fs::path Root() const { return dir_ / "data/AB12CD34"; }
    fs::path Record() const { return dir_ / "data/signed-invoices.log"; }
    fs::path Package(int counter) const { return Root() / "audit/pending" / (Number(counter) + ".json"); }
    // The lines of the main log holding every one of the parts.
    size_t Logged(std::initializer_list<std::string_view> parts) const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ / "log", ec))
            if (e.path().filename().string().starts_with("kvirn.log")) all += ReadFile(e.path());
        std::istringstream lines(all);
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            bool every = true;
            for (auto p : parts) every = every && line.find(p) != std::string::npos;
            n += every;
        }
        return n;
    }
    static bool Refusing(uint16_t port) {
        auto s = Request(port, "GET", "/api/v3/status");
        return s.code != 200 || Str(s.body, "gsc").find("\"3006\"") != std::string::npos;
    }
    // The packages there are, each a regular file.
    size_t Packages() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(Root() / "audit/pending"))
            n += e.is_regular_file() && e.path().extension() == ".json";
        return n;
    }
    // Stored whole, once: its audit data and package regular files, its answer under its
    // request id, "Signed invoice stored" logged once when it was stored late, one package
    // for each counter.
    void ExpectWhole(uint16_t port, int counter, const std::string& id, bool late) const {
        SCOPED_TRACE(Number(counter));
        EXPECT_TRUE(fs::is_regular_file(Root() / "audit/data" / (Number(counter) + ".json")));
        EXPECT_TRUE(fs::is_regular_file(Package(counter)));
        EXPECT_TRUE(fs::is_regular_file(Root() / "invoices/pos-response" / (Key(id) + ".json")));
        auto got = Request(port, "GET", "/api/v3/invoices/" + id);
        EXPECT_EQ(got.code, 200);
        EXPECT_EQ(Str(got.body, "invoiceNumber"), Number(counter));
        EXPECT_EQ(Logged({"INFO", "Signed invoice stored", Number(counter)}), late ? 1u : 0u);
        EXPECT_EQ(Packages(), static_cast<size_t>(counter)) << "one package for each counter";
    }
    // An invoice answered as not stored, and the next refused before signing while it waits.
    void ExpectNotStored(const Running& dev, const std::string& id) const {
        auto r = dev.Invoice(kInvoice, id);
        EXPECT_EQ(r.code, 423) << r.body.substr(0, 200);
        EXPECT_EQ(r.body, "\"1999\"");
        EXPECT_EQ(dev.Invoice(kInvoice, id + "-next").body, "\"3006\"");
        EXPECT_TRUE(Refusing(dev.Port()));
    }
};

TEST_F(StoreFiles, AFolderInThePlaceOfAnInvoicesFileIsNoFile) {
    Running dev(t_, pki_, Exe());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev.Invoice(kInvoice, "first").code, 200);
    const struct {
        const char* name;
        std::function<fs::path(int, const std::string&)> path;
    } rows[] = {
        {"its package", [&](int n, const std::string&) { return Package(n); }},
        {"its audit data", [&](int n, const std::string&) { return Root() / "audit/data" / (Number(n) + ".json"); }},
        {"its stored answer",
         [&](int, const std::string& id) { return Root() / "invoices/pos-response" / (Key(id) + ".json"); }},
    };
    int counter = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = IdOf("folder-", row.name);
        const fs::path there = row.path(++counter, id);
        fs::create_directories(there / "inner");
        ExpectNotStored(dev, id);
        EXPECT_EQ(Logged({"Signed invoice stored", Number(counter)}), 0u) << "told stored while a folder stands for a file";
        // The folder gone: stored whole, packaged once.
        fs::remove_all(there);
        EXPECT_TRUE(Eventually([&] { return !Refusing(dev.Port()); }));
        ExpectWhole(dev.Port(), counter, id, true);
    }
    auto next = dev.Invoice(kInvoice, "after");
    ASSERT_EQ(next.code, 200) << next.body;
    EXPECT_EQ(Str(next.body, "totalCounter"), std::to_string(++counter));
    ExpectWhole(dev.Port(), counter, "after", false);
}

// A record whose key or invoice number climbs out of its folder is set aside unread, nothing
// written outside the data folder; the invoice is made whole from its kept log line.
TEST_F(StoreFiles, ARecordNamingAFileOutsideItsFolderIsSetAside) {
    const std::string escape = "../../../../escape";
    const struct {
        const char* name;
        std::function<std::string(const std::string& line, int counter, const std::string& id)> edit;
    } rows[] = {
        {"its key",
         [&](std::string line, int, const std::string& id) {
             const std::string from = "\"key\":\"" + Key(id);
             const size_t at = line.find(from);
             return at == std::string::npos ? std::string() : line.replace(at, from.size(), "\"key\":\"" + escape);
         }},
        {"its invoice number",
         [&](std::string line, int counter, const std::string&) {
             const std::string from = "\"invoiceNumber\":\"" + Number(counter) + "\"";
             size_t n = 0;
             for (size_t at; (at = line.find(from)) != std::string::npos; ++n)
                 line.replace(at, from.size(), "\"invoiceNumber\":\"" + escape + "\"");
             return n == 0 ? std::string() : line;
         }},
    };
    std::optional<Running> dev;
    auto start = [&] {
        dev.reset();
        auto empty = kvirn::card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        dev.emplace(t_, pki_, Exe());
        ASSERT_TRUE(dev->Ready()) << ReadFile(t_ / "run.err");
    };
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(dev->Invoice(kInvoice, "first").code, 200);
    int counter = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = IdOf("climbing-", row.name);
        // Kept in its record: its package cannot be written.
        fs::create_directories(Package(++counter));
        ExpectNotStored(*dev, id);
        dev->Kill();
        dev.reset();
        const std::string edited = row.edit(ReadFile(Record()), counter, id);
        ASSERT_FALSE(edited.empty()) << ReadFile(Record()).substr(0, 300);
        WriteFile(Record(), edited);
        fs::remove_all(Package(counter));
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_TRUE(Eventually([&] { return !Refusing(dev->Port()); }));
        EXPECT_NE(ReadFile(Record().string() + ".bad").find(escape), std::string::npos) << "not set aside";
        ExpectWhole(dev->Port(), counter, id, true);
        // Nothing named escape anywhere in the test's folder.
        for (const auto& e : fs::recursive_directory_iterator(t_))
            EXPECT_FALSE(e.path().filename().string().starts_with("escape")) << e.path();
    }
    auto next = dev->Invoice(kInvoice, "after");
    ASSERT_EQ(next.code, 200) << next.body;
    EXPECT_EQ(Str(next.body, "totalCounter"), std::to_string(counter + 1));
}

// A FIFO in the place of the records neither holds the start nor takes a record: the device
// answers at once, an invoice is answered as not stored, and once the FIFO is gone it is
// stored whole and signing goes on.
TEST_F(StoreFiles, AFIFOInThePlaceOfTheRecordsHoldsNothing) {
    fs::create_directories(Record().parent_path());
    ASSERT_EQ(::mkfifo(Record().c_str(), 0600), 0);
    Running dev(t_, pki_, Exe());
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ExpectNotStored(dev, "fifo");
    fs::remove(Record());
    EXPECT_TRUE(Eventually([&] { return !Refusing(dev.Port()); }));
    ExpectWhole(dev.Port(), 1, "fifo", true);
    auto next = dev.Invoice(kInvoice, "after");
    ASSERT_EQ(next.code, 200) << next.body;
    EXPECT_EQ(Str(next.body, "totalCounter"), "2");
}

// While flushes to the disk fail, no invoice is answered as signed whose files were not
// flushed: each is answered as not stored and the next ones refused; once flushes work, it
// is stored whole and signing goes on. A failed flush of the record alone is made good by
// writing the records whole again.
TEST_F(StoreFiles, AnInvoiceIsStoredOnlyOnceItsFilesAreFlushed) {
    const fs::path flag = t_ / "failsync", count = t_ / "failsync.count";
    Running dev(t_, pki_, Exe(), {},
                {"LD_PRELOAD=" KVIRN_FAILSYNC_PATH, "KVIRN_FAILSYNC=" + flag.string(),
                 "KVIRN_FAILSYNC_COUNT=" + count.string()});
    ASSERT_TRUE(dev.Ready()) << ReadFile(t_ / "run.err");
    ASSERT_EQ(dev.Invoice(kInvoice, "first").code, 200);
    const struct {
        const char* name;
        std::string calls;
        bool stored;  // answered as signed while they fail
    } rows[] = {
        {"fsync", "fsync\n", false},
        {"fdatasync: the records written whole again", "fdatasync\n", true},
        {"both", "", false},
    };
    int counter = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = IdOf("flush-", row.name);
        WriteFile(flag, row.calls);
        fs::remove(count);
        ++counter;
        if (row.stored) {
            auto r = dev.Invoice(kInvoice, id);
            ASSERT_EQ(r.code, 200) << r.body.substr(0, 200);
            EXPECT_EQ(Str(r.body, "totalCounter"), std::to_string(counter));
        } else {
            ExpectNotStored(dev, id);
            EXPECT_EQ(Logged({"Signed invoice stored", Number(counter)}), 0u);
        }
        EXPECT_TRUE(fs::exists(count) && fs::file_size(count) > 0) << "no flush failed";
        fs::remove(flag);
        EXPECT_TRUE(Eventually([&] { return !Refusing(dev.Port()); }));
        ExpectWhole(dev.Port(), counter, id, !row.stored);
    }
    auto next = dev.Invoice(kInvoice, "after");
    ASSERT_EQ(next.code, 200) << next.body;
    EXPECT_EQ(Str(next.body, "totalCounter"), std::to_string(++counter));
    ExpectWhole(dev.Port(), counter, "after", false);
}

}  // namespace
