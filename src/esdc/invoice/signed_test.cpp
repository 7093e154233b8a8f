// What the card signs is kept: refused before signing when it would not fit, else stored
// whole, or kept in its record until the store works again.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>

#include "esdc/invoice/service.hpp"
#include "esdc/invoice/space.hpp"
#include "esdc/invoice/testing/instant_card.hpp"
#include "esdc/invoice/testing/service_env.hpp"
#include "esdc/invoice/unstored.hpp"
#include "esdc/invoice/validate.hpp"
#include "esdc/store/marks.hpp"
#include "esdc/journal/renderer.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/fsx/testing/failing_calls.hpp"
#include "lib/json/writer.hpp"
#include "logging/capture.hpp"
#include "rig/isolated.hpp"
#include "rig/small_disk.hpp"
#include "sdcerr/sdcerr.hpp"

namespace kvirn::esdc::invoice {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1 << 20;

// An invoice of n items at 1.00, named with the longest name taken (2,048 characters, most
// of them Cyrillic) when long.
model::InvoiceRequestDTO Items(int n, bool long_ = false) {
    std::vector<model::ItemDTO> items;
    for (int i = 0; i < n; ++i) {
        items.push_back(testing::Item("1", "1.00", "1.00", {"A"}));
        std::string name = "Artikal " + std::to_string(i);
        if (long_) {
            size_t chars = name.size();
            for (; chars + 11 <= 2048; chars += 11) name += " Хлеб Млеко";
            name.append(2048 - chars, 'x');
        }
        items.back().Name = model::Text::Of(std::move(name));
    }
    auto r = testing::Request("Normal", "Sale", std::move(items), std::to_string(n));
    r.InvoiceNumber = model::Text::Of(" POS-7 ");
    return r;
}

std::string TempDir() {
    std::string t = (fs::temp_directory_path() / "kvirn-signed-XXXXXX").string();
    return mkdtemp(t.data()) ? t : "";
}

size_t Files(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

class Signed : public ::testing::Test {
public:
    void SetUp() override {
        dir = TempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        env.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }
    // The service over data (dir/data when empty), with the real journal renderer.
    void Build(std::string data = "") {
        env = std::make_unique<testing::Env>();
        auto r = env->Build(dir, data, card, testing::Subject());
        ASSERT_TRUE(r) << r.error().Text();
        env->deps.Renderer =
            std::make_shared<RendererOf<journal::Renderer>>(std::make_shared<journal::Renderer>());
        ASSERT_TRUE(env->Make());
    }
    Result<model::InvoiceResponse> Create(const model::InvoiceRequestDTO& r, const std::string& id) {
        return env->svc->CreateInvoice(r, id, journal::DefaultLocale());
    }
    std::string Record() { return env->dataDir + "/" + std::string(kRecordsFile); }
    // The records the file holds that no later line marks done, read as a run finds them.
    std::vector<SignedInvoice> OpenRecords() {
        std::vector<SignedInvoice> out;
        std::istringstream lines(fsx::ReadFile(Record()).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("{\"done\":")) {
                std::erase_if(out, [&](const SignedInvoice& s) { return line.find("\"" + s.Number() + "\"") != std::string::npos; });
                continue;
            }
            if (auto r = DecodeSignedInvoice(line)) out.push_back(std::move(*r));
        }
        return out;
    }
    bool NoOpenRecord() { return OpenRecords().empty(); }
    std::string At(store::Folder f, const std::string& name) { return *env->store->Path(f, name); }
    std::string Number(int n) { return "AB12CD34-AB12CD34-" + std::to_string(n); }
    // The invoice of this counter is stored whole under the request id's key.
    void ExpectWhole(int n, const std::string& id, const std::string& uid = "AB12CD34") {
        const std::string number = uid + "-" + uid + "-" + std::to_string(n), root = env->dataDir + "/" + uid;
        SCOPED_TRACE(number);
        EXPECT_TRUE(fs::exists(root + "/audit/data/" + number + ".json"));
        EXPECT_TRUE(fs::exists(root + "/audit/pending/" + number + ".json")) << "no counter without its audit package";
        model::InvoiceResponse stored;
        ASSERT_TRUE(store::ReadJSON(root + "/invoices/pos-response/" + HashRequestID(id) + ".json", stored));
        EXPECT_EQ(stored.InvoiceNumber, number);
    }
    size_t Packages() { return Files(*env->store->DirPath(store::PendingDir)); }
    // An invoice of three items answered 1999, its package not written; its log line kept in
    // the file kept, as the error log keeps it.
    void NotStoredAndKept(const std::string& kept, const std::string& id) {
        env->audit->FailPackageWith(Error::New("no space left"));
        logging::Capture cap;
        ASSERT_FALSE(Create(Items(3), id));
        std::string lines;
        for (const auto& l : cap.Find({"Signed invoice not stored"})) lines += l;
        ASSERT_TRUE(fsx::WriteFileAtomic(kept, lines));
    }

    std::string dir;
    std::shared_ptr<testing::InstantCard> card = std::make_shared<testing::InstantCard>(testing::Subject());
    std::unique_ptr<testing::Env> env;
};

TEST(Space, EveryFileTakesWholeBlocksAboveTheFloor) {
    struct {
        const char* name;
        std::initializer_list<uint64_t> files;
        uint64_t block, want;
    } rows[] = {
        {"a small invoice: the floor", {1000, 2000, 3000}, 4096, kFloorBytes},
        {"nothing", {}, 4096, kFloorBytes},
        {"a byte past whole blocks takes one more", {8 * MiB + 1}, 4096, (8 * MiB + 4096) * 9 / 8 + (256 << 10)},
        {"a large block", {8 * MiB + 1}, 1 << 20, 9 * MiB * 9 / 8 + (256 << 10)},
    };
    for (const auto& r : rows) EXPECT_EQ(Needed(r.files, r.block), r.want) << r.name;
    std::vector<uint64_t> bytes(2000, 1);
    uint64_t sum = 0;
    for (uint64_t b : bytes) sum += Blocks(b, 4096);
    EXPECT_EQ(sum, 2000u * 4096) << "each file of one byte takes a block";
    // A package holds its payload in Base64 with the two wrapped keys.
    EXPECT_GE(PackageBytes(3 * MiB), 4 * MiB + 2 * 684);
}

// The journal's bound, taken from the request before signing, holds the journal the built-in
// template gives, at every row and whatever its texts hold.
TEST_F(Signed, TheJournalBoundHoldsEveryJournal) {
    ASSERT_NO_FATAL_FAILURE(Build());
    auto named = [](int n, std::string name, std::vector<std::string> labels = {"A"}) {
        std::vector<model::ItemDTO> items;
        for (int i = 0; i < n; ++i) {
            items.push_back(testing::Item("1", "1.00", "1.00", labels));
            items.back().Name = model::Text::Of(name);
        }
        return testing::Request("Normal", "Sale", std::move(items), std::to_string(n));
    };
    auto buyer = Items(3);
    buyer.BuyerID = model::Text::Of("10:" + std::string(17, '9'));
    buyer.BuyerCostCenterID = model::Text::Of(std::string(50, '<'));
    buyer.Cashier = model::Text::Of(std::string(50, 'C'));
    std::string words;
    for (int i = 0; i < 1000; ++i) words += i % 3 ? "a " : std::string(39, 'w') + " ";
    struct {
        const char* name;
        model::InvoiceRequestDTO request;
    } rows[] = {
        {"one item", Items(1)},
        {"500 long items", Items(500, true)},
        {"short words and words of a row", named(2, words.substr(0, 2040))},
        {"line breaks", named(4, std::string(1000, '\n') + "x")},
        {"escaped characters", named(4, std::string(500, '<') + std::string(500, '"') + std::string(500, '&'))},
        {"many labels", named(3, "Artikal", {"A", "B", "T"})},
        {"buyer, cost centre and cashier", buyer},
    };
    int n = 0;
    for (long rowLength : {16, 40, 64, 200}) {
        ASSERT_TRUE(env->settings->Update([&](config::Config& c) { c.Journal.RowLength = rowLength; }));
        const auto shape = ShapeOf(env->settings->Get()->Journal, *env->deps.Messages, journal::DefaultLocale());
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", row " + std::to_string(rowLength));
            auto r = Create(row.request, "bound-" + std::to_string(n));
            if (!r) {
                ADD_FAILURE() << r.error().Text();
                continue;
            }
            ++n;
            model::AuditData data;
            ASSERT_TRUE(store::ReadJSON(env->dataDir + "/AB12CD34/audit/data/" + Number(n) + ".json", data));
            ASSERT_FALSE(r->Journal.value_or("").empty());
            EXPECT_GE(JournalBound({*data.Request, *r, r->TotalAmount.value_or(decimal::Zero)}, shape),
                      json::QuotedSize(*r->Journal, true) - 2);
        }
    }
}

