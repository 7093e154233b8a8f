// Kills the invoice driver at random points and checks after each kill that every stored
// JSON file is whole, that every answered invoice kept its response and audit data, and
// that the next start signs on with continuing counters.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crash/kill_run.hpp"
#include "esdc/invoice/service.hpp"
#include "lib/fsx/fsx.hpp"
#include "rig/skipped.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string driver;

struct Answer {
    std::string id, number;
    long counter = 0;
};

// Starts the driver, reads its answers until the deadline, then kills it with SIGKILL.
std::vector<Answer> RunAndKill(const std::string& dir, std::chrono::microseconds after, std::string& err) {
    auto run = kvirn::crash::RunAndKill(driver, dir, after);
    err = run.err;
    std::vector<Answer> got;
    // What was already written counts as answered; a partial last line does not.
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (lines.eof()) break;  // no line feed: not a whole answer
        std::istringstream f(line);
        std::string tag;
        Answer a;
        f >> tag;
        if (tag != "OK") {
            err = line;
            continue;
        }
        f >> a.id >> a.number >> a.counter;
        got.push_back(a);
    }
    return got;
}

TEST(InvoiceCrash, SurvivesKillsAtRandomPoints) {
    ASSERT_FALSE(driver.empty()) << "usage: invoice_crash_test DRIVER";
    std::string t = (fs::temp_directory_path() / "kvirn-invoice-crash-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(t.data()));
    const std::string dir = t;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rnd(seed);
    std::uniform_int_distribution<int> delay(0, 40000);  // microseconds after the first answer

    const std::string root = dir + "/data/AB12CD34";
    long maxCounter = 0;
    int answered = 0, checked = 0, restartsWithAnswers = 0;
    const int kills = 200;
    for (int i = 0; i < kills; ++i) {
        auto since = fs::file_time_type::clock::now() - 2s;
        std::string err;
        auto got = RunAndKill(dir, std::chrono::microseconds(delay(rnd)), err);
        ASSERT_TRUE(err.empty()) << "kill " << i << ": " << err << "\n" << kvirn::fsx::ReadFile(dir + "/driver.log").value_or("");
        ASSERT_NO_FATAL_FAILURE(kvirn::crash::CheckJSON(dir + "/data", since, checked));
        if (!got.empty()) {
            ++restartsWithAnswers;
            EXPECT_GT(got.front().counter, maxCounter) << "kill " << i << ": the counters went back";
        }
        for (const auto& a : got) {
            EXPECT_GT(a.counter, maxCounter) << a.id;
            maxCounter = std::max(maxCounter, a.counter);
            EXPECT_EQ(a.number, "AB12CD34-AB12CD34-" + std::to_string(a.counter));
            const std::string key = kvirn::esdc::invoice::HashRequestID(a.id);
            EXPECT_TRUE(fs::exists(root + "/invoices/pos-response/" + key + ".json")) << a.id;
            EXPECT_TRUE(fs::exists(root + "/audit/data/" + a.number + ".json")) << a.number;
            EXPECT_TRUE(fs::exists(root + "/audit/pending/" + a.number + ".json")) << a.number;
            ++answered;
        }
        if (HasFailure()) break;
    }
    // Once more after the last kill: every file, old ones included.
    ASSERT_NO_FATAL_FAILURE(kvirn::crash::CheckJSON(dir + "/data", fs::file_time_type::min(), checked));
    EXPECT_GT(restartsWithAnswers, kills / 2);
    std::printf("kills %d, answered invoices %d, JSON files checked %d\n", kills, answered, checked);
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) driver = argv[1];
    return rig::RunAllTests();
}
