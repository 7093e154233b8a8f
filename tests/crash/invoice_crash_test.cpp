// Kills the invoice driver at random points and checks after each kill that every stored
// JSON file is whole, that every answered invoice kept its response and audit data, and
// that the next start signs on with continuing counters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "esdc/invoice/service.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"

extern char** environ;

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
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/driver.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv{driver.data(), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, driver.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::vector<Answer> got;
    if (rc != 0) {
        close(out[0]);
        err = "spawn failed";
        return got;
    }
    std::string buf;
    auto end = std::chrono::steady_clock::now() + after;
    // The driver's start (keys, settings) is not counted: the clock runs from its first answer.
    bool started = false;
    auto hardEnd = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < (started ? end : hardEnd)) {
        pollfd p{out[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>((started ? end : hardEnd) -
                                                                          std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, n);
        if (!started) {
            started = true;
            end = std::chrono::steady_clock::now() + after;
        }
    }
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    // What was already written counts as answered; a partial last line does not.
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) buf.append(chunk, n);
    close(out[0]);
    std::istringstream lines(buf);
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

// Every JSON file changed since `since`, parsed whole; leftover temporary files skipped.
void CheckJSON(const std::string& dir, fs::file_time_type since, int& checked) {
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name.starts_with(".") || !name.ends_with(".json") || e.last_write_time() < since) continue;
        auto text = kvirn::fsx::ReadFile(e.path().string());
        ASSERT_TRUE(text) << e.path();
        auto doc = kvirn::json::Parse(*text);
        ASSERT_TRUE(doc) << e.path() << ": " << doc.error().Text() << "\n" << *text;
        ++checked;
    }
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
        ASSERT_NO_FATAL_FAILURE(CheckJSON(dir + "/data", since, checked));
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
    ASSERT_NO_FATAL_FAILURE(CheckJSON(dir + "/data", fs::file_time_type::min(), checked));
    EXPECT_GT(restartsWithAnswers, kills / 2);
    std::printf("kills %d, answered invoices %d, JSON files checked %d\n", kills, answered, checked);
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) driver = argv[1];
    return RUN_ALL_TESTS();
}
