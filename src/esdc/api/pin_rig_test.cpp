// PIN entry over HTTP with the real card service against the card simulator in pcscd's
// virtual reader, with the log files and the exchange log written to disk: no PIN may
// appear in any file the run wrote, whatever the path spelling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "card/service.hpp"
#include "card/testing/readers.hpp"
#include "card/testing/sim_control.hpp"
#include "card/testing/vpcd_card.hpp"
#include "esdc/api/testing/fixture.hpp"
#include "logging/setup.hpp"
#include "rig/isolated.hpp"

namespace kvirn::esdc::api {
namespace {

namespace fs = std::filesystem;
using card::testing::Child;
using card::testing::SimCard;
using card::testing::SourceDir;
using card::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kPIN = "4827";
constexpr const char* kWrongPIN = "9713";

// Whether the digits stand alone somewhere in the text (not inside a longer number).
bool HasNumber(const std::string& text, const std::string& digits) {
    for (size_t p = text.find(digits); p != std::string::npos; p = text.find(digits, p + 1)) {
        bool before = p > 0 && std::isdigit(static_cast<unsigned char>(text[p - 1]));
        size_t e = p + digits.size();
        bool after = e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]));
        if (!before && !after) return true;
    }
    return false;
}

class PINRig : public testing::APIFixture {
protected:
    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        if (!card::testing::VpcdAvailable()) {
            if (rig::Required()) FAIL() << "pcscd with vpcd missing";
            GTEST_SKIP() << "needs pcscd with vpcd (tests/rig/run)";
        }
        auto empty = card::testing::WaitReadersEmpty();
        ASSERT_TRUE(empty) << empty.error().Text();
        dir_ = fs::temp_directory_path() / ("kvirn-api-pin-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "pki");
        fs::create_directories(dir_ / "log");
        ASSERT_EQ(Child({"/bin/sh", SourceDir() + "/tests/rig/pki.sh", (dir_ / "pki").string()}).Wait(), 0);
        sim_ = std::make_unique<SimCard>(dir_, dir_ / "pki", kPIN);
        ASSERT_TRUE(sim_->Ready()) << "card simulator did not start";
        svc_ = card::NewService({.Events = std::make_shared<card::BusPublisher>(bus),
                                 .Now = [] { return model::Instant::FromUnix(time(nullptr)); }}).value();
        svc_->Start();
        ASSERT_TRUE(sim_->Ok("insert"));
        ASSERT_TRUE(WaitUntil([&] {
            return svc_->State() == events::CardState::Locked && svc_->CertificateInfo().has_value();
        })) << "card not read";
    }
    void TearDown() override {
        APIFixture::TearDown();
        logs_.Close();
        if (svc_) svc_->Stop();
        svc_.reset();
        if (sim_) sim_->Ok("remove");
        sim_.reset();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::unique_ptr<SimCard> sim_;
    std::shared_ptr<card::Service> svc_;
    logging::Logs logs_;
};

TEST_F(PINRig, NoPINInAnyLogFile) {
    logs_ = logging::Setup({.Level = "debug", .Dir = (dir_ / "log").string(), .APIExchange = true});
    ASSERT_NE(logs_.API, nullptr);
    Start({}, logs_.API, std::make_shared<CardOf<card::Service>>(svc_));

    // Wrong PINs through every spelling that reaches or nearly reaches the PIN route.
    for (const char* path : {"/api/v3/pin/", "/API/V3/PIN", "/api/v3//pin", "/api/v3/p%69n", "/api/v3/./pin",
                             "/Api/v3/Pin?x=1"}) {
        SCOPED_TRACE(path);
        auto r = Do("POST", path, "", fmt::format("\"{}\"", kWrongPIN));
        EXPECT_NE(r.code, 0);
    }
    auto wrong = Do("POST", "/api/v3/pin", "", kWrongPIN);
    EXPECT_EQ(wrong.code, 200);
    EXPECT_EQ(wrong.body, R"("2100")");
    auto right = Do("POST", "/api/v3/pin", "", fmt::format("\"{}\"", kPIN));
    EXPECT_EQ(right.code, 200);
    EXPECT_EQ(right.body, R"("0100")");
    EXPECT_TRUE(svc_->CheckPINEntered());
    logs_.Close();

    size_t files = 0, records = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "log")) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        EXPECT_FALSE(HasNumber(text, kPIN)) << e.path();
        EXPECT_FALSE(HasNumber(text, kWrongPIN)) << e.path();
        for (size_t p = text.find("[PIN not logged]"); p != std::string::npos; p = text.find("[PIN not logged]", p + 1))
            ++records;
    }
    EXPECT_GE(files, 2u);      // the main log and the exchange log at least
    EXPECT_GE(records, 8u);    // every PIN request was recorded, without its PIN
}

}  // namespace
}  // namespace kvirn::esdc::api
