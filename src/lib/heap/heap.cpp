/*
 * Tunes the glibc allocator and runs a thread that hands free memory back to the system every
 * second until stopped.
 */
#include "lib/heap/heap.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kvirn::heap {

bool KeepFreedMemory() {
    // Each setting is tried before the results are combined, so one refusal does not skip the
    // others.
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1;
    const bool mmap = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
    const bool arenas = ::mallopt(M_ARENA_MAX, kArenas) == 1;
    return trim && mmap && arenas;
}

void Trimmer::Start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock l(mu);
        while (!cv.wait_for(l, st, std::chrono::seconds(1), [&] { return st.stop_requested(); })) ::malloc_trim(0);
    });
}

void Trimmer::Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // After the join the thread is no longer joinable, so Start can run again.
    thread_.join();
}

}  // namespace kvirn::heap