// At every free-space level an invoice is refused with 3006 before the card signs, or stored
// whole; after a refusal the next stored invoice takes the next number.
TEST_F(Signed, AtEveryFreeSpaceLevelRefusedBeforeSigningOrStoredWhole) {
    if (geteuid() != 0 || !rig::Isolated()) {
        RIG_REQUIRE_ISOLATED_NETWORK();
        GTEST_SKIP() << "mounting a tmpfs needs root in the rig's mount namespace";
    }
    rig::SmallDisk disk(dir + "/small", "64m", "");
    ASSERT_TRUE(disk.Mounted()) << disk.Err();
    ASSERT_NO_FATAL_FAILURE(Build(dir + "/small/data"));
    enum Want { Refused, Stored };
    struct {
        const char* name;
        model::InvoiceRequestDTO request;
        uint64_t free;
        Want want;
    } rows[] = {
        {"1 item, 3 MiB", Items(1), 3 * MiB, Refused},
        {"500 items, 3 MiB", Items(500), 3 * MiB, Refused},
        {"1 item, 5 MiB", Items(1), 5 * MiB, Stored},
        {"500 items, 5.5 MiB", Items(500), 11 * MiB / 2, Stored},
        {"500 long items, 12 MiB", Items(500, true), 12 * MiB, Refused},
        {"500 long items, 40 MiB", Items(500, true), 40 * MiB, Stored},
        {"1 item after them, 5 MiB", Items(1), 5 * MiB, Stored},
    };
    int counter = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(disk.Leave(static_cast<int64_t>(row.free))) << disk.FreeBytes();
        const int signs = card->Signs();
        const std::string id = "level-" + std::to_string(i);
        auto r = Create(row.request, id);
        if (!r) {
            EXPECT_EQ(r.error().Text(), "Disk is full [3006]");
            EXPECT_EQ(card->Signs(), signs) << "refused after the card signed";
            EXPECT_NE(row.want, Stored);
            continue;
        }
        EXPECT_NE(row.want, Refused);
        EXPECT_EQ(r->TotalCounter, ++counter) << "the next number";
        ExpectWhole(counter, id);
        EXPECT_EQ(fs::file_size(Record()), 0u) << "the records emptied once stored";
        EXPECT_FALSE(env->svc->Waiting());
    }
    EXPECT_EQ(card->Signs(), counter);
    EXPECT_EQ(Files(*env->store->DirPath(store::PendingDir)), static_cast<size_t>(counter));
}


