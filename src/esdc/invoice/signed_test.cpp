// What the card signs is kept: refused before signing when it would not fit, else stored
// whole, or kept in its record until the store works again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "esdc/invoice/service.hpp"
#include "esdc/invoice/space.hpp"
#include "esdc/invoice/testing/instant_card.hpp"
#include "esdc/invoice/testing/service_env.hpp"
#include "esdc/invoice/unstored.hpp"
#include "esdc/invoice/validate.hpp"
#include "esdc/journal/renderer.hpp"
#include "lib/fsx/fsx.hpp"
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
    std::string Record() { return env->store->RootPath(kUnstoredFile); }
    std::string At(store::Folder f, const std::string& name) { return *env->store->Path(f, name); }
    std::string Number(int n) { return "AB12CD34-AB12CD34-" + std::to_string(n); }
    // The invoice of this counter is stored whole under the request id's key.
    void ExpectWhole(int n, const std::string& id) {
        SCOPED_TRACE(Number(n));
        EXPECT_TRUE(fs::exists(At(store::AuditDataDir, Number(n))));
        EXPECT_TRUE(fs::exists(At(store::PendingDir, Number(n)))) << "no counter without its audit package";
        model::InvoiceResponse stored;
        ASSERT_TRUE(store::ReadJSON(At(store::PosResponseDir, HashRequestID(id)), stored));
        EXPECT_EQ(stored.InvoiceNumber, Number(n));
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
        EXPECT_FALSE(fs::exists(Record()));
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

// A signed invoice that cannot be stored is kept in memory and in its record, further
// invoices are refused with 3006 before signing, and it is stored whole, once, when the
// store works again: at the next invoice, at the next status or after a restart.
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
        {audit, Again::NextInvoice}, {package, Again::Restart},   {response, Again::Status},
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
        EXPECT_EQ(cap.Count({"ERROR", "Signed invoice not stored", Number(1), "encryptedInternalData"}), 1u);
        // Kept in its record and in memory; nothing more is signed while it waits.
        SignedInvoice kept;
        ASSERT_TRUE(store::ReadJSON(Record(), kept));
        EXPECT_EQ(kept.Response->InvoiceNumber, Number(1));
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
        EXPECT_FALSE(fs::exists(Record()));
        ExpectWhole(1, "first");
        EXPECT_EQ(card->Signs(), signs);
        EXPECT_EQ(Files(*env->store->DirPath(store::PendingDir)), static_cast<size_t>(signs)) << "each package once";
        EXPECT_EQ(cap.Count({"INFO", "Signed invoice stored", Number(1)}), 1u);
        model::InvoiceResponse lastStored;
        ASSERT_TRUE(store::ReadJSON(env->store->RootPath("last-response.json"), lastStored));
        EXPECT_EQ(lastStored.InvoiceNumber, Number(signs));
        ASSERT_FALSE(env->reports->saved.empty());
        EXPECT_EQ(env->reports->saved.front(), Number(1));
        EXPECT_EQ(env->reports->saved.size(), static_cast<size_t>(signs));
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
        Result<void> Create(const model::InvoiceRequest& req, const model::InvoiceResponse& resp) override {
            before();
            return inner->Create(req, resp);
        }
    };
    ASSERT_NO_FATAL_FAILURE(Build());
    auto w = std::make_shared<Watching>();
    w->inner = env->audit;
    std::string seen;
    w->before = [&] {
        SignedInvoice s;
        if (store::ReadJSON(Record(), s)) seen = s.Response->InvoiceNumber.value_or("");
    };
    env->deps.Audit = w;
    ASSERT_TRUE(env->Make());
    ASSERT_TRUE(Create(Items(1), "first"));
    EXPECT_EQ(seen, Number(1));
    EXPECT_FALSE(fs::exists(Record())) << "removed once stored";
}

// A record left by a run that stopped after storing its invoice: found whole, nothing is
// written again (its package may have gone to TaxCore; a later last response stays).
TEST_F(Signed, ARecordOfAStoredInvoiceStoresNothingTwice) {
    ASSERT_NO_FATAL_FAILURE(Build());
    auto first = Create(Items(1), "first");
    ASSERT_TRUE(first);
    auto request = Validate(Items(1), {}, env->clock->Now());
    ASSERT_TRUE(request);
    ASSERT_TRUE(Create(Items(1), "second"));
    // As if the first's record had not been removed, and its package had gone to TaxCore.
    ASSERT_TRUE(WriteSignedInvoice(Record(), HashRequestID("first"), "POS-7", *request, nullptr, *first));
    ASSERT_TRUE(env->store->Move(store::PendingDir, Number(1), store::UnapprovedDir, Number(1)));  // sent
    const auto reports = env->reports->saved.size();
    const int created = env->audit->created;
    logging::Capture cap;
    ASSERT_TRUE(env->Make());  // a new run takes the record up
    EXPECT_FALSE(env->svc->StoreWaiting());
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_FALSE(fs::exists(At(store::PendingDir, Number(1)))) << "its package made again";
    EXPECT_EQ(env->audit->created, created);
    EXPECT_EQ(env->reports->saved.size(), reports) << "a second report copy";
    model::InvoiceResponse lastStored;
    ASSERT_TRUE(store::ReadJSON(env->store->RootPath("last-response.json"), lastStored));
    EXPECT_EQ(lastStored.InvoiceNumber, Number(2)) << "the last response went back";
    EXPECT_EQ(cap.Count({"INFO", "Signed invoice stored", Number(1)}), 1u);
}

// An unreadable record is moved aside, not taken for an invoice nor overwritten by the next.
TEST_F(Signed, AnUnreadableRecordIsMovedAside) {
    ASSERT_NO_FATAL_FAILURE(Build());
    ASSERT_TRUE(fsx::WriteFileAtomic(Record(), "{\"key\":"));
    logging::Capture cap;
    ASSERT_TRUE(env->Make());
    EXPECT_FALSE(env->svc->Waiting());
    EXPECT_EQ(*fsx::ReadFile(Record() + ".bad"), "{\"key\":");
    EXPECT_EQ(cap.Count({"ERROR", "Record of a signed invoice unreadable"}), 1u);
    ASSERT_TRUE(Create(Items(1), "first"));
}

// A waiting invoice is stored only into its own card's folder.
TEST_F(Signed, AWaitingInvoiceWaitsForItsCard) {
    ASSERT_NO_FATAL_FAILURE(Build());
    env->audit->FailWith(Error::New("disk gone"));
    ASSERT_FALSE(Create(Items(1), "first"));
    env->audit->FailWith(Error());
    ASSERT_TRUE(env->store->Initialize(testing::Subject("EF56GH78")));
    EXPECT_TRUE(env->svc->StoreWaiting());
    ASSERT_TRUE(env->store->Initialize(testing::Subject()));
    EXPECT_FALSE(env->svc->StoreWaiting());
    ExpectWhole(1, "first");
}

}  // namespace
}  // namespace kvirn::esdc::invoice
