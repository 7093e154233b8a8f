// Package answers through the real TaxCore client against the fake TaxCore: the folder each
// package ends in and the token state, with the card's key in SoftHSM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "card/testing/keys.hpp"
#include "events/bus.hpp"
#include "fake/taxcore/fake.hpp"
#include "taxcore/client/testing/rig.hpp"
#include "logging/capture.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/client/client.hpp"

namespace kvirn::taxcore::audit {
namespace {

namespace fs = std::filesystem;

using taxcore::testing::kSoftHSM;
using taxcore::testing::Rig;
using taxcore::testing::SoftCard;

const auto* const kRig = ::testing::AddGlobalTestEnvironment(new Rig);

// The audit side of the card: TaxCore's key for the packages.
class KeyCard final : public audit::Card {
public:
    Result<model::AmountStatus> AmountStatus() override { return model::AmountStatus{}; }
    Result<card::Bytes> StartAudit() override { return card::Bytes{1}; }
    Result<card::RSAPublicKey> ExportPublicKey() override {
        static EVP_PKEY* key = EVP_RSA_gen(2048);
        return card::testing::PublicKeyOf(key);
    }
};

class AuditRig : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Rig::skip.empty()) {
            if (const char* req = std::getenv("KVIRN_RIG_REQUIRED"); req && std::string(req) == "1") FAIL() << Rig::skip;
            GTEST_SKIP() << Rig::skip;
        }
        std::string why;
        fake_ = fake::TaxCore::Start(Rig::FakeOptions(), &why);
        ASSERT_TRUE(fake_) << why;
        auto c = Client::New({.Bus = bus_,
                              .Now = [] { return model::Instant::FromUnix(std::time(nullptr)); },
                              .Online = [] { return true; },
                              .BaseURI = [this] { return fake_->BaseURI(); },
                              .Card = std::make_shared<SoftCard>(),
                              .PKCS11Paths = [] { return Result<std::vector<std::string>>(std::vector{kSoftHSM}); },
                              .RootsDir = Rig::Roots().string(),
                              .SystemNow = {}});
        ASSERT_TRUE(c) << c.error().Text();
        client_ = std::shared_ptr<Client>(std::move(*c));
        client_->InitService("1234", "AB12CD34");

        dir_ = Rig::dir / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        store_ = esdc::store::New((dir_ / "data").string());
        model::Subject subject;
        subject.SerialNumber = "AB12CD34";
        ASSERT_TRUE(store_->Initialize(subject));
        auto made = Service::New({
            .Card = std::make_shared<KeyCard>(),
            .TaxCore = std::make_shared<TaxCoreOf<Client>>(client_),
            .Commands = nullptr,
            .Store = store_,
            .FiscalLock = fiscal_,
            .InProgress = [] { return false; },
            .Params = [] { return model::AuditParams{}; },
            .Now = {},
        });
        ASSERT_TRUE(made) << made.error().Text();
        svc_ = std::move(*made);
    }
    void TearDown() override {
        if (fake_) fake_->Stop();
    }

    std::shared_ptr<events::Bus> bus_ = events::NewBus();
    std::unique_ptr<fake::TaxCore> fake_;
    std::shared_ptr<Client> client_;
    fs::path dir_;
    std::mutex fiscal_;
    std::shared_ptr<esdc::store::Store> store_;
    std::unique_ptr<Service> svc_;
};

TEST_F(AuditRig, EachAnswerSendsThePackageToItsFolder) {
    namespace store = esdc::store;
    struct Row {
        const char* name;
        std::optional<fake::Fault> fault;  // none: the fake's own answer, status 4
        store::Folder folder;
        bool tokenKept;
    };
    const Row rows[] = {
        {"approved", std::nullopt, store::UnapprovedDir, true},
        {"pending", fake::Fault{.status = 200, .body = R"({"status":1})"}, store::PendingDir, true},
        {"rejected", fake::Fault{.status = 200, .body = R"({"status":3})"}, store::RejectedDir, true},
        {"no status", fake::Fault{.status = 200, .body = "{}"}, store::RejectedDir, true},
        {"empty 2xx body", fake::Fault{.status = 200, .body = ""}, store::RejectedDir, true},
        {"500", fake::Fault{.status = 500, .body = "boom"}, store::PendingDir, true},
        {"connection reset", fake::Fault{.reset = true}, store::PendingDir, true},
        {"401", fake::Fault{.status = 401, .body = ""}, store::PendingDir, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "AB12CD34-AB12CD34-" + std::to_string(++n);
        ASSERT_TRUE(svc_->CreateFromJSON(R"({"n":1})", name));
        if (row.fault) fake_->SetFault("audit", *row.fault);
        svc_->SubmitPending();
        EXPECT_TRUE(*store_->Exists(row.folder, name));
        EXPECT_EQ(client_->TokenExpired(), !row.tokenKept);
        // A package left pending goes on once TaxCore answers normally.
        fake_->SetFault("audit", fake::Fault{});
        svc_->SubmitPending();
        EXPECT_EQ(*svc_->PendingCount(), 0u);
    }
    EXPECT_EQ(*svc_->RejectedCount(), 3u);
    EXPECT_EQ(*svc_->UnapprovedCount(), 5u);
}

TEST_F(AuditRig, TaxCoreDownLosesNothing) {
    for (int i = 1; i <= 12; ++i) ASSERT_TRUE(svc_->CreateFromJSON(R"({"n":1})", "AB12CD34-AB12CD34-" + std::to_string(i)));
    fake_->Stop();  // the listener closed
    svc_->SubmitPending();
    EXPECT_EQ(*svc_->PendingCount(), 12u);
    EXPECT_EQ(*svc_->RejectedCount(), 0u);
    std::string why;
    fake_ = fake::TaxCore::Start(Rig::FakeOptions(), &why);
    ASSERT_TRUE(fake_) << why;
    svc_->SubmitPending();
    EXPECT_EQ(*svc_->PendingCount(), 0u);
    EXPECT_EQ(*svc_->UnapprovedCount(), 12u);
    EXPECT_EQ(fake_->Requests("audit").size(), 12u);
}

}  // namespace
}  // namespace kvirn::taxcore::audit
