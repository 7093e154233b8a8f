/*
 * Tests the clearing of one package and the purge of kept audit data on a real store in a
 * temporary folder. A fixed time stands in for the clock, so the stamp on a kept file can be
 * compared exactly and the purge can be tried on either side of its limit.
 */
#include "taxcore/audit/cleanup.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logging/capture.hpp"

namespace kvirn::taxcore::audit {
namespace {

namespace fs = std::filesystem;
namespace store = esdc::store;

const model::Instant kNow = model::Instant::FromUnix(1750000000);  // 2025-06-15

class CleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("cleanup-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        store_ = store::New(dir_.string());
        model::Subject s;
        s.SerialNumber = "AB12CD34";
        ASSERT_TRUE(store_->Initialize(s));
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path File(store::Folder f, const std::string& name) { return *store_->Path(f, name); }
    void Put(store::Folder f, const std::string& name) { std::ofstream(File(f, name)) << "{}\n"; }
    bool Has(store::Folder f, const std::string& name) { return fs::exists(File(f, name)); }
    // Cuts the file time to milliseconds, the unit of UnixMilli().
    int64_t MTimeMs(const fs::path& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }

    fs::path dir_;
    std::shared_ptr<store::Store> store_;
};

// The package goes in all four cases; only a positive number of days together with an existing
// data file leaves something in approved.
TEST_F(CleanupTest, PackageDeletesOrKeepsItsData) {
    struct Case {
        const char* name;
        int64_t keepDays;
        bool withData;
        bool inApproved;
    } cases[] = {
        {"kept 90 days", 90, true, true},
        {"not kept", 0, true, false},
        {"negative keep", -3, true, false},
        {"no data file", 90, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pkg = "AB12CD34-AB12CD34-7";
        Put(store::UnapprovedDir, pkg);
        if (c.withData) Put(store::AuditDataDir, pkg);
        logging::Capture logs;
        Cleanup{store_, c.keepDays, [] { return kNow; }}.Package(store::UnapprovedDir, pkg);
        EXPECT_FALSE(Has(store::UnapprovedDir, pkg));
        EXPECT_FALSE(Has(store::AuditDataDir, pkg));
        EXPECT_EQ(Has(store::ApprovedDir, pkg), c.inApproved);
        if (c.inApproved) {
            EXPECT_EQ(MTimeMs(File(store::ApprovedDir, pkg)), kNow.UnixMilli());
        }
        // This includes the row without a data file, which must pass silently.
        EXPECT_EQ(logs.Count({"WARN"}), 0u);
        // The rows share one package name, so a kept file would spoil the check of the next row.
        fs::remove(File(store::ApprovedDir, pkg));
    }
}

TEST_F(CleanupTest, PurgeCountsCalendarDaysFromTheKeptTime) {
    Put(store::AuditDataDir, "a");
    Cleanup{store_, 90, [] { return kNow; }}.Package(store::PendingDir, "a");
    ASSERT_TRUE(Has(store::ApprovedDir, "a"));
    fs::create_directories(File(store::ApprovedDir, "sub"));
    // Made far older than the limit, so only being a folder can save it from the purge.
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, File(store::ApprovedDir, "sub").c_str(), old, 0), 0);

    // At 89 days the limit lies one day before the stamp, so the file stays; at 90 days and a
    // minute it lies one minute after the stamp, and the file goes.
    ASSERT_TRUE(Purge(*store_, 90, kNow.AddDays(89)));
    EXPECT_TRUE(Has(store::ApprovedDir, "a"));
    ASSERT_TRUE(Purge(*store_, 90, kNow.AddDays(90).Add(std::chrono::minutes(1))));
    EXPECT_FALSE(Has(store::ApprovedDir, "a"));
    EXPECT_TRUE(fs::is_directory(File(store::ApprovedDir, "sub")));

    // Without a current card there is no approved folder to list, and that is the failure Purge
    // does report.
    store_->Clear();
    auto r = Purge(*store_, 90, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "store: service not initialized");
}

}  // namespace
}  // namespace kvirn::taxcore::audit