// How a test breaks the store after signing, and mends it.
struct Break {
    const char* name;
    std::function<void(Signed&)> breakIt, mend;
};

// How the waiting invoice gets its chance again.
enum class Again { NextInvoice, Status, Restart };

// A signed invoice that cannot be stored is kept in memory, in its record and whole in the
// log, further invoices are refused with 3006 before signing, and it is stored whole, once,
// when the store works again: at the next invoice, at the next status or after a restart.
TEST_F(Signed, AnInvoiceNotStoredWaitsAndIsStoredOnceTheStoreWorks) {
    auto blockWith = [](std::function<std::string(Signed&)> path) {
        return Break{"", [path](Signed& t) { fs::create_directories(path(t)); },
                     [path](Signed& t) { fs::remove(path(t)); }};
    };
    Break audit{"audit data", [](Signed& t) { t.env->audit->FailWith(Error::New("disk gone")); },
                [](Signed& t) { t.env->audit->FailWith(Error()); }};
    Break package{"audit package", [](Signed& t) { t.env->audit->FailPackageWith(Error::New("no space left")); },
                  [](Signed& t) { t.env->audit->FailPackageWith(Error()); }};
    Break response = blockWith([](Signed& t) { return t.At(store::PosResponseDir, HashRequestID("first")); });
    response.name = "response under its key";
    Break last = blockWith([](Signed& t) { return t.env->store->RootPath("last-response.json"); });
    last.name = "last response";
    struct {
        Break how;
        Again again;
    } rows[] = {
        {audit, Again::NextInvoice}, {package, Again::Restart},    {response, Again::Status},
        {last, Again::Restart},      {package, Again::NextInvoice}, {audit, Again::Status},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(std::string(row.how.name) + ", again " + std::to_string(static_cast<int>(row.again)));
        TearDown();
        SetUp();
        card = std::make_shared<testing::InstantCard>(testing::Subject());
        ASSERT_NO_FATAL_FAILURE(Build());
        logging::Capture cap;
        row.how.breakIt(*this);
        auto first = Create(Items(2), "first");
        ASSERT_FALSE(first);
        EXPECT_EQ(sdcerr::Code(first.error()), "1999") << first.error().Text();
        EXPECT_EQ(cap.Count({"ERROR", "Signed invoice not stored", Number(1), "encryptedInternalData", "record="}), 1u);
        // Kept in its record and in memory; nothing more is signed while it waits.
        auto open = OpenRecords();
        ASSERT_EQ(open.size(), 1u);
        const SignedInvoice& kept = open.front();
        EXPECT_EQ(kept.Number(), Number(1));
        EXPECT_EQ(kept.Key, HashRequestID("first"));
        EXPECT_EQ(kept.Pos, "POS-7");
        EXPECT_TRUE(kept.Copy) << "the report copy needs the request as received";
        EXPECT_TRUE(env->svc->Waiting());
        EXPECT_TRUE(env->svc->StoreWaiting()) << "still broken";
        auto refused = Create(Items(1), "refused");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(), "Disk is full [3006]");
        EXPECT_EQ(card->Signs(), 1);
        EXPECT_TRUE(env->reports->saved.empty());

        row.how.mend(*this);
        int signs = 1;
        switch (row.again) {
            case Again::NextInvoice: {
                auto next = Create(Items(1), "next");
                ASSERT_TRUE(next) << next.error().Text();
                EXPECT_EQ(next->TotalCounter, 2);
                ExpectWhole(2, "next");
                signs = 2;
                break;
            }
            case Again::Status:
                EXPECT_FALSE(env->svc->StoreWaiting());
                break;
            case Again::Restart:
                ASSERT_TRUE(env->Make());  // a new run over the same folder
                EXPECT_TRUE(env->svc->Waiting());
                EXPECT_FALSE(env->svc->StoreWaiting());
                break;
        }
        EXPECT_FALSE(env->svc->Waiting());
        EXPECT_TRUE(NoOpenRecord());
        ExpectWhole(1, "first");
        EXPECT_EQ(card->Signs(), signs);
        EXPECT_EQ(Packages(), static_cast<size_t>(signs)) << "each package once";
        EXPECT_EQ(cap.Count({"INFO", "Signed invoice stored", Number(1)}), 1u);
        model::InvoiceResponse lastStored;
        ASSERT_TRUE(store::ReadJSON(env->store->RootPath("last-response.json"), lastStored));
        EXPECT_EQ(lastStored.InvoiceNumber, Number(signs));
        ASSERT_FALSE(env->reports->saved.empty());
        EXPECT_EQ(env->reports->saved.front(), Number(1));
        EXPECT_EQ(env->reports->saved.size(), static_cast<size_t>(signs)) << "each copy once";
        EXPECT_EQ(std::count(env->runner->gone.begin(), env->runner->gone.end(), "Finalize"), signs);
        // Stored as it was answered: the record's response byte for byte.
        EXPECT_EQ(*fsx::ReadFile(At(store::PosResponseDir, HashRequestID("first"))),
                  *store::EncodeJSON("", *kept.Response));
        if (HasFailure()) break;
    }
}

