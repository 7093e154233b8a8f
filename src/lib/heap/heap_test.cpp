#include "lib/heap/heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kvirn::heap {
namespace {

constexpr bool kSanitized = heap::kSanitizerAllocator;

// Memory freed below the threshold stays with the process: the heap's size after freeing a
// burst of allocations is what it was at the burst's peak.
TEST(Heap, FreedMemoryStaysWithTheProcess) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator takes no settings";
    ASSERT_TRUE(KeepFreedMemory());
    const auto before = mallinfo2();
    {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 64; ++i) blocks.emplace_back(new char[16 << 10]);
        for (auto& b : blocks) b[0] = 1;
    }
    const auto after = mallinfo2();
    // Without the setting the allocator trims the top of the heap once more than 128 KiB are
    // free there; with it the 1 MiB burst stays in the arena.
    EXPECT_GE(after.arena, before.arena + (1 << 20) - (128 << 10));
    EXPECT_GE(after.fordblks, size_t{1} << 20);
}

// The trimmer gives a burst's memory back although the thresholds keep it: the heap shrinks
// again once it runs.
TEST(Heap, TrimmerGivesABurstBack) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator takes no settings";
    ASSERT_TRUE(KeepFreedMemory());
    {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 160; ++i) blocks.emplace_back(new char[16 << 10]);
        for (auto& b : blocks) b[0] = 1;
    }
    const size_t kept = mallinfo2().arena;
    ASSERT_GE(kept, size_t{5} << 19) << "the burst stays in the heap";
    Trimmer t;
    t.Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mallinfo2().arena > kept - (1 << 20) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(mallinfo2().arena, kept - (1 << 20));
    t.Stop();
    t.Stop();
}

}  // namespace
}  // namespace kvirn::heap
