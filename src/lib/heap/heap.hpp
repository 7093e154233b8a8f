// The allocator's settings for a long-running service: memory freed by one request stays
// with the process for the next instead of going back to the system each time, and a
// trimmer gives what stays free back once a second, so a burst does not keep its memory.
#pragma once

#include <cstddef>
#include <thread>

namespace kvirn::heap {

// Free memory the allocator keeps at the top of each heap before it gives any back: enough
// for an invoice's churn, and little enough that a burst's heaps shrink again.
inline constexpr size_t kTrimThreshold = size_t{4} << 20;
// Blocks from this size on are mapped on their own and unmapped when freed.
inline constexpr size_t kMmapThreshold = size_t{4} << 20;
// Heaps the threads share: each holds its own free memory, so few of them keep little.
inline constexpr int kArenas = 4;

// Whether this build runs on the address sanitizer's allocator, which takes none of these
// settings and keeps freed memory a while.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerAllocator = true;
#else
inline constexpr bool kSanitizerAllocator = false;
#endif
#else
inline constexpr bool kSanitizerAllocator = false;
#endif

// Sets the thresholds (which also stops the allocator from moving them by itself) and the
// number of heaps. Call once at start-up, before other threads exist. False when the
// allocator refused a setting.
bool KeepFreedMemory();

// Gives the free memory of every heap back to the system once a second while it runs.
class Trimmer {
public:
    Trimmer() = default;
    ~Trimmer() { Stop(); }
    Trimmer(const Trimmer&) = delete;
    Trimmer& operator=(const Trimmer&) = delete;

    void Start();
    // Ends the thread and waits for it; safe to call twice.
    void Stop();

private:
    std::jthread thread_;
};

}  // namespace kvirn::heap
