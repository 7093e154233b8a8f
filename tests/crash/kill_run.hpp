// The test side of a crash run: the driver started on a folder and killed with SIGKILL a
// while after its first output, and the JSON files checked whole after each kill.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"

extern char** environ;

namespace kvirn::crash {

struct KilledRun {
    std::string output;  // what the driver wrote to stdout before it was killed
    std::string err;     // set when the driver could not be started
};

// Starts `driver dir` with stderr appended to dir/driver.log and kills it `after` its first
// output; the driver's start (keys, settings) is not counted, up to 30 s.
inline KilledRun RunAndKill(const std::string& driver, const std::string& dir, std::chrono::microseconds after) {
    using namespace std::chrono_literals;
    KilledRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {{}, "pipe failed"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/driver.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv{const_cast<char*>(driver.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, driver.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return {{}, "spawn failed"};
    }
    bool started = false;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        run.output.append(chunk, n);
        if (!started) {
            started = true;
            end = std::chrono::steady_clock::now() + after;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) run.output.append(chunk, n);
    close(out[0]);
    return run;
}

// Every JSON file under dir changed since `since`, parsed whole; leftover temporary files skipped.
inline void CheckJSON(const std::filesystem::path& dir, std::filesystem::file_time_type since, int& checked) {
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.starts_with(".") || !name.ends_with(".json")) continue;
        if (e.last_write_time() < since) continue;
        auto text = fsx::ReadFile(e.path().string());
        ASSERT_TRUE(text) << e.path();
        auto doc = json::Parse(*text);
        ASSERT_TRUE(doc) << e.path() << " is not whole: " << doc.error().Text() << "\n" << *text;
        ++checked;
    }
}

}  // namespace kvirn::crash
