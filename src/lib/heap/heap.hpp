// The allocator's settings for a long-running service: memory freed by one request stays
// with the process for the next instead of going back to the system each time.
#pragma once

#include <cstddef>

namespace kvirn::heap {

// Free memory the allocator keeps at the top of each heap before it gives any back.
inline constexpr size_t kTrimThreshold = size_t{32} << 20;
// Blocks from this size on are mapped on their own and unmapped when freed.
inline constexpr size_t kMmapThreshold = size_t{4} << 20;

// Sets both thresholds; they also stop the allocator from moving them by itself. Call once
// at start-up, before other threads exist. False when the allocator refused a setting.
bool KeepFreedMemory();

}  // namespace kvirn::heap