// The record is on disk before anything else of the invoice is written.
TEST_F(Signed, TheRecordComesFirst) {
    struct Watching final : Auditor {
        std::function<void()> before;
        std::shared_ptr<Auditor> inner;
        Result<void> Create(const model::InvoiceRequest& req, const model::InvoiceResponse& resp,
                            const store::Store& into) override {
            before();
            return inner->Create(req, resp, into);
        }
    };
    ASSERT_NO_FATAL_FAILURE(Build());
    auto w = std::make_shared<Watching>();
    w->inner = env->audit;
    std::string seen;
    w->before = [&] {
        for (const auto& s : OpenRecords()) seen = s.Number();
    };
    env->deps.Audit = w;
    ASSERT_TRUE(env->Make());
    ASSERT_TRUE(Create(Items(1), "first"));
    EXPECT_EQ(seen, Number(1));
    EXPECT_TRUE(NoOpenRecord()) << "marked done once stored";
}

// A record a run left open is completed from what is missing, each part once: an invoice
// stored whole writes nothing again (its package may have gone to TaxCore), one whose run
// stopped after its files and before its report copy gets the copy.
TEST_F(Signed, AnOpenRecordMakesWhatIsMissingOnce) {
    ASSERT_NO_FATAL_FAILURE(Build());
    auto request = Validate(Items(1), {}, env->clock->Now());
    ASSERT_TRUE(request);
    auto first = Create(Items(1), "first");
    ASSERT_TRUE(first);
    ASSERT_TRUE(Create(Items(1), "second"));
    ASSERT_TRUE(env->store->Move(store::PendingDir, Number(1), store::UnapprovedDir, Number(1)));  // sent
    const model::InvoiceRequestDTO dto = Items(1);
    for (bool copied : {true, false}) {
        SCOPED_TRACE(copied ? "stored whole" : "stopped before its copy");
        if (!copied) std::erase(env->reports->saved, Number(1));
        // As if the run had stopped before marking its record done.
        Records left(Record());
        const std::optional<std::string> pos = "POS-7";
        const std::string key = HashRequestID("first");
        auto line = EncodeSignedInvoice(SignedParts{key, pos, *request, &dto, *first});
        ASSERT_TRUE(line);
        ASSERT_TRUE(left.Append(Number(1), *line));
        const auto reports = env->reports->saved.size();
        const int created = env->audit->created;
        const auto finalized = env->runner->gone.size();
        logging::Capture cap;
        ASSERT_TRUE(env->Make());  // a new run takes the record up
        EXPECT_FALSE(env->svc->StoreWaiting());
        EXPECT_TRUE(NoOpenRecord());
        EXPECT_FALSE(fs::exists(At(store::PendingDir, Number(1)))) << "its package made again";
        EXPECT_EQ(env->audit->created, created);
        EXPECT_EQ(std::count(env->reports->saved.begin(), env->reports->saved.end(), Number(1)), 1);
        EXPECT_EQ(env->reports->saved.size(), reports + (copied ? 0 : 1));
        EXPECT_EQ(env->runner->gone.size(), finalized + (copied ? 0 : 1)) << "Finalize for what was made";
        model::InvoiceResponse lastStored;
        ASSERT_TRUE(store::ReadJSON(env->store->RootPath("last-response.json"), lastStored));
        EXPECT_EQ(lastStored.InvoiceNumber, Number(2)) << "the last response went back";
        EXPECT_EQ(cap.Count({"INFO", "Signed invoice stored", Number(1)}), 1u);
    }
}

