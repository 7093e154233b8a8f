// The shared fixture of the command tests: a store with a card root, fakes, a fixed clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "logging/capture.hpp"
#include "taxcore/commands/executors.hpp"
#include "taxcore/commands/service.hpp"
#include "taxcore/commands/testing/fakes.hpp"

namespace kvirn::taxcore::commands {

namespace fs = std::filesystem;
namespace store = esdc::store;

// 2025-06-15T17:06:40.123 in the fiscal zone.
inline const model::Instant kNow = model::Instant::FromUnixMilli(1750000000123);

// googletest builds a new instance for each test, so fakes, counters and settings start fresh. The
// service's callbacks capture this instance, so a service must not be used after its fixture is
// gone.
class CommandsEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and the test name separates tests
        // within one. Leftovers under the same path are removed before the store opens.
        dir_ = fs::temp_directory_path() / ("commands-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        OpenStore();
        svc_ = MakeService();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A store on the data directory with the card's root, as after an insertion.
    void OpenStore() {
        // A second call opens a new store on the same folder. A service built before was given the
        // previous one, so call MakeService again after reopening.
        store_ = store::New(dir_.string());
        model::Subject s;
        // The same serial number as FakeCard's initial uid, so store and card agree until a test
        // changes one of them.
        s.SerialNumber = "AB12CD34";
        ASSERT_TRUE(store_->Initialize(s));
    }

    // The service with the executors in the composition root's order.
    std::unique_ptr<Service> MakeService() {
        auto svc = Service::New({.Store = store_,
                                 .Reporter = reporter_,
                                 .Now = [] { return kNow; },
                                 .Refresh = [this] { refreshes_++; },
                                 .IsConnectionProblem = testing::IsOffline});
        EXPECT_TRUE(svc);
        // EXPECT_TRUE records the failure but carries on, so this return keeps a failed result
        // from being dereferenced.
        if (!svc) return nullptr;
        auto& s = **svc;
        s.Register(ConfigExecutors(store_));
        s.Register({*NewSecureElement(card_),
                    *NewEndAudit({.Card = card_,
                                  .Store = store_,
                                  .Bus = bus_,
                                  .Now = [] { return kNow; },
                                  .FiscalLock = fiscalLock_,
                                  .KeepDays = [this] { return keepDays_; },
                                  .Cleared = [this] { ++cleared_; }}),
                    *NewTaxCorePublicKey([this] { reloads_++; })});
        return std::move(*svc);
    }

    // The result is dereferenced unchecked, so the folder and name must be ones the store gives a
    // path for.
    fs::path File(store::Folder f, std::string_view name) { return *store_->Path(f, name); }
    void Put(store::Folder f, std::string_view name, const std::string& content = "{}\n") {
        // The temporary stream closes at the end of the statement, so the content can be read back
        // on return. An existing file is overwritten.
        std::ofstream(File(f, name), std::ios::binary) << content;
    }
    bool Has(store::Folder f, std::string_view name) { return fs::exists(File(f, name)); }
    std::string Read(store::Folder f, std::string_view name) {
        // A missing file reads as an empty string, just like an empty one; Has tells them apart.
        std::ifstream in(File(f, name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Names(store::Folder f) {
        std::vector<std::string> out;
        auto files = store::ListDir(store_->DirPath(f).value());
        for (const auto& e : *files) out.push_back(e.Name);
        return out;
    }

    static model::Command Cmd(std::string id, std::string type, std::optional<std::string> payload = std::nullopt) {
        return {std::move(id), {std::move(type)}, std::move(payload), std::nullopt};
    }

    fs::path dir_;
    std::shared_ptr<store::Store> store_;
    int cleared_ = 0;  // End Audit told it cleared the audited packages
    std::shared_ptr<testing::FakeReporter> reporter_ = std::make_shared<testing::FakeReporter>();
    std::shared_ptr<testing::FakeCard> card_ = std::make_shared<testing::FakeCard>();
    std::shared_ptr<events::Bus> bus_ = events::NewBus();
    std::mutex fiscalLock_;
    // Read through a callback at the time of asking, so a test can change it after the service is
    // built.
    int64_t keepDays_ = 90;
    int refreshes_ = 0;
    int reloads_ = 0;
    // Declared last and so destroyed first, while the lock and counters its callbacks use still
    // exist.
    std::unique_ptr<Service> svc_;
};

}  // namespace kvirn::taxcore::commands
