/*
 * Tests how the service saves, finds, limits and removes requests, using real files in a temporary
 * folder. Each test first calls Make, which builds the store and the service over that folder. The
 * service reads its clock from the fixture's now, so a test moves time by changing that field, and
 * sets file times to match instead of waiting. Where a method returns nothing, the captured log or
 * the files left behind show what it did.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/pos/testing/fixture.hpp"
#include "logging/capture.hpp"
#include "model/json_codecs.hpp"

namespace kvirn::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The service alone over a store in a temporary folder; no E-SDC API is called.
struct Saved : ::testing::Test {
    // May be called again within a test: the new service has other limits but works over the same
    // folder, so files saved earlier still count. It uses the constructor, since New would refuse
    // the dependencies left out here.
    void Make(SavedLimits limits = {}) {
        auto s = config::Defaults({});
        ASSERT_TRUE(s);
        store = std::make_shared<esdc::store::Store>(dir.path);
        svc = std::make_unique<Service>(Service::Deps{.Settings = *s,
                                                      .Store = store,
                                                      .Now = [this] { return now; },
                                                      .Limits = limits});
    }
    static InvoiceRequest Request(std::string cashier) {
        InvoiceRequest r;
        r.Cashier = model::Text::Of(std::move(cashier));
        return r;
    }
    // Sets the file's modification time to t.
    static void Touch(const std::string& path, std::chrono::system_clock::time_point t) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        // The first entry is the access time, the second the modification time, each as seconds
        // and the nanoseconds left over. The fixture's now gives 1765000000 and 123000000.
        timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }

    TempDir dir;
    std::shared_ptr<esdc::store::Store> store;
    std::unique_ptr<Service> svc;
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'000'000'123));
};

TEST_F(Saved, IdsKeepTheirOwnFiles) {
    Make();
    // Several ids differ only by a plus sign, a space or case, so decoding or folding an id before
    // hashing would make two of them share a file.
    const std::string ids[] = {"a+b", "a b", "A B", "Каса 1", "100%", "", "x/../y"};
    // All are saved before the first is loaded, and each cashier carries its id, so an overwritten
    // file shows up as the wrong cashier.
    for (const auto& id : ids) svc->saveRequest(Request("c:" + id), id);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        auto r = svc->loadRequest(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Cashier.String(), "c:" + id);
        auto p = svc->requestPath(id);
        ASSERT_TRUE(p);
        EXPECT_EQ(std::filesystem::path(*p).parent_path(), std::filesystem::path(dir.path) / "agent" / "request");
        // 32 characters of hash and 5 of ".json".
        EXPECT_EQ(std::filesystem::path(*p).filename().string().size(), 32u + 5u);
    }
    EXPECT_EQ(svc->requestFiles().size(), std::size(ids));
    // The same id again replaces the file.
    svc->saveRequest(Request("second"), "a+b");
    EXPECT_EQ(svc->loadRequest("a+b")->Cashier.String(), "second");
    EXPECT_EQ(svc->requestFiles().size(), std::size(ids));
    struct stat st{};
    ASSERT_EQ(::stat((std::filesystem::path(dir.path) / "agent" / "request").c_str(), &st), 0);
    // The umask can only be read by setting it, so the lambda sets it to 0 and puts it back. With
    // a umask of 077 the expected mode is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(Saved, TheFolderFollowsTheStore) {
    Make();
    svc->saveRequest(Request("before"), "id");
    model::Subject subject;
    subject.SerialNumber = "AB12CD34";
    ASSERT_TRUE(store->Initialize(subject));
    // The first file is still on disk, but the same id now leads to the card's folder.
    EXPECT_FALSE(svc->loadRequest("id"));
    EXPECT_TRUE(svc->requestFiles().empty());
    svc->saveRequest(Request("card"), "id");
    auto p = svc->requestPath("id");
    ASSERT_TRUE(p);
    EXPECT_EQ(std::filesystem::path(*p).parent_path(), std::filesystem::path(dir.path) / "AB12CD34" / "temp" / "agent");
    EXPECT_EQ(svc->loadRequest("id")->Cashier.String(), "card");
    // Clearing the store leads back to the first folder, where the earlier file was left
    // untouched.
    store->Clear();
    EXPECT_EQ(svc->loadRequest("id")->Cashier.String(), "before");
}

TEST_F(Saved, DiskFailuresAreLoggedAndGiveNoRequest) {
    Make();
    std::filesystem::create_directories(dir.path + "/agent");
    // mkdir reports EEXIST for this file, so requestDir succeeds and the failure comes only when
    // the request is written.
    std::ofstream(dir.path + "/agent/request") << "a file where the folder belongs";
    logging::Capture logs;
    svc->saveRequest(Request("x"), "id");
    EXPECT_EQ(logs.Count({"Couldn't save InvoiceRequest", "requestId=id"}), 1u);
    EXPECT_FALSE(svc->loadRequest("id"));
    EXPECT_TRUE(svc->requestFiles().empty());
    EXPECT_TRUE(svc->cleanup());
}

TEST_F(Saved, CleanupAtTheTwentyFourHourEdge) {
    Make();
    struct Case {
        std::string id;
        std::chrono::milliseconds age;
        bool kept;
    };
    const Case cases[] = {
        {"young", 1h, true},
        {"edge", 24h, true},
        {"past", 24h + 1ms, false},
        {"old", 72h, false},
    };
    for (const auto& c : cases) {
        svc->saveRequest(Request(c.id), c.id);
        Touch(*svc->requestPath(c.id), now - c.age);
    }
    auto tasks = svc->Tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Name, "PosCleanup");
    EXPECT_EQ(tasks[0].Delay, 50s);
    EXPECT_EQ(tasks[0].Period, 3000s);
    // The fallback is the opposite of what is expected, so an error from Ready fails the check
    // too.
    EXPECT_EQ(tasks[0].Ready().value_or(false), true);
    logging::Capture logs;
    ASSERT_TRUE(tasks[0].Run());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(svc->loadRequest(c.id).has_value(), c.kept);
    }
    EXPECT_EQ(logs.Count({"Found files older than 24 hours", "count=2"}), 1u);
    ASSERT_TRUE(tasks[0].Run());
    EXPECT_EQ(logs.Count({"Found files older than 24 hours", "count=0"}), 1u);
    // The two files left are now 25 and 48 hours old, both past the cutoff.
    now += 24h;
    ASSERT_TRUE(tasks[0].Run());
    EXPECT_TRUE(svc->requestFiles().empty());
    EXPECT_EQ(tasks[0].Ready().value_or(true), false);
}

TEST_F(Saved, CapsKeepSavedRequestsFromFillingTheDisk) {
    // One request is about 400 bytes written out.
    const uint64_t one = model::MarshalIndent(Request("x")).size();
    Make({.RequestBytes = one + 100, .TotalBytes = 10 * one, .Count = 3});
    logging::Capture logs;
    // 199 characters longer than the measured request, so it passes the size cap of 100 spare
    // bytes while the other two caps have room.
    svc->saveRequest(Request(std::string(200, 'x')), "big");
    EXPECT_FALSE(svc->loadRequest("big"));
    EXPECT_EQ(logs.Count({"InvoiceRequest not saved", "requestId=big"}), 1u);
    // The fourth would bring the count to 4 against a cap of 3, and the earlier three stay.
    for (const char* id : {"1", "2", "3", "4"}) svc->saveRequest(Request("x"), id);
    EXPECT_EQ(svc->requestFiles().size(), 3u);
    EXPECT_FALSE(svc->loadRequest("4"));
    // Replacing a saved one stays within the count.
    svc->saveRequest(Request("y"), "2");
    EXPECT_EQ(svc->loadRequest("2")->Cashier.String(), "y");

    // The three files from before fill the total but for 50 bytes, while the count of 100 is far
    // off, so only the total can refuse the next one.
    Make({.RequestBytes = one + 100, .TotalBytes = 3 * one + 50, .Count = 100});
    svc->saveRequest(Request("x"), "4");
    EXPECT_FALSE(svc->loadRequest("4"));  // the total is full
    EXPECT_EQ(svc->requestFiles().size(), 3u);
}

}  // namespace
}  // namespace kvirn::agent