// What a run finds when its records are cut or could not be written: each invoice the card
// signed is completed from the whole copy there is, the log's kept line (all the record
// holds) or, without one, its audit data (its package, what TaxCore must get); never a
// second package.
TEST_F(Signed, ARecordCutOrNeverWrittenIsMadeGoodFromTheLogOrTheAuditData) {
    enum Records_ { Cut, Unwritable };
    struct {
        const char* name;
        Records_ records;
        bool logKept;
    } rows[] = {
        {"records cut, the log kept", Cut, true},
        {"records cut, nothing kept", Cut, false},
        {"records unwritable, the log kept", Unwritable, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        card = std::make_shared<testing::InstantCard>(testing::Subject());
        ASSERT_NO_FATAL_FAILURE(Build());
        const std::string kept = dir + "/errors-kept.log";
        env->deps.Kept = [&, logKept = row.logKept](std::string_view msg, std::string_view key) {
            return logKept ? logging::ValuesIn(kept, msg, key) : std::vector<std::string>{};
        };
        ASSERT_TRUE(env->Make());
        ASSERT_TRUE(Create(Items(1), "first"));
        if (row.records == Unwritable) {
            fs::remove(Record());
            fs::create_directories(Record());
        }
        ASSERT_NO_FATAL_FAILURE(NotStoredAndKept(kept, "second"));
        // The run stops; its records cut in half, or never there.
        if (row.records == Cut) {
            const auto size = fs::file_size(Record());
            ASSERT_GT(size, 100u);
            fs::resize_file(Record(), size / 2);
        } else {
            fs::remove(Record());
        }
        env->audit->FailPackageWith(Error());
        logging::Capture cap;
        ASSERT_TRUE(env->Make());
        EXPECT_FALSE(env->svc->StoreWaiting());
        EXPECT_FALSE(env->svc->Waiting());
        EXPECT_TRUE(fs::exists(At(store::PendingDir, Number(2)))) << "the package TaxCore must get";
        EXPECT_EQ(Packages(), 2u) << "each package once";
        if (row.records == Cut) {
            EXPECT_EQ(cap.Count({"ERROR", "Record of a signed invoice unreadable"}), 1u);
            EXPECT_TRUE(fs::exists(Record() + ".bad"));
        }
        const bool whole = row.logKept;
        EXPECT_EQ(fs::exists(At(store::PosResponseDir, HashRequestID("second"))), whole);
        EXPECT_EQ(std::count(env->reports->saved.begin(), env->reports->saved.end(), Number(2)), 1)
            << "the report copy, from the audit data without a kept line";
        // Without its key the answer cannot be made: told, not taken as stored.
        EXPECT_EQ(cap.Count({"ERROR", "Signed invoice stored without its answer", Number(2)}), whole ? 0u : 1u);
        EXPECT_EQ(cap.Count({"INFO", "Signed invoice stored", Number(2)}), whole ? 1u : 0u);
        // A second run finds everything in place and makes nothing again.
        const int created = env->audit->created;
        ASSERT_TRUE(env->Make());
        EXPECT_FALSE(env->svc->StoreWaiting());
        EXPECT_EQ(env->audit->created, created);
        auto next = Create(Items(1), "third");
        ASSERT_TRUE(next) << next.error().Text();
        EXPECT_EQ(next->TotalCounter, 3);
        EXPECT_EQ(Packages(), 3u);
        if (HasFailure()) break;
    }
}

// Audit data kept as audited (approved) is never packaged again, nor data behind the
// card's last finalized invoice.
TEST_F(Signed, AuditedDataIsNotPackagedAgain) {
    ASSERT_NO_FATAL_FAILURE(Build());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Create(Items(1), "n" + std::to_string(i)));
    // Invoices 1 and 2 audited: their packages gone, 1's data kept as approved, 2's left in
    // data as a failed move leaves it.
    for (int n : {1, 2}) ASSERT_TRUE(env->store->Remove(store::PendingDir, Number(n)));
    ASSERT_TRUE(env->store->Move(store::AuditDataDir, Number(1), store::ApprovedDir, Number(1)));
    // Invoice 3 audited too, last.json not yet written for it: approved data stops the search.
    ASSERT_TRUE(env->store->Remove(store::PendingDir, Number(3)));
    ASSERT_TRUE(env->store->Move(store::AuditDataDir, Number(3), store::ApprovedDir, Number(3)));
    model::LastInvoiceInfo last;
    last.Number = Number(2);
    ASSERT_TRUE(env->store->Persist(nullptr, "last.json", last));
    const int created = env->audit->created;
    ASSERT_TRUE(env->Make());
    EXPECT_FALSE(env->svc->StoreWaiting());
    EXPECT_EQ(env->audit->created, created);
    EXPECT_EQ(Packages(), 0u);
}

// A report copy that cannot be saved never fails nor refuses an invoice: it is answered and
// stored, the next invoice is signed, and the copy is made once later (at the next invoice,
// before a closing counts the copies, or after a restart from its open record).
TEST_F(Signed, AFailedReportCopyNeverFailsTheInvoice) {
    enum Later { NextInvoice, Closing, Restart };
    for (Later later : {NextInvoice, Closing, Restart}) {
        SCOPED_TRACE(later);
        TearDown();
        SetUp();
        card = std::make_shared<testing::InstantCard>(testing::Subject());
        ASSERT_NO_FATAL_FAILURE(Build());
        logging::Capture cap;
        env->reports->fail = Error::New("report folder gone");
        auto first = Create(Items(2), "first");
        ASSERT_TRUE(first) << first.error().Text();
        ExpectWhole(1, "first");
        EXPECT_FALSE(env->svc->Waiting());
        EXPECT_EQ(cap.Count({"ERROR", "Report copy of a signed invoice not saved", Number(1)}), 1u);
        EXPECT_EQ(OpenRecords().size(), 1u) << "the record holds the copy until it is made";
        auto second = Create(Items(1), "second");
        ASSERT_TRUE(second) << "a failed copy refused the next invoice: " << second.error().Text();
        EXPECT_TRUE(env->reports->saved.empty());

        env->reports->fail = Error();
        switch (later) {
            case NextInvoice: ASSERT_TRUE(Create(Items(1), "third")); break;
            case Closing: env->svc->MakeCopies(); break;
            case Restart:
                ASSERT_TRUE(env->Make());
                EXPECT_FALSE(env->svc->StoreWaiting());
                break;
        }
        for (const std::string& n : {Number(1), Number(2)})
            EXPECT_EQ(std::count(env->reports->saved.begin(), env->reports->saved.end(), n), 1) << n;
        EXPECT_TRUE(NoOpenRecord());
        EXPECT_EQ(Packages(), later == NextInvoice ? 3u : 2u) << "each package once";
        if (HasFailure()) break;
    }
}

