// Kills the audit driver at random points of submission and End Audit, and checks after each
// kill that every JSON file is whole and that every package made is still accounted for: in
// exactly one of the package folders, or covered by an End Audit with its data kept as
// approved; its data in exactly one place.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crash/kill_run.hpp"
#include "lib/fsx/fsx.hpp"
#include "rig/skipped.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string driver;

struct Outcome {
    std::string err;
    int cycles = 0;
};

// Starts the driver and kills it with SIGKILL `after` its first line.
Outcome RunAndKill(const std::string& dir, std::chrono::microseconds after) {
    auto killed = kvirn::crash::RunAndKill(driver, dir, after);
    if (!killed.err.empty()) return {killed.err};
    Outcome run;
    std::istringstream lines(killed.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ERR")) run.err = line;
        if (line.starts_with("RUN")) ++run.cycles;
    }
    if (killed.output.empty()) run.err = "no output";
    return run;
}

// Counter -> the folders holding a file of it.
std::map<long, std::vector<std::string>> Where(const fs::path& audit) {
    std::map<long, std::vector<std::string>> out;
    for (const char* folder : {"pending", "unapproved", "rejected", "data", "approved"}) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(audit / folder, ec); !ec && it != fs::directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".") || !name.ends_with(".json")) continue;
            out[std::stol(name.substr(name.rfind('-') + 1))].push_back(folder);
        }
    }
    return out;
}

TEST(AuditCrash, NoPackageLostDoubledOrTornByKills) {
    ASSERT_FALSE(driver.empty()) << "usage: audit_crash_test DRIVER";
    std::string t = (fs::temp_directory_path() / "kvirn-audit-crash-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(t.data()));
    const std::string dir = t;
    const fs::path audit = fs::path(dir) / "data/AB12CD34/audit";
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rnd(seed);
    std::uniform_int_distribution<int> delay(0, 250000);  // microseconds after the first line

    const int kills = 120;
    int checked = 0, cycles = 0;
    for (int i = 0; i < kills && !HasFailure(); ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        const auto since = fs::file_time_type::clock::now() - 2s;
        Outcome run = RunAndKill(dir, std::chrono::microseconds(delay(rnd)));
        ASSERT_TRUE(run.err.empty()) << run.err << "\n" << kvirn::fsx::ReadFile(dir + "/driver.log").value_or("");
        cycles += run.cycles;
        ASSERT_NO_FATAL_FAILURE(kvirn::crash::CheckJSON(dir + "/data", since, checked));
        // Counters below "next" belong to complete batches; a torn batch is made again.
        const long next = std::stol(kvirn::fsx::ReadFile(dir + "/next").value_or("1"));
        auto where = Where(audit);
        for (long n = 1; n < next; ++n) {
            const auto& f = where[n];
            auto has = [&](const char* x) { return std::count(f.begin(), f.end(), x); };
            const auto packages = has("pending") + has("unapproved") + has("rejected");
            const auto data = has("data") + has("approved");
            EXPECT_LE(packages, 1) << n << " in two folders";
            EXPECT_EQ(data, 1) << n << ": its audit data lost or doubled";
            if (packages == 0) {
                EXPECT_EQ(has("approved"), 1) << n << " lost: no package, and not covered by End Audit";
            }
        }
    }
    // Once more after the last kill: every file, old ones included.
    ASSERT_NO_FATAL_FAILURE(kvirn::crash::CheckJSON(dir + "/data", fs::file_time_type::min(), checked));
    auto where = Where(audit);
    size_t approved = 0;
    for (const auto& [n, f] : where) approved += std::count(f.begin(), f.end(), "approved");
    EXPECT_GT(approved, 0u) << "no End Audit completed";
    EXPECT_GT(cycles, 0) << "no cycle completed between kills";
    std::printf("kills %d, cycles %d, approved %zu, JSON files checked %d\n", kills, cycles, approved, checked);
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) driver = argv[1];
    return rig::RunAllTests();
}