// The check of every counter: a counter that is packaged, audited or found whole is never
// packaged again, whatever the clean-up removed and however "last.json" reads, and that record
// never moves back.
TEST_F(Signed, AProvenCounterIsNeverPackagedAgain) {
    enum Proof { Checked, Audited };
    for (Proof proof : {Checked, Audited}) {
        SCOPED_TRACE(proof == Checked ? "found whole by a check" : "covered by a proof of audit");
        TearDown();
        SetUp();
        card = std::make_shared<testing::InstantCard>(testing::Subject());
        ASSERT_NO_FATAL_FAILURE(Build());
        const std::string kept = dir + "/errors-kept.log";
        env->deps.Kept = [&](std::string_view msg, std::string_view key) { return logging::ValuesIn(kept, msg, key); };
        ASSERT_TRUE(env->Make());
        ASSERT_TRUE(Create(Items(1), "first"));
        // Answered 1999, its kept line written; stored later.
        ASSERT_NO_FATAL_FAILURE(NotStoredAndKept(kept, "second"));
        env->audit->FailPackageWith(Error());
        EXPECT_FALSE(env->svc->StoreWaiting());
        if (proof == Checked) env->svc->Check();
        else ASSERT_TRUE(store::MarkAudited(*env->store, 2));
        // Audited and cleared; "last.json" unreadable.
        for (int n : {1, 2}) {
            ASSERT_TRUE(env->store->Remove(store::PendingDir, Number(n)));
            ASSERT_TRUE(env->store->Remove(store::AuditDataDir, Number(n)));
        }
        ASSERT_TRUE(fsx::WriteFileAtomic(env->dataDir + "/AB12CD34/last.json", "{\"number\": "));
        const int created = env->audit->created;
        logging::Capture cap;
        ASSERT_TRUE(env->Make());
        EXPECT_FALSE(env->svc->Waiting()) << "the kept line taken up again";
        env->svc->Check();
        EXPECT_EQ(env->audit->created, created);
        EXPECT_EQ(Packages(), 0u) << "a second package";
        auto next = Create(Items(1), "third");
        ASSERT_TRUE(next) << next.error().Text();
        EXPECT_EQ(next->TotalCounter, 3);
        EXPECT_EQ(cap.Count({"Signed invoices missing from the store"}), 0u) << "a false gap";
        model::LastInvoiceInfo last;
        ASSERT_TRUE(env->store->Retrieve(nullptr, "last.json", last));
        EXPECT_EQ(last.Number, Number(3));
        // A record of a later invoice is not replaced by an earlier one's.
        last.Number = Number(9);
        ASSERT_TRUE(env->store->Persist(nullptr, "last.json", last));
        ASSERT_TRUE(Create(Items(1), "fourth"));
        ASSERT_TRUE(env->store->Retrieve(nullptr, "last.json", last));
        EXPECT_EQ(last.Number, Number(9)) << "last.json moved back";
        if (HasFailure()) break;
    }
}

// The card's folder put back to an older copy while the device runs: the counters only the
// newer folder held are told once, whole, with their counters, and shown; audit data the
// older copy holds without its package is packaged; nothing is packaged twice.
TEST_F(Signed, CountersMissingBelowTheLastAreToldOnce) {
    ASSERT_NO_FATAL_FAILURE(Build());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(Create(Items(1), "n" + std::to_string(i)));
    env->svc->Check();
    const std::string root = env->dataDir + "/AB12CD34", copy = dir + "/copy";
    fs::copy(root, copy, fs::copy_options::recursive);
    // The copy taken while invoice 3's package was not yet written.
    fs::remove(copy + "/audit/pending/" + Number(3) + ".json");
    for (int i = 4; i <= 8; ++i) ASSERT_TRUE(Create(Items(1), "n" + std::to_string(i)));
    fs::rename(root, dir + "/newer");
    fs::rename(copy, root);
    logging::Capture cap;
    env->svc->Check();
    env->svc->Check();
    const auto told = cap.Find({"ERROR", "Signed invoices missing from the store"});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("counters=4-8"), std::string::npos) << told[0];
    EXPECT_TRUE(fs::exists(At(store::PendingDir, Number(3)))) << "audit data never packaged";
    EXPECT_EQ(Packages(), 3u);
    const auto problems = env->svc->Problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("4-8"), std::string::npos) << problems[0];
    // Signing goes on; a new run tells nothing again.
    ASSERT_TRUE(Create(Items(1), "n9"));
    ASSERT_TRUE(env->Make());
    env->svc->Check();
    ASSERT_TRUE(Create(Items(1), "n10"));
    EXPECT_EQ(cap.Find({"Signed invoices missing from the store"}).size(), 1u);
    EXPECT_EQ(Packages(), 5u);
}

// A waiting invoice whose card folder has gone gets its folder and is stored; one that still
// cannot be stored keeps 3006, and the log and the shop's list say which invoice, which path
// and why.
TEST_F(Signed, AnInvoiceThatCannotBeStoredSaysWhichPathAndWhy) {
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_TRUE(Create(Items(1), "first"));
    const std::string response = At(store::PosResponseDir, HashRequestID("second"));
    fs::create_directories(response);  // a folder where its answer belongs
    logging::Capture cap;
    ASSERT_FALSE(Create(Items(1), "second"));
    auto refused = Create(Items(1), "refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "Disk is full [3006]");
    auto problems = env->svc->Problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(Number(2)), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("pos-response"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("move it out of the data folder"), std::string::npos) << problems[0];
    EXPECT_EQ(cap.Count({"ERROR", "A signed invoice cannot be stored", Number(2), "pos-response"}), 1u);
    // Its card's folder gone as well, the path mended: the folder is made again.
    fs::remove_all(env->dataDir + "/AB12CD34");
    EXPECT_FALSE(env->svc->StoreWaiting());
    EXPECT_TRUE(env->svc->Problems().empty());
    ExpectWhole(2, "second");
    ASSERT_TRUE(Create(Items(1), "third"));
}

// A card that can be swapped for another in the reader.
struct SwapCard final : Card {
    std::shared_ptr<testing::InstantCard> in;
    bool IsCardPresent() const override { return in->IsCardPresent(); }
    Result<void> CheckPINEntered() const override { return in->CheckPINEntered(); }
    Result<card::CertificateInfo> CertificateInfo() const override { return in->CertificateInfo(); }
    Result<card::SignResponse> SignInvoice(const card::SignRequest& r) override { return in->SignInvoice(r); }
    Result<model::AmountStatus> AmountStatus() override { return in->AmountStatus(); }
};

// A waiting invoice of a card that is not in is stored into its own card's folder; only
// while that fails are the invoices of the card in refused.
TEST_F(Signed, AWaitingInvoiceOfAnotherCardGoesIntoItsOwnFolder) {
    for (bool works : {false, true}) {
        SCOPED_TRACE(works ? "its store works" : "its store fails");
        TearDown();
        SetUp();
        card = std::make_shared<testing::InstantCard>(testing::Subject());
        ASSERT_NO_FATAL_FAILURE(Build());
        auto swap = std::make_shared<SwapCard>();
        swap->in = card;
        env->deps.Card = swap;
        ASSERT_TRUE(env->Make());
        env->audit->FailWith(Error::New("disk gone"));
        ASSERT_FALSE(Create(Items(1), "first"));
        if (works) env->audit->FailWith(Error());
        // The other card in.
        auto other = std::make_shared<testing::InstantCard>(testing::Subject("EF56GH78"));
        swap->in = other;
        ASSERT_TRUE(env->store->Initialize(testing::Subject("EF56GH78")));
        auto r = Create(Items(1), "other-first");
        if (!works) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Text(), "Disk is full [3006]");
            EXPECT_EQ(other->Signs(), 0);
            EXPECT_TRUE(env->svc->Waiting());
            continue;
        }
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(*r->InvoiceNumber, "EF56GH78-EF56GH78-1");
        ExpectWhole(1, "first", "AB12CD34");
        ExpectWhole(1, "other-first", "EF56GH78");
        EXPECT_FALSE(env->svc->Waiting());
        model::LastInvoiceInfo last;
        ASSERT_TRUE(store::ReadJSON(env->dataDir + "/AB12CD34/last.json", last));
        EXPECT_EQ(last.Number, Number(1)) << "its own card's last invoice";
        EXPECT_EQ(std::count(env->reports->saved.begin(), env->reports->saved.end(), Number(1)), 1);
    }
}

// A counter the card signed that the store never saw shows at the next invoice: logged whole
// once, with the counters.
TEST_F(Signed, ACounterGapIsLoggedOnce) {
    ASSERT_NO_FATAL_FAILURE(Build());
    logging::Capture cap;
    ASSERT_TRUE(Create(Items(1), "a"));
    card->Skip(3);
    auto r = Create(Items(1), "b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TotalCounter, 5);
    ASSERT_TRUE(Create(Items(1), "c"));
    ASSERT_TRUE(env->Make());  // a new run knows where the store stands
    ASSERT_TRUE(Create(Items(1), "d"));
    card->Skip(1);
    ASSERT_TRUE(Create(Items(1), "e"));
    const auto lines = cap.Find({"ERROR", "Signed invoices missing from the store"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("counters=2-4"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("counters=8"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("counters=8-"), std::string::npos) << lines[1];
}

// A last-invoice record that names another card's invoice, or a counter beyond any card's,
// is not where this card's store stands: the gap below the next counter is still told.
TEST_F(Signed, ALastInvoiceRecordOfAnotherCardOrBeyondACounterIsNotTaken) {
    for (const std::string number : {"ZX98WV76-ZX98WV76-40", "AB12CD34-AB12CD34-9223372036854775807",
                                     "AB12CD34-AB12CD34-4294967296", "AB12CD34-ZX98WV76-40"}) {
        SCOPED_TRACE(number);
        TearDown();
        SetUp();
        card = std::make_shared<testing::InstantCard>(testing::Subject());
        ASSERT_NO_FATAL_FAILURE(Build());
        ASSERT_TRUE(fsx::WriteFileAtomic(At(nullptr, "last.json"), "{\"number\": \"" + number + "\"}\n"));
        ASSERT_TRUE(env->Make());
        logging::Capture cap;
        ASSERT_TRUE(Create(Items(1), "a"));
        card->Skip(3);
        ASSERT_TRUE(Create(Items(1), "b"));
        const auto lines = cap.Find({"ERROR", "Signed invoices missing from the store"});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("counters=2-4"), std::string::npos) << lines[0];
    }
}

// The records' file: a line a write cut is taken back or set apart, done lines dropped, the
// file emptied once nothing is open, and a file moved away replaced by one with the open
// records.
TEST(Records, KeepOnlyWhatIsOpen) {
    const std::string dir = TempDir(), path = dir + "/r.log";
    auto lines = [&] { return fsx::ReadFile(path).value_or(""); };
    {
        Records r(path);
        ASSERT_TRUE(r.Append("a", R"({"key":"k"})"));
        ASSERT_TRUE(r.Append("b", R"({"key":"l"})"));
        r.Done("a");
        EXPECT_EQ(lines(), "{\"key\":\"k\"}\n{\"key\":\"l\"}\n{\"done\":\"a\"}\n");
        r.Done("b");
        EXPECT_EQ(lines(), "") << "emptied";
        ASSERT_TRUE(r.Append("c", R"({"key":"m"})"));
        fs::rename(path, dir + "/moved.log");
        ASSERT_TRUE(r.Append("d", R"({"key":"n"})"));
        EXPECT_EQ(lines(), "{\"key\":\"m\"}\n{\"key\":\"n\"}\n") << "the open records in the new file";
    }
    // A run finds the records it can read; a cut line set apart.
    ASSERT_TRUE(fsx::WriteFileAtomic(path, "{\"done\":\"x\"}\n{\"key\":\"cut"));
    Records r(path);
    auto left = r.Load();
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->open.empty());
    EXPECT_EQ(left->unreadable, 1u);
    EXPECT_EQ(fsx::ReadFile(path + ".bad").value_or(""), "{\"key\":\"cut\n");
    EXPECT_EQ(lines(), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kvirn::esdc::invoice

namespace kvirn::esdc::invoice {
namespace {

// A whole record of invoice number under key.
std::string RecordLine(const std::string& key, const std::string& number) {
    const model::InvoiceRequest request;
    model::InvoiceResponse response;
    response.InvoiceNumber = number;
    const std::optional<std::string> pos;
    return *EncodeSignedInvoice({key, pos, request, nullptr, response});
}

// The records are read and written only in a regular file, never waiting; a record naming a
// file outside its folder is set aside unread; a done mark that could not be written is
// written with the next, so no record stays open in the file once done.
TEST(Records, OnlyAFileTakesThemAndNoneIsLeftOpen) {
    const std::string dir = TempDir(), path = dir + "/r.log";
    {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        Records r(path);
        auto left = r.Load();
        ASSERT_FALSE(left) << "a FIFO read";
        EXPECT_EQ(left.error().Text(), "read " + path + ": not a regular file");
        auto appended = r.Append("a", RecordLine("K", "A-A-1"));
        ASSERT_FALSE(appended);
        // No reader: refused at once ("no such device or address").
        EXPECT_TRUE(appended.error().Text().starts_with("open " + path + ": ")) << appended.error().Text();
        EXPECT_TRUE(r.Broken());
        EXPECT_FALSE(r.Mend()) << "mended while the FIFO stands";
        EXPECT_FALSE(fs::is_regular_file(path)) << "the FIFO replaced";
        fs::remove(path);
        EXPECT_TRUE(r.Mend());
        EXPECT_FALSE(r.Broken());
        fs::remove(path);
        // Read before the FIFO came: the records written whole again, never over it.
        Records loaded(path);
        ASSERT_TRUE(loaded.Load());
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        EXPECT_FALSE(loaded.Append("a", RecordLine("K", "A-A-1")));
        EXPECT_FALSE(loaded.Mend());
        EXPECT_FALSE(fs::is_regular_file(path)) << "the FIFO replaced";
        fs::remove(path);
        EXPECT_TRUE(loaded.Mend());
        fs::remove(path);
    }
    {
        std::string text;
        for (const auto& [key, number] : std::vector<std::pair<std::string, std::string>>{
                 {"../../../escape", "A-A-1"}, {"K2", "../A-A-2"}, {"K3", "A-A-3"}, {"K 4", "A-A-4"}})
            text += RecordLine(key, number) + "\n";
        ASSERT_TRUE(fsx::WriteFileAtomic(path, text));
        Records r(path);
        auto left = r.Load();
        ASSERT_TRUE(left);
        ASSERT_EQ(left->open.size(), 1u);
        EXPECT_EQ(left->open[0].Number(), "A-A-3");
        EXPECT_EQ(left->unreadable, 3u);
        EXPECT_TRUE(r.Open("A-A-3"));
        r.Done("A-A-3");
    }
    {
        Records r(path);
        ASSERT_TRUE(r.Append("A-A-5", RecordLine("K5", "A-A-5")));
        ASSERT_TRUE(r.Append("A-A-6", RecordLine("K6", "A-A-6")));
        ASSERT_TRUE(r.Append("A-A-7", RecordLine("K7", "A-A-7")));
        // The file may not grow: the mark is not written.
        const auto size = fs::file_size(path);
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto* was = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit cap = old;
        cap.rlim_cur = size;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
        r.Done("A-A-5");
        EXPECT_EQ(fs::file_size(path), size);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        ::signal(SIGXFSZ, was);
        r.Done("A-A-6");
    }
    Records again(path);
    auto left = again.Load();
    ASSERT_TRUE(left);
    std::vector<std::string> open;
    for (const auto& s : left->open) open.push_back(s.Number());
    EXPECT_EQ(open, std::vector<std::string>{"A-A-7"}) << "a done invoice left open in the file";
    fs::remove_all(dir);
}

// A record whose flush fails is not taken as written: the records are written whole again,
// and when that cannot be flushed either the record fails.
TEST(RecordsDeathTest, AFailedFlushFailsTheRecord) {
    const std::string dir = TempDir(), path = dir + "/r.log";
    EXPECT_EXIT(
        {
            if (!fsx::testing::FailFlushes()) std::_Exit(2);
            Records r(path);
            auto a = r.Append("A-A-1", RecordLine("K", "A-A-1"));
            const bool ok = !a && a.error().Text().find("sync " + path) != std::string::npos;
            if (!ok) fprintf(stderr, "%s\n", a ? "recorded" : a.error().Text().c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kvirn::esdc::invoice
